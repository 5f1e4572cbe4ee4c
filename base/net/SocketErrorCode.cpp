/*
 * Maps result codes to their names through a table ordered by distance from ERR_IO_PENDING.
 */
#include "base/net/SocketErrorCode.h"

#include <cstdio>

namespace quorvex {

std::string SocketErrorCode::ErrorToText(long code) {
  static const char* const kNames[] = {
      "ERR_IO_PENDING", "ERR_BUSY",     "ERR_FAILED", "ERR_INVALIDARG",
      "ERR_DISCONNECTED", "ERR_SECURITY", "ERR_AGAIN",  "ERR_TIMEOUT",
      "ERR_SHUTDOWN",   "ERR_PROXY",    "ERR_PROXY_AUTH",
  };
  if (code == ERR_OK) return "ERR_OK";
  // Codes run downwards: -1002 gives index 2, ERR_FAILED; -1011 lies past the table and becomes
  // decimal text.
  if (code <= ERR_IO_PENDING && code >= ERR_PROXY_AUTH) return kNames[ERR_IO_PENDING - code];
  char text[32];
  snprintf(text, sizeof(text), "%ld", code);
  return text;
}

}  // namespace quorvex
