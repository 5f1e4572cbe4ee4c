/*
 * Feeds reachability sources with flags and notices chosen by a test. The constructor installs a
 * factory whose sources share one State with the network object, and that shared ownership lets a
 * source outlive the network. Scheduling a source registers a weak pointer to its callback, and
 * Notify posts a main-loop task per registered source that calls the callback if it still exists.
 * The State's mutex guards the settings and the registrations.
 */
#include "testing/fakes/FakeReachabilityNetwork.h"

#include <map>
#include <mutex>

#include "platform/foundation/RunLoop.h"

namespace testing_support {

struct FakeReachabilityNetwork::State {
  std::mutex mutex;
  uint32_t flags = 0;
  bool readable = true;
  bool createFails = false;
  // Callbacks of the scheduled sources, by source.
  std::map<const void*, std::weak_ptr<platform::ReachabilitySource::Callback>> scheduled;
};

namespace {

using platform::ReachabilitySource;
using platform::RunLoop;

class FakeReachabilitySource : public ReachabilitySource {
 public:
  explicit FakeReachabilitySource(std::shared_ptr<FakeReachabilityNetwork::State> state)
      : m_state(std::move(state)) {}
  ~FakeReachabilitySource() override { Unschedule(); }

  bool GetFlags(uint32_t* flags) override {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // On failure the caller's flags are left unwritten.
    if (!m_state->readable) return false;
    *flags = m_state->flags;
    return true;
  }

  bool Schedule(Callback callback) override {
    if (!RunLoop::IsMainThread()) return false;
    // Scheduling again assigns into the same shared callback object, so the registration stays
    // valid and a notice already posted reaches the new callback.
    if (m_callback) {
      *m_callback = std::move(callback);
      return true;
    }
    m_callback = std::make_shared<Callback>(std::move(callback));
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->scheduled[this] = m_callback;
    return true;
  }

  void Unschedule() override {
    // Lets the destructor run after an explicit Unschedule without doing anything more.
    if (!m_callback) return;
    {
      // The lock covers just the erase, so the callback, and whatever it captured, is destroyed
      // with the mutex free.
      std::lock_guard<std::mutex> lock(m_state->mutex);
      m_state->scheduled.erase(this);
    }
    // Notices already posted hold only weak references and are dropped.
    m_callback.reset();
  }

 private:
  std::shared_ptr<FakeReachabilityNetwork::State> m_state;
  std::shared_ptr<Callback> m_callback;
};

}  // namespace

FakeReachabilityNetwork::FakeReachabilityNetwork() : m_state(std::make_shared<State>()) {
  // The factory captures the State and not this, so it depends on the shared State alone.
  ReachabilitySource::SetFactoryForTesting(
      [state = m_state]() -> std::unique_ptr<ReachabilitySource> {
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          if (state->createFails) return nullptr;
        }
        return std::make_unique<FakeReachabilitySource>(state);
      });
}

FakeReachabilityNetwork::~FakeReachabilityNetwork() {
  ReachabilitySource::SetFactoryForTesting(nullptr);
}

// Changing the flags tells nobody; a test follows it with Notify when the sources should hear of
// it.
void FakeReachabilityNetwork::SetFlags(uint32_t flags) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->flags = flags;
}

void FakeReachabilityNetwork::SetFlagsReadable(bool readable) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->readable = readable;
}

void FakeReachabilityNetwork::SetCreateFails(bool fails) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->createFails = fails;
}

void FakeReachabilityNetwork::Notify() {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  // The notice carries no flags. With flags set to 1, then Notify, then flags set to 2 before the
  // loop runs the task, a callback that calls GetFlags reads 2.
  for (auto& entry : m_state->scheduled) {
    platform::RunLoop::Main().Post([weak = entry.second] {
      // Held for the call: the callback may unschedule or destroy its source.
      if (auto callback = weak.lock()) (*callback)();
    });
  }
}

int FakeReachabilityNetwork::ScheduledCount() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return static_cast<int>(m_state->scheduled.size());
}

}  // namespace testing_support
