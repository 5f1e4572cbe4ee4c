// libFuzzer target for render traces and their patches: whatever the bytes,
// parsing ends without a crash, a hang or an allocation beyond the input's
// size; a patch either changes nothing (and says so) or leaves exactly the
// commands its operations account for; the walks over render nodes end.
//
// The first two bytes split the rest into a trace and a patch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <memory>

#include "base/memory/BlockStream.h"
#include "base/thread/WaitableEvent.h"
#include "remote/context/RxContext.h"
#include "remote/images/RxImage.h"
#include "remote/replay/RxRenderTrace.h"

namespace {

using namespace quorvex;

void FuzzOne(const uint8_t* data, size_t size) {
  if (size < 2) return;
  size_t split = 2 + ((static_cast<size_t>(data[0]) << 8 | data[1]) % (size - 1));
  BlockStream traceBytes;
  BlockStream patchBytes;
  traceBytes.PushBack(data + 2, static_cast<uint32_t>(split - 2));
  patchBytes.PushBack(data + split, static_cast<uint32_t>(size - split));

  BlockStream::Iterator traceIt = traceBytes.GetIterator();
  SmartPointer<RxRenderTrace> trace = RxRenderTrace::CreateFromStream(traceIt);
  // Every command takes at least a length byte and a type byte.
  if (trace->GetCommands().size() > traceBytes.GetSize() / 2) abort();

  BlockStream::Iterator patchIt = patchBytes.GetIterator();
  SmartPointer<RxRenderTracePatch> patch = RxRenderTracePatch::CreateFromStream(patchIt);
  // Every operation takes at least its index and count.
  if (patch->GetOperations().size() > patchBytes.GetSize() / 8) abort();

  const size_t before = trace->GetCommands().size();
  uint64_t removed = 0;
  uint64_t inserted = 0;
  for (const auto& operation : patch->GetOperations()) {
    removed += operation->GetCount();
    inserted += operation->GetCommands().size();
  }
  if (trace->Patch(patch)) {
    if (trace->GetCommands().size() != before - removed + inserted) abort();
  } else if (trace->GetCommands().size() != before) {
    abort();
  }

  RxRenderTrace::HitTestResult result;
  trace->HitTest(RxIntPoint(5, 5), result);
  trace->HitTest(RxIntPoint(-100000, 70000), result);
  std::list<SmartPointer<RxImage>> images;
  trace->FindCompressedImages(RxIntRect(0, 0, 1000, 1000), images);
  trace->GetClearBackgroundPosition(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Traces are built and die on the "RxContext" runner, as in the engine.
  auto done = std::make_shared<WaitableEvent>(true);
  RxContext::PostClosure(FROM_HERE, [done, data, size] {
    FuzzOne(data, size);
    done->Set();
  });
  done->Wait();
  return 0;
}
