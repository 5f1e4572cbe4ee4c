/*
 * Checks alert dialogs through their public calls: button indices, text fields per style, and the
 * order in which delegates hear of a press or a cancel. A recorder acting as the delegate turns
 * callbacks into strings, so a whole sequence can be compared with one expected log. The alerts
 * get the recorder through a weak reference, while the fixture holds the owning pointer.
 */
#include "platform/ui/AlertDialog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/ui/TestEnvironment.h"

namespace platform::ui {
namespace {

using Log = std::vector<std::string>;

// Entries start with the alert's title, so two alerts can share one recorder and still be told
// apart. The will and did entries also note Visible() at the moment of the call, which shows on
// which side of the hiding each one falls.
class AlertRecorder : public Object, public AlertDelegate {
 public:
  Log log;
  void Clicked(AlertDialog& a, int i) override { log.push_back(a.Title() + ":clicked " + std::to_string(i)); }
  void WillDismiss(AlertDialog& a, int i) override {
    log.push_back(a.Title() + ":will " + std::to_string(i) + (a.Visible() ? " visible" : " hidden"));
  }
  void DidDismiss(AlertDialog& a, int i) override {
    log.push_back(a.Title() + ":did " + std::to_string(i) + (a.Visible() ? " visible" : " hidden"));
  }
  void Cancelled(AlertDialog& a) override { log.push_back(a.Title() + ":cancelled"); }
};

class AlertDialogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Released first, so the fixture no longer holds the recorder when the environment tears down
    // and reports; a report that is not empty fails the test.
    m_recorder.reset();
    EXPECT_EQ(m_env.TearDown(), "");
  }
  testing_support::ui::TestEnvironment m_env;
  std::shared_ptr<AlertRecorder> m_recorder = Make<AlertRecorder>();
};

TEST_F(AlertDialogTest, ButtonIndicesFollowTheOrderAdded) {
  auto alert = AlertDialog::Create("", "Authentication for HTTPS Proxy p:8080");
  EXPECT_EQ(alert->CancelIndex(), AlertDialog::kNoButton);
  EXPECT_EQ(alert->FirstOtherIndex(), AlertDialog::kNoButton);
  EXPECT_EQ(alert->AddButton("Cancel"), 0);
  EXPECT_EQ(alert->AddButton("OK"), 1);
  EXPECT_TRUE(alert->SetCancelIndex(0));
  // The first other index is the lowest one that is not the cancel button: 1 when cancel is 0, and
  // 0 for the second alert, where cancel is 1.
  EXPECT_EQ(alert->FirstOtherIndex(), 1);
  // Two buttons exist, so 5 is refused and the earlier cancel index stays.
  EXPECT_FALSE(alert->SetCancelIndex(5));
  EXPECT_EQ(alert->CancelIndex(), 0);
  EXPECT_EQ(alert->ButtonTitle(1), "OK");
  EXPECT_EQ(alert->ButtonTitle(2), "");

  auto other = AlertDialog::Create("Certification Error");
  other->AddButton("Leave");
  other->AddButton("Proceed");
  other->SetCancelIndex(1);
  EXPECT_EQ(other->FirstOtherIndex(), 0);
}

TEST_F(AlertDialogTest, FieldsPerStyle) {
  struct Case {
    AlertStyle style;
    // One entry per field, in order, so the length is also the expected field count.
    std::vector<bool> secure;
  } cases[] = {
      {AlertStyle::kDefault, {}},
      {AlertStyle::kSecureText, {true}},
      {AlertStyle::kPlainText, {false}},
      {AlertStyle::kLoginAndPassword, {false, true}},
  };
  // One alert passes through all the styles, so text kept from an earlier style would fail the
  // empty check of the next.
  auto alert = AlertDialog::Create("t");
  for (const Case& c : cases) {
    alert->SetStyle(c.style);
    ASSERT_EQ(alert->FieldCount(), static_cast<int>(c.secure.size()));
    for (int i = 0; i < alert->FieldCount(); ++i) {
      EXPECT_EQ(alert->FieldIsSecure(i), c.secure[static_cast<size_t>(i)]);
      EXPECT_EQ(alert->FieldText(i), "");  // never written: empty
      EXPECT_TRUE(alert->SetFieldText(i, "v" + std::to_string(i)));
      EXPECT_EQ(alert->FieldText(i), "v" + std::to_string(i));
    }
    EXPECT_FALSE(alert->SetFieldText(alert->FieldCount(), "x"));
    EXPECT_EQ(alert->FieldText(-1), "");
  }
  // The loop ended on this same style with its fields filled, so setting a style again clears them
  // too.
  alert->SetStyle(AlertStyle::kLoginAndPassword);
  EXPECT_EQ(alert->FieldText(0), "");  // a new style starts with empty fields
}

TEST_F(AlertDialogTest, NewestFirstPressesAndSystemCancel) {
  auto older = AlertDialog::Create("older");
  older->AddButton("Proceed");
  older->AddButton("Leave");
  older->SetCancelIndex(0);
  older->SetDelegate(WeakFrom<AlertDelegate>(m_recorder));
  auto newer = AlertDialog::Create("newer");
  newer->AddButton("Cancel");
  newer->AddButton("OK");
  newer->SetCancelIndex(0);
  newer->SetDelegate(WeakFrom<AlertDelegate>(m_recorder));
  older->Show();
  newer->Show();
  newer->Show();  // once
  std::weak_ptr<AlertDialog> weakOlder = older, weakNewer = newer;
  older.reset();
  newer.reset();
  auto visible = AlertDialog::VisibleAlerts();
  ASSERT_EQ(visible.size(), 2u);  // held by the stack while shown
  EXPECT_EQ(visible[0]->Title(), "newer");
  EXPECT_EQ(AlertDialog::Topmost()->Title(), "newer");
  // These strong references would keep both alerts alive and break the expired() checks below.
  visible.clear();

  weakNewer.lock()->PressButton(1);
  EXPECT_EQ(m_recorder->log, (Log{"newer:clicked 1", "newer:will 1 visible", "newer:did 1 hidden"}));
  EXPECT_TRUE(weakNewer.expired());
  EXPECT_EQ(AlertDialog::Topmost()->Title(), "older");

  m_recorder->log.clear();
  weakOlder.lock()->CancelBySystem();
  // A system cancel logs cancelled in place of clicked, then dismisses with the cancel index, here
  // 0.
  EXPECT_EQ(m_recorder->log, (Log{"older:cancelled", "older:will 0 visible", "older:did 0 hidden"}));
  EXPECT_TRUE(AlertDialog::VisibleAlerts().empty());
  EXPECT_TRUE(weakOlder.expired());

  auto hidden = AlertDialog::Create("hidden");
  hidden->SetDelegate(WeakFrom<AlertDelegate>(m_recorder));
  m_recorder->log.clear();
  hidden->PressButton(0);
  hidden->Dismiss(0);
  hidden->CancelBySystem();
  EXPECT_TRUE(m_recorder->log.empty());  // nothing happens to an alert not shown
}

}  // namespace
}  // namespace platform::ui
