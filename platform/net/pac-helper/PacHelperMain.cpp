// The helper process that runs proxy auto-configuration scripts for
// PacEvaluator: libpacparser on requests read from descriptor 3.
//   talvo-pac-helper TIMEOUT_MS [ADDRESS_SPACE_BYTES]

#include <pacparser.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/net/PacProtocol.h"

namespace {

using namespace platform::pac_protocol;

constexpr size_t kMaxPayloadBytes = 4 * 1024 * 1024 + 1;
constexpr size_t kMaxAnswerBytes = 64 * 1024;

bool ReadAll(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

int DiscardErrors(const char*, va_list) { return 0; }

}  // namespace

// Serves requests until the socket closes. Each request arms a timer that
// ends the helper a second after its parent stops waiting, so a looping
// script dies even when the parent could not kill it. The address space is
// capped before any script runs: a script that allocates without end fails
// its allocation (a script error) or ends the helper, which the parent
// reads as a failed query.
int main(int argc, char** argv) {
  const int fd = kHelperFd;
  const int64_t limitMs = (argc > 1 ? atoll(argv[1]) : 5000) + 1000;
  if (argc > 2) {
    const rlim_t bytes = static_cast<rlim_t>(strtoull(argv[2], nullptr, 10));
    const rlimit cap = {bytes, bytes};
    if (bytes == 0 || setrlimit(RLIMIT_AS, &cap) != 0) return 3;
  }
  signal(SIGALRM, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
  pacparser_set_error_printer(DiscardErrors);
  itimerval armed = {};
  armed.it_value.tv_sec = limitMs / 1000;
  armed.it_value.tv_usec = (limitMs % 1000) * 1000;
  const itimerval disarmed = {};
  // Started: the parent's time-outs count from here, not from the exec.
  if (!WriteFrame(fd, kReplyOk, {})) return 0;
  bool ready = false;
  std::string payload;
  for (;;) {
    char header[kHeaderBytes];
    if (!ReadAll(fd, header, sizeof header)) return 0;
    uint32_t len = FrameLength(header);
    if (len > kMaxPayloadBytes) return 2;
    payload.assign(len, '\0');
    if (len && !ReadAll(fd, payload.data(), len)) return 0;
    setitimer(ITIMER_REAL, &armed, nullptr);
    bool ok = false;
    std::string answer;
    if (header[0] == kLoad) {
      if (ready) pacparser_cleanup();
      ready = pacparser_init() != 0;
      ok = ready && pacparser_parse_pac_string(payload.c_str()) != 0;
    } else if (header[0] == kQuery && ready) {
      size_t split = payload.find('\0');
      std::string url = payload.substr(0, split);
      std::string host = split == std::string::npos ? std::string() : payload.substr(split + 1);
      if (const char* found = pacparser_find_proxy(url.c_str(), host.c_str())) {
        answer = found;
        ok = answer.size() <= kMaxAnswerBytes;
        if (!ok) answer.clear();
      }
    }
    setitimer(ITIMER_REAL, &disarmed, nullptr);
    if (!WriteFrame(fd, ok ? kReplyOk : kReplyError, answer)) return 0;
  }
}
