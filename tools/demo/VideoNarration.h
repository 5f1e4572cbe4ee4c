#pragma once

// The page's video as the app shows it: the embedded object's view sits in
// an element container of its frame view, under the page's drawing, which
// leaves the object's rectangle clear; large enough, the view hands the
// object's frames to a YUV bitmap view. The run says where the view sits,
// whether it is accelerated and which path (the processor's or GL's) drew
// the frames.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::ui {
class View;
}

namespace talvo_demo {

struct VideoNarrationHooks {
  // The run's window (null while there is none).
  std::function<std::shared_ptr<platform::ui::View>()> window;
  // Runs the page script with these arguments and sends the commands it
  // prints to the bundled peer (how many, -1 on failure); null with another
  // server, which plays what it plays.
  std::function<int(const std::vector<std::string>&)> sendPageCommands;
  // Runs the main loop until the predicate holds (bounded); false on time-out.
  std::function<bool(const std::function<bool()>&)> waitUntil;
};

// Waits until the page's video has its view in its frame, says how it is
// shown and, with the bundled peer, has the peer play the video once more
// and waits until the YUV bitmap view drew its frames. False when a step
// did not happen in time (said on stdout). Main thread.
bool NarrateVideo(const VideoNarrationHooks& hooks);

}  // namespace talvo_demo
