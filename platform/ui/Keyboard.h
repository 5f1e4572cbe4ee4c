#pragma once

#include <memory>
#include <optional>

#include "platform/foundation/Environment.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Timer.h"
#include "platform/foundation/Value.h"
#include "platform/graphics/Geometry.h"
#include "platform/ui/Responder.h"
#include "platform/ui/TextInput.h"

namespace platform::ui {

namespace notify {
inline constexpr const char* kKeyboardWillShow = "KeyboardWillShow";
inline constexpr const char* kKeyboardDidShow = "KeyboardDidShow";
inline constexpr const char* kKeyboardWillHide = "KeyboardWillHide";
inline constexpr const char* kKeyboardDidHide = "KeyboardDidHide";
inline constexpr const char* kKeyboardWillChangeFrame = "KeyboardWillChangeFrame";
inline constexpr const char* kKeyboardDidChangeFrame = "KeyboardDidChangeFrame";
// Info keys of the keyboard's notices: frames as [x, y, width, height] in
// display coordinates, the slide's seconds and its curve (kCurveEaseInOut).
inline constexpr const char* kKeyboardFrameBegin = "FrameBegin";
inline constexpr const char* kKeyboardFrameEnd = "FrameEnd";
inline constexpr const char* kKeyboardDuration = "Duration";
inline constexpr const char* kKeyboardCurve = "Curve";
// The focused text client's keyboard kind (KeyboardKind's number), on
// will-show, did-show and the frame changes when there is such a client.
inline constexpr const char* kKeyboardKind = "KeyboardKind";
inline constexpr int kCurveEaseInOut = 0;
}  // namespace notify

// The on-screen keyboard as a model: it shows while the focused responder
// accepts text or has an input panel, sliding up from the bottom edge of the
// display in kSlideSeconds (ease in and out) on the loop clock. Its height
// is the input panel's, else the device's keyboard height, plus the input
// accessory's. Notices go to the default hub with the keyboard as sender:
// will-show (begin and end frames), did-show once the slide ends; focus
// moving between such responders only changes the frame (will and did
// change-frame when it differs); losing focus gives will-hide, did-hide.
// Main thread only. One per environment (Keyboard::Shared()); windows tell it
// when focus changes; pending notices die with it.
// Typing: Type, Backspace, Compose and the rest reach the focused responder
// when it is a TextInputClient, else nothing; tests (the driver) and the
// window presenter (real keys, an input method's composition) both type
// through them. The keyboard never alters the text (no capitalisation or
// correction); a client's traits are reported, not applied.
class Keyboard : public Object {
 public:
  static constexpr double kSlideSeconds = 0.25;

  static std::shared_ptr<Keyboard> Shared() { return Singleton<Keyboard>::Shared(); }

  bool IsVisible() const { return m_visible; }
  bool IsSliding() const { return m_sliding.IsActive(); }
  // In display coordinates; the hidden frame (below the display) when not shown.
  Rect Frame() const;

  // A frame of a notice's info, if it has one under key.
  static std::optional<Rect> FrameIn(const Dictionary& info, const char* key);

  void FocusChanged(const std::shared_ptr<Responder>& responder);

  // Inserts text (UTF-8; bad bytes become U+FFFD), committing any
  // composition in its place.
  void Type(const std::string& text);
  // Erases the selection, else the grapheme cluster before the caret.
  void Backspace();
  // Shows marked as the composition, the caret caret UTF-16 code units into it.
  void Compose(const std::string& marked, int64_t caret);
  // The composition becomes text as it stands.
  void CommitComposition();
  // The composition goes, nothing committed.
  void CancelComposition();
  // The return key: a field asks its delegate and ends, an area breaks the line.
  void Return();
  // The focused text client's traits; none without one.
  std::optional<TextTraits> Traits() const;
  // The focused text client, if any.
  TextInputClient* FocusedClient() const;

  // While one lives, focus changes wait and only the last one counts: a
  // responder taking focus from another makes one change, not a hide and a
  // show.
  class Handover {
   public:
    Handover();
    ~Handover();
    Handover(const Handover&) = delete;
    Handover& operator=(const Handover&) = delete;

   private:
    std::shared_ptr<Keyboard> m_keyboard;
  };

 protected:
  Keyboard() = default;
  friend struct platform::ObjectAccess;

 private:
  Rect ShownFrame(const Responder& responder) const;
  Rect HiddenFrame(double height) const;
  void Post(const char* name, const Rect& begin, const Rect& end, std::optional<KeyboardKind> kind);

  int m_handovers = 0;
  bool m_changed = false;
  Weak<Responder> m_latest;
  Weak<Responder> m_focused;
  bool m_visible = false;
  Rect m_frame;
  TimerHandle m_sliding;
};

}  // namespace platform::ui
