/*
 * Creates plain element views, resolves an element's layer id to its remote layer, and stacks
 * sibling views by a z-index attached to each view. Stacking reads the indexes attached by earlier
 * insertions, so a sibling without one counts as 0.
 */
#include "clientlib/ZRBrowserHTMLElementView.h"

#include <algorithm>

#include "clientlib/ZRTransparentObjectBackgroundView.h"
#include "platform/foundation/MainThread.h"
#include "remote/context/RxContext.h"

namespace talvo {

using platform::ui::View;

std::shared_ptr<ZRBrowserHTMLElementView> ZRBrowserHTMLElementView::Create(const platform::Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto view = platform::Make<ZRBrowserHTMLElementView>();
  view->SetFrame(frame);
  return view;
}

// The id comes from the virtual RxRenderLayerId, so a subclass overriding only that gets its own
// layer here.
quorvex::SmartPointer<quorvex::RxRenderLayerRemote> ZRBrowserHTMLElementView::RxRenderLayerRemote() const {
  const uint32_t id = RxRenderLayerId();
  if (id == 0) return nullptr;
  return quorvex::RxContext::Instance()->GetObject<quorvex::RxRenderLayerRemote>(id);
}

int32_t ZRBrowserViewUtils::ZIndexOf(const View& view) {
  const platform::Value* z = view.Attached(kZIndexKey);
  return z && z->IsNumber() ? static_cast<int32_t>(z->AsInt()) : 0;
}

bool ZRBrowserViewUtils::InsertSubviewByZIndex(const std::shared_ptr<View>& view, const std::shared_ptr<View>& parent,
                                               const std::shared_ptr<View>& anchor, int32_t z) {
  PLATFORM_MAIN_ONLY();
  if (!view || !parent || !anchor) return false;
  // Attached before the anchor is looked up, so the new index stays on the view even when false is
  // returned below.
  view->SetAttached(kZIndexKey, z);
  const auto& children = parent->Children();
  auto anchorAt = std::find(children.begin(), children.end(), anchor);
  if (anchorAt == children.end()) return false;
  auto isBackground = [](const std::shared_ptr<View>& v) {
    return dynamic_cast<ZRTransparentObjectBackgroundView*>(v.get()) != nullptr;
  };
  std::shared_ptr<View> below;
  // Walks from just behind the anchor towards the back. With siblings of z 0, 5 and 10 before the
  // anchor, z 7 passes 10 and stops at 5; an equal z also stops, so the newcomer lands in front of
  // its equals.
  for (auto it = std::make_reverse_iterator(anchorAt); it != children.rend(); ++it) {
    if (*it == view || isBackground(*it)) continue;
    if (ZIndexOf(**it) <= z) {
      below = *it;
      break;
    }
  }
  if (view->Parent().get() == parent.get()) {
    auto at = std::find(children.begin(), children.end(), view);
    std::shared_ptr<View> nearest;
    for (auto it = std::make_reverse_iterator(at); it != children.rend(); ++it) {
      if (isBackground(*it)) continue;
      nearest = *it;
      break;
    }
    // Both null means the view is already rearmost, apart from backgrounds.
    if (nearest == below) return false;
  }
  if (below) {
    parent->InsertChildAbove(view, below);
  } else {
    parent->InsertChild(view, 0);
  }
  return true;
}

}  // namespace talvo
