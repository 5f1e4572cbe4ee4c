// libFuzzer target for the replication protocol's receive path: packets are
// framed and reassembled, messages parsed, compression channels inflated.
//
// Input: one mode byte, then the data.
//   mode bit 0 clear: the data is a received byte stream (packet layer first);
//   mode bit 0 set:   the data is a list of messages, each a uint16
//                     little-endian length and the bytes, handed straight to
//                     the message parser (no sequence numbers to guess).
//   mode bit 1 set:   compression is off.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/memory/BlockStream.h"
#include "platform/foundation/Log.h"
#include "protocol/RepMessageController.h"
#include "testing/fakes/NullReplicationCallbacks.h"

namespace {

using namespace quorvex;

// Takes what it is given, as a context would, and keeps nothing.
class Sink : public testing_support::NullMessageControllerCallback {
 public:
  void OnMessageControllerHasError(int) override { ++errors; }
  void OnMessageControllerSetAttribute(uint32_t, const std::string& name, const PackValue&) override {
    bytes += name.size();
  }
  void OnMessageControllerSetAttribute(uint32_t, int32_t, const PackValue&) override { ++bytes; }
  void OnMessageControllerReceivePackage(uint32_t, BlockStream& package, RepMessageProfileData*) override {
    BlockStream taken;
    taken.Swap(package);
    bytes += taken.GetSize();
  }

  int errors = 0;
  size_t bytes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Format errors are expected by the thousand.
  platform::SetLogHook([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  Sink sink;
  SmartPointer<RepMessageController> controller(new RepMessageController(&sink, (mode & 2) != 0));
  if ((mode & 1) == 0) {
    controller->GetPacketController()->ReceiveBytesForTesting(data, size);
  } else {
    while (size >= 2 && sink.errors == 0) {
      size_t length = data[0] | size_t(data[1]) << 8;
      data += 2;
      size -= 2;
      if (length > size) length = size;
      SmartPointer<RepRecvMessage> message(new RepRecvMessage);
      message->DataStream().PushBack(data, static_cast<uint32_t>(length));
      controller->OnPacketControllerDidReceiveMessage(message);
      data += length;
      size -= length;
    }
  }
  controller->ResetCallback();
  return 0;
}
