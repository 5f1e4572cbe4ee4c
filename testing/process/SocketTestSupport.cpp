/*
 * Builds the stream callbacks that write to a CallbackLog, and the loopback sockets that tests
 * connect to. Both callback makers go through one recorder and differ in whether the entry holds a
 * reference to the stream and whether a follow-up runs. The socket helpers bind to port 0 and ask
 * the kernel which port it chose.
 */
#include "testing/process/SocketTestSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

using quorvex::SmartPointer;
using quorvex::SocketStream;
using quorvex::SocketStreamCallback;

namespace {

SocketStreamCallback Recorder(CallbackLog* log, std::string tag, bool keep,
                              std::function<void(SocketStream*, long)> then) {
  // The closure holds the bare log pointer, so the log must outlive every callback that can still
  // fire.
  return [log, tag = std::move(tag), keep, then = std::move(then)](SocketStream* stream,
                                                                   long result) {
    // Logged before the follow-up runs, so state shows the stream as the callback found it; a
    // thread waiting on the log may wake before the follow-up has finished.
    log->Add({tag, result, stream, stream->GetState(), stream->GetThread()->IsCurrentThread(),
              keep ? SmartPointer<SocketStream>(stream) : nullptr});
    if (then) then(stream, result);
  };
}

sockaddr_in LoopbackAnyPort() {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

std::vector<std::string> CallbackLog::Summary() const {
  std::vector<std::string> out;
  // Entries() returns a copy, so the log's lock is not held here; tag "read" with result 5 gives
  // "read:5".
  for (const Entry& e : Entries()) out.push_back(e.tag + ":" + std::to_string(e.result));
  return out;
}

SocketStreamCallback Record(CallbackLog* log, const std::string& tag,
                            std::function<void(SocketStream*, long)> then) {
  return Recorder(log, tag, false, std::move(then));
}

SocketStreamCallback RecordAndKeep(CallbackLog* log, const std::string& tag) {
  return Recorder(log, tag, true, {});
}

unsigned short FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackAnyPort();
  socklen_t length = sizeof(address);
  unsigned short port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// The descriptor stays open without listen(), which reserves the port while connects to it are
// refused.
RefusingPort::RefusingPort() {
  m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackAnyPort();
  socklen_t length = sizeof(address);
  EXPECT_EQ(0, bind(m_fd, reinterpret_cast<sockaddr*>(&address), length));
  getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
  m_port = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() { close(m_fd); }

MuteListener::MuteListener(const char* address) {
  m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in bound = {};
  bound.sin_family = AF_INET;
  socklen_t length = sizeof bound;
  // The first failing step ends the chain and leaves m_port at 0.
  if (m_fd >= 0 && inet_pton(AF_INET, address, &bound.sin_addr) == 1 &&
      bind(m_fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0 && listen(m_fd, 8) == 0 &&
      getsockname(m_fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
    m_port = ntohs(bound.sin_port);
  }
}

MuteListener::~MuteListener() {
  if (m_fd >= 0) close(m_fd);
}

}  // namespace testing_support
