/*
 * Answers host lookups from a table of rules keyed by name. A new rule replaces the name's earlier
 * one and applies to lookups that start afterwards. A lookup answers inside the call, parks its
 * completion until the test releases it, or refuses to start. One mutex guards the rules, the
 * parked completions and the record of names, and it is let go before a completion runs.
 */
#include "testing/fakes/FakeHostResolverBackend.h"

namespace testing_support {

namespace {

// Text that FromNumeric turns into an address of length zero is skipped, so a list made up of such
// text gives an empty answer.
std::vector<platform::SocketAddress> ParseAll(const std::vector<std::string>& texts) {
  std::vector<platform::SocketAddress> result;
  for (const std::string& text : texts) {
    platform::SocketAddress address = platform::SocketAddress::FromNumeric(text);
    if (address.length) result.push_back(address);
  }
  return result;
}

}  // namespace

void FakeHostResolverBackend::SetAddresses(const std::string& name,
                                           const std::vector<std::string>& addresses) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_rules[name] = Rule{Mode::kAnswer, ParseAll(addresses)};
}

void FakeHostResolverBackend::SetNoAddress(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_rules[name] = Rule{Mode::kAnswer, {}};
}

// Completions held under this rule stay held when the rule is replaced; CompleteHeld is what
// releases them.
void FakeHostResolverBackend::SetHold(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_rules[name] = Rule{Mode::kHold, {}};
}

void FakeHostResolverBackend::SetFailToStart(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_rules[name] = Rule{Mode::kFailToStart, {}};
}

int FakeHostResolverBackend::CompleteHeld(const std::string& name,
                                          const std::vector<std::string>& addresses) {
  std::vector<platform::HostResolver::Completion> held;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto range = m_held.equal_range(name);
    // Taken out and erased under one lock, so a completion is answered once even if two threads
    // call this. They run after the unlock because a completion may start another Lookup, which
    // takes the same non-recursive mutex.
    for (auto it = range.first; it != range.second; ++it) held.push_back(it->second);
    m_held.erase(range.first, range.second);
  }
  std::vector<platform::SocketAddress> parsed = ParseAll(addresses);
  for (const platform::HostResolver::Completion& done : held) done(parsed);
  return static_cast<int>(held.size());
}

std::vector<std::string> FakeHostResolverBackend::LookedUp() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lookedUp;
}

bool FakeHostResolverBackend::Lookup(const std::string& name, platform::HostResolver::Completion done) {
  std::vector<platform::SocketAddress> answer;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Recorded before the rule is consulted, so names that fail to start or have no rule are
    // listed too, and a repeated lookup appears again.
    m_lookedUp.push_back(name);
    auto it = m_rules.find(name);
    if (it != m_rules.end()) {
      if (it->second.mode == Mode::kFailToStart) return false;
      if (it->second.mode == Mode::kHold) {
        m_held.emplace(name, done);
        return true;
      }
      answer = it->second.addresses;
    }
  }
  done(std::move(answer));
  return true;
}

}  // namespace testing_support
