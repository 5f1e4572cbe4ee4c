/*
 * Resolves host names in the background and hands the addresses to a callback on the main run
 * loop. Start stores the callback in a shared registry under a new id and gives the backend a
 * Completion that carries only the id. When the backend calls it, Deliver is posted to the main
 * loop, takes the callback out of the registry and runs it. An id can be answered only while it is
 * in the registry, so after Cancel or a first answer a later one finds nothing.
 */
#include "platform/net/HostResolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <utility>

#include "platform/foundation/RunLoop.h"

namespace platform {
namespace {

// Requests that may still be answered, keyed by id. Never destroyed: worker
// threads may finish lookups while the process exits.
struct Registry {
  // Guards the three fields below.
  std::mutex mutex;
  std::map<HostResolver::RequestId, HostResolver::Callback> pending;
  HostResolver::RequestId nextId = 1;
  std::shared_ptr<HostResolver::Backend> testBackend;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

// Taking the entry out under the lock makes the callback run at most once. It is called after the
// lock is released, because it may itself call Start or Cancel, which lock the same mutex.
void Deliver(HostResolver::RequestId id, std::vector<SocketAddress> addresses) {
  HostResolver::Callback callback;
  {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.pending.find(id);
    if (it == registry.pending.end()) return;
    callback = std::move(it->second);
    registry.pending.erase(it);
  }
  callback(std::move(addresses));
}

// Names under "invalid" never resolve (RFC 6761); answering them here keeps
// such lookups from reaching a name server.
bool IsInvalidName(const std::string& name) {
  // Case and one trailing dot are ignored: "Printer.INVALID." becomes "printer.invalid" and
  // matches, while "myinvalid" does not, as the suffix includes its dot.
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  static const std::string kSuffix = ".invalid";
  return lower == "invalid" ||
         (lower.size() > kSuffix.size() &&
          lower.compare(lower.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0);
}

// An empty result stands for a failed lookup as well as for a name without usable addresses.
std::vector<SocketAddress> LookUpBlocking(const std::string& name) {
  std::vector<SocketAddress> result;
  if (IsInvalidName(name)) return result;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One entry per address rather than one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return result;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (!ai->ai_addr || ai->ai_addrlen == 0 || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    std::memcpy(&address.storage, ai->ai_addr, ai->ai_addrlen);
    address.length = ai->ai_addrlen;
    result.push_back(address);
  }
  freeaddrinfo(list);
  return result;
}

// getaddrinfo on a few detached worker threads; lookups beyond that wait in a
// queue, and a lookup cancelled while queued never runs.
class GetaddrinfoBackend : public HostResolver::Backend {
 public:
  bool Lookup(const std::string& name, HostResolver::Completion done) override {
    // An embedded NUL would make getaddrinfo see only the part of the name before it. Returning
    // false means that done will not be called.
    if (name.empty() || name.find('\0') != std::string::npos) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.emplace_back(name, done);
    if (m_threads < kMaxThreads) {
      pthread_t thread;
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      int rc = pthread_create(&thread, &attr, &GetaddrinfoBackend::ThreadMain, this);
      pthread_attr_destroy(&attr);
      if (rc == 0) {
        // The lock is held since before the thread was created, so a new worker cannot reach its
        // own --m_threads before this count.
        ++m_threads;
      } else if (m_threads == 0) {
        // With no worker left, nobody would take the job, so it is withdrawn; the lock keeps it
        // the last entry. If others are running, they will reach it, since a worker leaves only on
        // finding the queue empty.
        m_queue.pop_back();
        return false;
      }
    }
    return true;
  }

 private:
  static constexpr int kMaxThreads = 4;

  static void* ThreadMain(void* self) {
    pthread_setname_np(pthread_self(), "HostResolver");
    static_cast<GetaddrinfoBackend*>(self)->Work();
    return nullptr;
  }

  void Work() {
    while (true) {
      std::pair<std::string, HostResolver::Completion> job("", HostResolver::Completion(0));
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The empty check and the count change under one lock, so a Lookup that comes next sees
        // the lower count and starts a new thread.
        if (m_queue.empty()) {
          --m_threads;
          return;
        }
        job = std::move(m_queue.front());
        m_queue.pop_front();
      }
      if (job.second.Finished()) continue;
      job.second(LookUpBlocking(job.first));
    }
  }

  std::mutex m_mutex;
  std::deque<std::pair<std::string, HostResolver::Completion>> m_queue;
  int m_threads = 0;
};

std::shared_ptr<HostResolver::Backend> SystemBackend() {
  // Never destroyed, like the registry: its workers outlive static teardown.
  static auto* backend = new std::shared_ptr<HostResolver::Backend>(std::make_shared<GetaddrinfoBackend>());
  return *backend;
}

}  // namespace

SocketAddress SocketAddress::FromNumeric(const std::string& text) {
  // Parses IPv4 first, then IPv6, without any name lookup; other text gives a default
  // SocketAddress.
  SocketAddress address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    address.length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    address.length = sizeof(sockaddr_in6);
  } else {
    address = SocketAddress();
  }
  return address;
}

std::string SocketAddress::ToString() const {
  char text[INET6_ADDRSTRLEN] = {};
  // An address of another family, or one too short for its family, gives an empty string.
  if (Family() == AF_INET && length >= sizeof(sockaddr_in)) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
  } else if (Family() == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text, sizeof text);
  }
  return text;
}

HostResolver::RequestId HostResolver::Start(const std::string& name, Callback callback) {
  if (!callback) return 0;
  Registry& registry = GetRegistry();
  RequestId id;
  std::shared_ptr<Backend> backend;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Ids start at 1, which leaves 0 to mean that nothing was started. The entry is made before
    // Lookup runs, as a quick worker would otherwise find the id missing and drop the answer.
    id = registry.nextId++;
    registry.pending.emplace(id, std::move(callback));
    backend = registry.testBackend ? registry.testBackend : SystemBackend();
  }
  // Called without the registry lock, because a Completion locks it again in Finished.
  if (backend->Lookup(name, Completion(id))) return id;
  Cancel(id);
  return 0;
}

void HostResolver::Cancel(RequestId id) {
  Callback dropped;
  Registry& registry = GetRegistry();
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.pending.find(id);
    if (it == registry.pending.end()) return;
    dropped = std::move(it->second);
    registry.pending.erase(it);
  }
  // The callback's captures are released outside the lock: their destructors
  // may start or cancel other lookups.
}

void HostResolver::SetBackendForTesting(std::shared_ptr<Backend> backend) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // Applies to later Start calls; null brings back the system backend.
  registry.testBackend = std::move(backend);
}

void HostResolver::Completion::operator()(std::vector<SocketAddress> addresses) const {
  // Saves posting an answer nobody waits for. Deliver still checks again, since Cancel may come
  // before the main loop runs it.
  if (Finished()) return;
  RequestId id = m_id;
  RunLoop::Main().Post(
      [id, addresses = std::move(addresses)]() mutable { Deliver(id, std::move(addresses)); });
}

bool HostResolver::Completion::Finished() const {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  return registry.pending.find(m_id) == registry.pending.end();
}

}  // namespace platform
