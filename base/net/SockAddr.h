#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace quorvex {

// One IPv4 or IPv6 socket address, held as the system's own structure so it
// can be handed to bind, connect, sendto, accept, getsockname and getpeername
// directly. Family AF_UNSPEC (0) means empty. Copied by value; two addresses
// differ when any byte of the buffer differs, so every address is built from
// a zeroed buffer.
class SockAddr {
 public:
  // Room for the largest address kept here (sockaddr_in6).
  static constexpr socklen_t kMaxLength = sizeof(sockaddr_in6);

  SockAddr();
  SockAddr(const SockAddr& other) = default;
  SockAddr& operator=(const SockAddr& other) = default;
  // IPv4 address and port, both in host order.
  SockAddr(unsigned long ip, unsigned short port);
  // Numeric IPv4 text or a host name, looked up (blocking) for an IPv4
  // address; empty when the lookup gives none.
  SockAddr(const std::string& host, unsigned short port);

  bool IsEmpty() const { return GetFamily() == AF_UNSPEC; }
  // Marks the address empty; the other bytes stay.
  void Clear() { m_addr.sa.sa_family = AF_UNSPEC; }

  int GetFamily() const { return m_addr.sa.sa_family; }
  // 16 for IPv4, 28 for IPv6, 0 otherwise: the length passed to the system.
  socklen_t GetLength() const;
  const sockaddr* GetSockAddr() const { return &m_addr.sa; }
  // For calls that fill the address in (accept, getsockname, recvfrom).
  sockaddr* GetMutableSockAddr() { return &m_addr.sa; }

  // IPv4 address in host order; 0 for other families.
  unsigned long IPAddr() const;
  // Numeric text of the address; empty for other families.
  std::string IPAddrString() const;
  unsigned short Port() const;
  // Ignored unless the address is IPv4 or IPv6.
  void SetPort(unsigned short port);

  // "10.0.0.1:80", "[::1]:443", "" when empty.
  std::string ToString() const;
  // Parses "host[:port]" or "[ipv6][:port]"; a text that gives no address
  // leaves this one unchanged. Host names are looked up (blocking).
  void FromString(const std::string& text);

  bool operator!=(const SockAddr& other) const;

 private:
  union Storage {
    sockaddr sa;
    sockaddr_in in4;
    sockaddr_in6 in6;
    unsigned char bytes[kMaxLength];
  };
  // Stores the first IPv4 address found for host, with port; false (and
  // nothing changed) when there is none.
  bool ResolveIPv4(const std::string& host, unsigned short port);

  Storage m_addr;
};

}  // namespace quorvex
