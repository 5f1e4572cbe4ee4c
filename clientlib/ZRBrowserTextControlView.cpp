// ZRBrowserTextControlView: the native field or text area of a remote text
// control, with its two native controls.
#include "clientlib/ZRBrowserTextControlView.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "app/BrowserInputEvent.h"
#include "app/RepFrame.h"
#include "clientlib/TalvoClientConfig.h"
#include "clientlib/ZRAutoCompleteViewController.h"
#include "clientlib/ZRBrowserFrameView.h"
#include "clientlib/ZRBrowserPageView.h"
#include "clientlib/ZRTransparentObjectBackgroundView.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Timer.h"
#include "platform/ui/Keyboard.h"
#include "platform/ui/TextLayout.h"
#include "remote/context/RxContext.h"

namespace talvo {

using platform::ui::TextRange;
using quorvex::RxTextControlRemote;

// ---- ZRTextField and ZRTextView.

std::shared_ptr<ZRTextField> ZRTextField::Create(const platform::Rect& frame) {
  // UIs are touched on the main thread here, and the field comes back without a parent; the caller
  // adds it to the view tree and sets its delegate.
  PLATFORM_MAIN_ONLY();
  auto field = platform::Make<ZRTextField>();
  field->SetFrame(frame);
  return field;
}

// Remembers the selection on the way out so that TakeFocus can put it back. It must be read before
// the base call, while the field still has the focus. When no selection is found, the previously
// saved offsets stay as they were.
bool ZRTextField::ReleaseFocus() {
  PLATFORM_MAIN_ONLY();
  if (HasFocus()) {
    const TextRange selection = SelectedRange();
    if (selection.Found()) {
      m_selectedBegin = selection.location;
      m_selectedEnd = selection.End();
    }
  }
  return TextField::ReleaseFocus();
}

bool ZRTextField::TakeFocus() {
  PLATFORM_MAIN_ONLY();
  const bool had = HasFocus();
  const bool taken = TextField::TakeFocus();
  // Restores the saved selection only when the focus was really gained by this call; a field that
  // already had it keeps its current selection. A begin of -1 means nothing has been saved.
  if (taken && !had && m_selectedBegin != -1) {
    const auto length = static_cast<int64_t>(Text16().size());
    // The text may have been replaced while the field was out of focus. Offsets 4 to 9 saved in a
    // ten-unit text are dropped if the text now has six units, because 9 is past its end. Lengths
    // are in UTF-16 units, as Text16 counts them.
    if (m_selectedBegin <= length && m_selectedEnd <= length && m_selectedBegin <= m_selectedEnd) {
      SetSelectedRange(TextRange{m_selectedBegin, m_selectedEnd - m_selectedBegin});
    }
  }
  return taken;
}

void ZRTextField::OnTouchesBegan(const platform::ui::TouchList& touches, const platform::ui::Event& event) {
  // The strong reference keeps the field alive to the end of the method. Handing the touch to the
  // parent can start a simulated click, and its effects could take this field out of the view
  // tree.
  auto self = Self<ZRTextField>();
  TextField::OnTouchesBegan(touches, event);
  // The parent also gets the touch, since the native field covers it entirely.
  // ZRBrowserTextControlView::OnTouchesBegan relies on this to click into the page or to reopen
  // the list of saved values.
  if (auto parent = Parent()) parent->OnTouchesBegan(touches, event);
}

std::shared_ptr<ZRTextView> ZRTextView::Create(const platform::Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto view = platform::Make<ZRTextView>();
  view->SetFrame(frame);
  // The placeholder is set up before the view is handed out, so UpdateNativeTextControl can call
  // SetPlaceholder on it straight away.
  view->InitPlaceHolder();
  return view;
}

void ZRTextView::OnTouchesBegan(const platform::ui::TouchList& touches, const platform::ui::Event& event) {
  // Held for the same reason as in ZRTextField: the parent's handler may lead to this view being
  // dropped.
  auto self = Self<ZRTextView>();
  ZRPlaceHolderTextView::OnTouchesBegan(touches, event);
  if (auto parent = Parent()) parent->OnTouchesBegan(touches, event);
}

// ---- Pure helpers.

platform::ui::TextTraits ZRBrowserTextControlView::TraitsForType(const std::string& type) {
  // Matching ignores case, so "EMAIL" and "email" give the same keyboard. The lambda takes an
  // unsigned char because std::tolower is undefined for negative values, which a plain char may
  // hold for non-ASCII bytes.
  std::string lower = type;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  platform::ui::TextTraits traits;
  traits.capitalisation = platform::ui::Capitalisation::kNone;
  if (lower == "email") {
    traits.keyboard = platform::ui::KeyboardKind::kEmail;
  } else if (lower == "url") {
    traits.keyboard = platform::ui::KeyboardKind::kUrl;
  } else if (lower == "number") {
    traits.keyboard = platform::ui::KeyboardKind::kDecimalPad;
  } else if (lower == "tel") {
    traits.keyboard = platform::ui::KeyboardKind::kPhonePad;
  } else {
    // Types without a case of their own, the empty one included, get the default keyboard with
    // sentence capitals. The named types above keep capitals off, as addresses and numbers would
    // be spoiled by them.
    traits.keyboard = platform::ui::KeyboardKind::kDefault;
    traits.capitalisation = platform::ui::Capitalisation::kSentences;
  }
  return traits;
}

// Values 1 to 3 are absolute, while 4 and 5 depend on the writing direction: 4 gives left in
// left-to-right text and right in right-to-left text, and 5 is its mirror. An unknown value is
// treated like 4, so a new server value still yields a sensible side.
platform::ui::TextAlignment ZRBrowserTextControlView::AlignmentFor(int32_t align, bool rightToLeft) {
  using platform::ui::TextAlignment;
  switch (align) {
    case 1: return TextAlignment::kLeft;
    case 2: return TextAlignment::kRight;
    case 3: return TextAlignment::kCenter;
    case 4: return rightToLeft ? TextAlignment::kRight : TextAlignment::kLeft;
    case 5: return rightToLeft ? TextAlignment::kLeft : TextAlignment::kRight;
    default: return rightToLeft ? TextAlignment::kRight : TextAlignment::kLeft;
  }
}

// The alpha is in the top byte, followed by red, green and blue, whatever the method's name
// suggests. For example, 0x80FF0000 becomes red 1.0, green 0, blue 0 and alpha 128/255, about 0.5.
platform::Color ZRBrowserTextControlView::ColorFromRGBA(uint32_t argb) {
  return platform::Color(((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                         ((argb >> 24) & 0xFF) / 255.0);
}

float ZRBrowserTextControlView::UsableFontSize(float size) {
  // NaN, infinity, zero, negative sizes and sizes above 1000 are refused, as the value comes from
  // the server and goes straight into font creation. 1000 itself still passes.
  if (std::isfinite(size) && size > 0 && size <= 1000) return size;
  platform::LogWrite("ZRBrowserTextControlView: the server's font size is not usable; 17 is used");
  return kDefaultFontSize;
}

// ---- Life.

std::shared_ptr<ZRBrowserTextControlView> ZRBrowserTextControlView::Create() {
  PLATFORM_MAIN_ONLY();
  auto view = platform::Make<ZRBrowserTextControlView>();
  // The rest of the set-up runs in a later turn, as the engine's creation
  // finishes first.
  platform::RunLoop::Main().Post(platform::BindWeak(
      view, [](const std::shared_ptr<ZRBrowserTextControlView>& self) { self->Init(); }));
  return view;
}

void ZRBrowserTextControlView::Init() {
  SetBackground(std::nullopt);
  SetOpaque(false);
  // Both observers are registered under this view as the owner, which is the identity that
  // WillDestroy uses to remove them. The callbacks are bound weakly, so the hub's registrations do
  // not keep the view alive.
  auto self = Self<ZRBrowserTextControlView>();
  auto hub = platform::NotificationHub::Default();
  hub->Observe(self, platform::ui::notify::kKeyboardDidShow, nullptr,
               platform::BindWeak(self, [](const std::shared_ptr<ZRBrowserTextControlView>& view,
                                           const platform::Notification&) { view->OnKeyboardDidShow(); }));
  // Clearing the flag matters to RemoveFocus: with no keyboard on screen it postpones the release
  // instead of doing it at once.
  hub->Observe(self, platform::ui::notify::kKeyboardDidHide, nullptr,
               platform::BindWeak(self, [](const std::shared_ptr<ZRBrowserTextControlView>& view,
                                           const platform::Notification&) { view->m_keyboardShowed = false; }));
}

void ZRBrowserTextControlView::WillDestroy() {
  PLATFORM_MAIN_ONLY();
  // The temporary pointer has a deleter that does nothing, so it only carries this object's
  // address as the key for Remove. It takes no ownership and cannot delete the view a second time.
  platform::NotificationHub::Default()->Remove(std::shared_ptr<const void>(this, [](const void*) {}));
  m_rxTextControl = nullptr;
  // The native controls and the popover may be held elsewhere a little longer than this view, so
  // they are cut off from it before the base class tears down.
  if (m_textField) m_textField->SetDelegate(nullptr);
  if (m_textView) m_textView->SetTextDelegate(nullptr);
  if (m_popover) m_popover->SetDelegate({});
  ZRBrowserHTMLElementView::WillDestroy();
}

// ---- Element answers.

uint32_t ZRBrowserTextControlView::ObjectId() const { return m_rxTextControl ? m_rxTextControl->ObjectId() : 0; }

bool ZRBrowserTextControlView::IsInSeparatedView() const {
  return m_rxTextControl && m_rxTextControl->IsInSeparatedRenderLayer();
}

uint32_t ZRBrowserTextControlView::RxRenderLayerId() const {
  return m_rxTextControl ? m_rxTextControl->GetRxRenderLayerId() : 0;
}

platform::Point ZRBrowserTextControlView::PositionBasedOnRenderLayer() const {
  if (!m_rxTextControl) return {};
  const quorvex::RxIntPoint p = m_rxTextControl->GetPositionBasedOnRenderLayer();
  return platform::Point{static_cast<double>(p.x), static_cast<double>(p.y)};
}

bool ZRBrowserTextControlView::ContainsPoint(platform::Point p, const platform::ui::Event* event) const {
  // The base test comes first, so the transparency lookup is made only for points it accepts. A
  // view that is not yet inside a frame view has no page to ask and keeps the base answer.
  if (!ZRBrowserHTMLElementView::ContainsPoint(p, event)) return false;
  std::shared_ptr<ZRBrowserFrameView> frameView = BrowserFrameView();
  if (!frameView) return true;
  // Where the page draws over the control, the touch is the page's.
  return frameView->IsTransparentAtPoint(frameView->ConvertBrowserFramePoint(p, this));
}

// ---- Looking around.

std::shared_ptr<ZRBrowserFrameView> ZRBrowserTextControlView::FrameViewForTextControl() const {
  if (!m_rxTextControl) return nullptr;
  quorvex::RxContext* context = quorvex::RxContext::Instance();
  quorvex::SmartPointer<quorvex::RepContext> rep = context ? context->GetRepContext() : nullptr;
  if (!rep) return nullptr;
  quorvex::SmartPointer<quorvex::RepFrame> frame =
      quorvex::RepFrame::GetFrameByObject(rep.get(), m_rxTextControl->GetParentFrameId());
  return frame ? ZRBrowserFrameView::FindByFrame(frame.get()) : nullptr;
}

std::shared_ptr<ZRBrowserFrameView> ZRBrowserTextControlView::BrowserFrameView() const {
  for (auto view = Parent(); view; view = view->Parent()) {
    if (auto frameView = std::dynamic_pointer_cast<ZRBrowserFrameView>(view)) return frameView;
  }
  return nullptr;
}

std::shared_ptr<ZRBrowserPageView> ZRBrowserTextControlView::BrowserPageView() const {
  for (auto view = Parent(); view; view = view->Parent()) {
    if (auto pageView = std::dynamic_pointer_cast<ZRBrowserPageView>(view)) return pageView;
  }
  return nullptr;
}

platform::ui::TextFont ZRBrowserTextControlView::FontForTextControl() const {
  // Needs a live m_rxTextControl and does not check for it; UpdateNativeTextControl calls this
  // after its own check. If the named font cannot be found, the system font of the same size is
  // used.
  const double size = UsableFontSize(m_rxTextControl->GetFontSize());
  return platform::ui::FontNamed(m_rxTextControl->GetFontName(), size).value_or(platform::ui::SystemFont(size));
}

// At most one of the two controls exists after UpdateNativeTextControl has run, since it drops the
// wrong kind before making the right one. The result is null until the first control is made, so
// callers have to test it.
platform::ui::View* ZRBrowserTextControlView::NativeControl() const {
  if (m_textField) return m_textField.get();
  return m_textView.get();
}

bool ZRBrowserTextControlView::NativeHasFocus() const {
  return (m_textField && m_textField->HasFocus()) || (m_textView && m_textView->HasFocus());
}

platform::Rect ZRBrowserTextControlView::CaretRect() const {
  PLATFORM_MAIN_ONLY();
  // A selection that was not found may have a negative location; it is raised to 0, so the caret
  // rectangle is then that of the start of the text.
  if (m_textView) return m_textView->CaretRect(std::max<int64_t>(m_textView->SelectedRange().location, 0));
  if (m_textField) return m_textField->CaretRect(std::max<int64_t>(m_textField->SelectedRange().location, 0));
  return {};
}

// ---- Keeping the native control in step.

void ZRBrowserTextControlView::PlaceInFrameView() {
  // Does nothing until the frame view is known. It is called again when the z-index or the parent
  // frame changes, to give the view its new place.
  if (m_frameView) m_frameView->AddSubviewAsHTMLElement(Self<ZRBrowserTextControlView>(), m_zIndex);
}

void ZRBrowserTextControlView::UpdateFrame(const platform::Rect& rect) {
  // The page's rectangle in the frame's content; inside a render layer's own
  // view the origin is relative to the layer.
  if (IsInSeparatedView()) {
    SetFrame(platform::Rect(PositionBasedOnRenderLayer(), rect.GetSize()));
  } else {
    SetFrame(rect);
  }
  // At once, not at the next layout pass: a touch may come before it.
  SizeChildren();
}

// Brings the native side in line with the engine control: drops a control of the wrong kind, makes
// the right one if it is absent, then copies the attributes over. It may be called at any time and
// as often as needed. False means there is no engine control, or no frame view yet to put a new
// native control in; a later call then does the work.
bool ZRBrowserTextControlView::UpdateNativeTextControl() {
  if (!m_rxTextControl) return false;
  RxTextControlRemote& remote = *m_rxTextControl;
  const bool multiLine = remote.IsMultiLine();
  // The engine control can switch between one line and several. The delegate is cleared before the
  // removal, so that losing the focus on the way out does not call back into this view.
  if (multiLine && m_textField) {
    m_textField->SetDelegate(nullptr);
    m_textField->RemoveFromParent();
    m_textField.reset();
  } else if (!multiLine && m_textView) {
    m_textView->SetTextDelegate(nullptr);
    m_textView->RemoveFromParent();
    m_textView.reset();
  }
  SetHidden(!remote.IsVisible());
  const quorvex::RxIntRect r = remote.GetFrameRect();
  // The frame has to be set before a native control is made, because Create below takes its size
  // from Bounds().
  UpdateFrame(platform::Rect(r.x, r.y, r.width, r.height));

  bool created = false;
  if ((multiLine && !m_textView) || (!multiLine && !m_textField)) {
    if (!m_frameView) return false;
    auto self = Self<ZRBrowserTextControlView>();
    std::shared_ptr<platform::ui::View> native;
    if (multiLine) {
      m_textView = ZRTextView::Create(Bounds());
      // The delegates are passed as weak references: this view owns the native control, and a
      // strong reference back would keep both alive forever.
      m_textView->SetTextDelegate(platform::WeakFrom<platform::ui::TextAreaDelegate>(self));
      m_textView->SetContentInset(platform::ui::Insets{-6, -4, -6, -4});
      native = m_textView;
    } else {
      m_textField = ZRTextField::Create(Bounds());
      m_textField->SetDelegate(platform::WeakFrom<platform::ui::TextFieldDelegate>(self));
      // The text field reports edits through this action, the text area through DidChange; both
      // end in NativeTextChanged. Marked text, as an input method shows it before it is committed,
      // is passed on as composing.
      m_textField->AddAction(platform::control_event::kEditingChanged,
                             platform::BindWeak(self, [](const std::shared_ptr<ZRBrowserTextControlView>& view,
                                                         const std::shared_ptr<platform::Object>&,
                                                         const platform::ActionEvent*) {
                               view->NativeTextChanged(view->m_textField && view->m_textField->MarkedRange().Found());
                             }),
                             self);
      native = m_textField;
    }
    native->SetOpaque(false);
    native->SetBackground(std::nullopt);
    if (TalvoClientConfig::SharedInstance()->ClientType() != ZRBrowserPageView::kClientType104) {
      auto bar = ZRBrowserInputAccessoryView::Create(platform::Rect(0, 0, 320, 40));
      bar->SetShowEditButtons(false);
      bar->SetInputAccessoryDelegate(platform::WeakFrom<ZRBrowserInputAccessoryViewDelegate>(self));
      if (m_textView) m_textView->SetInputAccessory(bar);
      if (m_textField) m_textField->SetInputAccessory(bar);
    }
    // The native control goes into this view first and this view into the frame view after it. The
    // focus step further down needs both, since it looks for the page view by walking up the
    // parents.
    AddChild(native);
    m_zIndex = remote.GetZIndex();
    PlaceInFrameView();
    created = true;
  }

  const platform::ui::TextAlignment alignment = AlignmentFor(remote.GetTextAlign(), remote.IsRTL());
  const platform::ui::TextFont font = FontForTextControl();
  const platform::Color color = ColorFromRGBA(remote.GetTextColor());
  platform::ui::TextTraits traits;
  traits.correction = platform::ui::TextCheck::kNo;
  if (m_textView) {
    m_textView->SetInteractive(!remote.IsDisabled());
    m_textView->SetViewFont(font);
    m_textView->SetTextColor(color);
    // The engine's text is copied only into a new control. Attribute updates run this method too,
    // and copying each time would overwrite what the user is typing; later text from the engine
    // comes through OnRxTextControlDidSetText.
    if (created) m_textView->SetText(remote.GetText());
    m_textView->SetPlaceholder(remote.GetPlaceholder());
    m_textView->SetViewAlignment(alignment);
    m_textView->SetWrapAtEdge(remote.IsWrap());
    traits.spellChecking = remote.SpellCheckEnabled() ? platform::ui::TextCheck::kYes : platform::ui::TextCheck::kNo;
    m_textView->SetTraits(traits);
  } else if (m_textField) {
    m_textField->SetEnabled(!remote.IsDisabled());
    m_textField->SetFont(font);
    m_textField->SetTextColor(color);
    if (created) m_textField->SetText16(platform::ui::Utf16FromUtf8(remote.GetText(), "text control"));
    m_textField->SetPlaceholder(remote.GetPlaceholder(), platform::Color(0.7, 0.7, 0.7, 1));
    m_textField->SetAlignment(alignment);
    platform::ui::TextTraits fieldTraits = TraitsForType(remote.GetType());
    fieldTraits.correction = platform::ui::TextCheck::kNo;
    // Passwords are hidden on screen and left out of spell checking even if the engine asks for
    // it. Correction is off for the other types as well, so the keyboard does not alter what is
    // sent to the page.
    fieldTraits.secure = remote.IsPassword();
    fieldTraits.spellChecking = remote.SpellCheckEnabled() && !remote.IsPassword() ? platform::ui::TextCheck::kYes
                                                                                  : platform::ui::TextCheck::kNo;
    m_textField->SetTraits(fieldTraits);
  }
  // A control made late has missed the engine's earlier focus call, so the present focus state is
  // applied here once. For controls that already exist, focus changes arrive through
  // OnRxTextControlDidSetFocus.
  if (created) {
    if (remote.IsFocused()) {
      SetFocusFromUserGesture(remote.IsFromUserGesture());
    } else {
      RemoveFocus();
    }
  }
  // Placing the view again is limited to a real change of z-index, because this method runs for
  // each attribute update.
  if (remote.GetZIndex() != m_zIndex) {
    m_zIndex = remote.GetZIndex();
    PlaceInFrameView();
  }
  if (!m_backgroundView) {
    m_backgroundView = ZRTransparentObjectBackgroundView::Create(Bounds());
    // Index 0 puts the background under the native control. It is made once and kept when the
    // native control is swapped for the other kind.
    InsertChild(m_backgroundView, 0);
    m_backgroundView->SetObjectId(remote.ObjectId());
    m_backgroundView->SetObjectBounds(Bounds());
    m_backgroundView->SetRxGraphicsContext(m_frameView ? m_frameView->RxGraphicsContext() : nullptr);
  }
  return true;
}

void ZRBrowserTextControlView::Layout() {
  View::Layout();
  SizeChildren();
}

// Gives each existing child the full bounds. It is called from Layout and directly from
// UpdateFrame, so touches are tested against the new size at once.
void ZRBrowserTextControlView::SizeChildren() {
  for (platform::ui::View* child : {static_cast<platform::ui::View*>(m_textView.get()),
                                    static_cast<platform::ui::View*>(m_textField.get()),
                                    static_cast<platform::ui::View*>(m_backgroundView.get())}) {
    if (child) child->SetFrame(Bounds());
  }
}

// ---- Engine operations.

void ZRBrowserTextControlView::OnRxTextControlDidCreate(RxTextControlRemote* remote) {
  PLATFORM_MAIN_ONLY();
  // The pointer is not owned. It stays valid until OnRxTextControlWillDelete, which clears it, so
  // the other methods test it before use. If no frame view is known yet, the update below makes no
  // native control.
  m_rxTextControl = remote;
  UpdateNativeTextControl();
}

void ZRBrowserTextControlView::OnRxTextControlDidSetParentFrame(RxTextControlRemote*, uint32_t) {
  PLATFORM_MAIN_ONLY();
  // The frame view must be looked up before the update, which refuses to make a native control
  // without one. The separate placing afterwards is for a control that already exists: the update
  // would leave it in its old frame if the z-index is unchanged.
  m_frameView = FrameViewForTextControl();
  UpdateNativeTextControl();
  PlaceInFrameView();
}

void ZRBrowserTextControlView::OnRxTextControlDidChangeAttributes(RxTextControlRemote*) {
  PLATFORM_MAIN_ONLY();
  UpdateNativeTextControl();
}

void ZRBrowserTextControlView::OnRxTextControlDidSetVisible(RxTextControlRemote*, bool) {
  PLATFORM_MAIN_ONLY();
  UpdateNativeTextControl();
  if (m_rxTextControl) SetHidden(!m_rxTextControl->IsVisible());
}

void ZRBrowserTextControlView::OnRxTextControlDidSetFrame(RxTextControlRemote*, const platform::Rect& rect) {
  PLATFORM_MAIN_ONLY();
  UpdateFrame(rect);
  if (m_backgroundView) m_backgroundView->SetObjectBounds(Bounds());
  // A focused control that moves or changes size could leave its caret out of view, for instance
  // when the page is laid out again while the user types, so the frame is scrolled after it.
  if (m_rxTextControl && m_rxTextControl->IsFocused()) {
    if (auto frameView = BrowserFrameView()) frameView->ScrollCaretToVisible();
  }
}

void ZRBrowserTextControlView::OnRxTextControlWillDelete(RxTextControlRemote*) {
  PLATFORM_MAIN_ONLY();
  // RemoveFromParent may drop the last reference to this view, so one is held until the method
  // returns. The engine pointer is cleared first, so callbacks during the removal do not reach a
  // control that is being deleted.
  auto self = Self<ZRBrowserTextControlView>();
  m_rxTextControl = nullptr;
  RemoveFromParent();
}

void ZRBrowserTextControlView::OnRxTextControlDidSetText(RxTextControlRemote*, const std::string& utf8) {
  PLATFORM_MAIN_ONLY();
  std::u16string text = platform::ui::Utf16FromUtf8(utf8, "text control");
  if (m_textView) {
    m_textView->SetText16(std::move(text));
  } else if (m_textField) {
    const TextRange selection = m_textField->SelectedRange();
    const auto oldLength = static_cast<int64_t>(m_textField->Text16().size());
    // A caret at the end is not pinned to its old offset. With "abc" and the caret at 3, a new
    // text "abcd" would otherwise leave the caret before the "d". A caret or selection elsewhere
    // is put back as it was.
    const bool caretAtEnd = selection.length == 0 && selection.location == oldLength;
    m_textField->SetText16(std::move(text));
    if (!caretAtEnd) m_textField->SetSelectedRange(selection);
  }
}

void ZRBrowserTextControlView::OnRxTextControlDidSetSelection(RxTextControlRemote*, int64_t location,
                                                              int64_t length) {
  PLATFORM_MAIN_ONLY();
  // While this is set, DidChangeSelection stays silent; without it the engine's own selection
  // would be sent back to it as if the user had made it.
  m_setSelectionFromServer = true;
  if (m_textView) {
    m_textView->SetSelectedRange(TextRange{location, length});
  } else if (m_textField) {
    m_textField->SetSelectedRange(TextRange{location, length});
  }
  m_setSelectionFromServer = false;
}

// ---- Focus.

void ZRBrowserTextControlView::OnRxTextControlDidSetFocus(RxTextControlRemote*, bool focused, bool fromUserGesture) {
  PLATFORM_MAIN_ONLY();
  if (focused) {
    SetFocusFromUserGesture(fromUserGesture);
  } else {
    RemoveFocus();
  }
}

void ZRBrowserTextControlView::SetFocusFromUserGesture(bool fromUserGesture) {
  // With this setting on, a script's wish for focus is ignored, and a postponed removal of the
  // focus is left pending too.
  if (!fromUserGesture && TalvoClientConfig::SharedInstance()->onlyAllowUserGestureToSetTextControlFocus) return;
  platform::ui::View* native = NativeControl();
  if (!native) return;
  if (!native->HasFocus()) {
    auto self = Self<ZRBrowserTextControlView>();
    if (auto pageView = BrowserPageView()) {
      // The page view learns which responder is about to bring up the keyboard before the focus is
      // taken.
      pageView->OnNativeTextShowKeyboardWithResponder(
          std::static_pointer_cast<platform::ui::Responder>(native->shared_from_this()));
    }
    // Taking the focus starts DidBeginEditing, which would report the focus to the engine. The
    // flag marks it as the engine's own request and is cleared directly afterwards, so a later tap
    // by the user is reported.
    m_setFocusFromServer = true;
    native->TakeFocus();
    m_setFocusFromServer = false;
  }
  // A newer request for focus cancels a removal that is still waiting for the keyboard to appear,
  // also when the control had the focus all along.
  m_pendingRemoveFocus = false;
}

void ZRBrowserTextControlView::RemoveFocus() {
  platform::ui::View* native = NativeControl();
  if (!native || !native->HasFocus()) return;
  // The focus is given up at once only when the keyboard is fully up. While it is still on its
  // way, the wish is noted and OnKeyboardDidShow carries it out.
  if (m_keyboardShowed) {
    native->ReleaseFocus();
  } else {
    m_pendingRemoveFocus = true;
  }
}

void ZRBrowserTextControlView::OnKeyboardDidShow() {
  // The notification reaches the views of all text controls, and only the one whose native control
  // has the focus takes it as its own.
  if (!NativeHasFocus()) return;
  m_keyboardShowed = true;
  if (!m_pendingRemoveFocus) return;
  m_pendingRemoveFocus = false;
  // The timer holds the view weakly, and the native control is looked up when it fires, since
  // either may have gone or been replaced during the delay.
  platform::Timer::Once(kResignAfterKeyboardDelay, [weak = WeakSelf<ZRBrowserTextControlView>()] {
    auto view = weak.Lock();
    if (!view) return;
    if (platform::ui::View* native = view->NativeControl()) native->ReleaseFocus();
  }).Detach();
}

platform::Answer<bool> ZRBrowserTextControlView::ShouldBeginEditing(platform::ui::TextField&) {
  // Editing is refused once the engine control is gone, as there would be nothing to send the text
  // to.
  return m_rxTextControl != nullptr;
}

platform::Answer<bool> ZRBrowserTextControlView::ShouldBeginEditing(platform::ui::TextArea&) {
  return m_rxTextControl != nullptr;
}

void ZRBrowserTextControlView::DidBeginEditing(platform::ui::TextField& field) {
  if (auto pageView = BrowserPageView()) {
    pageView->OnNativeTextShowKeyboardWithResponder(
        std::static_pointer_cast<platform::ui::Responder>(field.shared_from_this()));
  }
  // Only focus that began on the native side, such as a tap, is reported to the engine. Focus set
  // by SetFocusFromUserGesture came from the engine and is not echoed.
  if (m_rxTextControl && !m_setFocusFromServer) m_rxTextControl->SetFocus(true, true);
}

void ZRBrowserTextControlView::DidBeginEditing(platform::ui::TextArea& area) {
  if (auto pageView = BrowserPageView()) {
    pageView->OnNativeTextShowKeyboardWithResponder(
        std::static_pointer_cast<platform::ui::Responder>(area.shared_from_this()));
  }
  if (m_rxTextControl && !m_setFocusFromServer) m_rxTextControl->SetFocus(true, true);
}

void ZRBrowserTextControlView::DidEndEditing(platform::ui::TextField&) {
  if (auto pageView = BrowserPageView()) pageView->OnNativeTextHideKeyboard();
  // The list of saved values belongs to the field being edited, so it goes with the focus. Text
  // areas have no such list, which is why the other overload leaves this out.
  HideAutoComplete();
}

void ZRBrowserTextControlView::DidEndEditing(platform::ui::TextArea&) {
  if (auto pageView = BrowserPageView()) pageView->OnNativeTextHideKeyboard();
}

// ---- The user's edits.

bool ZRBrowserTextControlView::ShouldChangeText(const std::u16string& current, TextRange range,
                                                const std::u16string& replacement) {
  if (!m_rxTextControl || m_rxTextControl->IsReadOnly()) return false;
  const int64_t max = m_rxTextControl->GetMaxLength();
  if (max < 0) return true;
  const auto length = static_cast<int64_t>(current.size());
  // Clamping keeps the range inside the text; std::u16string::replace would throw for a start
  // beyond the end.
  const int64_t at = std::clamp<int64_t>(range.location, 0, length);
  const int64_t replaced = std::clamp<int64_t>(range.length, 0, length - at);
  const int64_t kept = length - replaced;
  if (kept + static_cast<int64_t>(replacement.size()) <= max) return true;
  // Cut to what fits, never inside a character.
  std::u16string fits;
  // With a maximum of 5, text "abcd" and "xyz" replacing the "c", kept is 3 and two units fit: the
  // text becomes "abxyd" with the caret at 4. If the kept part already fills the maximum, nothing
  // is inserted, but the selected part is still removed, so a text that is too long can be
  // shortened.
  if (kept < max) fits = replacement.substr(0, static_cast<size_t>(platform::ui::GraphemeStart(replacement, max - kept)));
  std::u16string text = current;
  text.replace(static_cast<size_t>(at), static_cast<size_t>(replaced), fits);
  if (text != current) {
    const TextRange caret{at + static_cast<int64_t>(fits.size()), 0};
    if (m_textField) {
      m_textField->SetText16(text);
      m_textField->SetSelectedRange(caret);
    } else if (m_textView) {
      m_textView->SetText16(text);
      m_textView->SetSelectedRange(caret);
    }
    // The engine hears of the cut text now, not with the next edit.
    m_rxTextControl->SetText(platform::ui::Utf8FromUtf16(text));
  }
  // The native control must not apply the edit itself: the shortened text is already in place, and
  // the full replacement would be added on top.
  return false;
}

platform::Answer<bool> ZRBrowserTextControlView::ShouldChange(platform::ui::TextField& field, TextRange range,
                                                              const std::u16string& replacement) {
  return ShouldChangeText(field.Text16(), range, replacement);
}

platform::Answer<bool> ZRBrowserTextControlView::ShouldChange(platform::ui::TextArea& area, TextRange range,
                                                              const std::u16string& replacement) {
  return ShouldChangeText(area.Text16(), range, replacement);
}

void ZRBrowserTextControlView::NativeTextChanged(bool composing) {
  // Unfinished input-method text is held back; the engine gets the text once nothing is marked any
  // more.
  if (composing || !m_rxTextControl) return;
  if (m_textField) {
    const std::string text = m_textField->Text();
    m_rxTextControl->SetText(text);
    if (!m_rxTextControl->IsPassword()) {
      if (auto frameView = BrowserFrameView()) frameView->RefillAutocomplete();
    }
    // Deleting the whole text leaves a list on screen as it is.
    if (!text.empty()) CheckAutoComplete(text);
  } else if (m_textView) {
    m_rxTextControl->SetText(m_textView->Text());
  }
}

void ZRBrowserTextControlView::DidChange(platform::ui::TextArea& area) {
  NativeTextChanged(area.MarkedRange().Found());
}

void ZRBrowserTextControlView::DidChangeSelection(platform::ui::TextArea& area) {
  // Selection changes caused by the engine, or by taking the focus at its request, are not sent
  // back. Others go out as begin and end offsets, not as a length: location 3 with length 4 is
  // sent as 3 and 7.
  if (m_setFocusFromServer || m_setSelectionFromServer || !m_rxTextControl) return;
  const TextRange selection = area.SelectedRange();
  if (!selection.Found()) return;
  m_rxTextControl->SetSelection(static_cast<int32_t>(selection.location), static_cast<int32_t>(selection.End()));
}

platform::Answer<bool> ZRBrowserTextControlView::ShouldClear(platform::ui::TextField&) {
  return m_rxTextControl && !m_rxTextControl->IsReadOnly();
}

platform::Answer<bool> ZRBrowserTextControlView::ShouldReturn(platform::ui::TextField&) {
  if (m_rxTextControl) {
    // The page receives the return key as input and decides what it does, for example submitting a
    // form. The false below keeps the native field from handling the key as well.
    if (auto frameView = BrowserFrameView()) frameView->SimulateKeyboardInput("\n");
  }
  return false;
}

// ---- Touches and the accessory bar.

void ZRBrowserTextControlView::OnTouchesBegan(const platform::ui::TouchList& touches, const platform::ui::Event&) {
  PLATFORM_MAIN_ONLY();
  if (touches.size() != 1) return;
  auto self = Self<ZRBrowserTextControlView>();
  // A tap into a field that already has the focus brings the saved values back. Unlike typing,
  // this also works with empty text.
  if (m_textField && m_textField->HasFocus()) CheckAutoComplete(m_textField->Text());
  // A focused control handles its own touches, so no click is sent to the page. Otherwise the tap
  // becomes a mouse click at the same place in the frame's content, and the page can answer it by
  // giving the control the focus.
  if (NativeHasFocus()) return;
  auto frameView = BrowserFrameView();
  if (!frameView || !frameView->ContentView()) return;
  frameView->SimulateMouseClick(touches.front()->Position(frameView->ContentView().get()));
}

void ZRBrowserTextControlView::SendFocusEvent(bool next) {
  // Through the engine page that owns this control's frame.
  auto frameView = BrowserFrameView();
  if (!frameView) return;
  if (next) {
    frameView->SimulateMoveFocusNext();
  } else {
    frameView->SimulateMoveFocusPrevious();
  }
}

void ZRBrowserTextControlView::OnBrowserInputAccessoryViewHitPrevious(ZRBrowserInputAccessoryView&) {
  SendFocusEvent(false);
}

void ZRBrowserTextControlView::OnBrowserInputAccessoryViewHitNext(ZRBrowserInputAccessoryView&) {
  SendFocusEvent(true);
}

// Goes through RemoveFocus, so a tap on Done while the keyboard is still appearing is postponed
// like a removal asked for by the engine.
void ZRBrowserTextControlView::OnBrowserInputAccessoryViewHitDone(ZRBrowserInputAccessoryView&) { RemoveFocus(); }

}  // namespace talvo

namespace talvo {

// ---- Saved form values.

void ZRBrowserTextControlView::HideAutoComplete() {
  // The popover is only told to hide; the pointer is released in PopoverViewControllerDidDismiss
  // or when CheckAutoComplete replaces it. The controller is dropped at once, so the next check
  // builds one with the control's current name.
  if (m_popover) m_popover->Hide();
  m_autoComplete.reset();
}

void ZRBrowserTextControlView::CheckAutoComplete(const std::string& text) {
  PLATFORM_MAIN_ONLY();
  if (!m_rxTextControl) return;
  const std::string name = m_rxTextControl->GetNameForAutoComplete();
  // Saved values are offered only for a named control that permits them and is not a password. If
  // that changes while a list is open, the list is closed.
  if (!m_rxTextControl->IsAutoComplete() || m_rxTextControl->IsPassword() || name.empty()) {
    HideAutoComplete();
    return;
  }
  if (!m_autoComplete) {
    m_autoComplete = ZRAutoCompleteViewController::Create(name);
    m_autoComplete->List()->SetListDelegate(
        platform::WeakFrom<platform::ui::ListDelegate>(Self<ZRBrowserTextControlView>()));
  }
  m_autoComplete->UpdateByText(text);
  std::shared_ptr<platform::ui::ListView> list = m_autoComplete->List();
  const int rows = list->RowCount(0);
  if (rows == 0) {
    // Without matches only the popover goes. The controller stays, so deleting a character can
    // bring matches back without building it again.
    if (m_popover) m_popover->Hide();
    return;
  }
  const double fieldWidth = m_textField ? m_textField->Frame().width : 0;
  const double width = fieldWidth > kMinAutoCompleteWidth ? fieldWidth : kMinAutoCompleteWidth;
  const double height = list->RowHeight() * rows;
  list->SetFrame(platform::Rect(0, 0, width, height));
  // A popover still fading out after a hide would keep the new matches out
  // of sight until the next keystroke: a new one is made instead.
  if (m_popover && !m_popover->IsShown()) {
    // The delegate is cleared first, so the old popover's late dismissal does not come back to
    // this view.
    m_popover->SetDelegate({});
    m_popover.reset();
  }
  if (m_popover) {
    // A popover already on screen keeps its place and just takes the size of the new list.
    m_popover->SetContentSize(list->Frame().GetSize());
    return;
  }
  if (!m_frameView || !m_frameView->ContentView()) return;
  // Where the list fits: probes one list height (and a margin) above and
  // below the field, looked at in this frame and every frame around it.
  const platform::Size size = Frame().GetSize();
  // The points are in this view's coordinates. For a field 30 high and a list of 120, they lie at
  // y = -(120 + margin) and y = 150 + margin, both at mid-width.
  const platform::Point above{size.width / 2, -(height + kAutoCompleteProbeMargin)};
  const platform::Point below{size.width / 2, size.height + height + kAutoCompleteProbeMargin};
  bool aboveVisible = true, belowVisible = true;
  for (std::shared_ptr<ZRBrowserFrameView> frameView = m_frameView; frameView;
       frameView = frameView->BrowserParentFrameView()) {
    // Once a point is hidden in one frame it stays hidden, as an outer frame cannot make it
    // visible again. Convert moves the point into the coordinates of the frame being tested.
    if (aboveVisible) aboveVisible = frameView->IsPointVisible(Convert(above, frameView.get()));
    if (belowVisible) belowVisible = frameView->IsPointVisible(Convert(below, frameView.get()));
  }
  // Below is preferred, and it is also the choice when neither side has room. The list opens above
  // only if that side is visible and the other is not.
  const bool opensBelow = belowVisible || !aboveVisible;
  const platform::Point anchor{size.width * 0.5, opensBelow ? size.height : 0};
  const std::shared_ptr<platform::ui::View>& host = m_frameView->ContentView();
  m_popover = ZRPopoverViewController::Create(
      list, host, Convert(anchor, host.get()),
      opensBelow ? ZRPopoverViewController::kArrowUp : ZRPopoverViewController::kArrowDown);
  m_popover->SetDelegate(platform::WeakFrom<ZRPopoverViewControllerDelegate>(Self<ZRBrowserTextControlView>()));
  m_popover->Show();
}

void ZRBrowserTextControlView::DidSelect(platform::ui::ListView&, platform::ui::IndexPath path) {
  PLATFORM_MAIN_ONLY();
  if (!m_autoComplete) return;
  const std::string value = m_autoComplete->TextForRow(path);
  // The value goes to the native field and to the engine separately, so the page gets the choice
  // without depending on an edit event from the field.
  if (m_textField) m_textField->SetText(value);
  if (m_rxTextControl) m_rxTextControl->SetText(value);
  if (auto frameView = BrowserFrameView()) frameView->RefillAutocomplete();
  if (m_popover) m_popover->Hide();
}

void ZRBrowserTextControlView::PopoverViewControllerDidDismiss(ZRPopoverViewController& popover) {
  PLATFORM_MAIN_ONLY();
  // Only the current popover may clear the pointer; a dismissal from one that has been replaced
  // must not throw away its successor.
  if (&popover != m_popover.get()) return;
  m_popover->SetDelegate({});
  m_popover.reset();
}

}  // namespace talvo
