#pragma once

#include <string>

#include "base/memory/SmartPointer.h"
#include "base/net/SockAddr.h"
#include "base/net/SocketErrorCode.h"
#include "base/task/Closure.h"
#include "base/task/TaskRunner.h"
#include "base/thread/Lock.h"

namespace quorvex {

// A network endpoint as configuration and callers name it: a host name (or
// address text) and a port, with the socket address once it is known.
class HostAddr {
 public:
  HostAddr();
  // Resolved: the name is the address's numeric text.
  explicit HostAddr(const SockAddr& addr);
  HostAddr(const std::string& name, unsigned short port);

  // Resolved: whether the address is empty; otherwise whether the name is.
  bool IsEmpty() const;
  void Clear();

  const std::string& HostName() const { return m_name; }
  unsigned short Port() const { return m_port; }
  // Also stored into the address once resolved.
  void SetPort(unsigned short port);

  // name + ":" + port.
  std::string ToString() const;
  // "name:port", "name" (the port is kept), "[v6 address]:port" or
  // "[v6 address]" (the name keeps its brackets). The port is decimal, 1 to
  // 65535. False for an empty name, a malformed port or a text that is none
  // of these; the object is then unchanged. Otherwise the address becomes
  // unresolved.
  bool FromString(const std::string& text);
  // A port number as text: decimal digits only, 1 to 65535. False leaves
  // port unchanged.
  static bool ParsePort(const std::string& text, unsigned short& port);

  bool IsResolved() const { return m_resolved; }
  // Blocking lookup (IPv4 only for names) when unresolved; marks the address
  // resolved even when nothing was found (it is then empty).
  void Resolve();
  // Resolve() first when unresolved: may block on a name lookup.
  const SockAddr& GetSockAddr() const;
  // Numeric conversion only ("10.0.0.1", "2001:db8::1", "[2001:db8::1]");
  // true when resolved.
  bool ResolveIPAddress();

  bool operator==(const HostAddr& other) const;
  bool operator!=(const HostAddr& other) const { return !(*this == other); }
  // By name (bytes), then by port.
  bool operator<(const HostAddr& other) const;

 private:
  friend class HostAddrResolverIOS;
  // The name and port stay as given.
  void SetResolvedAddress(const SockAddr& addr) {
    m_addr = addr;
    m_resolved = true;
  }

  std::string m_name;
  unsigned short m_port = 0;
  // GetSockAddr resolves on first use, also through a const object.
  mutable bool m_resolved = false;
  mutable SockAddr m_addr;
};

class HostAddrResolver;

// Called once when an asynchronous resolution ends (on the main thread).
using HostAddrCallback = Callback<void(SmartPointer<HostAddrResolver> resolver)>;

// Turns a HostAddr into a socket address without blocking: numeric text at
// once, names through the platform's lookup on the main run loop. One
// request per resolver.
class HostAddrResolver : public SmartObjectBase, public SocketErrorCode {
 public:
  static SmartPointer<HostAddrResolver> Create();

  // 0 resolved at once (the callback is not called), ERR_IO_PENDING (one
  // callback follows on the main thread unless cancelled), ERR_BUSY (already
  // used), ERR_FAILED (the lookup could not be started), ERR_INVALIDARG
  // (empty host). A timeoutMs of 1 or more abandons the lookup after that
  // long without a callback: the requester's own time-out reports it.
  virtual long ResolveWithCallback(const HostAddr& host,
                                   HostAddrCallback callback,
                                   int timeoutMs) = 0;
  // Any thread. Once it returns no callback runs any more; a callback already
  // running finishes first.
  virtual void Cancel() = 0;
  virtual bool IsResolved() const = 0;
  // Resolved to an empty address.
  virtual bool IsError() const = 0;
  virtual HostAddr GetHostAddr() const = 0;
  // Empty while unresolved.
  virtual SockAddr GetSockAddr() const = 0;
};

// The resolver over platform::HostResolver. Its lock serialises completion,
// time-out and cancellation; the callback runs with it held.
class HostAddrResolverIOS : public HostAddrResolver {
 public:
  HostAddrResolverIOS();
  ~HostAddrResolverIOS() override;

  long ResolveWithCallback(const HostAddr& host, HostAddrCallback callback,
                           int timeoutMs) override;
  void Cancel() override;
  bool IsResolved() const override;
  bool IsError() const override;
  HostAddr GetHostAddr() const override;
  SockAddr GetSockAddr() const override;

 private:
  struct Answer;

  void OnResolved(const Answer& answer);
  void OnTimeout();

  Lock m_lock;
  HostAddr m_hostAddr;
  HostAddrCallback m_callback;
  // The lookup's time-out on the main runner; guarded by m_lock.
  PendingClosure m_timeout GUARDED_BY(m_lock);
  // The platform lookup while it may still answer; 0 when none.
  uint64_t m_request = 0;
  // A platform lookup was started (the resolver is used up).
  bool m_started = false;
};

}  // namespace quorvex
