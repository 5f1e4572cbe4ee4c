/*
 * Runs a Python script in a time-limited child process, passing its text inline through -c.
 */
#include "testing/peers/PythonOracle.h"

#include "testing/process/ChildProcess.h"

namespace testing_support {

bool RunPython(const std::string& script, const std::string& input, std::string& output,
               int timeoutSeconds) {
  return RunProgram({"/usr/bin/python3", "-c", script}, input, output, timeoutSeconds);
}

}  // namespace testing_support
