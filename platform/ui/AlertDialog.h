#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"

namespace platform::ui {

class AlertDialog;
class TextField;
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
// others: a dimmed screen and a panel with the texts, the fields (text
// fields; the first takes focus when shown), the accessory view and the
// buttons, whose taps press them. RunModal is the kit's only nested loop.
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
  // What the field holds (typed or set); empty for a field never written
  // or out of range.
  std::string FieldText(int index) const;
  // Pre-fills the field (the shown one too).
  bool SetFieldText(int index, std::string text);
  bool SetFieldPlaceholder(int index, std::string placeholder);
  std::string FieldPlaceholder(int index) const;
  // The shown field, while the alert is visible.
  std::shared_ptr<TextField> FieldView(int index) const;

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

  // Shows the alert and runs the main loop nested until a button is pressed
  // or the system cancels it; answers the button's index (the cancel index
  // on a system cancel). Called while another RunModal runs, it answers
  // kNoButton at once with one log line. Under the fake clock the loop moves
  // the clock to the next due timer when idle; when nothing at all is left
  // to run, the stall handler is told (tests fail there), one log line says
  // so and the system cancels the alert instead of the loop hanging.
  int RunModal();
  static bool InModal();
  static void SetModalStallHandler(std::function<void(const std::string& why)> handler);
  // How a modal loop moves the fake clock on (the test environment installs
  // it); without it a modal loop under the fake clock stalls at once.
  static void SetModalFakeClockAdvance(std::function<void(int64_t micros)> advance);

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
    std::string placeholder;
    std::weak_ptr<TextField> view;
  };
  friend std::shared_ptr<Window> MakeAlertWindow(AlertDialog& alert, int depth);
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
  int m_dismissedWith = kNoButton;
};

}  // namespace platform::ui
