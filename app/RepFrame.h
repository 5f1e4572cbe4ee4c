#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/RepPackageFields.h"
#include "base/encoding/PackValue.h"
#include "base/memory/BlockStream.h"
#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/task/Closure.h"
#include "base/task/SequenceChecker.h"
#include "base/thread/Lock.h"
#include "base/thread/ThreadAnnotations.h"
#include "protocol/RepContext.h"
#include "protocol/RepObject.h"
#include "remote/elements/RxRenderLayerInfo.h"
#include "remote/context/RxValueTypes.h"

namespace quorvex {

class RepFrameCallback;
class RepView;

// The device-side half of one frame of a page: what the server says about
// it (rectangle, content size, viewports, transform, flags, caret, render
// layer), its place in the page's frame tree, the frame packages both ways
// and the script requests both ways; plus the process-wide registry of
// frames by object id and the ids of frames deleted lately.
//
// Threads: made by NewFromRemote on the main thread while the session's
// socket thread holds back the frame's changes; attribute and package
// handlers run on the socket thread, the parent changes and the deletion
// the server makes are moved to the main thread, SetClipRect comes from the
// "RxContext" runner, and the device's operations from the main thread.
// Every stored value is guarded by the frame's m_lock and read as a copy;
// the children by m_childrenLock, the pending script requests by m_jsLock,
// the registry by its own reader-writer lock (lookups share it).
// RepFrameCallback is called with no lock held. NewFromRemote checks the
// main thread, the package handler its one thread (m_receiveSequence).
// Ownership: reference counted; the frame holds one reference on
// itself and the registry one from creation until DeleteRepFrame, which
// gives the self reference back through a closure posted to the session's
// socket thread.
class RepFrame : public SmartObjectBase {
 public:
  static constexpr const char* s_typeName = "frame";
  // The deleted-id set is emptied when it grows past this.
  static constexpr size_t kMaxDeletedIds = 4096;
  // Form-data lists longer than this are refused (one log line).
  static constexpr size_t kMaxFormDataItems = 10000;

  enum ScrollbarMode : int32_t {};

  enum AttributeKey : int32_t {
    kAttrParent = 0,
    kAttrView = 2,
    kAttrHidden = 6,
    kAttrCanvas = 7,
    kAttrVerticalScrollbar = 8,
    kAttrHorizontalScrollbar = 9,
    kAttrZoomScale = 10,
    kAttrTransparent = 11,
    kAttrZIndex = 12,
  };

  enum PackageKind : int8_t {
    kFlushContent = 0,
    kFindMatchCount = 1,
    kFindSelection = 2,
    kSaveFormData = 3,
    kDownload = 4,
    kClientViewport = 5,
    kBothViewport = 6,
    kServerViewportOrigin = 7,
    kRenderLayer = 11,
    kContentSize = 12,
    kRefillAutocomplete = 13,
    kServerViewportRect = 14,
    kFrameRect = 15,
    kTransform = 16,
    kParent = 17,
    kScriptRequest = 18,
    kScriptAnswer = 19,
  };

  // Registry; the context is not used (one registry for the process).
  static SmartPointer<RepFrame> NewFromRemote(SmartPointer<RepObject> object);
  static void MapObjectToFrame(RepContext* context, uint32_t objectId, SmartPointer<RepFrame> frame);
  static void UnmapObjectToFrame(RepContext* context, uint32_t objectId);
  static SmartPointer<RepFrame> GetFrameByObject(RepContext* context, uint32_t objectId);
  static bool IsFrameDeleted(RepContext* context, uint32_t objectId);
  // Empties the registry's record of deleted frame ids, as at start.
  static void ForgetDeletedFramesForTesting();
  // Where the server's viewport will be for the client viewport: the
  // origin that keeps the client viewport inside it and moves it least.
  static RxIntPoint PredictServerViewportOrigin(const RxIntSize& content, RxIntRect server, RxIntRect client);
  // Installs the registry as the rendering core's frame clip target and the
  // embedded objects' deleted-frame query. Once at start-up; idempotent.
  static void InstallRenderingHooks();

  // Registers the attribute and delete handlers (and stores the callback
  // when useCallback); packages are held by the object until AttachParent.
  RepFrame(SmartPointer<RepObject> object, RepFrameCallback* callback, bool useCallback);

  // The tree. AttachParent also starts the delivery of the frame's
  // packages, after the creation notice, so that no package notice comes
  // before it.
  void AttachParent();
  void AddChild(RepFrame* child);
  void RemoveChild(RepFrame* child);
  void SetParentId(uint32_t parentId);
  void OnSetParentId(uint32_t parentId);
  void DeleteRepFrame();
  void OnObjectDeleted(SmartPointer<RepObject> object);
  SmartPointer<RepView> GetView();
  SmartPointer<RepFrame> GetParent() const;
  std::vector<SmartPointer<RepFrame>> GetChildren() const;

