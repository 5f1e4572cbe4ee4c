/*
 * Runs one web page on screen: it asks the engine's client for a page, takes the page's events
 * from the bridge and reports them to its owner. The address, history and browser mode are kept
 * here, so they can be set before a page exists and used again for a later one. A new request, a
 * restored history or a connection each lead to DoCreateBrowserPage, which does nothing while
 * there is a page. NewPage answers through OnBrowserPageDidCreate, which stores the page, and
 * OnBrowserPageWillClose clears it. The page and the main frame view can be null at many points,
 * so the methods test for them.
 */
#include "clientlib/ZRBrowserPageView.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <set>

#include "app/RepFrame.h"
#include "app/RepView.h"
#include "client/public/BrowserClient.h"
#include "client/public/BrowserFrame.h"
#include "clientlib/DeviceHardware.h"
#include "clientlib/TalvoClientConfig.h"
#include "clientlib/ZRBrowserClientApp.h"
#include "clientlib/ZRBrowserFrameBridge.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/DeferredDeaths.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Executor.h"
#include "platform/foundation/Localized.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/Timer.h"
#include "platform/ui/AlertDialog.h"
#include "platform/ui/Application.h"
#include "platform/ui/Keyboard.h"
#include "platform/ui/Notify.h"
#include "platform/ui/TextArea.h"

