#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Application.h"

namespace testing_support::ui {

// Stands in for the desktop opener: installed as the application's URL
// opener, it records what was opened (and what was only asked about) and
// answers `answer`. Main thread only; uninstalls itself when it dies.
class FakeOpener {
 public:
  FakeOpener() {
    platform::ui::Application::Shared()->SetUrlOpener([this](const std::string& url, bool checkOnly) {
      (checkOnly ? asked : opened).push_back(url);
      return answer;
    });
  }
  ~FakeOpener() { platform::ui::Application::Shared()->SetUrlOpener({}); }
  FakeOpener(const FakeOpener&) = delete;
  FakeOpener& operator=(const FakeOpener&) = delete;

  bool answer = true;
  std::vector<std::string> opened;
  std::vector<std::string> asked;
};

}  // namespace testing_support::ui
