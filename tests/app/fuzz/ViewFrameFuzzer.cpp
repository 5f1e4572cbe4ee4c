// libFuzzer target for what the server sends a page view and a frame:
// whatever the bytes, a view package, a frame package and a popup-menu blob
// are read without a crash, a read outside the input or an allocation
// beyond its size.
//
// The first input byte chooses the reader (by its value modulo 3: a popup
// blob, a view package, a frame package) and where a package is split into
// two blocks, so that fields straddling blocks are read as well.
#include <cstddef>
#include <cstdint>

#include "app/RepFrame.h"
#include "app/RepView.h"
#include "base/memory/BlockStream.h"
#include "testing/fakes/FakeRepContext.h"
#include "tests/app/fuzz/FuzzInput.h"

using namespace quorvex;

namespace {

// A frame callback that takes every notice and never answers a script
// request, so nothing is sent.
class QuietFrameCallback : public RepFrameCallback {};

struct Objects {
  SmartPointer<RepView> view;
  SmartPointer<RepFrame> frame;
};

// A view and a frame on a fake context, handed packages on the fuzzer's
// thread; never deleted.
Objects& Targets() {
  static Objects* objects = [] {
    static QuietRepViewCallback viewCallback;
    static QuietFrameCallback frameCallback;
    SmartPointer<testing_support::FakeRepContext> context = testing_support::FakeRepContext::Create();
    context->Announce(10, PackValue("view"));
    context->Announce(11, PackValue("frame"), {{2, PackValue(10)}});
    auto* made = new Objects;
    made->view = RepView::NewFromRemote(&viewCallback, context->FindObject(10), 0);
    made->frame = new RepFrame(context->FindObject(11), &frameCallback, true);
    context.Detach();
    return made;
  }();
  return *objects;
}

bool Sends(int reader, uint8_t kind) {
  // Packages whose handling sends or writes (an acknowledged input event,
  // the main frame id, a restored history) or posts to the main thread (a
  // parent change) would pile up in the fake context or the main queue.
  if (reader == 1) return kind == RepView::kInputEvent || kind == RepView::kMainFrameId || kind == RepView::kRestoreHistory;
  return kind == RepFrame::kParent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input::QuietLog();
  uint8_t choice = 0;
  if (!fuzz_input::TakeChoice(data, size, choice)) return 0;
  const int reader = choice % 3;
  if (reader == 0) {
    WebPopupMenuInfo menu;
    menu.DeserializePackData(data, static_cast<uint32_t>(size));
    return 0;
  }
  if (size > 0 && Sends(reader, data[0])) return 0;
  auto* package = new BlockStream;
  fuzz_input::AppendInTwoBlocks(*package, data, size, choice / 3);
  Objects& targets = Targets();
  if (reader == 1) {
    targets.view->OnViewEvent(targets.view->GetRepObject(), package);
  } else {
    targets.frame->OnReceivePackage(targets.frame->GetRepObject(), package);
  }
  return 0;
}
