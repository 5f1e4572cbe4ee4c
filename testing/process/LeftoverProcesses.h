#pragma once

// Counts the processes a program under test leaves behind. While one of these
// lives, this process is the subreaper of its descendants: a grandchild whose
// parent exits (a helper the program started and never stopped) becomes this
// process's child instead of init's, where Left() finds it.
//
//   testing_support::LeftoverProcesses leftovers;
//   ...  // start the program, wait for its exit
//   EXPECT_EQ(leftovers.Left(), std::vector<std::string>{});
//
// Test thread only; one at a time. Whatever is still left when it dies is
// killed and reaped, and the subreaper setting is restored.

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

class LeftoverProcesses {
 public:
  LeftoverProcesses();
  ~LeftoverProcesses();
  LeftoverProcesses(const LeftoverProcesses&) = delete;
  LeftoverProcesses& operator=(const LeftoverProcesses&) = delete;

  // "pid command" of each running child of this process that was not one
  // when this object was made, in pid order; the sanitizer runtime's
  // symbolizer (it ends by itself) is not counted.
  std::vector<std::string> Left() const;

 private:
  std::vector<pid_t> NewChildren() const;

  std::vector<pid_t> m_before;
  int m_wasSubreaper = 0;
};

}  // namespace testing_support
