#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clientlib/ZRBrowserPageView.h"
#include "clientlib/ZRRecords.h"
#include "platform/foundation/Object.h"
#include "platform/ui/View.h"

namespace talvo {

class TalvoView;

// What a TalvoView tells the app. Every method is optional: an empty answer
// means "not implemented" (only the upload chooser then has a fallback: the
// page's chooser is cancelled).
class TalvoViewDelegate {
 public:
  virtual platform::Answer<void> TalvoViewDidStartLoad(TalvoView& /*view*/) { return {}; }
  virtual platform::Answer<void> TalvoViewDidFinishLoad(TalvoView& /*view*/) { return {}; }
  // Part of the protocol; the view never sends it.
  virtual platform::Answer<void> TalvoViewDidFailLoadWithError(TalvoView& /*view*/, const std::string& /*error*/) {
    return {};
  }
  virtual platform::Answer<void> TalvoViewDidCreateWithID(TalvoView& /*view*/, int32_t /*pageId*/) { return {}; }
  virtual platform::Answer<void> TalvoViewDidChangeTitle(TalvoView& /*view*/, const std::string& /*title*/) {
    return {};
  }
  virtual platform::Answer<void> TalvoViewDidChangeRequest(TalvoView& /*view*/, const std::string& /*url*/) {
    return {};
  }
  virtual platform::Answer<void> TalvoViewDidNewNavigation(TalvoView& /*view*/, const std::string& /*url*/) {
    return {};
  }
  virtual platform::Answer<void> TalvoViewDidChangeFavicon(TalvoView& /*view*/,
                                                           const std::vector<std::string>& /*urls*/) {
    return {};
  }
  virtual platform::Answer<void> TalvoViewDidChangeLoadingProgress(TalvoView& /*view*/, float /*progress*/) {
    return {};
  }
  virtual platform::Answer<void> TalvoViewDidChangeHistory(
      TalvoView& /*view*/, const std::vector<std::shared_ptr<ZRNavigationItem>>& /*history*/, uint32_t /*index*/) {
    return {};
  }
  virtual platform::Answer<void> TalvoViewWillClose(TalvoView& /*view*/) { return {}; }
  virtual platform::Answer<void> TalvoViewDidReportFindInPageMatchCount(TalvoView& /*view*/, uint32_t /*count*/) {
    return {};
  }
  virtual platform::Answer<void> TalvoViewDidReportFindInPageSelection(TalvoView& /*view*/, uint32_t /*index*/) {
    return {};
  }
  virtual platform::Answer<void> TalvoViewShowUploadFileChooser(TalvoView& /*view*/,
                                                                const std::string& /*acceptTypes*/,
                                                                bool /*multiSelect*/) {
    return {};
  }
  virtual platform::Answer<void> TalvoViewToggleFullscreenMode(TalvoView& /*view*/, bool /*on*/) { return {}; }

 protected:
  ~TalvoViewDelegate() = default;
};

// The client library's public view of one remote web page: it makes (or,
// for a page the server opened, adopts) one page view, fills its bounds
// with it, forwards requests to it or to its engine page and turns the page
// view's events into its own delegate's calls. It keeps the loading state,
// the pop-up blocker choice and a copy of the page's dialog options.
// Threads: main thread only (checked), except
// StringByEvaluatingJavaScriptFromString, meant for other threads.
// Ownership: the app holds it; it owns its page view (the page view's
// bridge holds that too while the engine page is open). Destroying it
// closes the engine page.
class TalvoView : public platform::ui::View, public ZRBrowserPageViewDelegate {
 public:
  static std::shared_ptr<TalvoView> Create(const platform::Rect& frame, bool incognito = false);
  // For a page the server opened: adopts the page view.
  static std::shared_ptr<TalvoView> CreateWithBrowserPageView(std::shared_ptr<ZRBrowserPageView> pageView);

