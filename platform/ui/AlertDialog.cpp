#include "platform/ui/AlertDialog.h"

#include <algorithm>

#include "platform/foundation/Environment.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/ModalViews.h"
#include "platform/ui/Window.h"

namespace platform::ui {
namespace {
// Shown alerts, oldest first; the stack holds them until dismissed.
struct AlertStack {
  std::vector<std::shared_ptr<AlertDialog>> alerts;
};
}  // namespace

std::shared_ptr<AlertDialog> AlertDialog::Create(std::string title, std::string message) {
  PLATFORM_MAIN_ONLY();
  return Make<AlertDialog>(std::move(title), std::move(message));
}

int AlertDialog::AddButton(std::string title) {
  PLATFORM_MAIN_ONLY();
  m_buttons.push_back(std::move(title));
  return static_cast<int>(m_buttons.size()) - 1;
}

std::string AlertDialog::ButtonTitle(int index) const {
  if (index < 0 || index >= ButtonCount()) return std::string();
  return m_buttons[static_cast<size_t>(index)];
}

bool AlertDialog::SetCancelIndex(int index) {
  if (index != kNoButton && (index < 0 || index >= ButtonCount())) return false;
  m_cancelIndex = index;
  return true;
}

int AlertDialog::FirstOtherIndex() const {
  for (int i = 0; i < ButtonCount(); ++i)
    if (i != m_cancelIndex) return i;
  return kNoButton;
}

void AlertDialog::SetStyle(AlertStyle style) {
  m_style = style;
  m_fields.clear();
  switch (style) {
    case AlertStyle::kDefault: break;
    case AlertStyle::kSecureText: m_fields.push_back(Field{true, {}}); break;
    case AlertStyle::kPlainText: m_fields.push_back(Field{false, {}}); break;
    case AlertStyle::kLoginAndPassword:
      m_fields.push_back(Field{false, {}});
      m_fields.push_back(Field{true, {}});
      break;
  }
}

bool AlertDialog::FieldIsSecure(int index) const {
  return index >= 0 && index < FieldCount() && m_fields[static_cast<size_t>(index)].secure;
}

std::string AlertDialog::FieldText(int index) const {
  if (index < 0 || index >= FieldCount()) return std::string();
  return m_fields[static_cast<size_t>(index)].text;
}

bool AlertDialog::SetFieldText(int index, std::string text) {
  if (index < 0 || index >= FieldCount()) return false;
  m_fields[static_cast<size_t>(index)].text = std::move(text);
  return true;
}

void AlertDialog::Show() {
  PLATFORM_MAIN_ONLY();
  if (m_visible) return;
  m_visible = true;
  auto& alerts = Singleton<AlertStack>::Shared()->alerts;
  alerts.push_back(Self<AlertDialog>());
  m_window = MakeAlertWindow(*this, static_cast<int>(alerts.size()));
}

void AlertDialog::PressButton(int index) {
  PLATFORM_MAIN_ONLY();
  if (!m_visible || index < 0 || index >= ButtonCount()) return;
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
  if (std::shared_ptr<ui::Window> window = std::move(m_window)) window->Hide();
  if (auto stack = Singleton<AlertStack>::IfExists()) {
    auto& alerts = stack->alerts;
    alerts.erase(std::remove(alerts.begin(), alerts.end(), self), alerts.end());
  }
  if (auto delegate = m_delegate.Lock()) delegate->DidDismiss(*this, buttonIndex);
}

void AlertDialog::CancelBySystem() {
  PLATFORM_MAIN_ONLY();
  if (!m_visible) return;
  std::shared_ptr<AlertDialog> self = Self<AlertDialog>();
  if (auto delegate = m_delegate.Lock()) delegate->Cancelled(*this);
  Dismiss(m_cancelIndex);
}

std::vector<std::shared_ptr<AlertDialog>> AlertDialog::VisibleAlerts() {
  PLATFORM_MAIN_ONLY();
  std::vector<std::shared_ptr<AlertDialog>> out;
  if (auto stack = Singleton<AlertStack>::IfExists()) out.assign(stack->alerts.rbegin(), stack->alerts.rend());
  return out;
}

std::shared_ptr<AlertDialog> AlertDialog::Topmost() {
  auto alerts = VisibleAlerts();
  return alerts.empty() ? nullptr : alerts.front();
}

}  // namespace platform::ui