namespace talvo {

namespace {

// The live page views, so that a creator pointer coming back from the
// engine is only used when it names one. Main thread only.
std::set<const ZRBrowserPageView*>& LiveViews() {
  // Allocated once and never freed, so the set is still usable by a view that goes late, while the
  // process is shutting down. InitWithFrame adds a view and WillDestroy takes it out.
  static auto* views = new std::set<const ZRBrowserPageView*>();
  return *views;
}

// Null while there is no application object, so callers have to test the result.
quorvex::BrowserClient* Client() {
  auto app = ZRBrowserClientApp::SharedInstance();
  return app ? app->GetBrowserClient() : nullptr;
}

// A reverse search that may start only at position 0 compares just the beginning and does not scan
// the rest of the text.
bool StartsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// Whether text reads as an absolute URL: a scheme, a colon, then only
// characters a URL may hold (escapes as % and two hex digits).
bool ParsesAsUrl(const std::string& text) {
  const size_t colon = text.find(':');
  // The first colon ends the scheme, which must not be empty and must begin with a letter. The
  // cast is needed because the character tests are undefined for negative char values, which bytes
  // above 0x7F can be.
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  for (size_t i = colon + 1; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // Both digits must lie inside the text. In "a:%41" the % is at 2 and the size is 5, so 2 + 2
      // is still in range; in "a:%4" the size is 4 and the test fails.
      if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
        return false;
      // Steps over the two digits, and the loop's own increment then passes the last of them: from
      // 2 to 4, then on to 5.
      i += 2;
      continue;
    }
    // Control characters, spaces and every byte outside ASCII are refused, so an address with such
    // characters has to arrive escaped.
    if (c <= 0x20 || c >= 0x7F || std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string::npos)
      return false;
  }
  return true;
}

std::vector<quorvex::NavigationItem> EngineItems(const std::vector<std::shared_ptr<ZRNavigationItem>>& items) {
  std::vector<quorvex::NavigationItem> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    quorvex::NavigationItem entry;
    // A null entry becomes an empty item and is not left out, so positions stay as they were. With
    // A, null, B and index 2, the current entry is still B.
    if (item) {
      entry.url = item->url.value_or("");
      entry.title = item->title.value_or("");
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// The page's main engine frame's view, when it is a main frame view.
std::shared_ptr<ZRBrowserMainFrameView> MainEngineFrameView(quorvex::BrowserPage* page) {
  quorvex::BrowserFrame* frame = page ? page->GetFrame() : nullptr;
  // The cast gives null both for a frame without a delegate and for one whose delegate is of
  // another class, so a single test covers both.
  auto* bridge = frame ? dynamic_cast<quorvex::ZRBrowserFrameBridge*>(frame->GetDelegate()) : nullptr;
  return bridge ? std::dynamic_pointer_cast<ZRBrowserMainFrameView>(bridge->Delegate()) : nullptr;
}

std::string Text(double value) {
  char text[32];
  // At most six significant digits, which fits the buffer for every double. The log lines also
  // pass values that are not finite, and these print as words such as nan or inf.
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Infinity is greater than 0, so the comparison alone would let it through.
bool IsUsableScale(float scale) { return std::isfinite(scale) && scale > 0; }

}  // namespace

// ---------------------------------------------------------------- small parts

std::shared_ptr<ZRTooltipLabel> ZRTooltipLabel::Create(const platform::Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto label = platform::Make<ZRTooltipLabel>();
  label->SetFrame(frame);
  return label;
}

platform::Rect ZRTooltipLabel::TextRect() const {
  const platform::Rect b = Bounds();
  // Leaves 4 points free on each side: bounds of 100 x 30 at the origin give a text area of 92 x
  // 22 at 4, 4.
  return platform::Rect(b.x + 4, b.y + 4, b.width - 8, b.height - 8);
}

std::shared_ptr<ZRScrollToEdgeButton> ZRScrollToEdgeButton::Create() {
  PLATFORM_MAIN_ONLY();
  return platform::Make<ZRScrollToEdgeButton>();
}

// ---------------------------------------------------------------- creation

std::shared_ptr<ZRBrowserPageView> ZRBrowserPageView::Create(const platform::Rect& frame, bool incognito) {
  PLATFORM_MAIN_ONLY();
  // Authentication requests find the page view of the asking frame.
  InstallAuthRouter();
  auto view = platform::Make<ZRBrowserPageView>();
  // The frame has to be set before InitWithFrame, which places the game pads and scroll buttons by
  // the view's bounds.
  view->SetFrame(frame);
  view->InitWithFrame(incognito);
  return view;
}

ZRBrowserPageView* ZRBrowserPageView::FromCreator(void* creator) {
  PLATFORM_MAIN_ONLY();
  // The pointer is only looked up, not followed, until the set confirms it, so one left over from
  // a destroyed view does no harm. It must have been made from a ZRBrowserPageView pointer, as
  // DoCreateBrowserPage does with this; a pointer to one of the bases could hold another address
  // and would not be found.
  auto* view = static_cast<const ZRBrowserPageView*>(creator);
  return creator && LiveViews().count(view) ? const_cast<ZRBrowserPageView*>(view) : nullptr;
}

void ZRBrowserPageView::InitWithFrame(bool incognito) {
  // From here on FromCreator finds the view, so the entry must be there before a page is made with
  // this view as its creator.
  LiveViews().insert(this);
  m_incognito = incognito;
  SetBackground(platform::Color::White());
  auto self = Self<ZRBrowserPageView>();
  const platform::DeviceProfile device = platform::CurrentDeviceProfile();
  const bool pad = device.idiom == platform::DeviceIdiom::kPad;

  // The hidden text area that takes the soft keyboard for the page's own
  // editing (ZRBrowserPageViewKeyboard.cpp).
  const bool modern = ZRPlatformUtils::MajorVersionOf(device.systemVersion) >= 5;
  // From system version 5 on, the area lies wholly outside the view: it starts at -100 and is 32
  // wide, so it ends at -68. On older systems it sits at the view's origin.
  m_dummyTextInput = platform::ui::TextArea::Create(modern ? platform::Rect(-100, -100, 32, 32)
                                                           : platform::Rect(0, 0, 300, 32));
  platform::ui::TextTraits traits;
  traits.correction = platform::ui::TextCheck::kNo;
  traits.capitalisation = platform::ui::Capitalisation::kNone;
  m_dummyTextInput->SetTraits(traits);
  m_dummyTextInput->SetOpaque(false);
  m_dummyTextInput->SetBackground(std::nullopt);
  m_dummyTextInput->SetScrollEnabled(false);
  m_dummyTextInput->SetFont(platform::ui::FontNamed("Arial", 9).value_or(platform::ui::SystemFont(9)));
  // It takes no touches, as on older systems it lies inside the view.
  m_dummyTextInput->SetInteractive(false);
  // The view owns the text area, so the way back must be weak or the two would keep each other
  // alive. The same holds for the other delegates set in this method.
  m_dummyTextInput->SetTextDelegate(platform::WeakFrom<platform::ui::TextAreaDelegate>(self));
  AddChild(m_dummyTextInput);

  // When the configuration does not ask for them, the button members are not set here.
  if (TalvoClientConfig::SharedInstance()->ShowScrollToEndButton()) MakeScrollToEdgeButtons();

  // Client type 104 gets no bar above the keyboard. The member is then null, which WillDestroy
  // allows for.
  if (TalvoClientConfig::SharedInstance()->ClientType() != kClientType104) {
    m_inputAccessoryBar = ZRBrowserInputAccessoryView::Create(platform::Rect(0, 0, 320, 40));
    m_inputAccessoryBar->SetInputAccessoryDelegate(platform::WeakFrom<ZRBrowserInputAccessoryViewDelegate>(self));
    m_dummyTextInput->SetInputAccessory(m_inputAccessoryBar);
  }

  m_mousePointerView = ZRMousePointerView::Create();
  m_mousePointerView->SetFrame(platform::Rect(-1, -1, 0, 0));
  m_mousePointerView->SetHidden(true);
  AddChild(m_mousePointerView);

  // Hidden and parked far outside the view at first. The size depends on the device: 300 x 240 on
  // a tablet, 200 x 160 elsewhere.
  m_mousePadView = ZRMousePadView::Create(pad ? platform::Rect(-10000, 10000, 300, 240)
                                              : platform::Rect(-10000, 10000, 200, 160));
  m_mousePadView->SetHidden(true);
  m_mousePadView->SetDelegate(platform::WeakFrom<ZRMousePadViewDelegate>(self));
  m_mousePadView->SetMovingBounds(Bounds());
  AddChild(m_mousePadView);

  m_tooltip = ZRTooltipLabel::Create();
  m_tooltip->SetFont(platform::ui::FontNamed("Arial", 10).value_or(platform::ui::SystemFont(10)));
  // The colour is given as 184/184/184 without scaling, which saturates to white.
  m_tooltip->SetBackground(platform::Color::White());
  m_tooltip->SetOpaque(true);
  m_tooltip->Layer()->SetBorder(platform::ui::Border{1, platform::Color::Black()});
  platform::ui::Shadow shadow;
  shadow.offset = platform::Size{-3, 3};
  shadow.radius = 5;
  shadow.opacity = 1;  // given as 5, which saturates
  m_tooltip->Layer()->SetShadow(shadow);
  m_tooltip->SetLineBreak(platform::ui::LineBreak::kWordWrap);
  m_tooltip->SetLines(0);
  AddChild(m_tooltip);

  const platform::Rect bounds = Bounds();
  // The gap below both game pads. In a view 480 high, a game pad 100 high with a gap of 40 starts
  // at 340. Layout sets these frames anew later.
  const double margin = pad ? 86 : 40;
  m_leftGamePadView = ZRGamePadView::Create(0);
  platform::Rect left = m_leftGamePadView->Frame();
  left.x = 0;
  left.y = bounds.height - left.height - margin;
  m_leftGamePadView->SetFrame(left);
  m_leftGamePadView->SetDelegate(platform::WeakFrom<ZRGamePadViewDelegate>(self));
  m_leftGamePadView->SetHidden(true);
  AddChild(m_leftGamePadView);
  m_rightGamePadView = ZRGamePadView::Create(1);
  platform::Rect right = m_rightGamePadView->Frame();
  right.x = bounds.width - right.width;
  right.y = bounds.height - right.height - margin;
  m_rightGamePadView->SetFrame(right);
  m_rightGamePadView->SetDelegate(platform::WeakFrom<ZRGamePadViewDelegate>(self));
  m_rightGamePadView->SetHidden(true);
  AddChild(m_rightGamePadView);

  if (quorvex::BrowserClient* client = Client()) {
    // A client that has not started is started here, and the page follows when the connected
    // notice comes. A connected client gets the page queued at once. In the other states nothing
    // is done now, and the notice brings the page later.
    switch (client->GetConnectionState()) {
      case quorvex::BrowserClient::ConnectionNotStarted:
        client->Start();
        break;
      case quorvex::BrowserClient::ConnectionConnected:
        // Queued and not called directly, so whoever creates the view can still set its delegate
        // and request before the page is made.
        QueueCreateBrowserPage(true);
        break;
      default:
        break;
    }
  }
  ObserveNotices();
}

void ZRBrowserPageView::MakeScrollToEdgeButtons() {
  const platform::ui::Picture top = HaldenPitPicture("button_to_top");
  const platform::ui::Picture bottom = HaldenPitPicture("button_to_bottom");
  const platform::Size topSize = top.PointSize();
  const platform::Size bottomSize = bottom.PointSize();
  m_scrollToBoundaryImageHeight = bottomSize.height;
  const platform::Rect bounds = Bounds();
  const double x = bounds.width - topSize.width;
  // Both buttons start at the same place on the right edge, centred by the height of the bottom
  // picture: in a view 480 high, a picture 40 high gives 220.
  const double y = (bounds.height - m_scrollToBoundaryImageHeight) * 0.5;
  m_scrollToTopButton = ZRScrollToEdgeButton::Create();
  m_scrollToTopButton->SetPicture(top);
  m_scrollToTopButton->SetFrame(platform::Rect(x, y, topSize.width, topSize.height));
  m_scrollToTopButton->SetResizing(platform::ui::kFlexibleLeft | platform::ui::kFlexibleBottom);
  m_scrollToBottomButton = ZRScrollToEdgeButton::Create();
  m_scrollToBottomButton->SetPicture(bottom);
  m_scrollToBottomButton->SetFrame(platform::Rect(x, y, bottomSize.width, bottomSize.height));
  m_scrollToBottomButton->SetResizing(platform::ui::kFlexibleLeft | platform::ui::kFlexibleTop);
  auto self = Self<ZRBrowserPageView>();
  // The view holds the button and the button holds this action, so the action refers to the view
  // weakly to avoid a cycle.
  m_scrollToTopButton->AddAction(
      platform::control_event::kTouchDown,
      platform::BindWeak(self, [](const std::shared_ptr<ZRBrowserPageView>& view, const std::shared_ptr<platform::Object>&,
                                  const platform::ActionEvent*) { view->UserScrollToTop(); }),
      self);
  m_scrollToBottomButton->AddAction(
      platform::control_event::kTouchDown,
      platform::BindWeak(self, [](const std::shared_ptr<ZRBrowserPageView>& view, const std::shared_ptr<platform::Object>&,
                                  const platform::ActionEvent*) { view->UserScrollToBottom(); }),
      self);
  for (const auto& button : {m_scrollToTopButton, m_scrollToBottomButton}) {
    button->SetHidden(true);
    AddChild(button);
  }
}

void ZRBrowserPageView::ObserveNotices() {
  auto self = Self<ZRBrowserPageView>();
  auto hub = platform::NotificationHub::Default();
  // The handler is a plain function pointer, so the lambdas below can capture nothing and get the
  // view as their argument. The view is bound weakly, and being registered does not keep it alive
  // through the handler.
  auto on = [&](const char* name, void (*handle)(ZRBrowserPageView&)) {
    hub->Observe(self, name, nullptr,
                 platform::BindWeak(self, [handle](const std::shared_ptr<ZRBrowserPageView>& view,
                                                   const platform::Notification&) { handle(*view); }));
  };
  // This comes with each new connection, not just the first; when the view already has its page,
  // DoCreateBrowserPage returns without doing anything.
  on(notify::kIsConnected, [](ZRBrowserPageView& view) { view.QueueCreateBrowserPage(false); });
  // A lost connection changes nothing here: the engine keeps the page and
  // recreates it on the next session.
  on(platform::ui::notify::kKeyboardWillShow, [](ZRBrowserPageView& view) { view.m_isGlobalKeyboardShow = true; });
  // Layout reads this flag and sends no page size while it is set, so the page is not resized
  // under the keyboard.
  on(platform::ui::notify::kKeyboardWillHide, [](ZRBrowserPageView& view) { view.m_isGlobalKeyboardShow = false; });
  on(platform::ui::notify::kKeyboardDidShow, [](ZRBrowserPageView& view) { view.OnKeyboardDidShow(); });
  on(kDeviceShakeNotice, [](ZRBrowserPageView& view) { view.OnDeviceDidShake(); });
  // GetTextZoomFactor makes the same test and answers 1 on older systems, so there the notice
  // would have nothing to change.
  if (ZRPlatformUtils::iOS7APISupported()) {
    on(platform::ui::notify::kBodyTextSizeChanged, [](ZRBrowserPageView& view) { view.OnContentSizeCategoryChange(); });
  }
}

void ZRBrowserPageView::WillDestroy() {
  PLATFORM_MAIN_ONLY();
  // Done first, so that nothing called during the rest of the teardown can find this view through
  // FromCreator.
  LiveViews().erase(this);
  // A pointer with an empty deleter names the view to the hub without owning it; an ordinary
  // shared pointer made here would delete the view a second time.
  platform::NotificationHub::Default()->Remove(std::shared_ptr<const void>(this, [](const void*) {}));
  RefuseQueuedAuthRequests();
  EndUploads();
  if (m_browserPage) {
    // The reference is moved to a local, which keeps the page alive until Close has returned.
    quorvex::SmartPointer<quorvex::BrowserPage> page = std::move(m_browserPage);
    page->Close();
  }
  // The mouse pad and the game pads are made in every InitWithFrame and need no null test, unlike
  // the accessory bar.
  m_mousePadView->SetDelegate(nullptr);
  m_leftGamePadView->SetDelegate(nullptr);
  m_rightGamePadView->SetDelegate(nullptr);
  if (m_inputAccessoryBar) m_inputAccessoryBar->SetInputAccessoryDelegate(nullptr);
  View::WillDestroy();
}

quorvex::ZRBrowserPageBridge* ZRBrowserPageView::BrowserPageBridge() {
  PLATFORM_MAIN_ONLY();
  // Made on first use and then handed out again, so one page has one bridge. The pointer does not
  // own the bridge. OnBrowserPageWillClose sets it to null, and a later page gets a new bridge.
  if (!m_bridge) {
    m_bridge = quorvex::ZRBrowserPageBridge::Create(
        std::static_pointer_cast<quorvex::ZRBrowserPageBridgeDelegate>(Self<ZRBrowserPageView>()));
  }
  return m_bridge;
}

bool ZRBrowserPageView::IsActivated() const {
  if (!m_browserPage) return false;
  quorvex::RepView* repView = m_browserPage->GetRepView();
  return repView && repView->IsActivated();
}

// ---------------------------------------------------------------- the engine page

void ZRBrowserPageView::QueueCreateBrowserPage(bool skipLog) {
  // The task holds the view weakly, so a view that goes before its turn is not kept alive and no
  // page is made for it.
  platform::Executor::Main().Post([weak = WeakSelf<ZRBrowserPageView>(), skipLog] {
    auto view = weak.Lock();
    if (!view) return;
    quorvex::BrowserClient* client = Client();
    // With true, the connection is tested again, as it may have been lost while the task waited,
    // and a skipped creation is logged. With false, the same test is left to DoCreateBrowserPage,
    // which returns without a log line.
    if (skipLog && (!client || client->GetConnectionState() != quorvex::BrowserClient::ConnectionConnected)) {
      platform::LogWrite(kSkipCreateLogLine);
      return;
    }
    view->DoCreateBrowserPage();
  });
}

void ZRBrowserPageView::DoCreateBrowserPage() {
  PLATFORM_MAIN_ONLY();
  quorvex::BrowserClient* client = Client();
  // Several creation tasks may be queued at once. The first one that finds a connection makes the
  // page, and the rest stop here.
  if (m_browserPage || !client || client->GetConnectionState() != quorvex::BrowserClient::ConnectionConnected) return;
  // With a history the page starts without an address, since OnBrowserPageDidCreate restores the
  // history and its current entry. Giving both would ask for two loads.
  const std::string url = m_navigationHistory.empty() ? m_request : std::string();
  const platform::Rect frame = Frame();
  const double headerHeight = m_headerView ? m_headerView->Frame().height : 0;
  const double width = std::trunc(frame.width);
  // Fractions are cut off: a frame 480 high with a header of 44.5 leaves 435.5, which is sent as
  // 435.
  const double height = std::trunc(frame.height - headerHeight);
  const auto fits = [](double v) { return std::isfinite(v) && v >= INT_MIN && v <= INT_MAX; };
  // Converting a double outside the range of int is undefined, so the range is tested first, and
  // an unusable side becomes 0.
  const quorvex::RxIntSize size(fits(width) ? static_cast<int>(width) : 0, fits(height) ? static_cast<int>(height) : 0);
  // The client answers with this view's bridge (the view being the
  // creator) and reports the page's creation before it returns; the
  // returned reference is not kept (the created event hands it over).
  client->NewPage(url, size, static_cast<quorvex::BrowserPage::BrowserMode>(m_browserMode), this, m_pageId,
                  m_incognito, &m_dialogInfo);
}

void ZRBrowserPageView::LoadRequest(const std::string& url) {
  PLATFORM_MAIN_ONLY();
  // Kept even when a page takes it at once, because DoCreateBrowserPage and NavigationHistory read
  // it later.
  m_request = url;
  if (m_browserPage) {
    m_browserPage->NavigateToUrl(m_request);
    return;
  }
  // If there is no connection yet, the task ends without a page. The address stays in m_request,
  // and the connected notice tries again.
  platform::Executor::Main().Post([weak = WeakSelf<ZRBrowserPageView>()] {
    if (auto view = weak.Lock()) view->DoCreateBrowserPage();
  });
}

bool ZRBrowserPageView::RestoreNavigationHistory(std::vector<std::shared_ptr<ZRNavigationItem>> items,
                                                 uint32_t index) {
  PLATFORM_MAIN_ONLY();
  // Stored first in either case. Without a page the two members are the only record, and
  // RestoreHistoryOnPage sends them once the page exists.
  SetNavigationHistory(std::move(items));
  SetCurrentEntryIndex(index);
  if (m_browserPage) {
    m_browserPage->RestoreNavigationHistory(EngineItems(m_navigationHistory), static_cast<int>(index));
  } else {
    platform::Executor::Main().Post([weak = WeakSelf<ZRBrowserPageView>()] {
      if (auto view = weak.Lock()) view->DoCreateBrowserPage();
    });
  }
  // True means that the history was taken over, not that the page has already loaded it.
  return true;
}

std::vector<std::shared_ptr<ZRNavigationItem>> ZRBrowserPageView::NavigationHistory() const {
  if (!m_navigationHistory.empty()) return m_navigationHistory;
  // The answer is never empty: a view without a history gives one entry made from its request.
  return {ZRNavigationItem::ItemWithURL(m_request, m_request)};
}

void ZRBrowserPageView::ExecuteAction(const std::string& action, const std::string& argument) {
  PLATFORM_MAIN_ONLY();
  // Without a page the action is dropped and not kept for later.
  if (m_browserPage) m_browserPage->ExecuteExtension(action, argument);
}

void ZRBrowserPageView::RestoreHistoryOnPage() {
  // With an empty history nothing is sent, so the address given to NewPage stands.
  if (m_browserPage && !m_navigationHistory.empty()) {
    m_browserPage->RestoreNavigationHistory(EngineItems(m_navigationHistory), static_cast<int>(m_currentEntryIndex));
  }
}

void ZRBrowserPageView::ApplyTextZoom(bool evenAtOne) {
  quorvex::RepView* repView = m_browserPage ? m_browserPage->GetRepView() : nullptr;
  if (!repView) return;
  const float factor = GetTextZoomFactor();
  // A factor of 1 is not worth sending to a new page, but it is after a change of text size: going
  // from 20 back to 17 gives 1, which must be sent to undo the earlier 1.18.
  if (evenAtOne || factor != 1.0f) repView->SetZoomFactor(factor);
}

void ZRBrowserPageView::OnBrowserPageDidCreate(quorvex::BrowserPage* page) {
  PLATFORM_MAIN_ONLY();
  // Stored before anything else, because the methods called from here read the member and not the
  // argument.
  m_browserPage = page;
  if (!page) return;
  page->SetBrowserMode(static_cast<quorvex::BrowserPage::BrowserMode>(m_browserMode));
  RestoreHistoryOnPage();
  m_dialogInfo = page->GetDialogInfo();
  auto config = TalvoClientConfig::SharedInstance();
  // The delay is only for client type 104, and there only when the request is empty or names
  // frameset.aspx. Otherwise the page is announced at once.
  if (config->ClientType() == kClientType104 &&
      (m_request.empty() || m_request.find("frameset.aspx") != std::string::npos)) {
    // This client type lets the page settle for two seconds before it is
    // announced; the main loop keeps running meanwhile.
    m_creationPending = true;
    platform::Timer::Once(kClientType104Wait, [weak = WeakSelf<ZRBrowserPageView>(),
                                               expected = quorvex::SmartPointer<quorvex::BrowserPage>(page)] {
      auto view = weak.Lock();
      // During the wait the page may have closed, been announced or been replaced. The timer holds
      // a reference to the page it was started for, so that page's address cannot be reused by
      // another and the comparison can be relied on.
      if (!view || !view->m_creationPending || view->m_browserPage != expected) return;
      view->FinishPageCreation();
    }).Detach();
    return;
  }
  FinishPageCreation();
}

void ZRBrowserPageView::FinishPageCreation() {
  m_creationPending = false;
  if (!m_browserPage) return;
  if (auto delegate = Delegate()) delegate->OnBrowserPageViewDidCreateWithID(*this, m_browserPage->GetPageID());
  // The owner's handler just before may have closed the page; ApplyTextZoom looks at m_browserPage
  // again and then does nothing.
  ApplyTextZoom(false);
}

void ZRBrowserPageView::OnBrowserPageWillClose(quorvex::BrowserPage* /*page*/) {
  PLATFORM_MAIN_ONLY();
  // The owner is told while the page and the main frame view are still set, so it can still ask
  // this view about them.
  if (auto delegate = Delegate()) delegate->OnBrowserPageViewWillClose(*this);
  // Logins asked for by a page that goes are refused, not left waiting.
  RefuseQueuedAuthRequests();
  // The main frame view stays in the view tree.
  m_mainFrame = nullptr;
  m_browserPage = nullptr;
  m_creationPending = false;
  // The bridge deletes itself once this returns, and lets go of this view.
  m_bridge = nullptr;
}

void ZRBrowserPageView::OnBrowserPageDidActivate(quorvex::BrowserPage* /*page*/) {
  PLATFORM_MAIN_ONLY();
  if (m_mainFrame) m_mainFrame->OnPageDidActivate();
  // Logins that came in earlier and still wait are asked for now, unless an alert is already open;
  // one is shown at a time.
  if (!m_authRequests.empty() && !m_authAlertView) PromptHttpAuth();
}

void ZRBrowserPageView::OnBrowserPageWillDeactivate(quorvex::BrowserPage* /*page*/) {
  PLATFORM_MAIN_ONLY();
  if (m_mainFrame) m_mainFrame->OnPageWillDeactivate();
  HideHighlightRect();
}

void ZRBrowserPageView::OnBrowserPageWillRecreate(quorvex::BrowserPage* /*page*/) {
  PLATFORM_MAIN_ONLY();
  if (m_mainFrame) m_mainFrame->LeaveTheaterMode();
}

void ZRBrowserPageView::OnBrowserPageDidRecreate(quorvex::BrowserPage* /*page*/) {
  PLATFORM_MAIN_ONLY();
  // The history kept here is given to the recreated page again. The owner is not told of a new
  // page, because for it the page is still the same one.
  RestoreHistoryOnPage();
  ApplyTextZoom(false);
}

void ZRBrowserPageView::SetDelegate(platform::Weak<ZRBrowserPageViewDelegate> delegate) {
  PLATFORM_MAIN_ONLY();
  m_delegate = std::move(delegate);
  // Derived from m_delegate and therefore set together with it; changing one alone would send
  // titles to a different owner from the other events.
  m_kitDelegate = platform::KitObjectOf(m_delegate);
}

void ZRBrowserPageView::OnBrowserPageDidSetTitle(quorvex::BrowserPage* /*page*/, const std::string& title) {
  PLATFORM_MAIN_ONLY();
  if (m_kitDelegate) {
    // The weak reference tells whether the owner still exists, so it is asked before m_kitDelegate
    // is used. When the owner is gone, the title is dropped.
    if (m_delegate.Expired()) return;
    platform::DeathsDeferred keep;
    m_kitDelegate->OnBrowserPageViewDidChangeTitle(*this, title);
    return;
  }
  if (auto delegate = Delegate()) delegate->OnBrowserPageViewDidChangeTitle(*this, title);
}

void ZRBrowserPageView::OnBrowserPageDidSetUrl(quorvex::BrowserPage* /*page*/, const std::string& url) {
  PLATFORM_MAIN_ONLY();
  HideHighlightRect();
  // The request follows the page through links and redirects, so a page made later without a
  // history starts at the last address. The owner is told even when the address is the same as
  // before.
  if (url != m_request) m_request = url;
  if (auto delegate = Delegate()) delegate->OnBrowserPageViewDidChangeRequest(*this, m_request);
}

void ZRBrowserPageView::OnBrowserPageDidNewNavigation(quorvex::BrowserPage* /*page*/, const std::string& url) {
  PLATFORM_MAIN_ONLY();
  // The setting holds for one navigation, and each new one starts without it.
  m_disableFlashVideoButton = false;
  if (auto delegate = Delegate()) delegate->OnBrowserPageViewDidNewNavigation(*this, url);
}

void ZRBrowserPageView::OnBrowserPageDidSetFaviconUrl(quorvex::BrowserPage* /*page*/,
                                                      const std::vector<std::string>& urls) {
  PLATFORM_MAIN_ONLY();
  if (auto delegate = Delegate()) delegate->OnBrowserPageViewDidChangeFavicon(*this, urls);
}

void ZRBrowserPageView::OnBrowserPageDidChangeLoadingState(quorvex::BrowserPage* /*page*/, bool loading) {
  PLATFORM_MAIN_ONLY();
  if (auto delegate = Delegate()) delegate->OnBrowserPageViewDidChangeLoadingState(*this, loading);
  // Once loading has ended, the content size is read from the engine frame and given to the main
  // frame view again, so that it has the size of the finished page. The start of a load needs no
  // more than the message to the owner.
  if (loading || !m_mainFrame) return;
  quorvex::BrowserFrame* frame = m_mainFrame->GetBrowserFrame();
  quorvex::RepFrame* repFrame = frame ? frame->GetRepFrame() : nullptr;
  if (!repFrame) return;
  const quorvex::RxIntSize size = repFrame->GetContentSize();
  m_mainFrame->OnBrowserFrameDidSetContentSize(
      frame, platform::Size{static_cast<double>(size.width), static_cast<double>(size.height)});
}

void ZRBrowserPageView::OnBrowserPageDidUpdateProgress(quorvex::BrowserPage* /*page*/, uint32_t percent) {
  PLATFORM_MAIN_ONLY();
  if (auto delegate = Delegate())
    delegate->OnBrowserPageViewDidChangeLoadingProgress(*this, static_cast<float>(percent) / 100.0f);
}

void ZRBrowserPageView::OnBrowserPageUpdateNavigationHistory(
    quorvex::BrowserPage* /*page*/, const std::vector<std::shared_ptr<ZRNavigationItem>>& history, int32_t index) {
  PLATFORM_MAIN_ONLY();
  // The view's own copy is updated before the owner is told, so an owner that asks for
  // NavigationHistory from its handler gets the new list. The owner's answer is not used.
  SetNavigationHistory(history);
  SetCurrentEntryIndex(static_cast<uint32_t>(index));
  if (auto delegate = Delegate()) (void)delegate->OnBrowserPageViewDidChangeHistory(*this, history, index);
}

void ZRBrowserPageView::OnBrowserPagePreventScrollInThisTouch(quorvex::BrowserPage* /*page*/) {
  PLATFORM_MAIN_ONLY();
  if (m_mainFrame) m_mainFrame->OnPreventScrollInThisTouch();
}

void ZRBrowserPageView::OnBrowserPageReceiveInputEventAck(quorvex::BrowserPage* /*page*/, uint32_t eventId) {
  PLATFORM_MAIN_ONLY();
  if (m_mainFrame) m_mainFrame->OnInputEventAck(eventId);
}

void ZRBrowserPageView::OnBrowserPageDidShowSoftInput(quorvex::BrowserPage* /*page*/,
                                                      const platform::Rect& /*rect*/) {
  PLATFORM_MAIN_ONLY();
  if (!m_browserPage) return;
  HideHighlightRect();
  // Showing the keyboard comes with text entry.
}

void ZRBrowserPageView::OnBrowserPageDidHideSoftInput(quorvex::BrowserPage* /*page*/) {
  PLATFORM_MAIN_ONLY();
  // Hiding the keyboard comes with text entry.
}

void ZRBrowserPageView::OnBrowserPageNeedShowFileChooserDialog(quorvex::BrowserPage* /*page*/, bool multiSelect,
                                                               const std::string& acceptTypes) {
  PLATFORM_MAIN_ONLY();
  // Choosing and uploading a file comes with uploads; an owner that offers
  // no chooser gets the page's chooser cancelled so that the page does not
  // wait.
  auto delegate = Delegate();
  if (!delegate || !delegate->OnBrowserPageViewShowUploadFileChooser(*this, acceptTypes, multiSelect))
    CancelUploadFileChooser();
}

void ZRBrowserPageView::CancelUploadFileChooser() {
  PLATFORM_MAIN_ONLY();
  if (m_browserPage) m_browserPage->CancelUploadFileChooser();
}

void ZRBrowserPageView::ReportFindInPageMatchCount(uint32_t count) {
  PLATFORM_MAIN_ONLY();
  if (auto delegate = Delegate()) delegate->OnBrowserPageViewDidReportFindInPageMatchCount(*this, count);
}

void ZRBrowserPageView::ReportFindInPageSelection(uint32_t index) {
  PLATFORM_MAIN_ONLY();
  if (auto delegate = Delegate()) delegate->OnBrowserPageViewDidReportFindInPageSelection(*this, index);
}

void ZRBrowserPageView::OnBrowserPageDidLoadUnknownScheme(quorvex::BrowserPage* /*page*/, const std::string& url) {
  PLATFORM_MAIN_ONLY();
  static constexpr std::string_view kStorePrefix = "itmss://";
  std::string toOpen = StartsWith(url, kStorePrefix) ? "itms-apps://" + url.substr(kStorePrefix.size()) : url;
  // This one is meant for the view itself and leads to the start page; nothing is opened outside.
  if (StartsWith(url, "close-tutorial:")) {
    LoadRequest("about:startpage");
    return;
  }
  if (StartsWith(url, "tel:") || StartsWith(url, "telprompt:")) {
    toOpen = url;
    // Spaces would make ParsesAsUrl refuse the number: "tel:555 01 00" becomes "tel:5550100".
    toOpen.erase(std::remove(toOpen.begin(), toOpen.end(), ' '), toOpen.end());
  }
  // A page may not make the device open its own files, nor anything that
  // is not a URL; those fail like a URL nobody opens.
  const bool refused = StartsWith(toOpen, "file:") || !ParsesAsUrl(toOpen);
  auto application = platform::ui::Application::Shared();
  // The order matters: a refused address never reaches OpenUrl. One that opens ends the method,
  // and every other case goes on to the alert.
  if (!refused && application && application->OpenUrl(toOpen)) return;
  std::string message = platform::Localized("FailedToOpenAlertMessage");
  const size_t mark = message.find("%1");
  // The mark is two characters long. The alert shows the address as the page gave it, not the
  // rewritten one. A translation without the mark is shown as it is, without the address.
  if (mark != std::string::npos) message.replace(mark, 2, "\n\n" + url);
  auto alert = platform::ui::AlertDialog::Create(platform::Localized("Failed to Open URL"), message);
  alert->SetCancelIndex(alert->AddButton(platform::Localized("Dismiss")));
  alert->Show();
}

// ---------------------------------------------------------------- layout, zoom and modes

void ZRBrowserPageView::Layout() {
  PLATFORM_MAIN_ONLY();
  View::Layout();
  // While the keyboard is up, the page keeps the size it had.
  if (m_browserPage && !m_isGlobalKeyboardShow) {
    // Every layout sends one more size; the last layout's comes last.
    platform::Timer::Once(kPageSizeDelay, [weak = WeakSelf<ZRBrowserPageView>()] {
      if (auto view = weak.Lock()) view->DelayUpdatePageSize();
    }).Detach();
  }
  m_mousePadView->SetMovingBounds(Bounds());
  m_mousePadView->InvalidateLayout();
  if (m_headerView) {
    platform::Rect header = m_headerView->Frame();
    // Only the width follows the view; the header's position and height are left as they are.
    header.width = Frame().width;
    m_headerView->SetFrame(header);
  }
  m_leftGamePadView->SetFrame(LeftGamePadFrame());
  m_rightGamePadView->SetFrame(RightGamePadFrame());
}

void ZRBrowserPageView::DelayUpdatePageSize() {
  // Tested when the delay is over and not when the layout ran, since theater mode can begin in
  // between. The page is tested again below for the same reason.
  if (InTheaterMode()) return;
  const platform::Rect bounds = Bounds();
  // Only the visible part of the header takes room. At y -20 with a height of 44 it ends at 24, so
  // a view 480 high sends 456. Scrolled out to y -60 it would end at -16, which counts as 0, and
  // the full height is sent.
  const double headerBottom = m_headerView ? std::max(0.0, m_headerView->Frame().MaxY()) : 0;
  if (m_browserPage) SendPageSize(bounds.width, bounds.height - headerBottom);
}

void ZRBrowserPageView::SendPageSize(double width, double height) {
  const double w = std::trunc(width);
  const double h = std::trunc(height);
  // Tested after the fraction is cut off, so a side of 0.8 becomes 0 and is refused. A size with
  // one unusable side is logged and not sent, and the page keeps its last one. Callers must have
  // made sure that there is a page.
  const auto usable = [](double v) { return std::isfinite(v) && v >= 1 && v <= INT_MAX; };
  if (!usable(w) || !usable(h)) {
    platform::LogWrite("ZRBrowserPageView: page size " + Text(width) + " x " + Text(height) + " not sent");
    return;
  }
  m_browserPage->SetPageSize(quorvex::RxIntSize(static_cast<int>(w), static_cast<int>(h)));
}

void ZRBrowserPageView::SetHeaderView(std::shared_ptr<platform::ui::View> header) {
  PLATFORM_MAIN_ONLY();
  // The old header may have been moved to another parent meanwhile; then it is not this view's to
  // remove.
  if (m_headerView && m_headerView->Parent().get() == this) m_headerView->RemoveFromParent();
  m_headerView = std::move(header);
  if (m_headerView) {
    AddChild(m_headerView);
    BringToFront(m_headerView);
  }
  // With a main frame view, the header is handed to it. Without one, the header is put at the top
  // here.
  if (m_mainFrame) {
    m_mainFrame->SetHeaderView(m_headerView);
  } else if (m_headerView) {
    platform::Rect frame = m_headerView->Frame();
    frame.y = 0;
    m_headerView->SetFrame(frame);
  }
  const platform::Rect bounds = Bounds();
  // Written as a negated comparison so that a side that is not a number is caught as well.
  if (InTheaterMode() || !m_browserPage || !(bounds.width > 0) || !(bounds.height > 0)) return;
  // Read after the header has been handed over above, so that the inset can already take the new
  // header into account.
  const double inset = m_mainFrame ? m_mainFrame->ContentInset().top : 0;
  SendPageSize(bounds.width, bounds.height - inset);
}

void ZRBrowserPageView::SetMainFrame(std::shared_ptr<ZRBrowserMainFrameView> view) {
  PLATFORM_MAIN_ONLY();
  m_mainFrame = std::move(view);
  // The new main frame view gets the header that was set before it came. The order in which owners
  // set the two therefore does not matter.
  if (m_mainFrame) m_mainFrame->SetHeaderView(m_headerView);
  const platform::Rect bounds = Bounds();
  // Skips a view that has not been laid out yet. If just one side is 0, SendPageSize refuses the
  // size and logs it.
  if (!m_browserPage || (bounds.width == 0 && bounds.height == 0)) return;
  const double headerHeight = m_headerView ? m_headerView->Frame().height : 0;
  SendPageSize(bounds.width, bounds.height - headerHeight);
}

void ZRBrowserPageView::SetUserInteractionEnabled(bool enabled) {
  PLATFORM_MAIN_ONLY();
  SetInteractive(enabled);
  if (m_mainFrame) m_mainFrame->SetUserInteractionEnabled(enabled);
}

float ZRBrowserPageView::GetTextZoomFactor() const {
  if (!m_allowDynamicTextSize || !ZRPlatformUtils::iOS7APISupported()) return 1.0f;
  // A body text size of 17 gives exactly 1, and 20 gives about 1.18.
  return static_cast<float>(platform::CurrentDeviceProfile().bodyTextSize / 17.0);
}

void ZRBrowserPageView::OnContentSizeCategoryChange() {
  PLATFORM_MAIN_ONLY();
  ApplyTextZoom(true);
}

void ZRBrowserPageView::SetBrowserMode(int32_t mode) {
  PLATFORM_MAIN_ONLY();
  // Kept for pages made later: DoCreateBrowserPage passes it on, and OnBrowserPageDidCreate sets
  // it again.
  m_browserMode = mode;
  if (m_browserPage) m_browserPage->SetBrowserMode(static_cast<quorvex::BrowserPage::BrowserMode>(mode));
}

int32_t ZRBrowserPageView::BrowserMode() const {
  // An existing page is asked directly, as its mode counts; the stored one is the answer only
  // while there is no page.
  return m_browserPage ? static_cast<int32_t>(m_browserPage->GetBrowserMode()) : m_browserMode;
}

platform::Point ZRBrowserPageView::ScrollOffset() const {
  return m_mainFrame ? m_mainFrame->ScrollOffset() : platform::Point{0, 0};
}

void ZRBrowserPageView::EnterFullscreenMode() {
  PLATFORM_MAIN_ONLY();
  if (!m_browserPage || !m_browserPage->GetRepView()) return;
  // The zoom is set back before the page changes, so that fullscreen begins at normal scale.
  if (m_mainFrame) m_mainFrame->SetZoomScale(1.0);
  m_browserPage->EnterFullscreen();
  m_fullscreen = true;
}

void ZRBrowserPageView::LeaveFullscreenMode() {
  PLATFORM_MAIN_ONLY();
  if (m_browserPage && m_browserPage->GetRepView()) m_browserPage->ExitFullscreen();
  // Cleared even when there is no page to tell, so the flag does not stay set after a page that
  // has gone.
  m_fullscreen = false;
}

void ZRBrowserPageView::OnBrowserPageToggleFullscreenMode(quorvex::BrowserPage* /*page*/, bool on) {
  PLATFORM_MAIN_ONLY();
  // The owner decides and calls EnterFullscreenMode or LeaveFullscreenMode.
  if (!m_browserPage) return;
  if (auto delegate = Delegate()) (void)delegate->OnBrowserPageViewToggleFullscreenMode(*this, on);
}

platform::Size ZRBrowserPageView::TheaterModeObjectSize() const {
  return m_mainFrame ? m_mainFrame->TheaterModeObjectSize() : platform::Size{};
}
bool ZRBrowserPageView::SupportTheaterMode() const { return m_mainFrame && m_mainFrame->SupportTheaterMode(); }
void ZRBrowserPageView::EnterTheaterMode() {
  if (m_mainFrame) m_mainFrame->EnterTheaterMode();
}
void ZRBrowserPageView::LeaveTheaterMode() {
  if (m_mainFrame) m_mainFrame->LeaveTheaterMode();
}
// False without a main frame view. Page sizes are held back while this is true, both after a
// layout and when the header changes.
bool ZRBrowserPageView::InTheaterMode() const { return m_mainFrame && m_mainFrame->InTheaterMode(); }

void ZRBrowserPageView::OnBrowserPageDidSetViewportInfo(quorvex::BrowserPage* /*page*/,
                                                        const quorvex::RepView::ViewportInfo& info) {
  PLATFORM_MAIN_ONLY();
  if (!m_mainFrame) return;
  m_mainFrame->SetViewportSize(platform::Size{info.width, info.height});
  // The three scales are taken together or not at all, since one bad value would make the range
  // meaningless. The viewport size set above stays in force either way.
  if (!IsUsableScale(info.initialScale) || !IsUsableScale(info.minimumScale) || !IsUsableScale(info.maximumScale)) {
    platform::LogWrite("ZRBrowserPageView: viewport scales " + Text(info.initialScale) + " " +
                       Text(info.minimumScale) + " " + Text(info.maximumScale) + " ignored");
    return;
  }
  // The engine gives the user's permission to zoom as a number, and anything other than 0 counts
  // as yes.
  m_mainFrame->SetInitialScale(info.initialScale, info.minimumScale, info.maximumScale, info.userScalable != 0.0f);
}

void ZRBrowserPageView::ShowHighlightRect(const platform::Rect& rect, const std::string& linkUrl, uint32_t imageId,
                                          const std::string& imageUrl) {
  PLATFORM_MAIN_ONLY();
  // The view is found through the engine page's own frame and not through m_mainFrame. If there is
  // none, nothing is shown.
  if (auto view = MainEngineFrameView(m_browserPage.get())) view->ShowHighlightRect(rect, linkUrl, imageId, imageUrl);
}

void ZRBrowserPageView::HideHighlightRect() {
  PLATFORM_MAIN_ONLY();
  // Called from several page events, some of which can come before there is a frame; a missing
  // page or frame simply means there is nothing to hide.
  if (auto view = MainEngineFrameView(m_browserPage.get())) view->HideHighlightRect();
}

void ZRBrowserPageView::OnBrowserPageDidSetHighlightInfo(quorvex::BrowserPage* /*page*/,
                                                         const quorvex::RepView::HighlightInfo& info) {
  PLATFORM_MAIN_ONLY();
  // The engine's highlight takes the same way as a direct call of ShowHighlightRect, so both end
  // in the same main frame view.
  ShowHighlightRect(platform::Rect(info.rect.x, info.rect.y, info.rect.width, info.rect.height), info.linkUrl,
                    info.imageId, info.imageUrl);
}

}  // namespace talvo
