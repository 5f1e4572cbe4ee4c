#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/HostResolver.h"

namespace testing_support {

// Host-name lookups for tests, installed with
// platform::HostResolver::SetBackendForTesting: answers are chosen per name
// and no query leaves the process. Names without a rule get no address. Any
// thread; owned by the test through a shared_ptr.
class FakeHostResolverBackend : public platform::HostResolver::Backend {
 public:
  // Answers at once with these numeric addresses.
  void SetAddresses(const std::string& name, const std::vector<std::string>& addresses);
  // Answers at once with no address.
  void SetNoAddress(const std::string& name);
  // Holds the lookup until CompleteHeld (never, if it is not called).
  void SetHold(const std::string& name);
  // Lookups of this name cannot be started.
  void SetFailToStart(const std::string& name);

  // Answers every held lookup of name; returns how many there were.
  int CompleteHeld(const std::string& name, const std::vector<std::string>& addresses);
  // Names looked up so far, in order.
  std::vector<std::string> LookedUp() const;

  bool Lookup(const std::string& name, platform::HostResolver::Completion done) override;

 private:
  enum class Mode { kAnswer, kHold, kFailToStart };
  struct Rule {
    Mode mode = Mode::kAnswer;
    std::vector<platform::SocketAddress> addresses;
  };

  mutable std::mutex m_mutex;
  std::map<std::string, Rule> m_rules;
  std::multimap<std::string, platform::HostResolver::Completion> m_held;
  std::vector<std::string> m_lookedUp;
};

}  // namespace testing_support
