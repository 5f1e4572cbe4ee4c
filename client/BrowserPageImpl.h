#pragma once

#include <string>
#include <vector>

#include "app/RepView.h"
#include "base/memory/SmartPointer.h"
#include "client/public/BrowserPage.h"
#include "protocol/RepObject.h"
#include "remote/RxValueTypes.h"

namespace quorvex {

class BrowserClientImpl;

// The engine side of a page in its least form: one replicated view, made
// from the device (NewPage) or from the server's view object, its life
// (activation, close, the rebuild of its view on a new session) reported to
// the page's delegate. The view's other reports are taken and dropped here
// until pages grow their full behaviour.
//
// Threads: everything on the main thread (checked), except the view's
// reports, which may come on the session's socket thread and touch nothing.
// Ownership: reference counted; the page holds itself from creation until
// Close, and the browser client lists it while it is open.
class BrowserPageImpl final : public BrowserPage, public RepViewCallback {
 public:
  static SmartPointer<BrowserPageImpl> CreateFromLocal(BrowserClientImpl* client, BrowserPageDelegate* delegate,
                                                       const std::string& url, const RxIntRect& rect, bool activate,
                                                       BrowserMode mode, int pageId, bool incognito,
                                                       const RepView::DialogInfo* dialogInfo);
  static SmartPointer<BrowserPageImpl> CreateFromRemote(BrowserClientImpl* client, BrowserPageDelegate* delegate,
                                                        SmartPointer<RepObject> object, int pageId);

  // After a new session: an active page gets a new view at once, another
  // one at its next activation.
  void Recreate();
  bool IsClosed() const;

  // BrowserPage.
  void Close() override;
  void Reload() override;
  void SetActivation(bool active) override;
  int GetPageID() override { return m_pageId; }
  bool IsActivated() const override;
  BrowserPageDelegate* GetDelegate() override;
  RepView* GetRepView() override;

  // RepViewCallback: taken and dropped for now.
  void OnDeleteView(SmartPointer<RepView>) override {}
  void OnSetUrl(SmartPointer<RepView>, const std::string&) override {}
  void OnSetWindowRect(SmartPointer<RepView>, const RxIntRect&) override {}
  void OnNewNavigation(SmartPointer<RepView>, const std::string&) override {}
  void OnEnterFullscreen() override {}
  void OnExitFullscreen() override {}
  void OnClosePopupMenu() override {}
  RepFrameCallback* OnNewFrame(SmartPointer<RepView>, SmartPointer<RepFrame>) override { return nullptr; }
  void OnSetTitle(SmartPointer<RepView>, const std::string&) override {}
  void OnSetFaviconUrl(SmartPointer<RepView>, const std::vector<std::string>&) override {}
  void OnSetCursorType(SmartPointer<RepView>, int) override {}
  void OnSetLoadingState(SmartPointer<RepView>, uint32_t) override {}
  void OnShowAlertDialog(const std::string&) override {}
  void OnShowConfirmDialog(const std::string&) override {}
  void OnShowActionMessage(const std::string&, const std::string&) override {}
  void OnShowPromptDialog(const std::string&, const std::string&) override {}
  void OnShowBeforeUnloadDialog(const std::string&) override {}
  void OnShowRepostFormDialog() override {}
  void OnShowFileChooserDialog(bool, const std::string&) override {}
  void OnShowHighlightInfo(const RepView::HighlightInfo&) override {}
  void OnSetViewportInfo(const RepView::ViewportInfo&) override {}
  void OnSetTooltipText(const std::string&) override {}
  void OnShowSoftInput(const RxIntRect&) override {}
  void OnHideSoftInput() override {}
  void OnShowPopupMenu(const WebPopupMenuInfo&, const RxIntRect&) override {}
  void OnUpdateProgress(uint32_t) override {}
  void OnUrlBlocked(const std::string&, const std::string&) override {}
  void OnCertificateError(const std::string&) override {}
  void OnLoadUnknownScheme(const std::string&) override {}
  void OnFileUploadConfirmed() override {}
  void OnAskSaveLogin(bool) override {}
  void OnUpdateNavigationHistory(const std::vector<NavigationItem>&, int) override {}
  void OnStartUpload() override {}
  void OnUploadDone() override {}
  void OnPrintPage() override {}
  void OnShowValidationMessage(const RxIntRect&, const std::string&, const std::string&) override {}
  void OnHideValidationMessage() override {}
  void OnPreventScrollInThisTouch() override {}
  void OnInputEventAck(uint32_t) override {}

 private:
  BrowserPageImpl(BrowserClientImpl* client, BrowserPageDelegate* delegate, int pageId);
  ~BrowserPageImpl() override;
  void DoRecreate();

  BrowserClientImpl* const m_client;
  BrowserPageDelegate* m_delegate;
  const int m_pageId;
  SmartPointer<RepView> m_view;
  bool m_closed = false;
  bool m_recreatePending = false;
  // Held from creation until Close.
  SmartPointer<BrowserPageImpl> m_self;
};

}  // namespace quorvex
