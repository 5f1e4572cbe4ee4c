#pragma once

#include <cstddef>
#include <string>

namespace quorvex {

inline constexpr size_t kRxLogTextLimit = 512;

// Text from the server made fit for one log line: control characters, DEL
// and backslashes are escaped (\xNN, \\), and at most maxBytes of the input
// are kept, a cut marked by "...".
std::string RxEscapeLogText(const std::string& text, size_t maxBytes = kRxLogTextLimit);

}  // namespace quorvex
