#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/net/HttpHeader.h"

namespace quorvex {

// The checks and edits of message heads that an HttpProxyChannel's reader,
// connector and relay share.
//
// Threads: pure functions, any thread.
struct HttpProxyHeads {
  // "name[:port]" or "[v6][:port]" into a host name or address and a port
  // (443 when secure, else 80). False for anything else: empty, blanks or
  // control characters, user information, a bad or out-of-range port, an
  // unbracketed IPv6 address.
  static bool ParseHostPort(const std::string& host, bool secure, std::string* name, unsigned short* port);
  // A head whose start line and header lines are free of control characters
  // (a tab in a value aside), each ended by exactly one CR LF, every header
  // line a token name with ':'. Catches values decoded into line breaks.
  static bool IsCleanHead(const HttpCommonHeader& head);

  static bool IsTokenChar(unsigned char c);
  static bool IsCtl(unsigned char c) { return c < 0x20 || c == 0x7f; }
  // Digits only, no sign or blanks, no overflow.
  static bool ParseUnsigned(const std::string& text, uint64_t* value);
  static size_t CountHeaders(const HttpCommonHeader& head, const std::string& name);
  static void DeleteAll(HttpCommonHeader& head, const char* name);
  // The URL a request names: its path when the client already gave an
  // absolute one, else built from the scheme, Host and path.
  static std::string RequestUrl(const HttpRequestHeader& request);
  // A complete head whose status is 1xx other than 101.
  static bool IsInterimResponse(const std::string& head);
  // Exactly one "Connection: close", wherever and however often the header
  // stood before. A sole "Connection: close" stays where it is, so that a
  // resent request keeps the head its proof of origin was computed over.
  static void SetConnectionClose(HttpCommonHeader& head);
};

}  // namespace quorvex
