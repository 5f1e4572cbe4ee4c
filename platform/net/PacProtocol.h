#pragma once

// Frames between PacEvaluator and its helper process: one byte of kind, a
// 32-bit little-endian length, then the payload.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::pac_protocol {

constexpr char kLoad = 'S';   // payload: the script
constexpr char kQuery = 'Q';  // payload: URL, NUL, host
constexpr char kReplyOk = '0';  // also sent once when the helper has started
constexpr char kReplyError = '1';
constexpr size_t kHeaderBytes = 5;
// The helper's socket descriptor.
constexpr int kHelperFd = 3;

inline bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

inline bool WriteFrame(int fd, char kind, std::string_view payload) {
  char header[kHeaderBytes] = {kind};
  uint32_t len = uint32_t(payload.size());
  for (int i = 0; i < 4; ++i) header[1 + i] = char((len >> (8 * i)) & 0xff);
  return WriteAll(fd, header, sizeof header) && WriteAll(fd, payload.data(), payload.size());
}

inline uint32_t FrameLength(const char* header) {
  uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len |= uint32_t(uint8_t(header[1 + i])) << (8 * i);
  return len;
}

}  // namespace platform::pac_protocol
