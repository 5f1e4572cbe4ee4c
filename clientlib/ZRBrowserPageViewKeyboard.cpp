// ZRBrowserPageView: the soft keyboard, the hidden text area's typing sent
// to the page, the accessory bar's buttons and the shake.
#include "app/BrowserInputEvent.h"
#include "clientlib/ZRBrowserClientApp.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRBrowserPageView.h"
#include "clientlib/ZRBrowserPepperObjectView.h"
#include "clientlib/ZRPasteboard.h"
#include "clientlib/ZRTypedTextChange.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/Timer.h"
#include "platform/ui/TextArea.h"

namespace talvo {

using quorvex::BrowserInputEvent;

// Carries typing and editing commands from the device to the page. ShowKeyboard gives focus to a
// hidden text area; each edit of it arrives in DidChange, is compared with m_lastText and goes out
// as backspaces followed by the inserted text. A native text control may hold the keyboard
// instead, through m_focusedTextControlResponder, so showing and hiding consult both owners. The
// accessory bar's buttons skip the text area and send focus events or named commands straight to
// m_browserPage, and a shake asks the main frame for better images.
void ZRBrowserPageView::ShowKeyboard() {
  PLATFORM_MAIN_ONLY();
  if (IsKeyboardShowed()) return;
  // DidEndEditing undoes this step and the next one when the area loses focus.
  m_dummyTextInput->SetInteractive(true);
  BringToFront(m_dummyTextInput);
  // The resting text and m_lastText are set before focus is taken, so the first key is compared
  // with a known baseline and not with what an earlier session left.
  ResetDummyTextInput();
  // The device's clipboard is not sent here: it leaves the device only for
  // a paste the user asks for (the accessory bar's Paste).
  m_dummyTextInput->TakeFocus();
}

void ZRBrowserPageView::ShowKeyboardForRect(const platform::Rect& rect) {
  PLATFORM_MAIN_ONLY();
  ShowKeyboard();
  // The scroll waits for kShowRectDelay after the keyboard is requested. The timer holds the view
  // weakly and checks the main frame again when it fires, since either may be gone by then.
  platform::Timer::Once(kShowRectDelay, [weak = WeakSelf<ZRBrowserPageView>(), rect] {
    auto view = weak.Lock();
    if (view && view->m_mainFrame) view->m_mainFrame->ScrollRectToVisible(rect, true);
  }).Detach();
}

void ZRBrowserPageView::HideKeyboard() {
  PLATFORM_MAIN_ONLY();
  if (!IsKeyboardShowed()) return;
  // Focus has to be released by whichever owner holds it: the hidden area is asked first, then the
  // native control's responder.
  if (m_dummyTextInput->HasFocus()) {
    m_dummyTextInput->ReleaseFocus();
  } else if (auto responder = m_focusedTextControlResponder.Lock()) {
    responder->ReleaseFocus();
  }
}

bool ZRBrowserPageView::IsKeyboardShowed() const {
  PLATFORM_MAIN_ONLY();
  // A responder that has been destroyed locks to null and so counts as no keyboard, even if
  // OnNativeTextHideKeyboard was never called for it.
  return m_focusedTextControlResponder.Lock() != nullptr || m_dummyTextInput->HasFocus();
}

void ZRBrowserPageView::OnNativeTextShowKeyboardWithResponder(
    const std::shared_ptr<platform::ui::Responder>& responder) {
  PLATFORM_MAIN_ONLY();
  m_focusedTextControlResponder = responder;
}

void ZRBrowserPageView::OnNativeTextHideKeyboard() {
  PLATFORM_MAIN_ONLY();
  m_focusedTextControlResponder = nullptr;
}

void ZRBrowserPageView::OnKeyboardDidShow() {
  if (!IsKeyboardShowed()) return;
  // The page size is updated only after kPageSizeDelay, and not at all if the view has gone in the
  // meantime.
  platform::Timer::Once(kPageSizeDelay, [weak = WeakSelf<ZRBrowserPageView>()] {
    if (auto view = weak.Lock()) view->DelayUpdatePageSize();
  }).Detach();
}

void ZRBrowserPageView::ResetDummyTextInput() {
  PLATFORM_MAIN_ONLY();
  m_dummyTextInput->SetText(kDummyRestText);
  // The caret stands after the first character, so a Backspace has something to delete and shows
  // up as a change of text.
  m_dummyTextInput->SetSelectedRange(platform::ui::TextRange{1, 0});
  // The baseline is read back from the area itself, so the resting text is never taken for
  // something the user typed.
  m_lastText = m_dummyTextInput->Text16();
}

void ZRBrowserPageView::InputTextEvent(const std::string& text) {
  PLATFORM_MAIN_ONLY();
  // With no page attached the text is dropped; nothing is queued for a later page.
  if (m_browserPage) m_browserPage->InputEvent(BrowserInputEvent(BrowserInputEvent::kTextInput, text, 0));
}

std::shared_ptr<ZRBrowserPepperObjectView> ZRBrowserPageView::FocusedPepperObjectView() const {
  PLATFORM_MAIN_ONLY();
  return m_mainFrame ? FocusedPepperObjectViewInView(m_mainFrame) : nullptr;
}

std::shared_ptr<ZRBrowserPepperObjectView> ZRBrowserPageView::FocusedPepperObjectViewInView(
    const std::shared_ptr<platform::ui::View>& view) {
  if (!view) return nullptr;
  // Depth first, the view itself before its children, so the first focused plug-in view found ends
  // the search.
  if (auto plugIn = std::dynamic_pointer_cast<ZRBrowserPepperObjectView>(view); plugIn && plugIn->Focused()) {
    return plugIn;
  }
  for (const auto& child : view->Children()) {
    if (auto found = FocusedPepperObjectViewInView(child)) return found;
  }
  return nullptr;
}

// ---- The hidden text area.

platform::Answer<bool> ZRBrowserPageView::ShouldBeginEditing(platform::ui::TextArea&) {
  // The area sits outside the page view's bounds with clear text, so
  // nothing of it shows while it edits.
  return true;
}

void ZRBrowserPageView::DidChange(platform::ui::TextArea& area) {
  PLATFORM_MAIN_ONLY();
  if (&area != m_dummyTextInput.get()) return;
  TrackTextViewChange();
  // This must follow the tracking: the deletion that emptied the area is sent first, and only then
  // is the resting text put back for the next Backspace to work on.
  if (area.Text16().empty()) ResetDummyTextInput();
}

void ZRBrowserPageView::DidEndEditing(platform::ui::TextArea& area) {
  PLATFORM_MAIN_ONLY();
  if (&area != m_dummyTextInput.get()) return;
  m_dummyTextInput->SetInteractive(false);
  SendToBack(m_dummyTextInput);
}

void ZRBrowserPageView::TrackTextViewChange() {
  const std::u16string& now = m_dummyTextInput->Text16();
  ZRTypedTextChange change = ZRDiffTypedText(m_lastText, now);
  if (!change.changed) return;
  // Backspaces go before the insertion because they remove the text being replaced. If the change
  // from "teh" to "the" is reported as 2 backspaces and "he", the page goes from "teh" to "t" and
  // then to "the".
  for (int64_t i = 0; i < change.backspaces; ++i) InputTextEvent(std::string(1, '\b'));
  if (!change.inserted.empty()) {
    const std::string inserted = platform::ui::Utf8FromUtf16(change.inserted);
    // Without a focused plug-in, text of any length goes as one event. With one, only a single
    // UTF-16 unit up to 127 does: "a" is sent as typing, while "é" or a whole word from a
    // suggestion takes the clipboard route.
    if (!FocusedPepperObjectView() || (change.inserted.size() == 1 && change.inserted[0] <= 127)) {
      InputTextEvent(inserted);
    } else {
      // A plug-in takes one ASCII key at a time; anything else reaches it
      // as a paste of the server's clipboard.
      auto app = platform::Singleton<ZRBrowserClientApp>::IfExists();
      quorvex::BrowserClient* client = app ? app->GetBrowserClient() : nullptr;
      if (client && m_browserPage) {
        // The clipboard is written before the command, or Paste would insert what it held earlier.
        // The server's previous clipboard text is replaced by this.
        client->WriteRemoteClipboard(BrowserInputEvent::kClipboardPlainText, inserted);
        m_browserPage->ExecuteCommand("Paste", "");
      }
    }
  }
  // Moves the baseline on; otherwise the next change would send the same characters again.
  m_lastText = now;
}

// ---- The accessory bar.

void ZRBrowserPageView::ExecuteCommand(const char* command) {
  PLATFORM_MAIN_ONLY();
  if (m_browserPage) m_browserPage->ExecuteCommand(command, "");
}

void ZRBrowserPageView::OnBrowserInputAccessoryViewHitPrevious(ZRBrowserInputAccessoryView&) {
  PLATFORM_MAIN_ONLY();
  if (m_browserPage) m_browserPage->InputEvent(BrowserInputEvent(BrowserInputEvent::kFocusPrevious));
}

void ZRBrowserPageView::OnBrowserInputAccessoryViewHitNext(ZRBrowserInputAccessoryView&) {
  PLATFORM_MAIN_ONLY();
  if (m_browserPage) m_browserPage->InputEvent(BrowserInputEvent(BrowserInputEvent::kFocusNext));
}

void ZRBrowserPageView::OnBrowserInputAccessoryViewHitSelectAll(ZRBrowserInputAccessoryView&) {
  ExecuteCommand("SelectAll");
}

void ZRBrowserPageView::OnBrowserInputAccessoryViewHitCopy(ZRBrowserInputAccessoryView&) { ExecuteCommand("Copy"); }

void ZRBrowserPageView::OnBrowserInputAccessoryViewHitCut(ZRBrowserInputAccessoryView&) { ExecuteCommand("Cut"); }

void ZRBrowserPageView::OnBrowserInputAccessoryViewHitPaste(ZRBrowserInputAccessoryView&) {
  PLATFORM_MAIN_ONLY();
  if (!m_browserPage) return;
  // The clipboard must be sent before the command that reads it, and the page check above keeps it
  // on the device when there is no page to paste into.
  ZRPasteboard::Shared()->SyncFromSystemToRemote();
  ExecuteCommand("Paste");
}

void ZRBrowserPageView::OnBrowserInputAccessoryViewHitDone(ZRBrowserInputAccessoryView&) { HideKeyboard(); }

// ---- Shake.

void ZRBrowserPageView::OnDeviceDidShake() {
  PLATFORM_MAIN_ONLY();
  const double now = platform::Clock::ReferenceSeconds();
  // A shake that comes too early returns before the timestamp is changed, so the interval runs
  // from the last accepted shake and constant shaking cannot postpone the next one forever.
  if (now - m_lastDeviceStakeTimestamp < kShakeInterval) return;
  m_lastDeviceStakeTimestamp = now;
  // The upgrade is tried only on an activated view, and the notification is posted only when the
  // main frame reports that it upgraded something.
  if (IsActivated() && m_mainFrame && m_mainFrame->UpgradeCompressedImagesInViewport()) {
    platform::NotificationHub::Default()->Post(kCompressedImageDidReload);
  }
}

}  // namespace talvo