  // The device's operations.
  void SetFrameRect(const RxIntRect& rect);
  void SetClientViewport(const RxIntRect& rect);
  void SetServerViewportOrigin(const RxIntPoint& origin);
  void SetZoomScale(float scale);
  void Download(const std::string& url);
  void RefillAutocomplete();
  // Has the server run the script in this frame and waits for its result:
  // "" on a time-out, on a deleted frame, and at once when the answer could
  // never arrive (called on the session's socket thread) or the wait would
  // have no end on the main thread (timeout 0 there, refused with a log
  // line). A timeout of 0 elsewhere waits until the answer or the deletion.
  std::string ExecuteJavaScriptWithReturn(const std::string& script, unsigned long timeoutMs);
  // The same without waiting: done runs once with the result, on the thread
  // that delivers the answer (the socket thread), or with "" on the thread
  // that deletes the frame (at once when it is deleted already). Returns the
  // request's id for CancelJavaScript, which forgets the request without
  // calling done.
  int64_t ExecuteJavaScriptAsync(const std::string& script, ::quorvex::Callback<void(std::string)> done);
  void CancelJavaScript(int64_t requestId);
  void SetClipRect(const RxFloatRect& rect);
  void OnShowCaret(const RxIntRect& rect);
  void OnHideCaret();

  // Queries.
  RxIntRect GetFrameRect() const;
  RxIntSize GetContentSize() const;
  RxIntRect GetClientViewport() const;
  RxIntPoint GetClientViewportOrigin() const;
  RxIntRect GetServerViewport() const;
  int32_t GetZIndex() const;
  RxTransformationMatrix GetTransform() const;
  RxFloatRect GetClipRect() const;
  bool IsCaretVisible() const;
  RxIntRect GetCaretRect() const;
  bool IsHidden() const;
  bool IsTransparent() const;
  ScrollbarMode GetHorizontalScrollbarMode() const;
  ScrollbarMode GetVerticalScrollbarMode() const;
  float GetZoomScale() const;
  uint32_t GetCanvasId() const;
  bool IsActivated();
  bool IsDeleted() const;
  uint32_t GetRxRenderLayerId() const;
  RxIntPoint GetPositionBasedOnRenderLayer() const;
  bool IsInSeparatedRenderLayer() const;
  SmartPointer<RxRenderLayerInfo> GetRenderLayerInfo() const;
  RepFrameCallback* GetCallback() const;
  const SmartPointer<RepObject>& GetRepObject() const { return m_object; }
  uint32_t GetObjectId() const { return m_object->GetObjectId(); }
  size_t GetPendingScriptRequestCountForTesting() const;

  // The package handler: owns the stream.
  void OnReceivePackage(SmartPointer<RepObject> object, BlockStream* stream);

  // Sends a script answer (kind 19).
  void SendScriptAnswer(int64_t requestId, const std::string& result);

 protected:
  ~RepFrame() override;

 private:
  struct JavaScriptResponse;
  struct Deletion;

  void Send(BlockStream* package);
  RepFrameCallback* Callback() const;
  bool HandlePackage(int kind, rep_fields::PackageFields& in);
  void ReceivePackages();
  void ReceiveScriptRequest(int64_t requestId, const std::string& script);
  void ReceiveScriptAnswer(int64_t requestId, std::string result);
  // Moves this frame under newParent (which may be null); false when it is
  // already there.
  bool Reparent(const SmartPointer<RepFrame>& newParent);
  // The two halves of one frame's deletion, around the deletion of the
  // children it orphans. BeginDeletion is false when the frame was deleted
  // already.
  bool BeginDeletion(Deletion& step);
  void FinishDeletion(const SmartPointer<RepFrame>& parent);

  void OnSetView(SmartPointer<RepObject> object, const PackValue& value);
  void OnSetHidden(SmartPointer<RepObject> object, const PackValue& value);
  void OnSetCanvas(SmartPointer<RepObject> object, const PackValue& value);
  void OnSetVerticalScrollbar(SmartPointer<RepObject> object, const PackValue& value);
  void OnSetHorizontalScrollbar(SmartPointer<RepObject> object, const PackValue& value);
  void OnSetZoomScale(SmartPointer<RepObject> object, const PackValue& value);
  void OnSetTransparent(SmartPointer<RepObject> object, const PackValue& value);
  void OnSetZIndex(SmartPointer<RepObject> object, const PackValue& value);

  const SmartPointer<RepObject> m_object;

