/*
 * Keeps alerts with buttons and optional text fields on a shared stack while they are on screen,
 * and reports how each was answered to a weakly held delegate. Showing an alert puts it on the
 * stack and gives it a window; a button press or a system cancel notifies the delegate and then
 * goes through one dismissal path, which saves the typed text, hides the window and takes the
 * alert off the stack. A modal run shows the alert and turns the main loop until that path has
 * recorded an answer. Buttons belong before the cancel index, which is checked against those
 * already added.
 */
#include "platform/ui/AlertDialog.h"

#include <algorithm>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/ModalViews.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"

namespace platform::ui {
namespace {
// Shown alerts, oldest first; the stack holds them until dismissed.
struct AlertStack {
  // Owning pointers, so a shown alert lives on even when its creator drops it.
  std::vector<std::shared_ptr<AlertDialog>> alerts;
};

// Whether a RunModal is running (main thread only).
bool g_inModal = false;

// Allocated once and never freed, so the reference stays valid even while other statics are
// destroyed at exit.
std::function<void(const std::string&)>& StallHandler() {
  static auto* handler = new std::function<void(const std::string&)>;
  return *handler;
}

std::function<void(int64_t)>& FakeClockAdvance() {
  static auto* advance = new std::function<void(int64_t)>;
  return *advance;
}
}  // namespace

std::shared_ptr<AlertDialog> AlertDialog::Create(std::string title, std::string message) {
  PLATFORM_MAIN_ONLY();
  return Make<AlertDialog>(std::move(title), std::move(message));
}

// The answer is the button's index, counted from 0, which is what the delegate and RunModal later
// report.
int AlertDialog::AddButton(std::string title) {
  PLATFORM_MAIN_ONLY();
  m_buttons.push_back(std::move(title));
  return static_cast<int>(m_buttons.size()) - 1;
}

std::string AlertDialog::ButtonTitle(int index) const {
  if (index < 0 || index >= ButtonCount()) return std::string();
  return m_buttons[static_cast<size_t>(index)];
}

// kNoButton is accepted and clears the choice; a refused index leaves the earlier one in place.
bool AlertDialog::SetCancelIndex(int index) {
  if (index != kNoButton && (index < 0 || index >= ButtonCount())) return false;
  m_cancelIndex = index;
  return true;
}

// With three buttons and cancel index 0 this gives 1; an alert whose single button is the cancel
// button gives kNoButton.
int AlertDialog::FirstOtherIndex() const {
  for (int i = 0; i < ButtonCount(); ++i)
    if (i != m_cancelIndex) return i;
  return kNoButton;
}

// Rebuilds the fields from nothing, so text and placeholders set earlier are lost: choose the
// style first. With kLoginAndPassword, field 0 is plain and field 1 is secure.
void AlertDialog::SetStyle(AlertStyle style) {
  m_style = style;
  m_fields.clear();
  switch (style) {
    case AlertStyle::kDefault: break;
    case AlertStyle::kSecureText: m_fields.push_back(Field{true, {}, {}, {}}); break;
    case AlertStyle::kPlainText: m_fields.push_back(Field{false, {}, {}, {}}); break;
    case AlertStyle::kLoginAndPassword:
      m_fields.push_back(Field{false, {}, {}, {}});
      m_fields.push_back(Field{true, {}, {}, {}});
      break;
  }
}

bool AlertDialog::FieldIsSecure(int index) const {
  return index >= 0 && index < FieldCount() && m_fields[static_cast<size_t>(index)].secure;
}

// While a view exists its text wins, since the user may have typed since field.text was stored;
// Dismiss copies it back.
std::string AlertDialog::FieldText(int index) const {
  if (index < 0 || index >= FieldCount()) return std::string();
  const Field& field = m_fields[static_cast<size_t>(index)];
  if (std::shared_ptr<TextField> view = field.view.lock()) return view->Text();
  return field.text;
}

bool AlertDialog::SetFieldText(int index, std::string text) {
  if (index < 0 || index >= FieldCount()) return false;
  Field& field = m_fields[static_cast<size_t>(index)];
  field.text = std::move(text);
  if (std::shared_ptr<TextField> view = field.view.lock()) view->SetText(field.text);
  return true;
}

bool AlertDialog::SetFieldPlaceholder(int index, std::string placeholder) {
  if (index < 0 || index >= FieldCount()) return false;
  Field& field = m_fields[static_cast<size_t>(index)];
  field.placeholder = std::move(placeholder);
  if (std::shared_ptr<TextField> view = field.view.lock()) view->SetPlaceholder(field.placeholder);
  return true;
}

std::string AlertDialog::FieldPlaceholder(int index) const {
  if (index < 0 || index >= FieldCount()) return std::string();
  return m_fields[static_cast<size_t>(index)].placeholder;
}

std::shared_ptr<TextField> AlertDialog::FieldView(int index) const {
  if (index < 0 || index >= FieldCount()) return nullptr;
  return m_fields[static_cast<size_t>(index)].view.lock();
}

void AlertDialog::Show() {
  PLATFORM_MAIN_ONLY();
  if (m_visible) return;
  m_visible = true;
  auto& alerts = Singleton<AlertStack>::Shared()->alerts;
  alerts.push_back(Self<AlertDialog>());
  // The size is taken after the push, so the first alert passes 1 and one shown over it passes 2.
  m_window = MakeAlertWindow(*this, static_cast<int>(alerts.size()));
}

void AlertDialog::PressButton(int index) {
  PLATFORM_MAIN_ONLY();
  if (!m_visible || index < 0 || index >= ButtonCount()) return;
  // Holds the alert through Clicked, whose handler may drop the other references. If that handler
  // dismisses the alert itself, its index stands and the Dismiss below returns at once.
  std::shared_ptr<AlertDialog> self = Self<AlertDialog>();
  if (auto delegate = m_delegate.Lock()) delegate->Clicked(*this, index);
  Dismiss(index);
}

void AlertDialog::Dismiss(int buttonIndex) {
  PLATFORM_MAIN_ONLY();
  if (!m_visible) return;
  // Alive until the last notice returned, whoever drops it meanwhile.
  std::shared_ptr<AlertDialog> self = Self<AlertDialog>();
  if (auto delegate = m_delegate.Lock()) delegate->WillDismiss(*this, buttonIndex);
  if (!m_visible) return;  // dismissed again from the notice
  m_visible = false;
  m_dismissedWith = buttonIndex;
  // The fields keep what was typed; their focus (and the keyboard) goes.
  for (Field& field : m_fields) {
    std::shared_ptr<TextField> view = field.view.lock();
    if (!view) continue;
    field.text = view->Text();
    view->ReleaseFocus();
    field.view.reset();
  }
  // The member is emptied before Hide runs, so code reached from Hide finds no window here.
  if (std::shared_ptr<ui::Window> window = std::move(m_window)) window->Hide();
  if (auto stack = Singleton<AlertStack>::IfExists()) {
    auto& alerts = stack->alerts;
    alerts.erase(std::remove(alerts.begin(), alerts.end(), self), alerts.end());
  }
  // The delegate is locked afresh for each notice because an earlier one may have released it. By
  // now the alert is hidden and off the stack.
  if (auto delegate = m_delegate.Lock()) delegate->DidDismiss(*this, buttonIndex);
}

void AlertDialog::CancelBySystem() {
  PLATFORM_MAIN_ONLY();
  if (!m_visible) return;
  std::shared_ptr<AlertDialog> self = Self<AlertDialog>();
  // Cancelled comes first, then WillDismiss and DidDismiss with the cancel index, which may be
  // kNoButton.
  if (auto delegate = m_delegate.Lock()) delegate->Cancelled(*this);
  Dismiss(m_cancelIndex);
}

bool AlertDialog::InModal() { return g_inModal; }

void AlertDialog::SetModalStallHandler(std::function<void(const std::string&)> handler) {
  StallHandler() = std::move(handler);
}

void AlertDialog::SetModalFakeClockAdvance(std::function<void(int64_t micros)> advance) {
  FakeClockAdvance() = std::move(advance);
}

int AlertDialog::RunModal() {
  PLATFORM_MAIN_ONLY();
  if (g_inModal) {
    LogWrite("AlertDialog: a modal alert was asked for while another runs; it answers no button");
    return kNoButton;
  }
  std::shared_ptr<AlertDialog> self = Self<AlertDialog>();
  g_inModal = true;
  // Clears the answer of an earlier run, so that it cannot be returned for this one.
  m_dismissedWith = kNoButton;
  Show();
  RunLoop& loop = RunLoop::Main();
  // A fake clock moved this far without an answer has only periodic work
  // left (a repeating timer): that is a stall too.
  constexpr int64_t kFakeLimitMicros = 3600'000'000;
  const int64_t start = Clock::NowMicros();
  while (m_visible) {
    if (!Clock::IsFake()) {
      // The predicate ends the nested loop once the alert is dismissed. When nesting fails, the
      // cancel below clears m_visible, and that ends the outer loop.
      if (!loop.RunNested([this] { return !m_visible; })) {
        LogWrite("AlertDialog: the loop could not be nested for a modal alert; the system cancels it");
        CancelBySystem();
      }
      continue;
    }
    // Under the fake clock nothing would wake the loop: run what is ready,
    // then move the clock to the next due closure.
    loop.RunUntilIdle();
    if (!m_visible) break;
    int64_t next = loop.NextDelayedDueMicros();
    // A negative due time means nothing is scheduled. With start at 0 and a timer repeating each
    // 1'000'000, the due time 3600'000'000 is still run, and the next one counts as a stall.
    if (next < 0 || next - start > kFakeLimitMicros || !FakeClockAdvance()) {
      const std::string why = "AlertDialog: a modal alert waits on the fake clock with nothing left to run";
      LogWrite(why);
      if (StallHandler()) StallHandler()(why);
      CancelBySystem();
      break;
    }
    int64_t now = Clock::NowMicros();
    // A closure already due needs no advance; the next RunUntilIdle gets to it.
    if (next > now) FakeClockAdvance()(next - now);
  }
  g_inModal = false;
  return m_dismissedWith;
}

std::vector<std::shared_ptr<AlertDialog>> AlertDialog::VisibleAlerts() {
  PLATFORM_MAIN_ONLY();
  std::vector<std::shared_ptr<AlertDialog>> out;
  // Copied in reverse, so alerts shown as A then B come out as B, A, and Topmost can take the
  // front.
  if (auto stack = Singleton<AlertStack>::IfExists()) out.assign(stack->alerts.rbegin(), stack->alerts.rend());
  return out;
}

std::shared_ptr<AlertDialog> AlertDialog::Topmost() {
  auto alerts = VisibleAlerts();
  return alerts.empty() ? nullptr : alerts.front();
}

}  // namespace platform::ui