  std::shared_ptr<TalvoViewDelegate> Delegate() const { return m_delegate.Lock(); }
  // Held weakly. A delegate that is a kit object hears the title without a
  // reference taken (see OnBrowserPageViewDidChangeTitle); any other is
  // locked for each call.
  void SetDelegate(platform::Weak<TalvoViewDelegate> delegate);
  const std::shared_ptr<ZRBrowserPageView>& BrowserPageView() const { return m_browserPageView; }

  // Forwarded to the page view.
  bool RestoreNavigationHistory(std::vector<std::shared_ptr<ZRNavigationItem>> items, uint32_t index);
  void LoadRequest(const std::string& url);
  void ExecuteAction(const std::string& action, const std::string& argument);
  std::string Request() const;
  void SetPageId(int32_t id);
  int32_t PageId() const;
  void SetDisableFlashVideoButton(bool on);
  bool DisableFlashVideoButton() const;
  void SetBrowserMode(int32_t mode);
  int32_t BrowserMode() const;
  std::shared_ptr<platform::ui::View> HeaderView() const;
  void SetHeaderView(std::shared_ptr<platform::ui::View> header);
  void EnterFullscreenMode();
  void LeaveFullscreenMode();
  void EnterTheaterMode();
  void LeaveTheaterMode();
  void CancelUploadFileChooser();
  void SetAllowDynamicTextSize(bool on);
  bool AllowDynamicTextSize() const;
  uint32_t CurrentNavigationIndex() const;
  std::vector<std::shared_ptr<ZRNavigationItem>> NavigationHistory() const;
  std::shared_ptr<ZRBrowserMainFrameView> FrameView() const;
  quorvex::BrowserPage* GetBrowserPage() const;
  // Keyboard, mouse, game pads and uploads: forwarded to the page view.
  void ShowKeyboard();
  void ShowKeyboardForRect(const platform::Rect& rect);
  void HideKeyboard();
  bool IsKeyboardShowed() const;
  void ShowMouse();
  void HideMouse();
  bool IsMouseShowed() const;
  void SetMousePadFrame(const platform::Rect& frame);
  void ShowGamePad();
  void HideGamePad();
  bool IsGamePadShowed() const;
  // completion is called once; without a page view at once with false.
  void FinishUploadFileChooserWithData(std::vector<uint8_t> data, const std::string& name, const std::string& type,
                                       ZRBrowserPageView::UploadProgress progress,
                                       ZRBrowserPageView::UploadCompletion completion);
  void FinishUploadFileChooserWithUrl(const std::string& url, const std::string& name, int64_t size);

  // With a default when there is no page view.
  platform::Rect MousePadFrame() const;
  platform::Point ScrollOffset() const;
  bool InFullscreenMode() const;
  bool SupportTheaterMode() const;
  bool InTheaterMode() const;

  // Through the engine page; nothing, NO, 0 or "" without one.
  void Reload();
  void GoBack();
  void GoForward();
  void GoIndex(int32_t index);
  bool CanGoBack() const;
  bool CanGoForward() const;
  bool IsLoading() const;
  std::string Title() const;
  // The page's URL; the request before the page exists.
  std::string Url() const;
  bool IsIncognito() const;
  int32_t RenderMode() const;
  void FindInPage(const std::string& text, bool forward, bool next);
  void StopFindInPage();
  void SetActivate(bool active);
  void SetPopupBlocker(bool on);
  bool PopupBlocker() const;

  void StopLoading() {}
  bool IsLoaded() const { return m_isLoaded; }
  platform::Size ContentSize() const;
  std::shared_ptr<platform::ui::View> TopMarginView() const;
  // Runs a script in the main frame and waits for the answer (at most the
  // engine's 10 s); "" before the main frame view and its engine frame
  // exist. For threads other than the main one, which it would block.
  std::string StringByEvaluatingJavaScriptFromString(const std::string& script);
  // The same for the main thread: done gets the result (or "") later, on
  // the main thread; at once with "" when there is no engine frame.
  void EvaluateJavaScript(const std::string& script, quorvex::Callback<void(const std::string&)> done);
  void SetUserInteractionEnabled(bool enabled);
  // Hides or shows the view; showing activates the engine page, hiding
  // deactivates it and makes plug-ins leave full screen.
  void SetHidden(bool hidden);

