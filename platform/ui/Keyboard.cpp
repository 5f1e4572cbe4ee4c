/*
 * Keeps the keyboard's visibility and frame in step with focus and tells observers about it.
 * FocusChanged picks between showing, changing the frame, hiding and doing nothing; the first
 * three update the state, post the will notice at once and set a timer for the did notice. While a
 * Handover lives, focus changes are only noted, and the outermost one replays the last. Typing
 * leaves this state alone and goes straight to the responder that was last reported, provided it
 * still has focus.
 */
#include "platform/ui/Keyboard.h"

#include "platform/foundation/Device.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/ui/View.h"

namespace platform::ui {

namespace {

Value FrameValue(const Rect& r) { return Value(Array{r.x, r.y, r.width, r.height}); }

bool WantsKeyboard(const Responder* responder) {
  return responder && (responder->AcceptsText() || responder->InputPanel());
}

}  // namespace

// Reads the four numbers in the order FrameValue writes them. A missing key, a value that is no
// array or an array of another size gives none.
std::optional<Rect> Keyboard::FrameIn(const Dictionary& info, const char* key) {
  const Value* value = info.Find(key);
  const Array* a = value ? value->ArrayPtr() : nullptr;
  if (!a || a->Size() != 4) return std::nullopt;
  return Rect(a->At(0).AsDouble(), a->At(1).AsDouble(), a->At(2).AsDouble(), a->At(3).AsDouble());
}

// The top edge lies on the display's bottom edge, so none of it shows.
Rect Keyboard::HiddenFrame(double height) const {
  DeviceProfile profile = CurrentDeviceProfile();
  return Rect(0, profile.displayHeight, profile.displayWidth, height);
}

Rect Keyboard::Frame() const {
  if (m_visible) return m_frame;
  // A hidden keyboard keeps the height it last had; before it has one, the device's height stands
  // in.
  return HiddenFrame(m_frame.height > 0 ? m_frame.height : CurrentDeviceProfile().keyboardHeightPortrait);
}

Rect Keyboard::ShownFrame(const Responder& responder) const {
  DeviceProfile profile = CurrentDeviceProfile();
  double height = profile.keyboardHeightPortrait;
  // A panel replaces the device's height, an accessory adds to either. On a display 800 high, a
  // panel of 200 with an accessory of 44 gives y = 556 and height 244.
  if (std::shared_ptr<View> panel = responder.InputPanel()) height = panel->Frame().height;
  if (std::shared_ptr<View> accessory = responder.InputAccessory()) height += accessory->Frame().height;
  return Rect(0, profile.displayHeight - height, profile.displayWidth, height);
}

void Keyboard::Post(const char* name, const Rect& begin, const Rect& end, std::optional<KeyboardKind> kind) {
  Dictionary info;
  info.Set(notify::kKeyboardFrameBegin, FrameValue(begin));
  info.Set(notify::kKeyboardFrameEnd, FrameValue(end));
  info.Set(notify::kKeyboardDuration, kSlideSeconds);
  info.Set(notify::kKeyboardCurve, notify::kCurveEaseInOut);
  if (kind) info.Set(notify::kKeyboardKind, static_cast<int64_t>(*kind));
  NotificationHub::Default()->Post(name, Self(), std::move(info));
}

Keyboard::Handover::Handover() : m_keyboard(Keyboard::Shared()) { ++m_keyboard->m_handovers; }

Keyboard::Handover::~Handover() {
  // Nested handovers count down here, and only the last to end reports. The count must be zero
  // before FocusChanged runs, or the change would just be noted again.
  if (--m_keyboard->m_handovers > 0 || !m_keyboard->m_changed) return;
  m_keyboard->m_changed = false;
  // A responder that died meanwhile locks to null and counts as lost focus.
  m_keyboard->FocusChanged(m_keyboard->m_latest.Lock());
}

void Keyboard::FocusChanged(const std::shared_ptr<Responder>& responder) {
  PLATFORM_MAIN_ONLY();
  if (m_handovers > 0) {
    m_changed = true;
    m_latest = responder;
    return;
  }
  auto self = Self<Keyboard>();  // observers may reset the environment's keyboard
  Weak<Keyboard> weak = WeakSelf<Keyboard>();
  m_focused = responder;
  std::optional<KeyboardKind> kind;
  if (auto* client = dynamic_cast<TextInputClient*>(responder.get())) kind = client->Traits().keyboard;
  if (WantsKeyboard(responder.get())) {
    Rect end = ShownFrame(*responder);
    if (m_visible) {
      // Focus moved between responders with equal frames: no notice, and a slide under way carries
      // on.
      if (end == m_frame) return;
      Rect begin = m_frame;
      // Set before posting, so observers that ask for Frame() get the new one.
      m_frame = end;
      Post(notify::kKeyboardWillChangeFrame, begin, end, kind);
      m_sliding = Timer::Once(kSlideSeconds, [weak, begin, end, kind] {
        if (auto keyboard = weak.Lock()) keyboard->Post(notify::kKeyboardDidChangeFrame, begin, end, kind);
      });
      return;
    }
    // Starts with the height it will end with, so the slide changes only the position.
    Rect begin = HiddenFrame(end.height);
    m_visible = true;
    m_frame = end;
    Post(notify::kKeyboardWillShow, begin, end, kind);
    m_sliding = Timer::Once(kSlideSeconds, [weak, begin, end, kind] {
      if (auto keyboard = weak.Lock()) keyboard->Post(notify::kKeyboardDidShow, begin, end, kind);
    });
    return;
  }
  // Already hidden, so a responder that wants no keyboard changes nothing.
  if (!m_visible) return;
  Rect begin = m_frame, end = HiddenFrame(m_frame.height);
  m_visible = false;
  m_frame = end;
  Post(notify::kKeyboardWillHide, begin, end, std::nullopt);
  m_sliding = Timer::Once(kSlideSeconds, [weak, begin, end] {
    if (auto keyboard = weak.Lock()) keyboard->Post(notify::kKeyboardDidHide, begin, end, std::nullopt);
  });
}

// The result is a bare pointer and the lock ends with this call, so it is valid only while
// something else holds the responder.
TextInputClient* Keyboard::FocusedClient() const {
  std::shared_ptr<Responder> responder = m_focused.Lock();
  if (!responder || !responder->HasFocus()) return nullptr;
  return dynamic_cast<TextInputClient*>(responder.get());
}

std::optional<TextTraits> Keyboard::Traits() const {
  PLATFORM_MAIN_ONLY();
  if (TextInputClient* client = FocusedClient()) return client->Traits();
  return std::nullopt;
}

namespace {
// Runs fn on the focused client, kept alive meanwhile.
template <class Fn>
void WithClient(const Weak<Responder>& focused, Fn fn) {
  PLATFORM_MAIN_ONLY();
  std::shared_ptr<Responder> responder = focused.Lock();
  // The responder may have lost focus without a report yet, for instance during a Handover; typing
  // must not reach it then.
  if (!responder || !responder->HasFocus()) return;
  if (auto* client = dynamic_cast<TextInputClient*>(responder.get())) fn(*client);
}
}  // namespace

void Keyboard::Type(const std::string& text) {
  WithClient(m_focused, [&](TextInputClient& c) { c.InsertText(Utf16FromUtf8(text, "Keyboard")); });
}

void Keyboard::Backspace() {
  WithClient(m_focused, [](TextInputClient& c) { c.DeleteBackward(); });
}

void Keyboard::Compose(const std::string& marked, int64_t caret) {
  // The caret is an empty range counted in the converted text, not in bytes: after a single é it
  // is 1, though UTF-8 takes two bytes.
  WithClient(m_focused, [&](TextInputClient& c) { c.SetMarkedText(Utf16FromUtf8(marked, "Keyboard"), TextRange{caret, 0}); });
}

void Keyboard::CommitComposition() {
  WithClient(m_focused, [](TextInputClient& c) { c.UnmarkText(); });
}

void Keyboard::CancelComposition() {
  WithClient(m_focused, [](TextInputClient& c) {
    // Empty marked text takes the composition's place, where UnmarkText would keep it. Without a
    // composition the client is left alone.
    if (c.MarkedRange().Found()) c.SetMarkedText(std::u16string(), TextRange{0, 0});
  });
}

void Keyboard::Return() {
  WithClient(m_focused, [](TextInputClient& c) { c.InsertReturn(); });
}

}  // namespace platform::ui
