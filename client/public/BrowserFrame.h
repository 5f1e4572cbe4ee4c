#pragma once

#include <string>
#include <vector>

#include "app/RepFrame.h"
#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/task/Closure.h"
#include "remote/context/RxValueTypes.h"

namespace quorvex {

class BrowserFrame;
class BrowserPage;

// What one frame reports to its embedder: every operation gets the frame
// first. Called on the main thread only, from OnBrowserFrameDidCreate (the
// first call) to OnBrowserFrameWillDelete (the last); the frame does not own
// the delegate and never deletes it.
class BrowserFrameDelegate {
 public:
  virtual void OnBrowserFrameDidCreate(BrowserFrame* /*frame*/) {}
  virtual void OnBrowserFrameWillDelete(BrowserFrame* /*frame*/) {}
  virtual void OnBrowserFrameNeedFlushContent(BrowserFrame* /*frame*/) {}
  virtual void OnBrowserFrameDidSetContentSize(BrowserFrame* /*frame*/, const RxIntSize& /*size*/) {}
  // Only the rectangle the frame still holds: a stale one is not reported.
  virtual void OnBrowserFrameDidSetFrameRect(BrowserFrame* /*frame*/, const RxIntRect& /*rect*/) {}
  virtual void OnBrowserFrameDidSetZIndex(BrowserFrame* /*frame*/, int /*zIndex*/) {}
  virtual void OnBrowserFrameDidSetClipRect(BrowserFrame* /*frame*/, const RxFloatRect& /*rect*/) {}
  // The server scrolled the client viewport to origin.
  virtual void OnBrowserFrameDidSetScroll(BrowserFrame* /*frame*/, const RxIntPoint& /*origin*/) {}
  virtual void OnBrowserFrameDidSetServerViewportRect(BrowserFrame* /*frame*/, const RxIntRect& /*rect*/) {}
  virtual void OnBrowserFrameDidSetHidden(BrowserFrame* /*frame*/, bool /*hidden*/) {}
  virtual void OnBrowserFrameDidSetTransparent(BrowserFrame* /*frame*/, bool /*transparent*/) {}
  virtual void OnBrowserFrameDidShowCaret(BrowserFrame* /*frame*/, const RxIntRect& /*rect*/) {}
  virtual void OnBrowserFrameDidHideCaret(BrowserFrame* /*frame*/) {}
  virtual void OnBrowserFrameDidSetScrollbarMode(BrowserFrame* /*frame*/, RepFrame::ScrollbarMode /*horizontal*/,
                                                 RepFrame::ScrollbarMode /*vertical*/) {}
  virtual void OnBrowserFrameDidReportFindInPageMatchCount(BrowserFrame* /*frame*/, unsigned int /*count*/) {}
  virtual void OnBrowserFrameDidReportFindInPageSelection(BrowserFrame* /*frame*/, unsigned int /*number*/,
                                                          const RxIntRect& /*rect*/) {}
  // The field values of a submitted form.
  virtual void OnBrowserFrameDidSaveFormData(BrowserFrame* /*frame*/, const std::vector<std::string>& /*values*/) {}
  // The frame moved under parent; null when no frame has the new parent's id.
  virtual void OnBrowserFrameDidSetParentFrame(BrowserFrame* /*frame*/, BrowserFrame* /*parent*/) {}
  virtual void OnBrowserFrameDidSetTransform(BrowserFrame* /*frame*/, const RxTransformationMatrix& /*matrix*/) {}

 protected:
  ~BrowserFrameDelegate() = default;
};

// Makes the delegate of each new frame, asked once just before the frame
// exists (main thread). parent is the frame the new one hangs under, null
// for a frame directly under the page. The frame does not own the result.
class BrowserFrameDelegateFactory {
 public:
  virtual BrowserFrameDelegate* CreateBrowserFrameDelegate(BrowserPage* page, BrowserFrame* parent) = 0;

 protected:
  ~BrowserFrameDelegateFactory() = default;
};

// One frame of a remote page (the main frame or a nested one) as the
// embedder holds it. Frames are made by their page; the embedder gets them
// through the factory and delegate, the page and GetChildren.
// Threads: main thread only, except the blocking ExecuteJavaScript (any
// thread but the session's socket thread). Reference counted; the parent
// (or the page) holds a frame until the server deletes it.
class BrowserFrame : public SmartObjectBase {
 public:
  // The longest a script may take to answer.
  static constexpr int kScriptTimeoutMs = 10000;

  // A main frame's size (its rectangle at 0,0) and zoom scale; a nested
  // frame ignores both.
  virtual void SetFrameSize(const RxIntSize& size) = 0;
  virtual void SetZoomScale(float scale) = 0;
  // The client viewport (the part of the content the user sees).
  virtual void SetViewport(const RxIntRect& rect) = 0;
  virtual RxIntRect GetViewport() = 0;
  // Moves the server viewport's origin to the predicted one.
  virtual void SyncServerViewportOrigin() = 0;
  // Null once the frame is being deleted.
  virtual BrowserFrameDelegate* GetDelegate() = 0;
  // The nested frames in attach order; the list holds references.
  virtual std::vector<SmartPointer<BrowserFrame>> GetChildren() = 0;
  // Asks the server to download url in this frame.
  virtual void Download(const std::string& url) = 0;
  // Records the visible rectangle for prediction only; nothing is sent.
  virtual void SetClientViewportInPredictor(const RxIntRect& rect) = 0;
  virtual RxIntRect GetServerViewportPrediction() = 0;
  // Whether the frame's page view is activated (false without a view).
  virtual bool IsActivated() const = 0;
  // Writes this frame and every frame below it to the debug log, one line
  // each, indented two blanks per level.
  virtual void DumpBrowserFrameHierachy(int level) const = 0;
  // Runs a script in the frame and waits for its result: "" when none came
  // within kScriptTimeoutMs, the frame went, or the caller is the session's
  // socket thread (which would have to deliver the answer).
  virtual std::string ExecuteJavaScript(const std::string& script) = 0;
  // The same without blocking, for callers on the main thread: done runs
  // once, on the main thread, with the result or "" (time-out, deletion).
  virtual void ExecuteJavaScriptAsync(const std::string& script, Callback<void(const std::string&)> done) = 0;
  // The replicated frame (no reference is counted for the caller).
  virtual RepFrame* GetRepFrame() = 0;
  virtual const RepFrame* GetConstRepFrame() const = 0;
};

}  // namespace quorvex
