// GoogleTest main shared by every test executable: binds the main run loop to
// this thread, runs a child helper when asked (ChildMain.h) and gives every
// test its own temporary data root.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/TempDir.h"
#include "testing/process/ChildMain.h"

namespace {

class DataRootListener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    m_root = std::make_unique<testing_support::TempDir>();
    platform::SetAppDataRootForTesting(m_root->path());
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    platform::SetAppDataRootForTesting("");
    m_root.reset();
  }
  std::unique_ptr<testing_support::TempDir> m_root;
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  platform::RunLoop::Main().BindToCurrentThread();
  testing_support::RunChildMainIfAsked(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new DataRootListener);
  return RUN_ALL_TESTS();
}
