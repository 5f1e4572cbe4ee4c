#pragma once

#include <memory>
#include <vector>

#include "platform/ui/PanGesture.h"

namespace talvo {

// A pan that begins at a screen edge and slides a panel in. The frame
// views' scrolling waits for every live one to fail, so that an edge slide
// wins over scrolling. Least form: the class and its census of live
// recognisers; the edge test and the panel it drives come with the side
// menu.
// Threads: main thread only (kit object). Held by the view it is added to;
// the census holds it weakly.
class ZREdgeSlideInGestureRecognizer : public platform::ui::PanGesture {
 public:
  static std::shared_ptr<ZREdgeSlideInGestureRecognizer> Create();
  // The live recognisers, oldest first.
  static std::vector<std::shared_ptr<ZREdgeSlideInGestureRecognizer>> Instances();

 protected:
  ZREdgeSlideInGestureRecognizer() = default;
  friend struct platform::ObjectAccess;
};

}  // namespace talvo
