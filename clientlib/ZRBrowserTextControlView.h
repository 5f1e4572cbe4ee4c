#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/memory/SmartPointer.h"
#include "clientlib/ZRBrowserHTMLElementView.h"
#include "clientlib/ZRBrowserInputAccessoryView.h"
#include "clientlib/ZRPlaceHolderTextView.h"
#include "clientlib/ZRPopoverViewController.h"
#include "clientlib/ZRRxTextControlBridge.h"
#include "platform/ui/ListView.h"
#include "platform/ui/TextField.h"
#include "platform/ui/View.h"

namespace talvo {

class ZRAutoCompleteViewController;
class ZRBrowserFrameView;
class ZRBrowserPageView;
class ZRTransparentObjectBackgroundView;

// A page's single-line text input: a text field that keeps its selection
// across losing and regaining focus, and passes touches on to its parent.
// Threads: main thread only. Held by its text control view.
class ZRTextField : public platform::ui::TextField {
 public:
  static std::shared_ptr<ZRTextField> Create(const platform::Rect& frame = {});
  bool TakeFocus() override;
  bool ReleaseFocus() override;
  void OnTouchesBegan(const platform::ui::TouchList& touches, const platform::ui::Event& event) override;
  int64_t SelectedBegin() const { return m_selectedBegin; }
  int64_t SelectedEnd() const { return m_selectedEnd; }

 protected:
  ZRTextField() = default;
  friend struct platform::ObjectAccess;

 private:
  int64_t m_selectedBegin = -1;
  int64_t m_selectedEnd = -1;
};

// A page's text area: a placeholder text view that passes touches on.
// Threads: main thread only. Held by its text control view.
class ZRTextView : public ZRPlaceHolderTextView {
 public:
  static std::shared_ptr<ZRTextView> Create(const platform::Rect& frame = {});
  void OnTouchesBegan(const platform::ui::TouchList& touches, const platform::ui::Event& event) override;

