/*
 * A text area that shows a placeholder label while it is empty and, when wrapping is off, enlarges
 * its content to fit the text. A helper sits between the text area and the caller's delegate: it
 * forwards the calls and measures an edit before allowing it. Text set by code is measured in
 * SetText16 instead, unless the check flag is off. The label's visibility follows both the change
 * notification and SetText16.
 */
#include "clientlib/ZRPlaceHolderTextView.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/ui/TextField.h"
#include "platform/ui/TextLayout.h"

namespace talvo {

using platform::ui::TextArea;

// ---- The helper.

platform::Answer<bool> ZRPlaceHolderTextViewHelper::ShouldBeginEditing(TextArea& area) {
  // A delegate that gives no answer counts as a yes, as does having no delegate.
  if (auto delegate = Delegate()) return delegate->ShouldBeginEditing(area).value_or(true);
  return true;
}

void ZRPlaceHolderTextViewHelper::DidBeginEditing(TextArea& area) {
  if (auto delegate = Delegate()) delegate->DidBeginEditing(area);
}

platform::Answer<bool> ZRPlaceHolderTextViewHelper::ShouldEndEditing(TextArea& area) {
  if (auto delegate = Delegate()) return delegate->ShouldEndEditing(area).value_or(true);
  return true;
}

void ZRPlaceHolderTextViewHelper::DidEndEditing(TextArea& area) {
  if (auto delegate = Delegate()) delegate->DidEndEditing(area);
}

platform::Answer<bool> ZRPlaceHolderTextViewHelper::ShouldChange(TextArea& area, platform::ui::TextRange range,
                                                                 const std::u16string& replacement) {
  auto view = m_view.Lock();
  if (view) view->SetCheck(true);
  if (auto delegate = Delegate()) {
    // A refusal returns before measuring, so the content size stays fitted to the text that
    // remains.
    if (!delegate->ShouldChange(area, range, replacement).value_or(true)) return false;
  }
  if (view) {
    std::u16string text = area.Text16();
    // The clamps keep replace from throwing and the subtraction from wrapping below zero. With
    // "abc" and a range at 2 of length 5, at is 2 and length is min(5, 1) = 1, so inserting "X"
    // measures "abX". A negative location or length becomes 0.
    const size_t at = std::min<size_t>(static_cast<size_t>(std::max<int64_t>(range.location, 0)), text.size());
    const size_t length = std::min<size_t>(static_cast<size_t>(std::max<int64_t>(range.length, 0)), text.size() - at);
    text.replace(at, length, replacement);
    view->CheckSize(text);
    view->SetCheck(false);
  }
  return true;
}

void ZRPlaceHolderTextViewHelper::DidChange(TextArea& area) {
  if (auto delegate = Delegate()) delegate->DidChange(area);
}

void ZRPlaceHolderTextViewHelper::DidChangeSelection(TextArea& area) {
  if (auto delegate = Delegate()) delegate->DidChangeSelection(area);
}

// ---- The text view.

std::shared_ptr<ZRPlaceHolderTextView> ZRPlaceHolderTextView::Create(const platform::Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto view = platform::Make<ZRPlaceHolderTextView>();
  view->SetFrame(frame);
  // Runs after Make because it needs a shared pointer to the view, which a constructor could not
  // supply yet.
  view->InitPlaceHolder();
  return view;
}

void ZRPlaceHolderTextView::InitPlaceHolder() {
  auto self = Self<ZRPlaceHolderTextView>();
  platform::NotificationHub::Default()->Observe(
      self, platform::ui::notify::kTextAreaDidChange, self,
      platform::BindWeak(self, [](const std::shared_ptr<ZRPlaceHolderTextView>& view, const platform::Notification&) {
        view->TextChanged();
      }));
  m_helper = std::make_shared<ZRPlaceHolderTextViewHelper>(self);
  // The base class's method is named explicitly: the override would make the helper its own
  // delegate, and each call would then forward to itself without end.
  TextArea::SetTextDelegate(m_helper);
}

void ZRPlaceHolderTextView::SetTextDelegate(platform::Weak<platform::ui::TextAreaDelegate> delegate) {
  PLATFORM_MAIN_ONLY();
  // The caller's delegate goes to the helper, which stays the text area's direct delegate;
  // replacing it there would end the size checks on edits.
  m_helper->SetDelegate(std::move(delegate));
}

void ZRPlaceHolderTextView::TextChanged() {
  // The label is hidden by alpha and stays in place, so clearing the text brings it back without
  // building it again.
  if (m_placeholderView) m_placeholderView->SetAlpha(Text16().empty() ? 1 : 0);
}

void ZRPlaceHolderTextView::SetText(const std::string& text) {
  SetText16(platform::ui::Utf16FromUtf8(text, "ZRPlaceHolderTextView"));
}

void ZRPlaceHolderTextView::SetText16(std::u16string text) {
  PLATFORM_MAIN_ONLY();
  // Equal text returns before the flag is touched, so a pending skip of the check is not used up.
  if (text == Text16()) return;
  if (m_check) {
    CheckSize(text);
  } else {
    // The skip lasts for one change: the flag is set again here, and the next different text is
    // measured.
    m_check = true;
  }
  TextArea::SetText16(std::move(text));
  TextChanged();
}

void ZRPlaceHolderTextView::SetViewFont(const platform::ui::TextFont& font) {
  PLATFORM_MAIN_ONLY();
  if (font == m_viewFont) return;
  m_viewFont = font;
  SetFont(font);
  if (m_placeholderView) m_placeholderView->SetFont(font);
}

void ZRPlaceHolderTextView::SetViewAlignment(platform::ui::TextAlignment alignment) {
  PLATFORM_MAIN_ONLY();
  if (alignment == m_alignment) return;
  m_alignment = alignment;
  SetAlignment(alignment);
  if (m_placeholderView) m_placeholderView->SetAlignment(alignment);
}

void ZRPlaceHolderTextView::SetWrapAtEdge(bool wrap) {
  PLATFORM_MAIN_ONLY();
  m_wrapAtEdge = wrap;
  SetWraps(wrap);
}

void ZRPlaceHolderTextView::SetPlaceholder(std::optional<std::string> placeholder) {
  PLATFORM_MAIN_ONLY();
  // Null passes this test on purpose of the branch below, which removes the label; without a label
  // it changes nothing.
  if (placeholder && placeholder == m_placeholder) return;
  m_placeholder = std::move(placeholder);
  if (m_placeholder && !m_placeholder->empty()) {
    if (!m_placeholderView) {
      // The label is built only on first need, from the insets and font of that moment. A 17-point
      // font gives a height of ceil(20.4) = 21, and the width stops at 0 when insets and padding
      // exceed the bounds.
      const platform::Rect bounds = Bounds();
      const platform::ui::Insets inset = ContentInset();
      // Where the text's first line starts; one line high (a label centres
      // its text).
      m_placeholderView = platform::ui::Label::Create(
          platform::Rect(inset.left + kPadX, inset.top + kPadY,
                         std::max(0.0, bounds.width - inset.left - inset.right - 2 * kPadX),
                         std::ceil(m_viewFont.size * 1.2)));
      m_placeholderView->SetResizing(platform::ui::kFlexibleWidth);
      m_placeholderView->SetFont(m_viewFont);
      m_placeholderView->SetBackground(std::nullopt);
      m_placeholderView->SetTextColor(m_placeholderColor);
      m_placeholderView->SetAlignment(m_alignment);
      m_placeholderView->SetAlpha(Text16().empty() ? 1 : 0);
      m_placeholderView->SetInteractive(false);
      AddChild(m_placeholderView);
    }
    m_placeholderView->SetText(*m_placeholder);
    SendToBack(m_placeholderView);
  } else if (m_placeholderView) {
    m_placeholderView->RemoveFromParent();
    m_placeholderView.reset();
  }
}

void ZRPlaceHolderTextView::CheckSize(const std::u16string& text) {
  PLATFORM_MAIN_ONLY();
  // Wrapped text is not measured here; the content size is left as it is.
  if (m_wrapAtEdge) return;
  platform::Size size;
  if (!text.empty()) {
    platform::ui::TextStyle style;
    style.font = m_viewFont;
    size = platform::ui::TextLayout::MeasureText(platform::ui::Utf8FromUtf16(text), style, 0);
  }
  const double w = size.width + kSizeMargin;
  const double h = size.height + kSizeMargin;
  SetContentSize(platform::Size{w, h});
  std::shared_ptr<platform::ui::View> document = ContentView();
  const platform::Rect frame = document->Frame();
  // The content size follows the text both ways, but the document's frame only grows. A 300 × 40
  // frame at the origin with w = 350 and h = 30 becomes 350 × 40, keeping its height.
  if (w > frame.width || h > frame.height) document->SetFrame(frame.Union(platform::Rect(0, 0, w, h)));
}

}  // namespace talvo
