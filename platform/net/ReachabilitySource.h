#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

// Reachability flags of a network target.
enum ReachabilityFlag : uint32_t {
  kReachabilityReachable = 0x2,
  kReachabilityConnectionRequired = 0x4,
  kReachabilityConnectionOnTraffic = 0x8,
  kReachabilityInterventionRequired = 0x10,
  kReachabilityConnectionOnDemand = 0x20,
  kReachabilityIsWWAN = 0x40000,
};

// Reachability of the IPv4 any-address, one object per monitor.
//
// The system source reads the kernel's routing tables: reachable when an IPv4
// default route leads over an interface that is up and running; it never
// reports a cellular link or a connection to be established. It uses the
// network namespace of the thread that created it, and it notifies when the
// flags it computes change after the kernel reported a route, address or link
// change.
class ReachabilitySource {
 public:
  using Callback = std::function<void()>;

  // The system source, or the fake one while a FakeReachabilityNetwork
  // exists. Null when the source cannot be created.
  static std::unique_ptr<ReachabilitySource> Create();

  virtual ~ReachabilitySource() = default;

  // False when the flags cannot be read. Any thread.
  virtual bool GetFlags(uint32_t* flags) = 0;
  // Calls callback on the main run loop for every change notice until
  // Unschedule or destruction. Main thread only (false elsewhere); a second
  // call replaces the callback.
  virtual bool Schedule(Callback callback) = 0;
  virtual void Unschedule() = 0;
};

// Test stand-in for the network: while one exists, ReachabilitySource::Create
// makes sources that read its flags and take their notices from it.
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

}  // namespace platform
