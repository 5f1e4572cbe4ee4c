/*
 * Converts between text, host-order numbers and the system's socket address structures. The family
 * field decides which union member is read, and an empty address yields 0 or empty text. IPv4 text
 * goes through ResolveIPv4 and its name lookup, while FromString converts bracketed IPv6 text
 * itself, without a lookup.
 */
#include "base/net/SockAddr.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cctype>
#include <cstring>

namespace quorvex {

namespace {

// atoi's reading (blanks, sign, leading digits; none gives 0), kept modulo
// 65536 without overflowing on long digit runs.
unsigned short ParsePort(const char* text) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  unsigned value = 0;
  // Masking at each digit keeps the running value below 65536: "65616" passes through 6561 and
  // ends as 80.
  for (; *text >= '0' && *text <= '9'; ++text) value = (value * 10 + (*text - '0')) & 0xFFFFu;
  // A minus sign wraps around, so "-1" becomes 65535; the mask brings 0x10000 back to 0 for "-0".
  return static_cast<unsigned short>(negative ? (0x10000u - value) & 0xFFFFu : value);
}

}  // namespace

SockAddr::SockAddr() { std::memset(&m_addr, 0, sizeof(m_addr)); }

SockAddr::SockAddr(unsigned long ip, unsigned short port) : SockAddr() {
  m_addr.in4.sin_family = AF_INET;
  m_addr.in4.sin_port = htons(port);
  m_addr.in4.sin_addr.s_addr = htonl(static_cast<uint32_t>(ip));
}

SockAddr::SockAddr(const std::string& host, unsigned short port) : SockAddr() {
  ResolveIPv4(host, port);
}

bool SockAddr::ResolveIPv4(const std::string& host, unsigned short port) {
  if (host.empty()) return false;
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return false;
  bool found = false;
  for (addrinfo* ai = result; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
    // Cleared only once a usable entry is found, so a failed lookup leaves the old address whole.
    std::memset(&m_addr, 0, sizeof(m_addr));
    m_addr.in4.sin_family = AF_INET;
    m_addr.in4.sin_port = htons(port);
    m_addr.in4.sin_addr = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    found = true;
    break;
  }
  freeaddrinfo(result);
  return found;
}

socklen_t SockAddr::GetLength() const {
  switch (GetFamily()) {
    case AF_INET:
      return sizeof(sockaddr_in);
    case AF_INET6:
      return sizeof(sockaddr_in6);
    default:
      return 0;
  }
}

unsigned long SockAddr::IPAddr() const {
  return GetFamily() == AF_INET ? ntohl(m_addr.in4.sin_addr.s_addr) : 0;
}

std::string SockAddr::IPAddrString() const {
  char text[INET6_ADDRSTRLEN] = {};
  const char* out = nullptr;
  if (GetFamily() == AF_INET6) {
    out = inet_ntop(AF_INET6, &m_addr.in6.sin6_addr, text, sizeof(text));
  } else if (GetFamily() == AF_INET) {
    out = inet_ntop(AF_INET, &m_addr.in4.sin_addr, text, sizeof(text));
  }
  return out ? std::string(out) : std::string();
}

unsigned short SockAddr::Port() const {
  // sin_port and sin6_port share their offset.
  if (GetFamily() == AF_INET || GetFamily() == AF_INET6) return ntohs(m_addr.in4.sin_port);
  return 0;
}

void SockAddr::SetPort(unsigned short port) {
  if (GetFamily() == AF_INET || GetFamily() == AF_INET6) m_addr.in4.sin_port = htons(port);
}

std::string SockAddr::ToString() const {
  switch (GetFamily()) {
    case AF_UNSPEC:
      return std::string();
    case AF_INET6: {
      std::string text("[");
      text += IPAddrString();
      text += "]:";
      text += std::to_string(Port());
      return text;
    }
    case AF_INET: {
      std::string text = IPAddrString();
      text += ':';
      text += std::to_string(Port());
      return text;
    }
    default: {
      std::string text("(unknown addr family:");
      text += static_cast<char>(GetFamily() & 0xFF);
      text += ')';
      return text;
    }
  }
}

void SockAddr::FromString(const std::string& text) {
  if (text.empty()) return;
  if (text[0] == '[') {
    std::string host;
    // Read before the buffer is cleared: "[::1]" without a port keeps the port held so far.
    unsigned short port = Port();
    size_t close = text.find("]:");
    if (close != std::string::npos) {
      // For "[::1]:443" close is 4, so the host is the 3 characters from 1 and the port text
      // starts at 6.
      host = text.substr(1, close - 1);
      port = ParsePort(text.c_str() + close + 2);
    } else if (text.back() == ']') {
      host = text.substr(1, text.size() - 2);
    }
    // Covers "[]" and a missing closing bracket, both before anything is overwritten.
    if (host.empty()) return;
    std::memset(&m_addr, 0, sizeof(m_addr));
    m_addr.in6.sin6_family = AF_INET6;
    // A text that does not convert leaves the any-address.
    inet_pton(AF_INET6, host.c_str(), &m_addr.in6.sin6_addr);
    m_addr.in6.sin6_port = htons(port);
    return;
  }
  size_t colon = text.find(':');
  if (colon == std::string::npos) {
    ResolveIPv4(text, Port());
  } else {
    ResolveIPv4(text.substr(0, colon), ParsePort(text.c_str() + colon + 1));
  }
}

bool SockAddr::operator!=(const SockAddr& other) const {
  return std::memcmp(m_addr.bytes, other.m_addr.bytes, sizeof(m_addr.bytes)) != 0;
}

}  // namespace quorvex
