#pragma once

namespace quorvex {

class BrowserFrameImpl;

// The owner a frame reports its birth and its going to: the page for the
// frame directly under it, else the parent frame. Called on the main thread.
class BrowserFrameParent {
 public:
  virtual void OnChildFrameDidCreate(BrowserFrameImpl* child) = 0;
  virtual void OnChildFrameWillDelete(BrowserFrameImpl* child) = 0;

 protected:
  ~BrowserFrameParent() = default;
};

}  // namespace quorvex
