/*
 * Sorts a resolved socket address into allowed or a reason for refusal, and supplies what callers
 * need around that decision. CheckDestination reduces IPv6 forms that embed an IPv4 address to
 * those four bytes and puts them through the IPv4 range checks; other IPv6 addresses are judged on
 * their own bytes. LiteralAddress turns numeric host text into an address CheckDestination can
 * take. LocalLoopbackServers keeps a process-wide table of ports and path prefixes under one lock;
 * CheckDestination does not consult it, so a caller has to combine a kLoopback answer with Serves
 * itself.
 */
#include "base/net/DestinationPolicy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/thread/Lock.h"

namespace quorvex {

Destination CheckDestination(const SockAddr& address, bool localHost, const DestinationAllowance& allowance) {
  uint8_t v4[4];
  bool isV4 = false;
  if (address.GetFamily() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address.GetSockAddr());
    std::memcpy(v4, &in->sin_addr, 4);
    isV4 = true;
  } else if (address.GetFamily() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address.GetSockAddr());
    const uint8_t* b = in6->sin6_addr.s6_addr;
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static const uint8_t kZero[16] = {};
    // NAT64's well-known prefix 64:ff9b::/96.
    static const uint8_t kNat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
    const bool allZeroButLast = std::memcmp(b, kZero, 15) == 0;
    // Forms that carry an IPv4 address go by that address: mapped
    // (::ffff:a.b.c.d), compatible (::a.b.c.d, beyond :: and ::1), NAT64
    // and 6to4 (2002:aabb:ccdd::/48).
    if (std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kNat64, 12) == 0 ||
        (std::memcmp(b, kZero, 12) == 0 && !(allZeroButLast && b[15] <= 1))) {
      std::memcpy(v4, b + 12, 4);
      isV4 = true;
    } else if (b[0] == 0x20 && b[1] == 0x02) {
      // 6to4 carries it right after the prefix: 2002:7f00:1:: gives 127.0.0.1.
      std::memcpy(v4, b + 2, 4);
      isV4 = true;
    } else {
      if (allZeroButLast && b[15] == 0) return Destination::kUnspecified;
      if (allZeroButLast && b[15] == 1) return allowance.loopback ? Destination::kAllowed : Destination::kLoopback;
      if (b[0] == 0xFF) return Destination::kMulticast;
      // fe80::/10: the mask keeps the top two bits of the second byte, so fe80 through febf match.
      if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return Destination::kLinkLocal;
      // fc00::/7: dropping the lowest bit makes fc and fd both match.
      if ((b[0] & 0xFE) == 0xFC && !localHost && !allowance.privateAddresses) return Destination::kPrivate;
      return Destination::kAllowed;
    }
  } else {
    return Destination::kUnresolved;
  }
  if (!isV4) return Destination::kUnresolved;
  if (v4[0] == 0) return Destination::kUnspecified;
  if (v4[0] == 127) return allowance.loopback ? Destination::kAllowed : Destination::kLoopback;
  if (v4[0] == 169 && v4[1] == 254) return Destination::kLinkLocal;
  if (v4[0] >= 224) return Destination::kMulticast;  // multicast, reserved and broadcast
  const bool isPrivate = v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xF0) == 16) || (v4[0] == 192 && v4[1] == 168);
  if (isPrivate && !localHost && !allowance.privateAddresses) return Destination::kPrivate;
  return Destination::kAllowed;
}

const char* DestinationName(Destination destination) {
  // With no default case a compiler can warn when a new enumerator has no text; the "?" below is
  // left for values outside the enum.
  switch (destination) {
    case Destination::kAllowed:
      return "allowed";
    case Destination::kUnresolved:
      return "not resolved";
    case Destination::kLoopback:
      return "loopback address";
    case Destination::kLinkLocal:
      return "link-local address";
    case Destination::kMulticast:
      return "multicast or reserved address";
    case Destination::kUnspecified:
      return "unspecified address";
    case Destination::kPrivate:
      return "private address of a host not on the local list";
  }
  return "?";
}

SockAddr LiteralAddress(const std::string& host) {
  SockAddr address;
  std::string text = host;
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // A trailing dot names the same host.
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (text.empty()) return address;
  if (strcasecmp(text.c_str(), "localhost") == 0) return SockAddr(0x7F000001ul, 0);
  in_addr v4{};
  // inet_aton takes the shorthand forms ("127.1", "0x7f.1", "2130706433")
  // that resolvers and players take too.
  if (inet_aton(text.c_str(), &v4) != 0) return SockAddr(ntohl(v4.s_addr), 0);
  in6_addr v6{};
  // A zone suffix is cut off because inet_pton refuses it: "fe80::1%en0" is parsed as fe80::1. The
  // scope id is left at 0.
  const std::string bare = text.substr(0, text.find('%'));
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(address.GetMutableSockAddr());
    std::memset(in6, 0, sizeof(*in6));
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = v6;
  }
  return address;
}

namespace {

struct Servers {
  Lock lock;
  std::map<uint16_t, std::vector<std::string>> prefixes GUARDED_BY(lock);
};

Servers& TheServers() {
  // Created on first use and never destroyed, so a thread still running during process exit can
  // use the table.
  static Servers* servers = new Servers;
  return *servers;
}

}  // namespace

void LocalLoopbackServers::Add(uint16_t port, const std::string& pathPrefix) {
  // Serves compares from the start of a path that begins with '/', so a prefix without one could
  // not match, and an empty prefix would match every path.
  if (port == 0 || pathPrefix.empty() || pathPrefix[0] != '/') return;
  Servers& servers = TheServers();
  ScopeLocker locker(servers.lock);
  std::vector<std::string>& list = servers.prefixes[port];
  for (const std::string& known : list) {
    if (known == pathPrefix) return;
  }
  list.push_back(pathPrefix);
}

void LocalLoopbackServers::Remove(uint16_t port) {
  Servers& servers = TheServers();
  ScopeLocker locker(servers.lock);
  // Drops all prefixes of the port at once, whichever calls added them.
  servers.prefixes.erase(port);
}

bool LocalLoopbackServers::Serves(uint16_t port, const std::string& path) {
  // A path that climbs out of its prefix is not the server's.
  if (path.empty() || path[0] != '/' || path.find("/..") != std::string::npos) return false;
  Servers& servers = TheServers();
  ScopeLocker locker(servers.lock);
  auto found = servers.prefixes.find(port);
  if (found == servers.prefixes.end()) return false;
  for (const std::string& prefix : found->second) {
    // compare stops at the end of a shorter path, which then differs: "/me" does not match the
    // prefix "/media/".
    if (path.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

}  // namespace quorvex
