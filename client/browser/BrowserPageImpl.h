#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/RepDevice.h"
#include "app/RepView.h"
#include "base/memory/SmartPointer.h"
#include "client/browser/BrowserFrameImpl.h"
#include "client/browser/BrowserFrameParent.h"
#include "client/public/BrowserPage.h"
#include "protocol/RepObject.h"
#include "remote/context/RxValueTypes.h"

namespace quorvex {

class BrowserClientImpl;

// The engine side of a page: it owns the page's replicated view, turns the
// embedder's page operations into view packages and attributes, takes the
// view's reports as its RepViewCallback and hands them to the page's
// delegate on the main thread, makes the frames of its view and holds the
// main one, and rebuilds its view from what it kept after a new session.
//
// Threads: every BrowserPage operation, creation, Recreate and every
// delegate call on the main thread (checked). The view's reports may come on
// the session's socket thread: each is posted to the main thread with a
// reference to the page and does its work there; one queued before Close
// finds the page closed and reaches nothing. No locks: the members are
// touched only on the main thread.
// Ownership: reference counted; the page holds itself from creation until
// Close, the browser client lists it while it is open, it holds itself again
// while it has a main frame, and every event waiting for the main thread
// holds it too.
class BrowserPageImpl final : public BrowserPage, public RepViewCallback, public BrowserFrameParent {
 public:
  // Navigation type of every OnBrowserPageDidSetUrl.
  static constexpr int kNavigationType = 7;
  // The progress filter's "nothing reported yet".
  static constexpr uint32_t kNoProgress = 9999;

  static SmartPointer<BrowserPageImpl> CreateFromLocal(BrowserClientImpl* client, BrowserPageDelegate* delegate,
                                                       const std::string& url, const RxIntRect& rect, bool activate,
                                                       BrowserMode mode, int pageId, bool incognito,
                                                       const RepView::DialogInfo* dialogInfo);
  static SmartPointer<BrowserPageImpl> CreateFromRemote(BrowserClientImpl* client, BrowserPageDelegate* delegate,
                                                        SmartPointer<RepObject> object, int pageId);

  // After a new session: an active page gets a new view at once, another
  // one at its next SetActivation.
  void Recreate();
  bool IsClosed() const;
  bool IsRecreatePending() const;
  // The history the server last reported, kept for recreation.
  const std::vector<NavigationItem>& GetKeptHistory() const;
  int GetKeptHistoryIndex() const;

  // BrowserPage.
  void Close() override;
  void RestoreNavigationHistory(const std::vector<NavigationItem>& items, int currentIndex) override;
  void NavigateToUrl(const std::string& url) override;
  void NavigateToNext() override;
  void NavigateToPrev() override;
  void NavigateToIndex(int index) override;
  void IgnoreCertificateError() override;
  void Reload() override;
  void SetPageRect(const RxIntRect& rect) override;
  void SetPageSize(const RxIntSize& size) override;
  void InputEvent(const BrowserInputEvent& event) override;
  void BeginSelection(const RxIntPoint&) override {}
  void SetSelection(const RxIntPoint& start, const RxIntPoint& end) override;
  void SetActivation(bool active) override;
  void ExecuteCommand(const std::string& command, const std::string& argument) override;
  void ExecuteExtension(const std::string& action, const std::string& parameters) override;
  void SetBrowserMode(BrowserMode mode) override;
  BrowserMode GetBrowserMode() override;
  void FindInPage(const std::string& text, bool forward, bool next) override;
  void StopFindInPage() override;
  void CancelUploadFileChooser() override;
  int GetPageID() override { return m_pageId; }
  bool IsActivated() const override;
  bool IsIncognito() const override;
  const RepView::DialogInfo& GetDialogInfo() const override;
  int GetRenderMode() const override;
  void EnterFullscreen() override;
  void ExitFullscreen() override;
  BrowserPageDelegate* GetDelegate() override;
  RepView* GetRepView() override;
  BrowserFrame* GetFrame() override;

