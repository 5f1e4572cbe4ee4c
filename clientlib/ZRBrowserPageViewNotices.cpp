// Non-modal notices of the page: the tooltip by the virtual mouse pointer,
// a transient action message, a form field's validation message, and the
// blocked-URL and certificate-error notifications for the application.
#include <algorithm>
#include <string>

#include "clientlib/ZRBoundedText.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRBrowserPageView.h"
#include "clientlib/ZRPopoverViewController.h"
#include "clientlib/ZRToastView.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/ui/Label.h"
#include "platform/ui/TextLayout.h"

namespace talvo {

namespace {

// Notice texts a server sends are kept to a readable size.
constexpr size_t kMaxNoticeBytes = 2048;
// A zoomed tooltip's font stays within these sizes.
constexpr double kMinTooltipFont = 1;
constexpr double kMaxTooltipFont = 200;

}  // namespace

void ZRBrowserPageView::OnBrowserPageSetTooltipText(quorvex::BrowserPage* /*page*/, const std::string& text) {
  PLATFORM_MAIN_ONLY();
  // Comes before the pointer check, so a tooltip can still be removed after the pointer has been
  // hidden.
  if (text.empty()) {
    m_tooltip->SetHidden(true);
    return;
  }
  if (!m_mousePointerView || m_mousePointerView->Hidden()) return;
  const platform::Rect pointer = m_mousePointerView->Frame();
  const double zoom = m_mainFrame ? m_mainFrame->ZoomScale() : 1.0;
  // The font follows the page's zoom: 1.5 gives size 15, while 30 would give 300 and is held at
  // 200.
  const double size = std::clamp(zoom * 10, kMinTooltipFont, kMaxTooltipFont);
  // The font is replaced only when the size differs; where Arial cannot be had, the system font of
  // the same size is used.
  if (m_tooltip->Font().size != size)
    m_tooltip->SetFont(platform::ui::FontNamed("Arial", size).value_or(platform::ui::SystemFont(size)));
  const std::string shown = BoundedText(text, kMaxNoticeBytes);
  m_tooltip->SetText(shown);
  platform::ui::TextStyle style;
  style.font = m_tooltip->Font();
  style.lineBreak = platform::ui::LineBreak::kWordWrap;
  const double wrap = platform::CurrentDeviceProfile().idiom == platform::DeviceIdiom::kPad ? 400 : 240;
  // Measured with the same shortened text and the same font the label has, so the frame below fits
  // what is drawn. Lines wrap at 400 on a tablet and at 240 elsewhere.
  platform::Size measured = platform::ui::TextLayout::MeasureText(shown, style, wrap);
  measured.height = std::min(measured.height, 2000.0);
  const double w = measured.width + 8;
  const double h = measured.height + 8;
  const platform::Rect areaRect = m_mainFrame ? m_mainFrame->Frame() : Bounds();
  const platform::Size area{areaRect.width, areaRect.height};
  double x = pointer.Origin().x + pointer.width;
  // The tooltip starts at the pointer's lower right corner and is pushed back inside the area.
  // With an area 375 wide, a pointer ending at 300 and a tooltip 120 wide, x becomes 375 - 120 =
  // 255. One wider than the area starts at 0.
  if (x + w > area.width) x = std::max(0.0, area.width - w);
  double y = pointer.Origin().y + pointer.height;
  if (y + h > area.height) y = std::max(0.0, area.height - h);
  m_tooltip->SetFrame(platform::Rect(x, y, w, h));
  m_tooltip->SetHidden(false);
}

void ZRBrowserPageView::OnBrowserPageNeedShowActionMessage(quorvex::BrowserPage* /*page*/, const std::string& message,
                                                           const std::string& position) {
  PLATFORM_MAIN_ONLY();
  if (!m_browserPage) return;
  // The position also comes from outside the application, so it is cut short like the message,
  // with a limit of 16.
  ZRToastView::Create()->MakeToast(BoundedText(message, kMaxNoticeBytes), Self<ZRBrowserPageView>(),
                                   BoundedText(position, 16), kActionMessageSeconds);
}

void ZRBrowserPageView::OnBrowserPageShowValidationMessage(quorvex::BrowserPage* /*page*/, const platform::Rect& rect,
                                                           const std::string& mainText,
                                                           const std::string& supplementalText) {
  PLATFORM_MAIN_ONLY();
  auto label = platform::ui::Label::Create();
  const std::string main = BoundedText(mainText, kMaxNoticeBytes);
  if (!supplementalText.empty()) {
    // The second line exists only for the supplemental text, which is joined to the main text by a
    // line break.
    label->SetLines(2);
    label->SetText(main + "\n" + BoundedText(supplementalText, kMaxNoticeBytes));
  } else {
    label->SetLines(1);
    label->SetText(main);
  }
  label->SetBackground(platform::Color::White());
  // Must come after the text and line count are set, since the preferred size depends on them; the
  // popover takes its content size from this frame.
  label->SetFrame(platform::Rect(platform::Point{0, 0}, label->PreferredSize(platform::Size{0, 0})));
  // The earlier message is removed before the host is checked, so it goes away even when the new
  // one cannot be shown.
  if (m_validationMessagePopover) m_validationMessagePopover->Hide();
  m_validationMessagePopover = nullptr;
  std::shared_ptr<platform::ui::View> host = m_mainFrame ? m_mainFrame->ContentView() : nullptr;
  if (!host) return;
  // The arrow points at the middle of the field's bottom edge: a field at (20, 100) of 200 by 30
  // gives the anchor (120, 130).
  const platform::Point anchor{rect.Origin().x + rect.width * 0.5, rect.Origin().y + rect.height};
  m_validationMessagePopover =
      ZRPopoverViewController::Create(label, host, anchor, ZRPopoverViewController::kArrowUp);
  m_validationMessagePopover->SetContentSize(platform::Size{label->Frame().width, label->Frame().height});
  m_validationMessagePopover->Show();
}

void ZRBrowserPageView::OnBrowserPageHideValidationMessage(quorvex::BrowserPage* /*page*/) {
  PLATFORM_MAIN_ONLY();
  // The member is emptied before Hide runs, so a second call finds nothing to hide.
  if (auto popover = std::move(m_validationMessagePopover)) popover->Hide();
}

void ZRBrowserPageView::OnBrowserPageDidBlockUrl(quorvex::BrowserPage* /*page*/, const std::string& blockedUrl,
                                                 const std::string& pageUrl) {
  PLATFORM_MAIN_ONLY();
  // Nothing is shown here. Listeners get this view as the sender and both URLs at full length,
  // without the cut made for displayed texts.
  platform::NotificationHub::Default()->Post(
      "HLBrowserPageViewUrlBlocked", Self<ZRBrowserPageView>(),
      platform::Dictionary{{"blockedUrl", platform::Value(blockedUrl)}, {"pageUrl", platform::Value(pageUrl)}});
}

void ZRBrowserPageView::OnBrowserPageNotifyCertificateError(quorvex::BrowserPage* /*page*/, const std::string& host) {
  PLATFORM_MAIN_ONLY();
  // Carries the host name only; this method makes no decision about the connection and leaves any
  // reaction to the listeners.
  platform::NotificationHub::Default()->Post("HLBrowserPageViewCertificateError", Self<ZRBrowserPageView>(),
                                             platform::Dictionary{{"hostName", platform::Value(host)}});
}

}  // namespace talvo
