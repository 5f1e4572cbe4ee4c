#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// One socket address as a name lookup returns it (port 0).
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int Family() const { return storage.ss_family; }
  // Numeric IPv4 or IPv6 text; an empty length when the text is neither.
  static SocketAddress FromNumeric(const std::string& text);
  // Numeric text of the address, without port.
  std::string ToString() const;
};

// Asynchronous host-name lookup answered on the main run loop.
//
// Start and Cancel may be called from any thread. The answer, the addresses
// found in resolver order (empty when none), is delivered exactly once on the
// main thread through RunLoop::Main(), never from inside Start. After Cancel
// returns no answer is delivered any more; only a delivery that the main
// thread had already begun when another thread cancelled may still finish,
// so callers that cancel from other threads serialise with their own lock.
class HostResolver {
 public:
  using RequestId = uint64_t;
  using Callback = std::function<void(std::vector<SocketAddress> addresses)>;

  // 0 when the lookup could not be started (no callback follows then).
  static RequestId Start(const std::string& name, Callback callback);
  // Unknown or finished ids are ignored. Drops the callback.
  static void Cancel(RequestId id);

  // Hands a backend's answer to the request it belongs to.
  class Completion {
   public:
    explicit Completion(RequestId id) : m_id(id) {}
    // Any thread; only the first call counts.
    void operator()(std::vector<SocketAddress> addresses) const;
    // True once the request was cancelled or answered.
    bool Finished() const;

   private:
    RequestId m_id;
  };

  // Where lookups go. Lookup answers through done once, from any thread, or
  // never; false when it could not be started (done is then never called).
  class Backend {
   public:
    virtual ~Backend() = default;
    virtual bool Lookup(const std::string& name, Completion done) = 0;
  };

  // Replaces the getaddrinfo backend; null restores it.
  static void SetBackendForTesting(std::shared_ptr<Backend> backend);
};

}  // namespace platform
