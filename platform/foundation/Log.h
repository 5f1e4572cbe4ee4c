#pragma once

#include <functional>
#include <string_view>

namespace platform {

// The process's log sink. Each call is one line (no trailing newline needed).
// Default: written to stderr. Tests install a hook to capture exact lines.
void LogWrite(std::string_view line);

using LogHook = std::function<void(std::string_view line)>;
// Installs hook (an empty hook restores stderr); returns the previous hook.
LogHook SetLogHook(LogHook hook);

}  // namespace platform
