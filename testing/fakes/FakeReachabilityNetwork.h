#pragma once

#include <cstdint>
#include <memory>

#include "platform/net/ReachabilitySource.h"

namespace testing_support {

// Test stand-in for the network: while one exists, ReachabilitySource::Create
// makes sources that read its flags and take their notices from it. Owned by
// the test, on the main thread; one at a time.
class FakeReachabilityNetwork {
 public:
  FakeReachabilityNetwork();
  ~FakeReachabilityNetwork();
  FakeReachabilityNetwork(const FakeReachabilityNetwork&) = delete;
  FakeReachabilityNetwork& operator=(const FakeReachabilityNetwork&) = delete;

  void SetFlags(uint32_t flags);
  // While unreadable, GetFlags fails.
  void SetFlagsReadable(bool readable);
  // While set, Create returns null.
  void SetCreateFails(bool fails);
  // Posts one change notice to the main run loop for every scheduled source,
  // whether or not the flags changed.
  void Notify();
  // Sources currently scheduled.
  int ScheduledCount() const;

  struct State;

 private:
  std::shared_ptr<State> m_state;
};

}  // namespace testing_support