  // RepViewCallback.
  RepFrameCallback* OnNewFrame(SmartPointer<RepView> view, SmartPointer<RepFrame> frame) override;
  void OnDeleteView(SmartPointer<RepView> view) override;
  void OnSetTitle(SmartPointer<RepView> view, const std::string& title) override;
  void OnSetUrl(SmartPointer<RepView> view, const std::string& url) override;
  void OnSetFaviconUrl(SmartPointer<RepView> view, const std::vector<std::string>& urls) override;
  void OnSetWindowRect(SmartPointer<RepView> view, const RxIntRect& rect) override;
  void OnSetCursorType(SmartPointer<RepView> view, int type) override;
  void OnSetLoadingState(SmartPointer<RepView> view, uint32_t state) override;
  void OnNewNavigation(SmartPointer<RepView> view, const std::string& url) override;
  void OnEnterFullscreen() override;
  void OnExitFullscreen() override;
  void OnShowAlertDialog(const std::string& message) override;
  void OnShowActionMessage(const std::string& message, const std::string& position) override;
  void OnShowConfirmDialog(const std::string& message) override;
  void OnShowPromptDialog(const std::string& message, const std::string& defaultText) override;
  void OnShowBeforeUnloadDialog(const std::string& message) override;
  void OnShowRepostFormDialog() override;
  void OnShowFileChooserDialog(bool multiSelect, const std::string& acceptTypes) override;
  void OnShowHighlightInfo(const RepView::HighlightInfo& info) override;
  void OnSetViewportInfo(const RepView::ViewportInfo& info) override;
  void OnShowSoftInput(const RxIntRect& rect) override;
  void OnHideSoftInput() override;
  void OnShowPopupMenu(const WebPopupMenuInfo& menu, const RxIntRect& bounds) override;
  void OnClosePopupMenu() override;
  void OnUrlBlocked(const std::string& url, const std::string& pageUrl) override;
  void OnCertificateError(const std::string& host) override;
  void OnUpdateProgress(uint32_t progress) override;
  void OnLoadUnknownScheme(const std::string& url) override;
  void OnFileUploadConfirmed() override;
  void OnSetTooltipText(const std::string& text) override;
  void OnAskSaveLogin(bool update) override;
  void OnUpdateNavigationHistory(const std::vector<NavigationItem>& items, int currentIndex) override;
  void OnStartUpload() override;
  void OnUploadDone() override;
  void OnPrintPage() override;
  void OnShowValidationMessage(const RxIntRect& rect, const std::string& mainText,
                               const std::string& supplementalText) override;
  void OnHideValidationMessage() override;
  void OnPreventScrollInThisTouch() override;
  void OnInputEventAck(uint32_t eventId) override;

  // BrowserFrameParent: the frame directly under the page is its main frame.
  void OnChildFrameDidCreate(BrowserFrameImpl* frame) override;
  void OnChildFrameWillDelete(BrowserFrameImpl* frame) override;

  // The parameter text ExecuteExtension sends: with "type=oauth" and a known
  // "provider", "&access_token=" and the percent-encoded token appended.
  // token gives the stored token of a provider.
  static std::string ExtensionParameters(const std::string& parameters,
                                         const std::function<std::string(AuthProvider)>& token);

 private:
  BrowserPageImpl(BrowserClientImpl* client, BrowserPageDelegate* delegate, int pageId);
  ~BrowserPageImpl() override;

  // Builds the view and keeps its dialog description.
  void SetView(SmartPointer<RepView> view);
  void DoRecreate();
  // Runs work(page) on the main thread: at once when called there, else
  // posted with a reference to the page.
  template <typename Work>
  void OnMainThread(Work work);
  // Hands call(delegate, page) to the delegate on the main thread while the
  // page is open.
  template <typename Call>
  void Report(Call call);
  void UpdateProgress(uint32_t progress);
  void SetLoadingState(uint32_t state);

  BrowserClientImpl* const m_client;
  BrowserPageDelegate* m_delegate;
  const int m_pageId;
  SmartPointer<RepView> m_view;
  // The view's dialog description, read when the view is made.
  RepView::DialogInfo m_dialogInfo;
  bool m_loadingAnimationSuspended = false;
  bool m_closed = false;
  bool m_recreating = false;
  bool m_recreatePending = false;
  uint32_t m_lastProgress = kNoProgress;
  std::vector<NavigationItem> m_history;
  int m_historyIndex = -1;
  SmartPointer<BrowserFrameImpl> m_mainFrame;
  // Held from creation until Close.
  SmartPointer<BrowserPageImpl> m_self;
  // Held while the page has a main frame.
  SmartPointer<BrowserPageImpl> m_selfForMainFrame;
};

}  // namespace quorvex
