#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/Label.h"
#include "platform/ui/TextArea.h"

namespace talvo {

class ZRPlaceHolderTextView;

// Sits between a placeholder text view and its real delegate: passes every
// call on (begin and end answer yes without a delegate) and sizes the
// view's content for each edit it lets through.
// Threads: main thread only. Held by its text view; the view and the
// delegate are weak.
class ZRPlaceHolderTextViewHelper final : public platform::ui::TextAreaDelegate {
 public:
  explicit ZRPlaceHolderTextViewHelper(platform::Weak<ZRPlaceHolderTextView> view) : m_view(std::move(view)) {}
  void SetDelegate(platform::Weak<platform::ui::TextAreaDelegate> delegate) { m_delegate = std::move(delegate); }
  std::shared_ptr<platform::ui::TextAreaDelegate> Delegate() const { return m_delegate.Lock(); }

  platform::Answer<bool> ShouldBeginEditing(platform::ui::TextArea& area) override;
  void DidBeginEditing(platform::ui::TextArea& area) override;
  platform::Answer<bool> ShouldEndEditing(platform::ui::TextArea& area) override;
  void DidEndEditing(platform::ui::TextArea& area) override;
  platform::Answer<bool> ShouldChange(platform::ui::TextArea& area, platform::ui::TextRange range,
                                      const std::u16string& replacement) override;
  void DidChange(platform::ui::TextArea& area) override;
  void DidChangeSelection(platform::ui::TextArea& area) override;

 private:
  platform::Weak<ZRPlaceHolderTextView> m_view;
  platform::Weak<platform::ui::TextAreaDelegate> m_delegate;
};

// A multi-line text view that shows a placeholder while it is empty and,
// when it does not wrap at its edge, sizes its content for the text's
// unwrapped extent (plus 20 points each way) before each edit and text.
// Threads: main thread only (checked). Held like any view.
class ZRPlaceHolderTextView : public platform::ui::TextArea {
 public:
  static constexpr double kSizeMargin = 20;
  static std::shared_ptr<ZRPlaceHolderTextView> Create(const platform::Rect& frame = {});

  // The outer delegate goes to the helper.
  void SetTextDelegate(platform::Weak<platform::ui::TextAreaDelegate> delegate);
  // Nothing when equal to the text; sizes the content first unless an edit
  // just did.
  void SetText16(std::u16string text);
  void SetText(const std::string& text);
  void SetViewFont(const platform::ui::TextFont& font);
  void SetViewAlignment(platform::ui::TextAlignment alignment);
  platform::ui::TextAlignment ViewAlignment() const { return m_alignment; }

  const std::optional<std::string>& Placeholder() const { return m_placeholder; }
  // The placeholder view appears with the first non-empty placeholder and
  // goes when it is cleared; setting the same one changes nothing.
  void SetPlaceholder(std::optional<std::string> placeholder);
  const std::shared_ptr<platform::ui::Label>& PlaceholderView() const { return m_placeholderView; }
  platform::Color PlaceholderColor() const { return m_placeholderColor; }
  void SetPlaceholderColor(platform::Color color) { m_placeholderColor = color; }
  bool WrapAtEdge() const { return m_wrapAtEdge; }
  void SetWrapAtEdge(bool wrap);
  bool Check() const { return m_check; }
  void SetCheck(bool check) { m_check = check; }
  // With wrapAtEdge off: the content sized for text's unwrapped extent.
  void CheckSize(const std::u16string& text);
  // The placeholder shows exactly while the text is empty.
  void TextChanged();

 protected:
  ZRPlaceHolderTextView() = default;
  friend struct platform::ObjectAccess;
  void InitPlaceHolder();

 private:
  std::optional<std::string> m_placeholder = std::string();
  platform::Color m_placeholderColor = platform::Color(0.667, 0.667, 0.667, 1);
  std::shared_ptr<platform::ui::Label> m_placeholderView;
  std::shared_ptr<ZRPlaceHolderTextViewHelper> m_helper;
  platform::ui::TextFont m_viewFont = platform::ui::SystemFont(17);
  platform::ui::TextAlignment m_alignment = platform::ui::TextAlignment::kLeft;
  bool m_wrapAtEdge = true;
  bool m_check = true;
};

}  // namespace talvo
