#pragma once

namespace talvo {

// Answered by views inside a page (frame, embedded-object and plug-in
// views) that care whether their page is shown; TalvoView finds them by
// dynamic_cast when it is shown or hidden.
class ZRPageActivityAware {
 public:
  // active: the page is shown.
  virtual void SetInActive(bool active) = 0;

 protected:
  ~ZRPageActivityAware() = default;
};

// Answered by views that can take a page's plug-in to full screen; told to
// leave it at once when the page is hidden.
class ZRFullScreenLeaving {
 public:
  virtual void ForceLeaveFullScreen() = 0;

 protected:
  ~ZRFullScreenLeaving() = default;
};

}  // namespace talvo
