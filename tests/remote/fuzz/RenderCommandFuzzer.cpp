// libFuzzer target for the render-command stream: whatever the bytes, the
// commands are framed and parsed without a crash, a hang, a read outside the
// input or an allocation beyond its size, every command executes, and the
// walk ends at the end of the input or at a zero length.
//
// The first input byte chooses where the stream is split into two blocks,
// so that bodies straddling blocks are read as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartPointer.h"
#include "platform/foundation/Log.h"
#include "remote/replay/RxRenderCommandRemote.h"
#include "testing/render/RecordingRenderContext.h"

using namespace quorvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    platform::SetLogHook([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  static RecordingRenderContext* const context = [] {
    auto* made = new RecordingRenderContext;
    made->AddRef();
    return made;
  }();
  if (size == 0) return 0;
  const size_t split = size > 1 ? data[0] % size : 0;
  ++data;
  --size;
  BlockStream stream;
  BlockStream tail;
  const size_t first = split < size ? split : size;
  stream.PushBack(data, static_cast<uint32_t>(first));
  tail.PushBack(data + first, static_cast<uint32_t>(size - first));
  stream.PushBack(&tail);

  BlockStream::Iterator it = stream.GetIterator();
  size_t count = 0;
  while (SmartPointer<RxRenderCommandRemote> command = RxRenderCommandRemote::CreateFromStream(it)) {
    // Every command takes at least two bytes (length and type).
    if (++count > size / 2) abort();
    command->Execute(context);
    if (context->calls.size() > 1) abort();  // one call at most per command
    context->calls.clear();
  }
  return 0;
}
