/*
 * Shows three rows of memory figures and passes memory warnings on to the engine. DidInit builds
 * the labels and subscribes to the warning notification, leaving the panel hidden. Show places the
 * panel and calls UpdateValue, which reads the resident size, writes the labels and schedules its
 * next run through m_refresh. Hide just sets the hidden flag, so a tick already pending makes one
 * more update and then schedules nothing. Warnings are counted while hidden too, whereas the peak
 * comes from the readings UpdateValue makes.
 */
#include "clientlib/TalvoMemoryStatusView.h"

#include <cstdio>

#include "base/memory/MemoryWarning.h"
#include "platform/foundation/MemoryStatus.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/ui/Notify.h"

namespace talvo {

namespace {
constexpr double kWidth = 96;
constexpr double kHeight = 64;

std::string Format(const char* format, double value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}
}  // namespace

std::shared_ptr<TalvoMemoryStatusView> TalvoMemoryStatusView::Create() {
  return platform::Make<TalvoMemoryStatusView>();
}

void TalvoMemoryStatusView::DidInit() {
  View::DidInit();
  SetFrame(platform::Rect(0, 0, kWidth, kHeight));
  SetOpaque(false);
  SetBackground(platform::Color(0, 0, 0, 0.8));
  Layer()->SetCornerRadius(8);
  SetInteractive(false);
  SetHidden(true);
  const char* captions[] = {"MEM", "PEAK", "LOW"};
  std::shared_ptr<platform::ui::Label>* values[] = {&m_usage, &m_peak, &m_low};
  // Both labels of a row share one frame, with the value aligned to its right end. Rows start at
  // 8, 24 and 40, so the last ends at 56 and leaves 8 of the 64 points free below.
  for (int row = 0; row < 3; ++row) {
    platform::Rect frame(8, 8 + 16 * row, 80, 16);
    auto caption = CreateLabel(frame);
    caption->SetText(captions[row]);
    AddChild(caption);
    *values[row] = CreateLabel(frame);
    (*values[row])->SetAlignment(platform::ui::TextAlignment::kRight);
    AddChild(*values[row]);
  }
  m_readResident = [] { return platform::ReadMemorySnapshot().processResident; };
  platform::NotificationHub::Default()->Observe(
      Self(), platform::ui::notify::kApplicationDidReceiveMemoryWarning, nullptr,
      platform::BindWeak(this, [](const std::shared_ptr<TalvoMemoryStatusView>& self, const platform::Notification&) {
        self->OnApplicationMemoryLow();
      }));
}

void TalvoMemoryStatusView::WillDestroy() {
  m_refresh.Cancel();
  View::WillDestroy();
}

std::shared_ptr<platform::ui::Label> TalvoMemoryStatusView::CreateLabel(const platform::Rect& frame) {
  auto label = platform::ui::Label::Create(frame);
  label->SetFont(platform::ui::SystemFont(13));
  label->SetTextColor(platform::Color::White());
  label->SetBackground(platform::Color::Clear());
  return label;
}

void TalvoMemoryStatusView::Show() {
  if (!Parent() || !Hidden()) return;
  SetHidden(false);
  UpdateLayout();
  UpdateValue();
}

void TalvoMemoryStatusView::Hide() {
  if (!Hidden()) SetHidden(true);
}

void TalvoMemoryStatusView::UpdateLayout() {
  std::shared_ptr<platform::ui::View> parent = Parent();
  if (!parent) return;
  // In a parent 320 wide, x is 320 - 96 + 8 = 232; the value labels end at 88 inside the panel,
  // which is 320 in the parent.
  platform::Rect frame = Frame();
  // The right 8 points lie beyond the parent's edge, so the values end there.
  SetFrame(platform::Rect(parent->Bounds().width - frame.width + 8, 80, frame.width, frame.height));
  SetResizing(platform::ui::kFlexibleLeft);
}

void TalvoMemoryStatusView::UpdateValue() {
  // Without a reader the size counts as 0. A reading of 157286400 bytes gives 150 and is shown as
  // "150 M".
  float megabytes = static_cast<float>(m_readResident ? m_readResident() : 0) / 1024.0f / 1024.0f;
  m_usage->SetText(Format("%.0f M", megabytes));
  if (m_memoryPeak < megabytes) {
    m_memoryPeak = megabytes;
    m_peak->SetText(Format("%.0f M", megabytes));
  }
  m_low->SetText(std::to_string(m_memoryLow));
  if (!Hidden() && !m_refresh.IsActive()) {
    // One refresh chain at a time, however often the panel is shown.
    m_refresh = platform::Timer::Once(1.0, platform::BindWeak(this, [](const std::shared_ptr<TalvoMemoryStatusView>& self) {
      self->m_refresh.Detach();  // this tick is done: the next may be scheduled
      self->UpdateValue();
    }));
  }
}

void TalvoMemoryStatusView::OnApplicationMemoryLow() {
  // The LOW label is not written here; the new count appears with the next UpdateValue.
  ++m_memoryLow;
  quorvex::MemoryWarning::Get()->DidReceiveMemoryWarning();
}

bool TalvoMemoryStatusView::ContainsPoint(platform::Point, const platform::ui::Event*) const { return false; }

}  // namespace talvo
