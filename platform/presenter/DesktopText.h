#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui/Clipboard.h"

namespace platform::presenter {

// Text the desktop hands over (its clipboard, an input method) is taken at
// most this long, so a hostile owner cannot make the app hold or scan
// more.
inline constexpr size_t kDesktopTextLimit = size_t{16} << 20;

// bytes as valid UTF-8: each maximal ill-formed part (a stray or truncated
// sequence, an overlong form, a surrogate, a code point past U+10FFFF)
// becomes U+FFFD. Any thread.
std::string RepairUtf8(std::string_view bytes);

// A NUL-terminated string of the desktop, looked at no further than limit
// bytes: nothing when null or longer than limit, else repaired. Any thread.
std::optional<std::string> AcceptDesktopText(const char* text, size_t limit = kDesktopTextLimit);

// The desktop's clipboard through SDL (its video subsystem must be up).
// Text read is limited and repaired as above; one log line says when text
// was refused for its size.
// Main thread only. Installed into the kit's clipboard by the presenter,
// which removes it before SDL goes down.
class SdlClipboard : public ui::DesktopClipboard {
 public:
  std::optional<std::string> ReadText() override;
  void WriteText(const std::string& text) override;
};

}  // namespace platform::presenter
