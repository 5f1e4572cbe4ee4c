#pragma once

#include <string>

namespace quorvex {

// Result codes of socket streams, datagram sockets and name resolution. The
// classes that report them derive from this one so the names are in scope.
// Non-negative results are byte counts (or 0 for success).
class SocketErrorCode {
 public:
  static constexpr int ERR_OK = 0;
  static constexpr int ERR_IO_PENDING = -1000;   // accepted; one callback follows
  static constexpr int ERR_BUSY = -1001;         // an operation of that kind is pending
  static constexpr int ERR_FAILED = -1002;       // wrong state, or a system call failed
  static constexpr int ERR_INVALIDARG = -1003;
  static constexpr int ERR_DISCONNECTED = -1004;
  static constexpr int ERR_SECURITY = -1005;
  static constexpr int ERR_AGAIN = -1006;
  static constexpr int ERR_TIMEOUT = -1007;
  static constexpr int ERR_SHUTDOWN = -1008;
  static constexpr int ERR_PROXY = -1009;
  static constexpr int ERR_PROXY_AUTH = -1010;
  // -1011 (no name): the connect's name resolution failed or timed out.

  // The code's name, or the value in decimal when it has none.
  static std::string ErrorToText(long code);
};

}  // namespace quorvex
