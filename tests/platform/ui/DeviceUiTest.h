#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/foundation/Device.h"
#include "platform/ui/Window.h"
#include "testing/ui/Driver.h"
#include "testing/ui/TestEnvironment.h"

namespace platform::ui {

// A kit test run once per device preset ("Phone2x", "Tablet1x"): a fresh
// environment with a shown main window, a driver, the census at the end.
class DeviceUiTest : public ::testing::TestWithParam<std::string> {
 protected:
  static DeviceProfile ProfileFor(const std::string& name) {
    return name == "Tablet1x" ? DeviceProfile::Tablet1x() : DeviceProfile::Phone2x();
  }
  void SetUp() override {
    window = Window::Create();
    window->MakeMain();
  }
  void TearDown() override {
    window.reset();
    EXPECT_EQ(env.TearDown(), "");
  }
  bool Tablet() const { return GetParam() == "Tablet1x"; }

  testing_support::ui::TestEnvironment env{ProfileFor(GetParam())};
  testing_support::ui::Driver driver{env};
  std::shared_ptr<Window> window;
};

#define TALVO_ON_BOTH_DEVICES(suite) \
  INSTANTIATE_TEST_SUITE_P(Devices, suite, ::testing::Values(std::string("Phone2x"), std::string("Tablet1x")), \
                           [](const auto& info) { return info.param; })

}  // namespace platform::ui
