#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"

namespace platform::ui {

class AlertDialog;
class View;
class Window;

enum class AlertStyle { kDefault = 0, kSecureText = 1, kPlainText = 2, kLoginAndPassword = 3 };

// Optional notices of an alert's delegate.
class AlertDelegate {
 public:
  virtual ~AlertDelegate() = default;
  virtual void Clicked(AlertDialog&, int /*buttonIndex*/) {}
  virtual void WillDismiss(AlertDialog&, int /*buttonIndex*/) {}
  virtual void DidDismiss(AlertDialog&, int /*buttonIndex*/) {}
  // The system took the alert away (no button was pressed); dismissal with
  // the cancel index follows.
  virtual void Cancelled(AlertDialog&) {}
};

// The model of an alert: title, message, buttons by index (in the order
// added), a cancel button, text fields by style, and its visibility. A shown
// alert is held by the alert stack until dismissed; a newer alert covers an
// older one. A visible alert is drawn in a window of its own above the
// others: a dimmed screen and a panel with the texts, the accessory view and
// the buttons, whose taps press them.
// Main thread only. Made with Create (Make); dies when dismissed and released.
class AlertDialog : public Object {
 public:
  static constexpr int kNoButton = -1;

  static std::shared_ptr<AlertDialog> Create(std::string title = {}, std::string message = {});

  const std::string& Title() const { return m_title; }
  void SetTitle(std::string title) { m_title = std::move(title); }
  const std::string& Message() const { return m_message; }
  void SetMessage(std::string message) { m_message = std::move(message); }

  int AddButton(std::string title);
  int ButtonCount() const { return static_cast<int>(m_buttons.size()); }
  // Empty for an index out of range.
  std::string ButtonTitle(int index) const;
  // kNoButton for none; an index out of range is refused (false).
  bool SetCancelIndex(int index);
  int CancelIndex() const { return m_cancelIndex; }
  // The first button that is not the cancel button, else kNoButton.
  int FirstOtherIndex() const;

  // Changing the style resets the fields: none (default), one (secure or
  // plain text), two (login, then a secure password).
  void SetStyle(AlertStyle style);
  AlertStyle Style() const { return m_style; }
  int FieldCount() const { return static_cast<int>(m_fields.size()); }
  bool FieldIsSecure(int index) const;
  // Empty for a field never written or out of range.
  std::string FieldText(int index) const;
  bool SetFieldText(int index, std::string text);

  void SetDelegate(Weak<AlertDelegate> delegate) { m_delegate = std::move(delegate); }

  // A view shown between the message and the buttons, at its height.
  void SetAccessoryView(std::shared_ptr<View> view) { m_accessory = std::move(view); }
  const std::shared_ptr<View>& AccessoryView() const { return m_accessory; }
  // The window the alert is drawn in while visible.
  std::shared_ptr<ui::Window> AlertWindow() const { return m_window; }

  void Show();
  bool Visible() const { return m_visible; }
  // A user's press: Clicked, then dismissal with that index. Only while visible.
  void PressButton(int index);
  // WillDismiss, hidden, DidDismiss. Only while visible.
  void Dismiss(int buttonIndex);
  // Cancelled, then dismissal with the cancel index. Only while visible.
  void CancelBySystem();

  // Visible alerts, newest (topmost) first.
  static std::vector<std::shared_ptr<AlertDialog>> VisibleAlerts();
  static std::shared_ptr<AlertDialog> Topmost();

 protected:
  AlertDialog(std::string title, std::string message)
      : m_title(std::move(title)), m_message(std::move(message)) {}
  friend struct platform::ObjectAccess;

 private:
  struct Field {
    bool secure = false;
    std::string text;
  };
  std::string m_title;
  std::string m_message;
  std::vector<std::string> m_buttons;
  int m_cancelIndex = kNoButton;
  AlertStyle m_style = AlertStyle::kDefault;
  std::vector<Field> m_fields;
  Weak<AlertDelegate> m_delegate;
  std::shared_ptr<View> m_accessory;
  std::shared_ptr<ui::Window> m_window;
  bool m_visible = false;
};

}  // namespace platform::ui
