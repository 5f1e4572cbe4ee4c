#include "clientlib/ZREdgeSlideInGestureRecognizer.h"

#include <algorithm>

#include "platform/foundation/MainThread.h"

namespace talvo {

namespace {

std::vector<platform::Weak<ZREdgeSlideInGestureRecognizer>>& Census() {
  static auto* census = new std::vector<platform::Weak<ZREdgeSlideInGestureRecognizer>>();
  return *census;
}

}  // namespace

std::shared_ptr<ZREdgeSlideInGestureRecognizer> ZREdgeSlideInGestureRecognizer::Create() {
  PLATFORM_MAIN_ONLY();
  auto recognizer = platform::Make<ZREdgeSlideInGestureRecognizer>();
  auto& census = Census();
  census.erase(std::remove_if(census.begin(), census.end(), [](const auto& weak) { return weak.Expired(); }),
               census.end());
  census.push_back(recognizer);
  return recognizer;
}

std::vector<std::shared_ptr<ZREdgeSlideInGestureRecognizer>> ZREdgeSlideInGestureRecognizer::Instances() {
  PLATFORM_MAIN_ONLY();
  std::vector<std::shared_ptr<ZREdgeSlideInGestureRecognizer>> live;
  for (const auto& weak : Census()) {
    if (auto strong = weak.Lock()) live.push_back(std::move(strong));
  }
  return live;
}

}  // namespace talvo
