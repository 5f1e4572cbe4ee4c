/*
 * Wraps one page view, standing between the app and the engine. Create and
 * CreateWithBrowserPageView both end in Adopt, which makes this object the page view's delegate
 * and parent. Calls from the app go down to the page view, or through it to the engine's page,
 * RepView or frame, which are looked up again for each call because they may be absent. Events
 * come back through the OnBrowserPageView methods, which update the stored loading state or dialog
 * options where needed and then call the app's delegate. WillDestroy cuts this wiring and closes
 * the engine page.
 */
#include "clientlib/TalvoView.h"

#include <chrono>
#include <future>

#include "app/RepDevice.h"
#include "app/RepFrame.h"
#include "app/RepView.h"
#include "client/public/BrowserFrame.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRPageVisibility.h"
#include "platform/foundation/DeferredDeaths.h"
#include "platform/foundation/Executor.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/RunLoop.h"

namespace talvo {

namespace {

// Depth first in subview order: views that care whether the page is shown
// hear of it, and on hiding, plug-ins leave full screen.
void TellSubviews(const platform::ui::View& view, bool hidden) {
  // The view passed in is not told itself, just what lies below it. A child hears of the change
  // before its own children do; showing passes true to SetInActive and hiding passes false.
  for (const auto& child : view.Children()) {
    if (auto* aware = dynamic_cast<ZRPageActivityAware*>(child.get())) aware->SetInActive(!hidden);
    if (hidden) {
      if (auto* leaving = dynamic_cast<ZRFullScreenLeaving*>(child.get())) leaving->ForceLeaveFullScreen();
    }
    TellSubviews(*child, hidden);
  }
}

}  // namespace

std::shared_ptr<TalvoView> TalvoView::Create(const platform::Rect& frame, bool incognito) {
  PLATFORM_MAIN_ONLY();
  auto view = platform::Make<TalvoView>();
  // The frame comes first because the page view is created with the bounds that result from it.
  view->SetFrame(frame);
  auto bounds = view->Bounds();
  view->Adopt(ZRBrowserPageView::Create(bounds, incognito));
  return view;
}

std::shared_ptr<TalvoView> TalvoView::CreateWithBrowserPageView(std::shared_ptr<ZRBrowserPageView> pageView) {
  PLATFORM_MAIN_ONLY();
  auto view = platform::Make<TalvoView>();
  // A null page view is accepted: the view then has nothing to forward to, and its getters answer
  // with their defaults. Otherwise the page view takes this view's present bounds, and the
  // resizing flags set in Adopt let it follow later changes of size.
  if (pageView) pageView->SetFrame(view->Bounds());
  view->Adopt(std::move(pageView));
  return view;
}

void TalvoView::SetDelegate(platform::Weak<TalvoViewDelegate> delegate) {
  PLATFORM_MAIN_ONLY();
  // The two members must change together: m_kitDelegate is a plain pointer to the object
  // m_delegate watches, and the title event relies on m_delegate to tell whether that pointer may
  // still be used.
  m_delegate = std::move(delegate);
  m_kitDelegate = platform::KitObjectOf(m_delegate);
}

void TalvoView::Adopt(std::shared_ptr<ZRBrowserPageView> pageView) {
  m_browserPageView = std::move(pageView);
  if (!m_browserPageView) return;
  // The page view gets a weak reference back, since a strong one would form a cycle with
  // m_browserPageView and keep both alive. The delegate is set before the page view is added as a
  // child, so an event raised while it is being attached already finds its receiver.
  m_browserPageView->SetDelegate(platform::WeakFrom<ZRBrowserPageViewDelegate>(Self<TalvoView>()));
  m_browserPageView->SetResizing(platform::ui::kFlexibleWidth | platform::ui::kFlexibleHeight);
  AddChild(m_browserPageView);
}

void TalvoView::WillDestroy() {
  PLATFORM_MAIN_ONLY();
  // A delegate that was told of a load's start also hears of its end, even when the view dies in
  // the middle of it. This must come before the teardown below, while the page view is still
  // connected.
  if (m_isLoading) {
    if (auto delegate = Delegate()) (void)delegate->TalvoViewDidFinishLoad(*this);
  }
  if (m_browserPageView) {
    // The page view loses its delegate before the page closes, so events raised by Close do not
    // come back into this object while it is being destroyed.
    m_browserPageView->SetDelegate(nullptr);
    // Closing runs the page view's will-close; its bridge then lets go of it.
    if (quorvex::BrowserPage* page = m_browserPageView->GetBrowserPage()) page->Close();
  }
  View::WillDestroy();
}

quorvex::RepView* TalvoView::PageRepView() const {
  // Null when there is no page view, no engine page or no RepView in it; callers need just this
  // one test. The pointer carries no ownership, so fetch it for each use and do not store it.
  quorvex::BrowserPage* page = GetBrowserPage();
  return page ? page->GetRepView() : nullptr;
}

// ---------------------------------------------------------------- forwarded

bool TalvoView::RestoreNavigationHistory(std::vector<std::shared_ptr<ZRNavigationItem>> items, uint32_t index) {
  // Without a page view the && stops early and the answer is false. The forwards below follow the
  // same pattern: commands do nothing, and getters answer false, 0, null or an empty value.
  return m_browserPageView && m_browserPageView->RestoreNavigationHistory(std::move(items), index);
}
void TalvoView::LoadRequest(const std::string& url) {
  if (m_browserPageView) m_browserPageView->LoadRequest(url);
}
void TalvoView::ExecuteAction(const std::string& action, const std::string& argument) {
  if (m_browserPageView) m_browserPageView->ExecuteAction(action, argument);
}
std::string TalvoView::Request() const { return m_browserPageView ? m_browserPageView->Request() : std::string(); }
void TalvoView::SetPageId(int32_t id) {
  // The id is not kept in this class, so a call made without a page view leaves no trace and
  // PageId goes on answering 0.
  if (m_browserPageView) m_browserPageView->SetPageId(id);
}
int32_t TalvoView::PageId() const { return m_browserPageView ? m_browserPageView->PageId() : 0; }
void TalvoView::SetDisableFlashVideoButton(bool on) {
  if (m_browserPageView) m_browserPageView->SetDisableFlashVideoButton(on);
}
bool TalvoView::DisableFlashVideoButton() const {
  return m_browserPageView && m_browserPageView->DisableFlashVideoButton();
}
void TalvoView::SetBrowserMode(int32_t mode) {
  if (m_browserPageView) m_browserPageView->SetBrowserMode(mode);
}
int32_t TalvoView::BrowserMode() const { return m_browserPageView ? m_browserPageView->BrowserMode() : 0; }
std::shared_ptr<platform::ui::View> TalvoView::HeaderView() const {
  return m_browserPageView ? m_browserPageView->HeaderView() : nullptr;
}
void TalvoView::SetHeaderView(std::shared_ptr<platform::ui::View> header) {
  if (m_browserPageView) m_browserPageView->SetHeaderView(std::move(header));
}
void TalvoView::EnterFullscreenMode() {
  if (m_browserPageView) m_browserPageView->EnterFullscreenMode();
}
void TalvoView::LeaveFullscreenMode() {
  if (m_browserPageView) m_browserPageView->LeaveFullscreenMode();
}
void TalvoView::EnterTheaterMode() {
  if (m_browserPageView) m_browserPageView->EnterTheaterMode();
}
void TalvoView::LeaveTheaterMode() {
  if (m_browserPageView) m_browserPageView->LeaveTheaterMode();
}
void TalvoView::CancelUploadFileChooser() {
  if (m_browserPageView) m_browserPageView->CancelUploadFileChooser();
}
void TalvoView::SetAllowDynamicTextSize(bool on) {
  if (m_browserPageView) m_browserPageView->SetAllowDynamicTextSize(on);
}
bool TalvoView::AllowDynamicTextSize() const { return m_browserPageView && m_browserPageView->AllowDynamicTextSize(); }
uint32_t TalvoView::CurrentNavigationIndex() const {
  // 0 stands both for the first entry and for a missing page view; in the second case
  // NavigationHistory is empty, which tells the two apart.
  return m_browserPageView ? m_browserPageView->CurrentEntryIndex() : 0;
}
std::vector<std::shared_ptr<ZRNavigationItem>> TalvoView::NavigationHistory() const {
  return m_browserPageView ? m_browserPageView->NavigationHistory() : std::vector<std::shared_ptr<ZRNavigationItem>>();
}
std::shared_ptr<ZRBrowserMainFrameView> TalvoView::FrameView() const {
  return m_browserPageView ? m_browserPageView->MainFrame() : nullptr;
}
quorvex::BrowserPage* TalvoView::GetBrowserPage() const {
  return m_browserPageView ? m_browserPageView->GetBrowserPage() : nullptr;
}

void TalvoView::ShowKeyboard() {
  if (m_browserPageView) m_browserPageView->ShowKeyboard();
}
void TalvoView::ShowKeyboardForRect(const platform::Rect& rect) {
  if (m_browserPageView) m_browserPageView->ShowKeyboardForRect(rect);
}
void TalvoView::HideKeyboard() {
  if (m_browserPageView) m_browserPageView->HideKeyboard();
}
bool TalvoView::IsKeyboardShowed() const { return m_browserPageView && m_browserPageView->IsKeyboardShowed(); }
void TalvoView::ShowMouse() {
  if (m_browserPageView) m_browserPageView->ShowMouse();
}
void TalvoView::HideMouse() {
  if (m_browserPageView) m_browserPageView->HideMouse();
}
bool TalvoView::IsMouseShowed() const { return m_browserPageView && m_browserPageView->IsMouseShowed(); }
void TalvoView::SetMousePadFrame(const platform::Rect& frame) {
  if (m_browserPageView) m_browserPageView->SetMousePadFrame(frame);
}
void TalvoView::ShowGamePad() {
  if (m_browserPageView) m_browserPageView->ShowGamePad();
}
void TalvoView::HideGamePad() {
  if (m_browserPageView) m_browserPageView->HideGamePad();
}
bool TalvoView::IsGamePadShowed() const { return m_browserPageView && m_browserPageView->IsGamePadShowed(); }
void TalvoView::FinishUploadFileChooserWithData(std::vector<uint8_t> data, const std::string& name,
                                                const std::string& type, ZRBrowserPageView::UploadProgress progress,
                                                ZRBrowserPageView::UploadCompletion completion) {
  if (m_browserPageView) {
    // The data and both callbacks are moved on, so they must not be used here after this call.
    // progress is not called in the branch without a page view.
    m_browserPageView->FinishUploadFileChooserWithData(std::move(data), name, type, std::move(progress),
                                                       std::move(completion));
  } else if (completion) {
    // Without a page view no upload starts; the caller hears so once.
    completion(false, "");
  }
}
void TalvoView::FinishUploadFileChooserWithUrl(const std::string& url, const std::string& name, int64_t size) {
  if (m_browserPageView) m_browserPageView->FinishUploadFileChooserWithUrl(url, name, size);
}

platform::Rect TalvoView::MousePadFrame() const {
  return m_browserPageView ? m_browserPageView->MousePadView()->Frame() : platform::Rect();
}
platform::Point TalvoView::ScrollOffset() const {
  return m_browserPageView ? m_browserPageView->ScrollOffset() : platform::Point{0, 0};
}
bool TalvoView::InFullscreenMode() const { return m_browserPageView && m_browserPageView->InFullscreenMode(); }
bool TalvoView::SupportTheaterMode() const { return m_browserPageView && m_browserPageView->SupportTheaterMode(); }
bool TalvoView::InTheaterMode() const { return m_browserPageView && m_browserPageView->InTheaterMode(); }

// ---------------------------------------------------------------- through the engine page

void TalvoView::Reload() {
  // This and the next three commands go to the engine page, while CanGoBack and CanGoForward ask
  // its RepView. The history's limits are not checked here.
  if (quorvex::BrowserPage* page = GetBrowserPage()) page->Reload();
}
void TalvoView::GoBack() {
  if (quorvex::BrowserPage* page = GetBrowserPage()) page->NavigateToPrev();
}
void TalvoView::GoForward() {
  if (quorvex::BrowserPage* page = GetBrowserPage()) page->NavigateToNext();
}
void TalvoView::GoIndex(int32_t index) {
  if (quorvex::BrowserPage* page = GetBrowserPage()) page->NavigateToIndex(index);
}
bool TalvoView::CanGoBack() const {
  quorvex::RepView* view = PageRepView();
  return view && view->CanGoBack();
}
bool TalvoView::CanGoForward() const {
  quorvex::RepView* view = PageRepView();
  return view && view->CanGoForward();
}
bool TalvoView::IsLoading() const {
  quorvex::RepView* view = PageRepView();
  // Any state other than 0 counts as loading. This asks the engine directly and does not use
  // m_isLoading, which follows the page view's events, so the two can differ until the event
  // arrives.
  return view && view->GetLoadingState() != 0;
}
std::string TalvoView::Title() const {
  quorvex::RepView* view = PageRepView();
  return view ? view->GetTitle() : std::string();
}
std::string TalvoView::Url() const {
  if (!m_browserPageView) return std::string();
  quorvex::RepView* view = PageRepView();
  // After LoadRequest but before the RepView exists, the answer is the page view's request; once
  // the RepView exists its URL is used, even if that is empty.
  return view ? view->GetUrl() : m_browserPageView->Request();
}
bool TalvoView::IsIncognito() const {
  quorvex::BrowserPage* page = GetBrowserPage();
  // False also means that there is no engine page yet: a view made with incognito true answers
  // false here until the page exists.
  return page && page->IsIncognito();
}
int32_t TalvoView::RenderMode() const {
  quorvex::BrowserPage* page = GetBrowserPage();
  return page ? page->GetRenderMode() : 0;
}
void TalvoView::FindInPage(const std::string& text, bool forward, bool next) {
  if (quorvex::BrowserPage* page = GetBrowserPage()) page->FindInPage(text, forward, next);
}
void TalvoView::StopFindInPage() {
  if (quorvex::BrowserPage* page = GetBrowserPage()) page->StopFindInPage();
}
void TalvoView::SetActivate(bool active) {
  PLATFORM_MAIN_ONLY();
  quorvex::BrowserPage* page = GetBrowserPage();
  if (!page) return;
  page->SetActivation(active);
  // Just activation asks for a new layout; deactivation leaves the layout as it is. Without an
  // engine page the method has already returned, and the requested state is not stored.
  if (active && m_browserPageView) m_browserPageView->InvalidateLayout();
}

void TalvoView::SetPopupBlocker(bool on) {
  PLATFORM_MAIN_ONLY();
  // The choice is stored before the RepView is looked up, so it also works before the page exists.
  // With on false and no RepView, 1 is stored, and OnBrowserPageViewDidCreateWithID later sets the
  // feature to false.
  m_enablePopupBlocker = on ? 2 : 1;
  if (quorvex::RepView* view = PageRepView()) view->SetFeature(quorvex::RepDevice::kEnablePopupBlocker, on);
}

bool TalvoView::PopupBlocker() const {
  // An explicit choice wins over the device: 1 gives false and 2 gives true. With 0 the device's
  // feature decides, and without a device the answer is false.
  if (m_enablePopupBlocker != 0) return m_enablePopupBlocker != 1;
  quorvex::SmartPointer<quorvex::RepDevice> device = quorvex::RepDevice::Instance();
  return device && device->HasFeature(quorvex::RepDevice::kEnablePopupBlocker);
}

// ---------------------------------------------------------------- other operations

platform::Size TalvoView::ContentSize() const {
  auto frameView = FrameView();
  quorvex::BrowserFrame* frame = frameView ? frameView->GetBrowserFrame() : nullptr;
  quorvex::RepFrame* repFrame = frame ? frame->GetRepFrame() : nullptr;
  // Each step above passes a null on, so this one test covers a missing page view, main frame
  // view, engine frame or RepFrame. The result is then a default Size.
  if (!repFrame) return {};
  const quorvex::RxIntSize size = repFrame->GetContentSize();
  return platform::Size{static_cast<double>(size.width), static_cast<double>(size.height)};
}

std::shared_ptr<platform::ui::View> TalvoView::TopMarginView() const {
  auto frameView = FrameView();
  return frameView ? frameView->TopMarginView() : nullptr;
}

std::string TalvoView::StringByEvaluatingJavaScriptFromString(const std::string& script) {
  // The engine frame is taken on the main thread (the views live there);
  // the script then runs on the calling thread, bounded by the engine.
  auto frameOf = [](const std::shared_ptr<TalvoView>& view) -> quorvex::SmartPointer<quorvex::BrowserFrame> {
    auto frameView = view ? view->FrameView() : nullptr;
    return frameView ? quorvex::SmartPointer<quorvex::BrowserFrame>(frameView->GetBrowserFrame()) : nullptr;
  };
  quorvex::SmartPointer<quorvex::BrowserFrame> frame;
  // On the main thread the frame is looked up directly. Posting the lookup and waiting for it
  // would block the very thread that has to run it.
  if (platform::RunLoop::IsMainThread()) {
    frame = frameOf(Self<TalvoView>());
  } else {
    // The promise is shared by this call and the posted task. If the wait times out, a task that
    // runs late still has a valid promise to fill; if the task is dropped without running, the
    // reference held here keeps the promise whole, so the wait ends by timeout and not with a
    // broken-promise exception.
    auto found = std::make_shared<std::promise<quorvex::SmartPointer<quorvex::BrowserFrame>>>();
    std::future<quorvex::SmartPointer<quorvex::BrowserFrame>> answer = found->get_future();
    // The task holds the view weakly, so a waiting script does not prolong the view's life. If the
    // view has gone by then, Lock gives null, frameOf returns an empty pointer and the caller gets
    // "".
    platform::Executor::Main().Post(
        [weak = WeakSelf<TalvoView>(), found, frameOf] { found->set_value(frameOf(weak.Lock())); });
    if (answer.wait_for(std::chrono::milliseconds(quorvex::BrowserFrame::kScriptTimeoutMs)) !=
        std::future_status::ready)
      return std::string();
    frame = answer.get();
  }
  return frame ? frame->ExecuteJavaScript(script) : std::string();
}

void TalvoView::EvaluateJavaScript(const std::string& script, quorvex::Callback<void(const std::string&)> done) {
  PLATFORM_MAIN_ONLY();
  auto frameView = FrameView();
  quorvex::BrowserFrame* frame = frameView ? frameView->GetBrowserFrame() : nullptr;
  if (!frame) {
    if (done) done(std::string());
    return;
  }
  // The callback captures done and not the view, so a pending script does not keep the view alive.
  // The lambda is mutable because done, moved into it, would otherwise be const when called. An
  // empty done is allowed: the script still runs and its result is dropped.
  frame->ExecuteJavaScriptAsync(script, [done = std::move(done)](const std::string& result) mutable {
    if (done) done(result);
  });
}

void TalvoView::SetUserInteractionEnabled(bool enabled) {
  PLATFORM_MAIN_ONLY();
  SetInteractive(enabled);
  if (m_browserPageView) m_browserPageView->SetUserInteractionEnabled(enabled);
}

void TalvoView::SetHidden(bool hidden) {
  PLATFORM_MAIN_ONLY();
  // The view's own state changes first, then the engine page's activation, then the views below
  // the page view are told. There is no test for an unchanged value, so hiding twice sends all of
  // this twice.
  View::SetHidden(hidden);
  SetActivate(!hidden);
  if (m_browserPageView) TellSubviews(*m_browserPageView, hidden);
}

// ---------------------------------------------------------------- dialog options

template <class Change>
void TalvoView::ChangeDialogInfo(Change change) {
  // Reads the page view's whole record, changes one part and writes it back, so the other options
  // keep their values. Each setter below stores its own member first; without a page view that
  // copy is all that changes.
  if (!m_browserPageView) return;
  quorvex::RepView::DialogInfo info = m_browserPageView->DialogInfo();
  change(info);
  m_browserPageView->SetDialogInfo(info);
}

void TalvoView::SetIsDialog(bool on) {
  m_isDialog = on;
  ChangeDialogInfo([on](quorvex::RepView::DialogInfo& info) { info.useDialog = on; });
}
void TalvoView::SetDialogShowTitle(bool on) {
  m_dialogShowTitle = on;
  ChangeDialogInfo([on](quorvex::RepView::DialogInfo& info) { info.showTitle = on; });
}
void TalvoView::SetDialogShowCloseButton(bool on) {
  m_dialogShowCloseButton = on;
  ChangeDialogInfo([on](quorvex::RepView::DialogInfo& info) { info.showCloseButton = on; });
}
void TalvoView::SetDialogFullscreen(bool on) {
  m_dialogFullscreen = on;
  ChangeDialogInfo([on](quorvex::RepView::DialogInfo& info) { info.fullscreen = on; });
}
void TalvoView::SetDialogShowAfterLoad(bool on) {
  m_dialogShowAfterLoad = on;
  ChangeDialogInfo([on](quorvex::RepView::DialogInfo& info) { info.showAfterLoad = on; });
}
void TalvoView::SetDialogScroll(bool on) {
  m_dialogScroll = on;
  ChangeDialogInfo([on](quorvex::RepView::DialogInfo& info) { info.scroll = on; });
}
void TalvoView::SetDialogSize(platform::Size size) {
  m_dialogSize = size;
  ChangeDialogInfo([size](quorvex::RepView::DialogInfo& info) {
    // The page's record holds floats, so a width of 300.1 is stored there as about 300.100006.
    // m_dialogSize keeps the caller's value until OnBrowserPageViewDidCreateWithID copies the
    // record back.
    info.width = static_cast<float>(size.width);
    info.height = static_cast<float>(size.height);
  });
}

// ---------------------------------------------------------------- the page view's events

void TalvoView::OnBrowserPageViewDidCreateWithID(ZRBrowserPageView& view, int32_t pageId) {
  // The page view's record replaces the local copies, so for a page the server opened the getters
  // report that page's options. Options set earlier through ChangeDialogInfo were written to the
  // page view's record as well as to the members.
  const quorvex::RepView::DialogInfo& info = view.DialogInfo();
  m_isDialog = info.useDialog;
  m_dialogShowTitle = info.showTitle;
  m_dialogShowCloseButton = info.showCloseButton;
  m_dialogFullscreen = info.fullscreen;
  m_dialogShowAfterLoad = info.showAfterLoad;
  m_dialogScroll = info.scroll;
  m_dialogSize = platform::Size{info.width, info.height};
  // Applies a choice made before the RepView existed; 0 leaves the device default in force. This
  // comes before the delegate call, so a choice the delegate makes there is not overwritten by the
  // stored one.
  if (m_enablePopupBlocker != 0) {
    if (quorvex::RepView* repView = PageRepView())
      repView->SetFeature(quorvex::RepDevice::kEnablePopupBlocker, m_enablePopupBlocker == 2);
  }
  if (auto delegate = Delegate()) (void)delegate->TalvoViewDidCreateWithID(*this, pageId);
}

void TalvoView::OnBrowserPageViewWillClose(ZRBrowserPageView&) {
  // Delegate() returns a strong reference that lasts to the end of the if statement, so the
  // delegate cannot die during its own call. The answer is discarded because nothing here depends
  // on whether the method is implemented.
  if (auto delegate = Delegate()) (void)delegate->TalvoViewWillClose(*this);
}
// Titles come often: a kit-object delegate (alive when looked at here on the
// main thread, and kept so by the deferred deaths to the end of the call,
// whoever lets it go meanwhile) is called without a reference taken.
void TalvoView::OnBrowserPageViewDidChangeTitle(ZRBrowserPageView&, const std::string& title) {
  PLATFORM_MAIN_ONLY();
  if (m_kitDelegate) {
    // m_kitDelegate may dangle once its object has died, so this test must come before its use.
    // There is no need to fall through to Delegate() in that case, since locking the same weak
    // reference would fail too.
    if (m_delegate.Expired()) return;
    platform::DeathsDeferred keep;
    (void)m_kitDelegate->TalvoViewDidChangeTitle(*this, title);
    return;
  }
  if (auto delegate = Delegate()) (void)delegate->TalvoViewDidChangeTitle(*this, title);
}
void TalvoView::OnBrowserPageViewDidChangeRequest(ZRBrowserPageView&, const std::string& url) {
  // The URL is passed on without being stored; Request() and Url() ask the page view or the engine
  // again when called.
  if (auto delegate = Delegate()) (void)delegate->TalvoViewDidChangeRequest(*this, url);
}
void TalvoView::OnBrowserPageViewDidNewNavigation(ZRBrowserPageView&, const std::string& url) {
  if (auto delegate = Delegate()) (void)delegate->TalvoViewDidNewNavigation(*this, url);
}
void TalvoView::OnBrowserPageViewDidChangeFavicon(ZRBrowserPageView&, const std::vector<std::string>& urls) {
  if (auto delegate = Delegate()) (void)delegate->TalvoViewDidChangeFavicon(*this, urls);
}

void TalvoView::OnBrowserPageViewDidChangeLoadingState(ZRBrowserPageView&, bool loading) {
  // Repeated states are dropped, so the delegate hears starts and finishes in turn. As m_isLoading
  // begins false, a first event with loading false is ignored and m_isLoaded stays false.
  if (loading == m_isLoading) return;
  m_isLoading = loading;
  if (auto delegate = Delegate()) {
    if (loading)
      (void)delegate->TalvoViewDidStartLoad(*this);
    else
      (void)delegate->TalvoViewDidFinishLoad(*this);
  }
  // Set after the delegate call, so inside TalvoViewDidFinishLoad IsLoaded() still gives its
  // earlier value, while m_isLoading has already changed.
  m_isLoaded = !loading;
}

void TalvoView::OnBrowserPageViewDidChangeLoadingProgress(ZRBrowserPageView&, float progress) {
  if (auto delegate = Delegate()) (void)delegate->TalvoViewDidChangeLoadingProgress(*this, progress);
}

platform::Answer<void> TalvoView::OnBrowserPageViewDidChangeHistory(
    ZRBrowserPageView&, const std::vector<std::shared_ptr<ZRNavigationItem>>& history, int32_t index) {
  if (auto delegate = Delegate())
    (void)delegate->TalvoViewDidChangeHistory(*this, history, static_cast<uint32_t>(index));
  // Answered whether or not a delegate took the call, so to the page view this event counts as
  // implemented. The full-screen event below does the same.
  return platform::AnswerFlag::Answered();
}

platform::Answer<void> TalvoView::OnBrowserPageViewShowUploadFileChooser(ZRBrowserPageView& view,
                                                                         const std::string& acceptTypes,
                                                                         bool multiSelect) {
  auto delegate = Delegate();
  // Cancels both when there is no delegate and when its answer is empty, so the page is not left
  // waiting for files. When the delegate does answer, nothing is cancelled here, and the app ends
  // the request through one of the FinishUploadFileChooser methods or CancelUploadFileChooser.
  if (!delegate || !delegate->TalvoViewShowUploadFileChooser(*this, acceptTypes, multiSelect))
    view.CancelUploadFileChooser();
  return platform::AnswerFlag::Answered();
}

platform::Answer<void> TalvoView::OnBrowserPageViewToggleFullscreenMode(ZRBrowserPageView&, bool on) {
  if (auto delegate = Delegate()) (void)delegate->TalvoViewToggleFullscreenMode(*this, on);
  return platform::AnswerFlag::Answered();
}

void TalvoView::OnBrowserPageViewDidReportFindInPageMatchCount(ZRBrowserPageView&, uint32_t count) {
  // The match count and the selected index arrive as separate events and neither is stored here,
  // so a delegate that shows both together has to remember them itself.
  if (auto delegate = Delegate()) (void)delegate->TalvoViewDidReportFindInPageMatchCount(*this, count);
}
void TalvoView::OnBrowserPageViewDidReportFindInPageSelection(ZRBrowserPageView&, uint32_t index) {
  if (auto delegate = Delegate()) (void)delegate->TalvoViewDidReportFindInPageSelection(*this, index);
}

}  // namespace talvo
