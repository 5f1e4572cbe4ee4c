/*
 * Validates and rewrites message heads without keeping state between calls. The parsers report
 * malformed text by returning false, and the header edits work on the caller's head in place. Port
 * parsing in ParseHostPort goes through ParseUnsigned and adds its own range check, while the
 * Connection rewrite counts headers first to decide whether anything has to change.
 */
#include "mellic/HttpProxyHeads.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>

namespace quorvex {

bool HttpProxyHeads::IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  // strchr also matches the terminating NUL, so a zero byte must already have been turned away by
  // the range test above.
  return std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
}

bool HttpProxyHeads::ParseUnsigned(const std::string& text, uint64_t* value) {
  // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so the loop needs no
  // overflow check. Longer text is refused even when it is only padded with zeros, and value stays
  // untouched on failure.
  if (text.empty() || text.size() > 19) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = result;
  return true;
}

size_t HttpProxyHeads::CountHeaders(const HttpCommonHeader& head, const std::string& name) {
  size_t count = 0;
  for (const auto& line : head.GetHeaders()) {
    const std::string lineName = HttpCommonHeader::StripName(line.first);
    if (lineName.size() == name.size() && strncasecmp(lineName.data(), name.data(), name.size()) == 0) {
      ++count;
    }
  }
  return count;
}

std::string HttpProxyHeads::RequestUrl(const HttpRequestHeader& request) {
  const std::string path = request.GetRequestPath();
  if (path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0) return path;
  return request.GetRequestUrl();
}

void HttpProxyHeads::DeleteAll(HttpCommonHeader& head, const char* name) {
  while (head.FindHeader(name) != head.GetHeaders().end()) head.DeleteHeader(name);
}

bool HttpProxyHeads::IsInterimResponse(const std::string& head) {
  if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return false;
  const size_t blank = head.find(' ');
  // For "HTTP/1.1 100" the blank is at 8, and 8 + 4 = 12 just fits, so the three status digits can
  // be read.
  if (blank == std::string::npos || blank + 4 > head.size()) return false;
  return head[blank + 1] == '1' && head.compare(blank + 1, 3, "101") != 0;
}

void HttpProxyHeads::SetConnectionClose(HttpCommonHeader& head) {
  // Only this exact stored spelling is kept; "connection: close" in lower case is deleted and
  // added again.
  if (CountHeaders(head, "Connection") == 1 && head.FindHeader("Connection")->first == "Connection:" &&
      head.FindHeader("Connection")->second == " close\r\n") {
    return;
  }
  while (head.FindHeader("Connection") != head.GetHeaders().end()) head.DeleteHeader("Connection");
  head.AddHeader("Connection", "close");
}

// The outputs may already be written when this returns false, so use them only after true.
bool HttpProxyHeads::ParseHostPort(const std::string& host, bool secure, std::string* name, unsigned short* port) {
  *port = secure ? 443 : 80;
  if (host.empty()) return false;
  std::string portText;
  if (host[0] == '[') {
    // "[::1]:8080" gives close = 4, the literal "::1" and the rest ":8080".
    const size_t close = host.find(']');
    if (close == std::string::npos) return false;
    const std::string literal = host.substr(1, close - 1);
    in6_addr address;
    if (literal.empty() || inet_pton(AF_INET6, literal.c_str(), &address) != 1) return false;
    *name = literal;
    const std::string rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      portText = rest.substr(1);
      if (portText.empty()) return false;
    }
  } else {
    // Splitting at the first colon also turns away bare IPv6: "fe80::1" leaves ":1" as the port,
    // which isn't all digits, and "::1" leaves an empty name.
    const size_t colon = host.find(':');
    *name = host.substr(0, colon);
    if (colon != std::string::npos) {
      portText = host.substr(colon + 1);
      if (portText.empty()) return false;
    }
    if (name->empty()) return false;
    for (char c : *name) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
      if (!ok) return false;
    }
  }
  if (!portText.empty()) {
    uint64_t value = 0;
    if (!ParseUnsigned(portText, &value) || value < 1 || value > 0xFFFF) return false;
    *port = static_cast<unsigned short>(value);
  }
  return true;
}

bool HttpProxyHeads::IsCleanHead(const HttpCommonHeader& head) {
  const std::string& start = head.GetStartLine();
  if (start.size() < 3 || start.compare(start.size() - 2, 2, "\r\n") != 0) return false;
  // The bound leaves out the final CR LF, so a CR or LF found earlier counts as a control
  // character and fails the head.
  for (size_t i = 0; i + 2 < start.size(); ++i) {
    if (IsCtl(static_cast<unsigned char>(start[i]))) return false;
  }
  for (const auto& line : head.GetHeaders()) {
    const std::string& namePart = line.first;
    const std::string& rest = line.second;
    if (namePart.size() < 2 || namePart.back() != ':') return false;
    for (size_t i = 0; i + 1 < namePart.size(); ++i) {
      if (!IsTokenChar(static_cast<unsigned char>(namePart[i]))) return false;
    }
    if (rest.size() < 2 || rest.compare(rest.size() - 2, 2, "\r\n") != 0) return false;
    for (size_t i = 0; i + 2 < rest.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(rest[i]);
      if (IsCtl(c) && c != '\t') return false;
    }
  }
  return true;
}

}  // namespace quorvex
