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

  // The system source, or what the factory installed for testing makes.
  // Null when the source cannot be created.
  static std::unique_ptr<ReachabilitySource> Create();

  using Factory = std::function<std::unique_ptr<ReachabilitySource>()>;
  // Replaces the system source for every later Create; null restores it.
  // Any thread.
  static void SetFactoryForTesting(Factory factory);

  virtual ~ReachabilitySource() = default;

  // False when the flags cannot be read. Any thread.
  virtual bool GetFlags(uint32_t* flags) = 0;
  // Calls callback on the main run loop for every change notice until
  // Unschedule or destruction. Main thread only (false elsewhere); a second
  // call replaces the callback.
  virtual bool Schedule(Callback callback) = 0;
  virtual void Unschedule() = 0;
};

}  // namespace platform