  // Dialog options, sent with the page request when set before it.
  bool IsDialog() const { return m_isDialog; }
  bool DialogShowTitle() const { return m_dialogShowTitle; }
  bool DialogShowCloseButton() const { return m_dialogShowCloseButton; }
  bool DialogFullscreen() const { return m_dialogFullscreen; }
  bool DialogShowAfterLoad() const { return m_dialogShowAfterLoad; }
  bool DialogScroll() const { return m_dialogScroll; }
  platform::Size DialogSize() const { return m_dialogSize; }
  void SetIsDialog(bool on);
  void SetDialogShowTitle(bool on);
  void SetDialogShowCloseButton(bool on);
  void SetDialogFullscreen(bool on);
  void SetDialogShowAfterLoad(bool on);
  void SetDialogScroll(bool on);
  void SetDialogSize(platform::Size size);

  // The page view's events.
  void OnBrowserPageViewDidCreateWithID(ZRBrowserPageView& view, int32_t pageId) override;
  void OnBrowserPageViewWillClose(ZRBrowserPageView& view) override;
  void OnBrowserPageViewDidChangeTitle(ZRBrowserPageView& view, const std::string& title) override;
  void OnBrowserPageViewDidChangeRequest(ZRBrowserPageView& view, const std::string& url) override;
  void OnBrowserPageViewDidNewNavigation(ZRBrowserPageView& view, const std::string& url) override;
  void OnBrowserPageViewDidChangeFavicon(ZRBrowserPageView& view, const std::vector<std::string>& urls) override;
  void OnBrowserPageViewDidChangeLoadingState(ZRBrowserPageView& view, bool loading) override;
  void OnBrowserPageViewDidChangeLoadingProgress(ZRBrowserPageView& view, float progress) override;
  platform::Answer<void> OnBrowserPageViewDidChangeHistory(
      ZRBrowserPageView& view, const std::vector<std::shared_ptr<ZRNavigationItem>>& history,
      int32_t index) override;
  platform::Answer<void> OnBrowserPageViewShowUploadFileChooser(ZRBrowserPageView& view,
                                                                const std::string& acceptTypes,
                                                                bool multiSelect) override;
  platform::Answer<void> OnBrowserPageViewToggleFullscreenMode(ZRBrowserPageView& view, bool on) override;
  void OnBrowserPageViewDidReportFindInPageMatchCount(ZRBrowserPageView& view, uint32_t count) override;
  void OnBrowserPageViewDidReportFindInPageSelection(ZRBrowserPageView& view, uint32_t index) override;

 protected:
  TalvoView() = default;
  friend struct platform::ObjectAccess;
  void WillDestroy() override;

 private:
  void Adopt(std::shared_ptr<ZRBrowserPageView> pageView);
  quorvex::RepView* PageRepView() const;
  template <class Change>
  void ChangeDialogInfo(Change change);

  platform::Weak<TalvoViewDelegate> m_delegate;
  // m_delegate's object when it is a kit object owned as one, else null.
  TalvoViewDelegate* m_kitDelegate = nullptr;
  std::shared_ptr<ZRBrowserPageView> m_browserPageView;
  bool m_isLoading = false;
  bool m_isLoaded = false;
  // 0 not chosen (the device default applies), 1 off, 2 on.
  int32_t m_enablePopupBlocker = 0;
  bool m_isDialog = false;
  bool m_dialogShowTitle = false;
  bool m_dialogShowCloseButton = false;
  bool m_dialogFullscreen = false;
  bool m_dialogShowAfterLoad = false;
  bool m_dialogScroll = false;
  platform::Size m_dialogSize;
};

}  // namespace talvo
