#include "base/net/HostAddr.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/net/HostResolver.h"

namespace quorvex {

bool HostAddr::ParsePort(const std::string& text, unsigned short& port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return false;
  port = static_cast<unsigned short>(value);
  return true;
}

namespace {

bool ConvertIPv4(const std::string& text, unsigned short port, SockAddr& out) {
  in_addr address;
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  out = SockAddr(static_cast<unsigned long>(ntohl(address.s_addr)), port);
  return true;
}

bool ConvertIPv6(const std::string& text, unsigned short port, SockAddr& out) {
  in6_addr address;
  if (inet_pton(AF_INET6, text.c_str(), &address) != 1) return false;
  SockAddr result;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(result.GetMutableSockAddr());
  in6->sin6_family = AF_INET6;
  in6->sin6_addr = address;
  result.SetPort(port);
  out = result;
  return true;
}

}  // namespace

// HostAddr

HostAddr::HostAddr() = default;

HostAddr::HostAddr(const SockAddr& addr)
    : m_name(addr.IPAddrString()), m_port(addr.Port()), m_resolved(true), m_addr(addr) {}

HostAddr::HostAddr(const std::string& name, unsigned short port) : m_name(name), m_port(port) {}

bool HostAddr::IsEmpty() const { return m_resolved ? m_addr.IsEmpty() : m_name.empty(); }

void HostAddr::Clear() {
  m_name.clear();
  m_port = 0;
  m_resolved = false;
  m_addr.Clear();
}

void HostAddr::SetPort(unsigned short port) {
  m_port = port;
  if (m_resolved) m_addr.SetPort(port);
}

std::string HostAddr::ToString() const { return m_name + ":" + std::to_string(m_port); }

bool HostAddr::FromString(const std::string& text) {
  if (text.empty()) return false;
  std::string name;
  unsigned short port = m_port;
  size_t portAt = std::string::npos;
  if (text[0] == '[') {
    // A bracketed IPv6 literal keeps its brackets in the name, the form
    // ResolveIPAddress converts.
    const size_t close = text.find(']');
    if (close == std::string::npos || close == 1) return false;
    name = text.substr(0, close + 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      portAt = close + 2;
    }
  } else {
    const size_t colon = text.find(':');
    name = text.substr(0, colon);
    if (colon != std::string::npos) portAt = colon + 1;
  }
  if (name.empty()) return false;
  if (portAt != std::string::npos && !ParsePort(text.substr(portAt), port)) return false;
  m_name = std::move(name);
  m_port = port;
  m_resolved = false;
  m_addr.Clear();
  return true;
}

void HostAddr::Resolve() {
  if (m_resolved) return;
  // Address text converts without a lookup; this is also the only way an
  // IPv6 address text resolves here, since the name lookup is IPv4 only.
  if (ResolveIPAddress()) return;
  m_addr = SockAddr(m_name, m_port);
  m_resolved = true;
}

const SockAddr& HostAddr::GetSockAddr() const {
  if (!m_resolved) const_cast<HostAddr*>(this)->Resolve();
  return m_addr;
}

bool HostAddr::ResolveIPAddress() {
  if (m_resolved) return true;
  SockAddr address;
  bool converted;
  if (m_name.size() >= 2 && m_name.front() == '[' && m_name.back() == ']') {
    converted = ConvertIPv6(m_name.substr(1, m_name.size() - 2), m_port, address);
  } else {
    converted = ConvertIPv4(m_name, m_port, address) || ConvertIPv6(m_name, m_port, address);
  }
  if (!converted) return false;
  m_addr = address;
  m_resolved = true;
  return true;
}

bool HostAddr::operator==(const HostAddr& other) const {
  return m_port == other.m_port && m_name == other.m_name;
}

bool HostAddr::operator<(const HostAddr& other) const {
  const int order = m_name.compare(other.m_name);
  if (order != 0) return order < 0;
  return m_port < other.m_port;
}

// HostAddrResolver

SmartPointer<HostAddrResolver> HostAddrResolver::Create() {
  return SmartPointer<HostAddrResolver>(new HostAddrResolverIOS());
}

struct HostAddrResolverIOS::Answer {
  std::vector<platform::SocketAddress> addresses;
};

HostAddrResolverIOS::HostAddrResolverIOS() = default;

HostAddrResolverIOS::~HostAddrResolverIOS() {
  // The lookup's own callback holds a reference, so it has answered or been
  // cancelled by now; this only covers a resolver torn down some other way.
  if (m_request) platform::HostResolver::Cancel(m_request);
}

long HostAddrResolverIOS::ResolveWithCallback(const HostAddr& host,
                                              HostAddrCallback callback,
                                              int timeoutMs) {
  SmartPointer<HostAddrResolverIOS> self(this);
  ScopeLocker locker(m_lock);
  if (m_started || m_callback) return ERR_BUSY;
  if (host.IsEmpty()) return ERR_INVALIDARG;
  m_hostAddr = host;
  m_callback = std::move(callback);
  if (m_hostAddr.IsResolved() || m_hostAddr.ResolveIPAddress()) return ERR_OK;

  m_started = true;
  if (timeoutMs >= 1) {
    // Abandons the lookup when it has not answered in time; holds a
    // reference on the resolver until it runs or is cancelled. Without a main
    // runner the post is refused and nothing stays pending.
    TaskRunner::PostDelayedClosureInMainThread(
        FROM_HERE, m_timeout.Wrap(BindSmart(this, &HostAddrResolverIOS::OnTimeout)),
        static_cast<uint32_t>(timeoutMs));
  }
  m_request = platform::HostResolver::Start(m_hostAddr.HostName(),
                                            [self](std::vector<platform::SocketAddress> addresses) {
                                              self->OnResolved(Answer{std::move(addresses)});
                                            });
  if (m_request == 0) {
    // The time-out would have nothing to cancel.
    m_timeout.Cancel();
    return ERR_FAILED;
  }
  return ERR_IO_PENDING;
}

void HostAddrResolverIOS::OnResolved(const Answer& answer) {
  SmartPointer<HostAddrResolverIOS> self(this);
  ScopeLocker locker(m_lock);
  // Cancelled or timed out after the answer was already on its way.
  if (m_request == 0) return;
  m_request = 0;
  // The first address that fits, whatever its family.
  for (const platform::SocketAddress& found : answer.addresses) {
    if (found.length == 0 || found.length > SockAddr::kMaxLength) continue;
    SockAddr address;
    std::memcpy(address.GetMutableSockAddr(), &found.storage, found.length);
    address.SetPort(m_hostAddr.Port());
    m_hostAddr.SetResolvedAddress(address);
    break;
  }
  m_timeout.Cancel();
  // Moved out first: one call. It runs under the lock, which is what lets
  // Cancel promise that no callback runs once it has returned.
  if (HostAddrCallback callback = std::move(m_callback)) {
    callback(SmartPointer<HostAddrResolver>(this));
  }
}

void HostAddrResolverIOS::OnTimeout() {
  ScopeLocker locker(m_lock);
  if (m_request) {
    platform::HostResolver::Cancel(m_request);
    m_request = 0;
  }
}

void HostAddrResolverIOS::Cancel() {
  SmartPointer<HostAddrResolverIOS> self(this);
  HostAddrCallback dropped;
  {
    ScopeLocker locker(m_lock);
    dropped = std::move(m_callback);
    m_timeout.Cancel();
    if (m_request) {
      platform::HostResolver::Cancel(m_request);
      m_request = 0;
    }
  }
  // The requester's reference inside the callback goes outside the lock.
}

bool HostAddrResolverIOS::IsResolved() const {
  ScopeLocker locker(m_lock);
  return m_hostAddr.IsResolved();
}

bool HostAddrResolverIOS::IsError() const {
  ScopeLocker locker(m_lock);
  return m_hostAddr.IsResolved() && m_hostAddr.GetSockAddr().IsEmpty();
}

HostAddr HostAddrResolverIOS::GetHostAddr() const {
  ScopeLocker locker(m_lock);
  return m_hostAddr;
}

SockAddr HostAddrResolverIOS::GetSockAddr() const {
  ScopeLocker locker(m_lock);
  return m_hostAddr.IsResolved() ? m_hostAddr.GetSockAddr() : SockAddr();
}

}  // namespace quorvex
