// libFuzzer target for what the server sends the device: whatever the bytes,
// a packed input event and a device message are read without a crash, a
// read outside the input or an allocation beyond its size.
//
// The first input byte chooses the reader (even: an input event; odd: a
// device message) and where a message is split into two blocks, so that
// fields straddling blocks are read as well.
#include <cstddef>
#include <cstdint>

#include "app/BrowserInputEvent.h"
#include "app/RepDevice.h"
#include "base/memory/BlockStream.h"
#include "testing/fakes/FakeRepContext.h"
#include "testing/fakes/NullRepDeviceCallback.h"
#include "tests/app/fuzz/FuzzInput.h"

using namespace quorvex;

namespace {

using QuietCallback = testing_support::NullRepDeviceCallback;

// A device on a fake context, handed messages on the fuzzer's thread; never
// deleted, so its deletion never comes from the context's thread.
RepDevice& Device() {
  static RepDevice* device = [] {
    static QuietCallback callback;
    SmartPointer<testing_support::FakeRepContext> context = testing_support::FakeRepContext::Create();
    SmartPointer<RepDevice> made = RepDevice::NewFromLocal(&callback, context.get(), "iOS", {}, {});
    context.Detach();
    return made.Detach();
  }();
  return *device;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input::QuietLog();
  uint8_t choice = 0;
  if (!fuzz_input::TakeChoice(data, size, choice)) return 0;
  if ((choice & 1) == 0) {
    BrowserInputEvent event;
    event.DeserializePackData(data, static_cast<uint32_t>(size));
    return 0;
  }
  // A ping is answered with a package, which the fake context would keep.
  if (size > 0 && data[0] == device_wire::kPing) return 0;
  auto* package = new BlockStream;
  fuzz_input::AppendInTwoBlocks(*package, data, size, choice >> 1);
  RepDevice& device = Device();
  device.OnMessage(device.GetRepObject(), package);
  return 0;
}