  mutable Lock m_lock;
  bool m_deleted GUARDED_BY(m_lock) = false;
  RepFrameCallback* m_callback GUARDED_BY(m_lock) = nullptr;
  SmartPointer<RepFrame> m_self GUARDED_BY(m_lock);
  SmartPointer<RepView> m_view GUARDED_BY(m_lock);
  bool m_viewLooked GUARDED_BY(m_lock) = false;
  SmartPointer<RepFrame> m_parent GUARDED_BY(m_lock);
  RxIntRect m_frameRect GUARDED_BY(m_lock);
  RxIntSize m_contentSize GUARDED_BY(m_lock);
  RxIntRect m_clientViewport GUARDED_BY(m_lock);
  RxIntRect m_serverViewport GUARDED_BY(m_lock);
  int32_t m_zIndex GUARDED_BY(m_lock) = 0;
  RxTransformationMatrix m_transform GUARDED_BY(m_lock);
  RxFloatRect m_clipRect GUARDED_BY(m_lock);
  bool m_caretVisible GUARDED_BY(m_lock) = false;
  RxIntRect m_caretRect GUARDED_BY(m_lock);
  bool m_hidden GUARDED_BY(m_lock) = false;
  bool m_transparent GUARDED_BY(m_lock) = true;
  ScrollbarMode m_horizontalScrollbar GUARDED_BY(m_lock) = ScrollbarMode{};
  ScrollbarMode m_verticalScrollbar GUARDED_BY(m_lock) = ScrollbarMode{};
  float m_zoomScale GUARDED_BY(m_lock) = 1.0f;
  uint32_t m_canvasId GUARDED_BY(m_lock) = 0;
  // Replaced whole by each placement record, so readers keep a stable copy.
  SmartPointer<RxRenderLayerInfo> m_renderLayerInfo GUARDED_BY(m_lock);

  mutable Lock m_childrenLock;
  std::vector<SmartPointer<RepFrame>> m_children GUARDED_BY(m_childrenLock);

  mutable Lock m_jsLock;
  std::map<int64_t, JavaScriptResponse*> m_pendingRequests GUARDED_BY(m_jsLock);
  std::map<int64_t, ::quorvex::Callback<void(std::string)>> m_pendingAsyncRequests GUARDED_BY(m_jsLock);

  QV_SEQUENCE_CHECKER(m_receiveSequence);
};

// What a frame reports; every operation is optional. Called on the socket
// thread unless RepFrame says otherwise. Not deleted through this
// interface.
class RepFrameCallback {
 public:
  // The answer to one script request of the server; Return sends it (from
  // any thread), once per call.
  class ExecuteJavaScriptCallback : public SmartObjectBase {
   public:
    virtual void Return(const std::string& result) = 0;
  };

  using Frame = SmartPointer<RepFrame>;
  virtual void OnCreateFrame(const Frame&) {}
  virtual void OnDeleteFrame(const Frame&) {}
  virtual void OnFlushContent(const Frame&) {}
  virtual void OnSetFrameRect(const Frame&, const RxIntRect&) {}
  virtual void OnSetContentSize(const Frame&, const RxIntSize&) {}
  virtual void OnSetZIndex(const Frame&, int) {}
  virtual void OnSetClientViewport(const Frame&, const RxIntRect&) {}
  virtual void OnSetBothViewport(const Frame&, const RxIntRect&, const RxIntPoint&) {}
  virtual void OnSetServerViewportOrigin(const Frame&, const RxIntPoint&) {}
  virtual void OnSetServerViewportRect(const Frame&, const RxIntRect&) {}
  virtual void OnSetClipRect(const Frame&, const RxFloatRect&) {}
  virtual void OnSetZoomScale(const Frame&, float) {}
  virtual void OnSetHidden(const Frame&, bool) {}
  virtual void OnSetTransparent(const Frame&, bool) {}
  virtual void OnSetScrollbarMode(const Frame&, RepFrame::ScrollbarMode, RepFrame::ScrollbarMode) {}
  virtual void OnSetCanvasId(const Frame&, unsigned int) {}
  virtual void OnSetParentFrameId(const Frame&, unsigned int) {}
  virtual void OnSetTransform(const Frame&, const RxTransformationMatrix&) {}
  virtual void OnReload(const Frame&) {}
  virtual void OnNavigateToNext(const Frame&) {}
  virtual void OnNavigateToPrev(const Frame&) {}
  virtual void OnShowCaret(const Frame&, const RxIntRect&) {}
  virtual void OnHideCaret(const Frame&) {}
  virtual void OnClear(const Frame&) {}
  virtual void OnReportFindInPageMatchCount(const Frame&, unsigned int) {}
  virtual void OnReportFindInPageSelection(const Frame&, unsigned int, const RxIntRect&) {}
  virtual void OnSaveFormData(const Frame&, const std::vector<std::string>&) {}
  virtual void OnDownload(const std::string&) {}
  virtual void OnNavigateToIndex(const Frame&, int) {}
  virtual void OnRefillAutocomplete(const Frame&) {}
  // A script the server asks the device to run; answer is null when the
  // server expects no answer. What runs it, and for which origin, is the
  // browser client's affair.
  virtual void OnExecuteJavaScript(const Frame&, const std::string&, SmartPointer<ExecuteJavaScriptCallback>) {}

 protected:
  ~RepFrameCallback() = default;
};

}  // namespace quorvex
