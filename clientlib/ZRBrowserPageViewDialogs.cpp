// What a page asks of the user through alerts: JavaScript alert, confirm
// and prompt, the before-unload and re-post questions, saving a login, and
// HTTP authentication.
#include <cmath>
#include <string>
#include <utility>

#include "app/RepView.h"
#include "client/public/BrowserClient.h"
#include "client/public/BrowserFrame.h"
#include "clientlib/TalvoClientConfig.h"
#include "clientlib/ZRAlertCompletion.h"
#include "clientlib/ZRBoundedText.h"
#include "clientlib/ZRBrowserAuthCache.h"
#include "clientlib/ZRBrowserClientApp.h"
#include "clientlib/ZRBrowserFrameView.h"
#include "clientlib/ZRBrowserPageView.h"
#include "platform/foundation/ActionList.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Executor.h"
#include "platform/foundation/Localized.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/AlertDialog.h"
#include "platform/ui/Picture.h"
#include "platform/ui/TapGesture.h"
#include "platform/ui/TextLayout.h"

namespace talvo {

namespace {

using platform::Localized;
using platform::ui::AlertDialog;

// Outside input kept within bounds: a dialog's text, a host or realm, how
// many dialogs one page keeps open and how many logins it waits for.
constexpr size_t kMaxDialogTextBytes = 4096;
constexpr size_t kMaxAuthNameBytes = 1024;
constexpr int kMaxOpenDialogs = 16;
constexpr size_t kMaxPendingAuthRequests = 32;

constexpr const char* kDisallowDialogsCaption = "Prevent the page from creating additional dialogs.";

quorvex::BrowserClient* Client() {
  auto app = ZRBrowserClientApp::SharedInstance();
  return app ? app->GetBrowserClient() : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- page dialogs

bool ZRBrowserPageView::ReserveDialogSlot() {
  // With 16 dialogs open the next one is turned down, and the caller must then answer the page
  // itself. A true result has taken a slot, which the dialog's completion gives back by lowering
  // m_openDialogs.
  if (m_openDialogs >= kMaxOpenDialogs) {
    platform::LogWrite("WARNING! ZRBrowserPageView answers a page dialog at once: too many are open.");
    return false;
  }
  ++m_openDialogs;
  return true;
}

void ZRBrowserPageView::OnBrowserPageNeedShowAlertDialog(quorvex::BrowserPage* /*page*/, const std::string& message) {
  ShowJavaScriptDialog(JsDialog::kAlert, message, "");
}

void ZRBrowserPageView::OnBrowserPageNeedShowConfirmDialog(quorvex::BrowserPage* /*page*/,
                                                           const std::string& message) {
  ShowJavaScriptDialog(JsDialog::kConfirm, message, "");
}

void ZRBrowserPageView::OnBrowserPageNeedShowPromptDialog(quorvex::BrowserPage* /*page*/, const std::string& message,
                                                          const std::string& defaultInput) {
  ShowJavaScriptDialog(JsDialog::kPrompt, message, defaultInput);
}

// Shared path of the three script dialogs. Whichever way it goes, the page's RepView gets its
// answer through SetJSResponse: at once when no slot is free, otherwise from the alert's
// completion, provided this view and its page still exist then.
void ZRBrowserPageView::ShowJavaScriptDialog(JsDialog kind, const std::string& message,
                                             const std::string& defaultInput) {
  PLATFORM_MAIN_ONLY();
  if (!ReserveDialogSlot()) {
    // Answered as if dismissed: an alert's only answer, else a refusal.
    if (quorvex::RepView* view = m_browserPage ? m_browserPage->GetRepView() : nullptr)
      view->SetJSResponse(kind == JsDialog::kAlert, "");
    return;
  }
  HideHighlightRect();
  auto alert = AlertDialog::Create(BoundedText(message, kMaxDialogTextBytes), "");
  if (kind == JsDialog::kAlert) {
    // An alert's single button is also its cancel button, so dismissing it and pressing OK are the
    // same thing. The other kinds put Cancel first, which makes OK the first other index tested in
    // the completion.
    alert->SetCancelIndex(alert->AddButton(Localized("OK")));
  } else {
    alert->SetCancelIndex(alert->AddButton(Localized("Cancel")));
    alert->AddButton(Localized("OK"));
  }
  quorvex::RepView* view = m_browserPage ? m_browserPage->GetRepView() : nullptr;
  const double now = platform::Clock::ReferenceSeconds();
  // The checkbox is offered only when this dialog follows the closing of the last one within the
  // window, which marks a page that keeps asking. Dialog views do not get it.
  if (view && now - m_lastTimeUserCloseJavaScriptAlert < kDisallowDialogsWindow && !view->IsDialogView())
    AddDisallowJavaScriptAlertButton(*alert);
  if (kind == JsDialog::kPrompt) {
    // The default input is only a hint: OK without typing answers "".
    alert->SetStyle(platform::ui::AlertStyle::kPlainText);
    alert->SetFieldPlaceholder(0, BoundedText(defaultInput, kMaxDialogTextBytes));
  }
  // The completion holds the page view weakly, so an open alert does not keep it alive. If the
  // view is gone there is no slot to return and no page to answer.
  ShowAlertWithCompletion(alert, [weak = WeakSelf<ZRBrowserPageView>(), kind](AlertDialog& shown, int index) {
    auto self = weak.Lock();
    if (!self) return;
    // The slot is returned before the page is looked up, so it is freed even when the page has
    // gone in the meantime.
    --self->m_openDialogs;
    if (quorvex::RepView* page = self->m_browserPage ? self->m_browserPage->GetRepView() : nullptr) {
      const bool ok = index == shown.FirstOtherIndex();
      switch (kind) {
        case JsDialog::kAlert: page->SetJSResponse(true, ""); break;
        case JsDialog::kConfirm: page->SetJSResponse(ok, ""); break;
        // Typed text is passed on only with OK. A cancelled prompt answers false with an empty
        // string, whatever the field holds.
        case JsDialog::kPrompt: page->SetJSResponse(ok, ok ? shown.FieldText(0) : std::string()); break;
      }
    }
    // The time is taken at closing, not at opening, so a long time spent reading one dialog does
    // not use up the window for the next.
    self->m_lastTimeUserCloseJavaScriptAlert = platform::Clock::ReferenceSeconds();
  });
}

void ZRBrowserPageView::OnBrowserPageNeedShowBeforeUnloadDialog(quorvex::BrowserPage* /*page*/,
                                                                const std::string& message) {
  ShowLeaveDialog(BoundedText(message, kMaxDialogTextBytes));
}

void ZRBrowserPageView::OnBrowserPageNeedShowRepostFormDialog(quorvex::BrowserPage* /*page*/) {
  ShowLeaveDialog(Localized(
      "Returning to this page might cause any action you took to be repeated. Do you want to continue?"));
}

// Serves both the before-unload and the re-post question. True means leave or continue, false
// means stay. The cancel button is the one that stays, so any index other than the second button's
// keeps the page. Page-supplied text is cut to length by the caller.
void ZRBrowserPageView::ShowLeaveDialog(const std::string& title) {
  PLATFORM_MAIN_ONLY();
  if (!ReserveDialogSlot()) {
    // Stays on the page.
    if (quorvex::RepView* view = m_browserPage ? m_browserPage->GetRepView() : nullptr)
      view->SetJSResponse(false, "");
    return;
  }
  HideHighlightRect();
  auto alert = AlertDialog::Create(title, "");
  alert->SetCancelIndex(alert->AddButton(Localized("Stay On this Page")));
  alert->AddButton(Localized("Leave this Page"));
  ShowAlertWithCompletion(alert, [weak = WeakSelf<ZRBrowserPageView>()](AlertDialog& shown, int index) {
    auto self = weak.Lock();
    if (!self) return;
    --self->m_openDialogs;
    if (quorvex::RepView* page = self->m_browserPage ? self->m_browserPage->GetRepView() : nullptr)
      page->SetJSResponse(index == shown.FirstOtherIndex(), "");
  });
}

void ZRBrowserPageView::OnBrowserPageNeedShowSaveLoginDialog(quorvex::BrowserPage* /*page*/, bool update) {
  PLATFORM_MAIN_ONLY();
  if (!m_browserPage) return;
  auto config = TalvoClientConfig::SharedInstance();
  if (config->alwaysSavePassword) {
    // The answer is posted to the main executor, so the page hears it after this callback has
    // returned rather than from inside it. View and page are looked up again then, since either
    // may be gone.
    platform::Executor::Main().Post([weak = WeakSelf<ZRBrowserPageView>()] {
      auto self = weak.Lock();
      if (quorvex::RepView* page = self && self->m_browserPage ? self->m_browserPage->GetRepView() : nullptr)
        page->NotifySaveLoginResult(quorvex::RepView::kSaveLoginSave);
    });
    return;
  }
  if (!ReserveDialogSlot()) {
    // With no slot free the answer is "not now", which neither saves this login nor sets the site
    // to never.
    if (quorvex::RepView* view = m_browserPage->GetRepView())
      view->NotifySaveLoginResult(quorvex::RepView::kSaveLoginNotNow);
    return;
  }
  auto alert = AlertDialog::Create(
      Localized(update ? "Would you like to update this password?" : "Would you like to save this password?"), "");
  alert->SetCancelIndex(alert->AddButton(Localized("Not Now")));
  // The indices are kept because there are two buttons besides cancel, and a test against the
  // first other index could not tell them apart. An index matching neither counts as "not now".
  const int yes = alert->AddButton(Localized("Yes"));
  const int never = alert->AddButton(Localized("Never for This Website"));
  ShowAlertWithCompletion(alert, [weak = WeakSelf<ZRBrowserPageView>(), yes, never](AlertDialog&, int index) {
    auto self = weak.Lock();
    if (!self) return;
    --self->m_openDialogs;
    quorvex::RepView* page = self->m_browserPage ? self->m_browserPage->GetRepView() : nullptr;
    if (!page) return;
    page->NotifySaveLoginResult(index == yes     ? quorvex::RepView::kSaveLoginSave
                                : index == never ? quorvex::RepView::kSaveLoginNever
                                                 : quorvex::RepView::kSaveLoginNotNow);
  });
}

// Builds the label and checkbox on first use and keeps them for later alerts. Only the container
// around them is new each time, and the checkbox state is read afresh from the page.
void ZRBrowserPageView::AddDisallowJavaScriptAlertButton(AlertDialog& alert) {
  if (!m_disallowJavaScriptAlertTextLabel) {
    platform::ui::TextStyle style;
    style.font = platform::ui::FontNamed("Arial", 13).value_or(platform::ui::SystemFont(13));
    style.lineBreak = platform::ui::LineBreak::kWordWrap;
    const platform::Size measured = platform::ui::TextLayout::MeasureText(kDisallowDialogsCaption, style, 200);
    // The height is capped at 40 and rounded up to a whole number: a measured 31.2 becomes 32, and
    // 55 becomes 40.
    const double height = std::ceil(std::min(measured.height, 40.0));
    auto label = platform::ui::Label::Create(platform::Rect(35, 0, 200, height));
    label->SetText(Localized(kDisallowDialogsCaption));
    label->SetFont(style.font);
    label->SetLineBreak(platform::ui::LineBreak::kWordWrap);
    label->SetLines(0);
    label->SetInteractive(true);
    auto tap = platform::ui::TapGesture::Create();
    // A tap on the caption does the same as one on the checkbox, which widens the target. The weak
    // reference matters because this view keeps the label, so a strong one would tie the two
    // together in a cycle.
    tap->AddAction([weak = WeakSelf<ZRBrowserPageView>()](platform::ui::Gesture& gesture) {
      if (gesture.State() != platform::ui::GestureState::kEnded) return;
      if (auto self = weak.Lock()) self->TapDisallowJavaScriptAlert();
    });
    label->AddGesture(tap);
    m_disallowJavaScriptAlertTextLabel = label;
  }
  const double labelHeight = m_disallowJavaScriptAlertTextLabel->Frame().height;
  if (!m_disallowJavaScriptAlertCheckbox) {
    // Centres the 15-point box beside the caption, on a whole coordinate: a label 32 high gives
    // floor(17 / 2) = 8. The box ends at x = 25, and the label starts at 35.
    auto box = platform::ui::Button::Create(platform::ui::Button::Kind::kPlain,
                                            platform::Rect(10, std::floor((labelHeight - 15) / 2), 15, 15));
    const auto unchecked = platform::ui::Picture::Named("halden.bundle/checkbox_unchecked.png");
    const auto checked = platform::ui::Picture::Named("halden.bundle/checkbox_checked.png");
    box->SetBackgroundPicture(unchecked, platform::ui::kStateNormal);
    box->SetBackgroundPicture(checked, platform::ui::kStateSelected);
    box->SetBackgroundPicture(checked, platform::ui::kStateHighlighted);
    box->AddAction(
        platform::control_event::kTouchUpInside,
        [weak = WeakSelf<ZRBrowserPageView>()](const std::shared_ptr<platform::Object>&, const platform::ActionEvent*) {
          if (auto self = weak.Lock()) self->TapDisallowJavaScriptAlert();
        },
        Self<ZRBrowserPageView>());
    m_disallowJavaScriptAlertCheckbox = box;
  }
  auto container = platform::ui::View::Create(platform::Rect(0, 0, 250, labelHeight));
  quorvex::RepView* view = m_browserPage ? m_browserPage->GetRepView() : nullptr;
  // The box is ticked when the page's script dialogs are already disallowed. Without a page it is
  // shown unticked.
  m_disallowJavaScriptAlertCheckbox->SetSelected(view && !view->IsAllowJSDialog());
  container->AddChild(m_disallowJavaScriptAlertTextLabel);
  container->AddChild(m_disallowJavaScriptAlertCheckbox);
  alert.SetAccessoryView(container);
}

void ZRBrowserPageView::TapDisallowJavaScriptAlert() {
  PLATFORM_MAIN_ONLY();
  quorvex::RepView* view = m_browserPage ? m_browserPage->GetRepView() : nullptr;
  // Allowed now means the tap disallows, and the other way round.
  const bool disallow = view ? view->IsAllowJSDialog() : true;
  // The tick follows the new setting: while dialogs are allowed, a tap ticks the box and disallows
  // them, and the next tap reverses both. Without a page only the tick changes.
  if (m_disallowJavaScriptAlertCheckbox) m_disallowJavaScriptAlertCheckbox->SetSelected(disallow);
  if (view) view->SetDisallowJSDialog(disallow);
}

// ---------------------------------------------------------------- HTTP authentication

void ZRBrowserPageView::InstallAuthRouter() {
  auto app = ZRBrowserClientApp::SharedInstance();
  if (!app) return;
  // The router finds the page view that owns the asking frame, going from frame to RepFrame to
  // frame view to page view. If a step yields nothing, it returns false and no request is queued.
  app->SetAuthRouter(
      [](quorvex::BrowserFrame* frame, const std::string& host, const std::string& realm) {
        PLATFORM_MAIN_ONLY();
        quorvex::RepFrame* repFrame = frame ? frame->GetRepFrame() : nullptr;
        auto frameView = repFrame ? ZRBrowserFrameView::FindByFrame(repFrame) : nullptr;
        auto pageView = frameView ? frameView->BrowserPageView() : nullptr;
        return pageView && pageView->NeedAuthForHost(host, realm);
      });
}

// Returns true once the request is queued, and its answer then comes later through
// RespondAuthResult. With 32 waiting, the next is refused with false and gets no place in the
// queue.
bool ZRBrowserPageView::NeedAuthForHost(const std::string& host, const std::string& realm) {
  PLATFORM_MAIN_ONLY();
  if (m_authRequests.size() >= kMaxPendingAuthRequests) {
    platform::LogWrite("WARNING! ZRBrowserPageView refuses an HTTP auth request: too many are waiting.");
    return false;
  }
  m_authRequests.emplace_back(host, realm);
  // A prompt starts only on an activated page with no auth alert up. Otherwise the request just
  // waits: the completion of the current alert goes on to the next one, and an inactive page needs
  // PromptHttpAuth called later.
  if (m_browserPage && IsActivated() && !m_authAlertView) PromptHttpAuth();
  return true;
}

void ZRBrowserPageView::PromptHttpAuth() {
  PLATFORM_MAIN_ONLY();
  if (m_authRequests.empty() || m_authAlertView) return;
  // The request stays at the front of the queue while its alert is open and is removed only when
  // answered. The alert therefore always belongs to the front entry, and new requests must be
  // added at the back.
  const auto& [host, realm] = m_authRequests.front();
  auto alert = AlertDialog::Create(
      platform::FormatLocalized("Authorization for %@", BoundedText(host, kMaxAuthNameBytes)), "");
  alert->SetCancelIndex(alert->AddButton(Localized("Cancel")));
  alert->AddButton(Localized("OK"));
  alert->SetStyle(platform::ui::AlertStyle::kLoginAndPassword);
  m_authAlertView = alert;
  std::string username;
  std::string password;
  // A known login for the same host and realm is filled in, but the user still has to confirm it.
  // The lookup uses the full names; only the title is shortened.
  if (ZRBrowserAuthCache::SharedInstance()->Query(host, realm, &username, &password)) {
    alert->SetFieldText(0, std::move(username));
    alert->SetFieldText(1, std::move(password));
  }
  ShowAlertWithCompletion(alert, [weak = WeakSelf<ZRBrowserPageView>()](AlertDialog& shown, int index) {
    auto self = weak.Lock();
    if (!self) return;
    // Empty when the queue was already answered (the page went).
    if (!self->m_authRequests.empty() && self->m_authAlertView.get() == &shown) {
      // Host and realm are moved into a local pair before the erase, because references into the
      // queue would not survive it and the answer below needs both.
      auto [host, realm] = std::move(self->m_authRequests.front());
      self->m_authRequests.erase(self->m_authRequests.begin());
      quorvex::BrowserClient* client = Client();
      if (index == shown.FirstOtherIndex()) {
        const std::string username = shown.FieldText(0);
        const std::string password = shown.FieldText(1);
        // The login is cached as soon as OK is pressed, before the client is told, so the next
        // prompt for this host and realm comes prefilled with it.
        ZRBrowserAuthCache::SharedInstance()->SetCredential(username, password, host, realm);
        if (client) client->RespondAuthResult(username, password, true, host, realm);
      } else if (client) {
        client->RespondAuthResult("", "", false, host, realm);
      }
    }
    // The next prompt comes once this alert is gone.
    platform::Executor::Main().Post([weak] {
      auto self = weak.Lock();
      if (!self) return;
      // Until this posted step runs, m_authAlertView still names the closed alert, which makes
      // requests arriving meanwhile queue up rather than open a second prompt. It must be cleared
      // before PromptHttpAuth, which returns at once while it is set.
      self->m_authAlertView = nullptr;
      if (!self->m_authRequests.empty() && self->m_browserPage && self->IsActivated()) self->PromptHttpAuth();
    });
  });
}

// Answers every waiting request with a refusal and takes down the open prompt, leaving no request
// without a reply.
void ZRBrowserPageView::RefuseQueuedAuthRequests() {
  if (m_authRequests.empty() && !m_authAlertView) return;
  // The queue is emptied and the alert pointer moved out before the alert is dismissed. Its
  // completion then finds nothing to answer, so the front request is refused once, by the loop
  // below, and not a second time.
  std::vector<std::pair<std::string, std::string>> requests = std::move(m_authRequests);
  m_authRequests.clear();
  if (auto alert = std::move(m_authAlertView)) {
    if (alert->Visible()) alert->Dismiss(alert->CancelIndex());
  }
  quorvex::BrowserClient* client = Client();
  if (!client) return;
  for (const auto& [host, realm] : requests) client->RespondAuthResult("", "", false, host, realm);
}

}  // namespace talvo
