#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/ui/Picture.h"

namespace talvo {

// The blocking fetches of the browsing-data stores: one GET with a time-out
// and a cap on the answer, https with certificate checks (caFile, DER, the
// only anchor when given). Stateless; any thread but the main thread.
class HLFetch {
 public:
  static constexpr long kTimeoutMs = 10000;
  static constexpr uint64_t kMaxRecordBytes = 256u << 10;
  static constexpr uint64_t kMaxPictureBytes = 1u << 20;
  static constexpr int kMaxPicturePixels = 1024;

  struct Answer {
    bool ok = false;  // a 200 answer within the cap
    std::string body;
    std::string error;  // why not, for log lines
  };

  static Answer Get(const std::string& url, uint64_t maxBytes, const std::string& caFile,
                    long timeoutMs = kTimeoutMs);
  // A picture of at most kMaxPicturePixels on each side from at most
  // kMaxPictureBytes; none otherwise (error says why).
  static platform::ui::Picture GetPicture(const std::string& url, const std::string& caFile,
                                          std::string* error = nullptr);
  // The picture in bytes when it decodes within the pixel cap.
  static platform::ui::Picture PictureOf(const std::string& bytes);
};

}  // namespace talvo
