#pragma once

#include <string>

namespace testing_support {

// Runs Debian's /usr/bin/python3 with the script, feeding input on stdin and
// returning stdout. The child is killed after timeoutSeconds. Returns false
// when the interpreter fails or exits non-zero.
bool RunPython(const std::string& script, const std::string& input, std::string& output,
               int timeoutSeconds = 30);

}  // namespace testing_support