 protected:
  ZRTextView() = default;
  friend struct platform::ObjectAccess;
};

// The native view of one remote text control: a text field (single line)
// or a text view (multi-line) over the page at the control's place, kept
// in step with the engine's control (attributes, text, selection, focus,
// visibility, frame, stacking) and reporting the user's edits, selection
// and focus back. A user's edit goes as the whole text once no
// composition is open; an edit cut to the maximum length goes at once.
// The frame view places it as one of its elements by the control's z-index
// (below the page's graphics, which leave the control's place clear, or in
// the view of the control's render layer); it takes a touch only where the
// page draws nothing over it. While a field with a form name is edited, the
// values saved for that name that begin with the typed text are offered in
// a popover below (or above) the field; never for a password field or a
// field whose page turned autocomplete off.
// Threads: main thread only (checked). Ownership: made by the application
// object for the engine's bridge, which holds it until the control's
// will-delete; holds one reference on the remote control until then.
class ZRBrowserTextControlView : public ZRBrowserHTMLElementView,
                                 public ZRRxTextControlBridgeDelegate,
                                 public platform::ui::TextFieldDelegate,
                                 public platform::ui::TextAreaDelegate,
                                 public ZRBrowserInputAccessoryViewDelegate,
                                 public platform::ui::ListDelegate,
                                 public ZRPopoverViewControllerDelegate {
 public:
  // Used when the server's font size is not finite or not in (0, 1000].
  static constexpr float kDefaultFontSize = 17;
  static constexpr double kResignAfterKeyboardDelay = 0.01;
  // The saved-values list is at least this wide; the probes for its place
  // look this far beyond the list.
  static constexpr double kMinAutoCompleteWidth = 200;
  static constexpr double kAutoCompleteProbeMargin = 30;

  static std::shared_ptr<ZRBrowserTextControlView> Create();

  // The caret at the start of the native control's selection, in its
  // coordinates; empty without a native control.
  platform::Rect CaretRect() const;

  const std::shared_ptr<ZRTextField>& TextField() const { return m_textField; }
  const std::shared_ptr<ZRTextView>& TextView() const { return m_textView; }
  quorvex::RxTextControlRemote* Remote() const { return m_rxTextControl.get(); }
  std::shared_ptr<ZRBrowserFrameView> FrameView() const { return m_frameView; }
  int32_t ZIndex() const { return m_zIndex; }
  const std::shared_ptr<ZRAutoCompleteViewController>& AutoComplete() const { return m_autoComplete; }
  const std::shared_ptr<ZRPopoverViewController>& Popover() const { return m_popover; }

  // Element answers for the frame view's placement: the remote's; 0, no,
  // 0 and the zero point without one.
  uint32_t ObjectId() const override;
  bool IsInSeparatedView() const override;
  uint32_t RxRenderLayerId() const override;
  platform::Point PositionBasedOnRenderLayer() const override;
  // Only where the frame's page is transparent (with a frame view).
  bool ContainsPoint(platform::Point p, const platform::ui::Event* event) const override;

  // Engine operations.
  void OnRxTextControlDidCreate(quorvex::RxTextControlRemote* remote) override;
  void OnRxTextControlDidSetParentFrame(quorvex::RxTextControlRemote* remote, uint32_t frameId) override;
  void OnRxTextControlDidChangeAttributes(quorvex::RxTextControlRemote* remote) override;
  void OnRxTextControlDidSetVisible(quorvex::RxTextControlRemote* remote, bool visible) override;
  void OnRxTextControlDidSetFocus(quorvex::RxTextControlRemote* remote, bool focused, bool fromUserGesture) override;
  void OnRxTextControlDidSetFrame(quorvex::RxTextControlRemote* remote, const platform::Rect& rect) override;
  void OnRxTextControlDidSetText(quorvex::RxTextControlRemote* remote, const std::string& utf8) override;
  void OnRxTextControlDidSetSelection(quorvex::RxTextControlRemote* remote, int64_t location,
                                      int64_t length) override;
  void OnRxTextControlWillDelete(quorvex::RxTextControlRemote* remote) override;

  // Pure helpers (any thread).
  // Keyboard and capitalisation by the input's type, lower-cased.
  static platform::ui::TextTraits TraitsForType(const std::string& type);
  // The server's alignment (1 left, 2 right, 3 centre, 4 start, 5 end).
  static platform::ui::TextAlignment AlignmentFor(int32_t align, bool rightToLeft);
  static platform::Color ColorFromRGBA(uint32_t argb);
  // The server's size, or kDefaultFontSize (one log line) when unusable.
  static float UsableFontSize(float size);

  void Layout() override;
  void OnTouchesBegan(const platform::ui::TouchList& touches, const platform::ui::Event& event) override;

  // The native controls' delegates.
  platform::Answer<bool> ShouldBeginEditing(platform::ui::TextField& field) override;
  void DidBeginEditing(platform::ui::TextField& field) override;
  platform::Answer<bool> ShouldEndEditing(platform::ui::TextField&) override { return true; }
  void DidEndEditing(platform::ui::TextField& field) override;
  platform::Answer<bool> ShouldChange(platform::ui::TextField& field, platform::ui::TextRange range,
                                      const std::u16string& replacement) override;
  platform::Answer<bool> ShouldClear(platform::ui::TextField& field) override;
  platform::Answer<bool> ShouldReturn(platform::ui::TextField& field) override;
  platform::Answer<bool> ShouldBeginEditing(platform::ui::TextArea& area) override;
  void DidBeginEditing(platform::ui::TextArea& area) override;
  platform::Answer<bool> ShouldEndEditing(platform::ui::TextArea&) override { return true; }
  void DidEndEditing(platform::ui::TextArea& area) override;
  platform::Answer<bool> ShouldChange(platform::ui::TextArea& area, platform::ui::TextRange range,
                                      const std::u16string& replacement) override;
  void DidChange(platform::ui::TextArea& area) override;
  void DidChangeSelection(platform::ui::TextArea& area) override;

  // The accessory bar: Previous, Next and Done.
  void OnBrowserInputAccessoryViewHitPrevious(ZRBrowserInputAccessoryView& bar) override;
  void OnBrowserInputAccessoryViewHitNext(ZRBrowserInputAccessoryView& bar) override;
  void OnBrowserInputAccessoryViewHitDone(ZRBrowserInputAccessoryView& bar) override;

  // The saved values: a chosen row becomes the field's text and goes to
  // the engine; the popover reports its dismissal.
  void DidSelect(platform::ui::ListView& list, platform::ui::IndexPath path) override;
  void PopoverViewControllerDidDismiss(ZRPopoverViewController& popover) override;

 protected:
  ZRBrowserTextControlView() = default;
  friend struct platform::ObjectAccess;
  void WillDestroy() override;

 private:
  void Init();
  bool UpdateNativeTextControl();
  void UpdateFrame(const platform::Rect& rect);
  // The native control and the background view cover the bounds.
  void SizeChildren();
  std::shared_ptr<ZRBrowserFrameView> FrameViewForTextControl() const;
  std::shared_ptr<ZRBrowserFrameView> BrowserFrameView() const;
  std::shared_ptr<ZRBrowserPageView> BrowserPageView() const;
  platform::ui::TextFont FontForTextControl() const;
  void PlaceInFrameView();
  void SetFocusFromUserGesture(bool fromUserGesture);
  void RemoveFocus();
  // The native control in use: the field first, else the text view.
  platform::ui::View* NativeControl() const;
  bool NativeHasFocus() const;
  // The maximum-length rule of both controls' should-change.
  bool ShouldChangeText(const std::u16string& current, platform::ui::TextRange range,
                        const std::u16string& replacement);
  void NativeTextChanged(bool composing);
  void OnKeyboardDidShow();
  void SendFocusEvent(bool next);
  // Lists the saved values beginning with text under (or over) the field.
  void CheckAutoComplete(const std::string& text);
  void HideAutoComplete();

  quorvex::SmartPointer<quorvex::RxTextControlRemote> m_rxTextControl;
  std::shared_ptr<ZRBrowserFrameView> m_frameView;
  std::shared_ptr<ZRTextField> m_textField;
  std::shared_ptr<ZRTextView> m_textView;
  std::shared_ptr<ZRTransparentObjectBackgroundView> m_backgroundView;
  std::shared_ptr<ZRAutoCompleteViewController> m_autoComplete;
  std::shared_ptr<ZRPopoverViewController> m_popover;
  int32_t m_zIndex = 0;
  bool m_setFocusFromServer = false;
  bool m_setSelectionFromServer = false;
  bool m_keyboardShowed = false;
  bool m_pendingRemoveFocus = false;
};

}  // namespace talvo
