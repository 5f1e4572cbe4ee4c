#pragma once

// Helper programs a test runs in a child process of its own executable,
// without registering them as tests: "<executable> --child=NAME" runs the
// function registered under NAME instead of the tests, and exits with what
// it returns.
//
//   TALVO_CHILD_MAIN(BucketWriter) { ...; return 0; }
//   child argv: {"/proc/self/exe", "--child=BucketWriter"}

namespace testing_support {

using ChildMainFunction = int (*)();

// At static initialisation; names are unique per executable.
bool RegisterChildMain(const char* name, ChildMainFunction function);
// First thing in main: runs the child named by a leading --child=NAME
// argument and exits; returns when there is none.
void RunChildMainIfAsked(int argc, char** argv);

}  // namespace testing_support

#define TALVO_CHILD_MAIN(name)                                                   \
  static int name##ChildMain();                                                  \
  [[maybe_unused]] static const bool name##ChildMainRegistered =                 \
      ::testing_support::RegisterChildMain(#name, &name##ChildMain);             \
  static int name##ChildMain()
