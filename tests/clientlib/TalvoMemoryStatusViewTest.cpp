/*
 * Tests the memory panel with a replaceable size reader and a clock the test advances. Show puts
 * the panel at its parent's right edge and starts a refresh that reads the size each second and
 * updates the labels; after Hide the refresh ends at its next tick. Memory warnings sent to the
 * application must reach the attached engine observer and the panel's count, whether the panel is
 * visible or not.
 */
#include "clientlib/TalvoMemoryStatusView.h"

#include <gtest/gtest.h>

#include "base/memory/MemoryWarning.h"
#include "platform/ui/Application.h"
#include "testing/ui/TestEnvironment.h"

namespace talvo {
namespace {

struct CountingObserver : quorvex::MemoryWarningObserver {
  int warnings = 0;
  void DidReceiveMemoryWarning() override { ++warnings; }
};

class TalvoMemoryStatusViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quorvex::MemoryWarning::Get()->ResetForTesting();
    quorvex::MemoryWarning::Get()->Attach(&m_engine, false);
    m_panel->SetResidentReader([this] { return m_resident; });
  }
  // The warning hub is shared and was given a pointer to m_engine, so it is reset before that
  // member dies. The views are released before the environment makes its own closing check.
  void TearDown() override {
    quorvex::MemoryWarning::Get()->ResetForTesting();
    m_panel.reset();
    m_parent.reset();
    EXPECT_EQ(m_env.TearDown(), "");
  }

  testing_support::ui::TestEnvironment m_env;
  CountingObserver m_engine;
  uint64_t m_resident = uint64_t(100) << 20;
  std::shared_ptr<platform::ui::View> m_parent = platform::ui::View::Create(platform::Rect(0, 0, 320, 568));
  std::shared_ptr<TalvoMemoryStatusView> m_panel = TalvoMemoryStatusView::Create();
};

TEST_F(TalvoMemoryStatusViewTest, ShowsUsagePeakAndWarningsAtTheRightEdge) {
  EXPECT_TRUE(m_panel->Hidden());
  m_panel->Show();  // no parent: nothing
  EXPECT_TRUE(m_panel->Hidden());
  EXPECT_FALSE(m_panel->Refreshing());

  m_parent->AddChild(m_panel);
  m_panel->Show();
  EXPECT_FALSE(m_panel->Hidden());
  // 320 - 96 + 8 is 232, so the panel ends at 328, 8 beyond the parent's edge.
  EXPECT_EQ(m_panel->Frame().x, 320 - 96 + 8);
  EXPECT_EQ(m_panel->Frame().y, 80);
  EXPECT_EQ(m_panel->Frame().width, 96);
  EXPECT_EQ(m_panel->Frame().height, 64);
  EXPECT_EQ(m_panel->UsageLabel().Text(), "100 M");
  EXPECT_EQ(m_panel->PeakLabel().Text(), "100 M");
  EXPECT_EQ(m_panel->LowLabel().Text(), "0");

  // A falling size leaves the peak.
  m_resident = uint64_t(50) << 20;
  m_env.Advance(1.0);
  EXPECT_EQ(m_panel->UsageLabel().Text(), "50 M");
  EXPECT_EQ(m_panel->PeakLabel().Text(), "100 M");
  // 5 × 1024 + 512 gives 5632 M. The size does not fit in 32 bits, hence the 64-bit operands.
  m_resident = (uint64_t(5) << 30) + (uint64_t(512) << 20);  // above 4 GiB
  m_env.Advance(1.0);
  EXPECT_EQ(m_panel->UsageLabel().Text(), "5632 M");
  EXPECT_EQ(m_panel->PeakLabel().Text(), "5632 M");

  // Touches pass through.
  EXPECT_FALSE(m_panel->ContainsPoint(platform::Point{10, 10}, nullptr));
}

TEST_F(TalvoMemoryStatusViewTest, WarningsReachTheEngineWhileHidden) {
  m_parent->AddChild(m_panel);
  m_panel->Show();
  m_panel->Hide();
  m_env.Advance(1.0);  // the refresh ends at its next tick
  EXPECT_FALSE(m_panel->Refreshing());

  platform::ui::Application::Shared()->ReceiveMemoryWarning();
  platform::ui::Application::Shared()->ReceiveMemoryWarning();
  EXPECT_EQ(m_engine.warnings, 2);
  EXPECT_EQ(m_panel->LowLabel().Text(), "0");  // not refreshed while hidden
  m_panel->Show();
  EXPECT_EQ(m_panel->LowLabel().Text(), "2");
}

TEST_F(TalvoMemoryStatusViewTest, ShowingAgainKeepsOneRefresh) {
  m_parent->AddChild(m_panel);
  int reads = 0;
  m_panel->SetResidentReader([&] {
    ++reads;
    return m_resident;
  });
  m_panel->Show();
  m_panel->Show();  // visible: nothing
  m_panel->Hide();
  m_panel->Show();  // before the pending tick: still one chain
  // One read for each Show that took effect; the one on a visible panel adds none. Three seconds
  // then add three, making 5, where a second chain would have made 8.
  EXPECT_EQ(reads, 2);
  m_env.Advance(3.0);
  EXPECT_EQ(reads, 5);
}

}  // namespace
}  // namespace talvo
