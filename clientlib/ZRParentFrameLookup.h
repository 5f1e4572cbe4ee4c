#pragma once

#include <cstdint>
#include <functional>

#include "app/RepFrame.h"
#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"

namespace talvo {

// Finds the replicated frame an element names as its parent, which may
// enter the frame table after the element does: each lookup that misses is
// tried again on the main loop one second later, at most five times, with
// one log line per miss ("... Retry after 1 second", then "... No more
// retry"). Each lookup counts its own misses, so a late frame never leaves a
// later parent change without retries.
// Threads: main thread only (checked). The pending retry holds keep (the
// asking bridge) until it has run; wanted() is asked before each attempt and
// ends the lookup when it answers no (the element went or named another
// frame since).
class ZRParentFrameLookup {
 public:
  static constexpr int kMaxRetries = 5;
  static constexpr double kRetryDelaySeconds = 1.0;

  using Wanted = std::function<bool()>;
  using Deliver = std::function<void(quorvex::RepFrame* frame)>;

  static void Start(uint32_t frameId, quorvex::SmartPointer<quorvex::SmartObjectBase> keep, Wanted wanted,
                    Deliver deliver);

 private:
  static void Attempt(uint32_t frameId, int misses, quorvex::SmartPointer<quorvex::SmartObjectBase> keep,
                      Wanted wanted, Deliver deliver);
};

}  // namespace talvo
