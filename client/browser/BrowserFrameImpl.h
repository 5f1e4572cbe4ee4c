#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/RepFrame.h"
#include "base/memory/SmartPointer.h"
#include "client/browser/BrowserFrameParent.h"
#include "client/browser/ViewportPredictor.h"
#include "client/public/BrowserFrame.h"

namespace quorvex {

// The engine side of one frame of a page: wraps one replicated frame, keeps
// the page's frame tree (its parent and its nested frames in attach order)
// and a viewport predictor, and hands every event of the replicated frame
// to the frame's delegate on the main thread. A process-wide registry finds
// a frame by its replicated frame's object id.
//
// Threads: the tree, the delegate, the predictor and the registry live on
// the main thread (checked). The replicated frame's events may come on any
// thread; off the main thread each is posted there with copies of its
// arguments and a reference to the frame, and runs there in posting order.
// ExecuteJavaScript may block any thread but the session's socket thread.
// Ownership: reference counted; the frame holds itself from Create until
// the replicated frame is deleted (OnDeleteFrame), its parent frame (or the
// page) holds it while it is attached, and posted events hold it until they
// ran. The destructor only lets go of the children and the replicated frame.
class BrowserFrameImpl final : public BrowserFrame, public RepFrameCallback, public BrowserFrameParent {
 public:
  // Makes the frame for repFrame under parent (the page or a parent frame)
  // and registers it under the replicated frame's object id, replacing an
  // earlier entry. delegate may be null (nothing is then reported); parent
  // may not.
  static SmartPointer<BrowserFrameImpl> Create(BrowserFrameDelegate* delegate, SmartPointer<RepFrame> repFrame,
                                               BrowserFrameParent* parent);
  // The frame a page makes for a replicated frame that attaches to its view:
  // a frame without a parent replicated frame hangs under the page; one
  // with a parent hangs under that parent's frame, searched from mainFrame.
  // When that frame cannot be found (no main frame yet, or the parent's own
  // frame was never made) the new frame is dropped with a log line: hung
  // under the page it would replace the main frame. The factory (may be
  // null) is asked for the delegate. Null when dropped.
  static SmartPointer<BrowserFrameImpl> CreateForPage(BrowserPage* page, BrowserFrameParent* pageAsParent,
                                                      BrowserFrameImpl* mainFrame,
                                                      BrowserFrameDelegateFactory* factory,
                                                      SmartPointer<RepFrame> repFrame);
  static SmartPointer<BrowserFrameImpl> FromRepFrameObjectId(int32_t objectId);
  static size_t GetRegisteredCountForTesting();

  // The frame, in this frame's subtree, whose replicated frame is the
  // parent of repFrame; null when repFrame has no parent or none matches.
  SmartPointer<BrowserFrameImpl> FindParentOfRepFrame(const SmartPointer<RepFrame>& repFrame);
  // The frame this one hangs under; null under the page or when detached.
  BrowserFrameImpl* GetParentFrame() const;
  bool IsDeleted() const;

  // BrowserFrame.
  void SetFrameSize(const RxIntSize& size) override;
  void SetZoomScale(float scale) override;
  void SetViewport(const RxIntRect& rect) override;
  RxIntRect GetViewport() override;
  void SyncServerViewportOrigin() override;
  BrowserFrameDelegate* GetDelegate() override;
  std::vector<SmartPointer<BrowserFrame>> GetChildren() override;
  void Download(const std::string& url) override;
  void SetClientViewportInPredictor(const RxIntRect& rect) override;
  RxIntRect GetServerViewportPrediction() override;
  bool IsActivated() const override;
  void DumpBrowserFrameHierachy(int level) const override;
  std::string ExecuteJavaScript(const std::string& script) override;
  void ExecuteJavaScriptAsync(const std::string& script, Callback<void(const std::string&)> done) override;
  RepFrame* GetRepFrame() override { return m_repFrame.get(); }
  const RepFrame* GetConstRepFrame() const override { return m_repFrame.get(); }

  // RepFrameCallback.
  void OnCreateFrame(const Frame& frame) override;
  void OnDeleteFrame(const Frame& frame) override;
  void OnFlushContent(const Frame& frame) override;
  void OnSetFrameRect(const Frame& frame, const RxIntRect& rect) override;
  void OnSetContentSize(const Frame& frame, const RxIntSize& size) override;
  void OnSetZIndex(const Frame& frame, int zIndex) override;
  void OnSetBothViewport(const Frame& frame, const RxIntRect& serverViewport, const RxIntPoint& clientOrigin) override;
  void OnSetServerViewportRect(const Frame& frame, const RxIntRect& rect) override;
  void OnSetClipRect(const Frame& frame, const RxFloatRect& rect) override;
  void OnSetHidden(const Frame& frame, bool hidden) override;
  void OnSetTransparent(const Frame& frame, bool transparent) override;
  void OnSetScrollbarMode(const Frame& frame, RepFrame::ScrollbarMode horizontal,
                          RepFrame::ScrollbarMode vertical) override;
  void OnSetParentFrameId(const Frame& frame, unsigned int parentId) override;
  void OnSetTransform(const Frame& frame, const RxTransformationMatrix& matrix) override;
  void OnShowCaret(const Frame& frame, const RxIntRect& rect) override;
  void OnHideCaret(const Frame& frame) override;
  void OnReportFindInPageMatchCount(const Frame& frame, unsigned int count) override;
  void OnReportFindInPageSelection(const Frame& frame, unsigned int number, const RxIntRect& rect) override;
  void OnSaveFormData(const Frame& frame, const std::vector<std::string>& values) override;

  // BrowserFrameParent.
  void OnChildFrameDidCreate(BrowserFrameImpl* child) override;
  void OnChildFrameWillDelete(BrowserFrameImpl* child) override;

 private:
  struct ScriptWait;

  BrowserFrameImpl(BrowserFrameDelegate* delegate, SmartPointer<RepFrame> repFrame, BrowserFrameParent* parent);
  ~BrowserFrameImpl() override;

  // Whether frame lies in this frame's subtree (this frame included).
  bool HasInSubtree(const BrowserFrameImpl* frame) const;
  // The frame at the top of this one's tree (itself when it hangs under the
  // page or is detached); null only for a loop.
  const BrowserFrameImpl* Top() const;
  void FinishScript(SmartPointer<ScriptWait> wait, bool timedOut, const std::string& result);

  BrowserFrameDelegate* m_delegate;
  // Set by the constructor, released by the destructor: readable from any
  // thread that holds a reference.
  const SmartPointer<RepFrame> m_repFrame;
  ViewportPredictor m_predictor;
  BrowserFrameParent* m_parent;
  // Set with m_parent when the parent is a frame rather than the page.
  BrowserFrameImpl* m_parentFrame = nullptr;
  std::vector<SmartPointer<BrowserFrameImpl>> m_children;
  bool m_deleted = false;
  SmartPointer<BrowserFrameImpl> m_self;
  // Top() as last found, valid while m_topGeneration is the current tree
  // generation; compared, never followed.
  mutable const BrowserFrameImpl* m_top = nullptr;
  mutable uint64_t m_topGeneration = 0;
};

}  // namespace quorvex
