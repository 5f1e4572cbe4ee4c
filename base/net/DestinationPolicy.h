#pragma once

#include <cstdint>
#include <string>

#include "base/net/SockAddr.h"

namespace quorvex {

// Where the device may connect when a server names the destination (the
// device's fetcher, plug-in hosts, media sources): loopback, link-local,
// multicast, reserved and unspecified addresses never; private ranges only
// for a host on the device's local list or with the allowance; loopback only
// with the allowance (tests and the bundled run), or for the client's own
// loopback servers (LocalLoopbackServers below). IPv6 forms that carry an
// IPv4 address (mapped, compatible, NAT64 64:ff9b::/96, 6to4 2002::/16) go
// by that address.
enum class Destination {
  kAllowed,
  kUnresolved,
  kLoopback,
  kLinkLocal,
  kMulticast,
  kUnspecified,
  kPrivate,
};

struct DestinationAllowance {
  bool loopback = false;
  bool privateAddresses = false;
};

// What the policy makes of a resolved address; localHost: the host is on
// the device's local list.
Destination CheckDestination(const SockAddr& address, bool localHost, const DestinationAllowance& allowance);
const char* DestinationName(Destination destination);

// The numeric address a URL's or a host attribute's host text stands for
// ("10.0.0.1", the shorthand IPv4 forms a resolver also takes such as
// "127.1", "[::1]", "::1"), "localhost" as 127.0.0.1; empty for a name.
// Never looks anything up.
SockAddr LiteralAddress(const std::string& host);

// The client's own servers on the loopback address (the local media
// servers), by port and the path prefixes they serve: a server-named URL may
// reach loopback only there. Any thread; a server registers while it
// listens and removes itself when it stops.
class LocalLoopbackServers {
 public:
  static void Add(uint16_t port, const std::string& pathPrefix);
  static void Remove(uint16_t port);
  // Whether path (with its query) at port is served by one of them.
  static bool Serves(uint16_t port, const std::string& path);
};

}  // namespace quorvex
