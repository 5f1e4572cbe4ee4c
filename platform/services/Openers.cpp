#include "platform/services/Openers.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/Application.h"

extern char** environ;

namespace platform::services {

namespace {

bool HasControlCharacters(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool StartsWithFileScheme(const std::string& url) {
  size_t i = 0;
  while (i < url.size() && (url[i] == ' ')) ++i;
  std::string head = url.substr(i, 5);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head == "file:";
}

}  // namespace

bool Opener::AcceptsUrl(const std::string& url) {
  return !url.empty() && !HasControlCharacters(url) && !StartsWithFileScheme(url) && url[0] != '-';
}

bool Opener::OpenUrl(const std::string& url, Done done) {
  PLATFORM_MAIN_ONLY();
  if (!AcceptsUrl(url)) {
    LogWrite("opener: refused a URL (a file URL, control characters or an option)");
    return false;
  }
  return Spawn(url, std::move(done));
}

bool Opener::OpenFile(const std::string& path, Done done) {
  PLATFORM_MAIN_ONLY();
  if (path.empty() || HasControlCharacters(path)) return false;
  return Spawn(path[0] == '-' ? "./" + path : path, std::move(done));
}

bool Opener::Spawn(const std::string& argument, Done done) {
  if (m_children.size() >= kMaxRunning) {
    LogWrite("opener: too many openers running; refused");
    return false;
  }
  std::string program = "xdg-open";
  std::vector<char*> argv = {program.data(), const_cast<char*>(argument.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    LogWrite("opener: could not start xdg-open");
    return false;
  }
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Without a pidfd the child is waited for at once rather than left behind.
    int status = 0;
    waitpid(pid, &status, 0);
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done) RunLoop::Main().Post([done = std::move(done), ok] { done(ok); });
    return true;
  }
  Child child{pid, pidfd, 0, std::move(done)};
  Weak<Opener> weak = WeakSelf<Opener>();
  child.watch = RunLoop::Main().WatchFd(pidfd, POLLIN, [weak, pidfd](short) {
    if (auto self = weak.Lock()) self->Reap(pidfd);
  });
  m_children.emplace(pidfd, std::move(child));
  return true;
}

void Opener::Reap(int pidfd) {
  auto it = m_children.find(pidfd);
  if (it == m_children.end()) return;
  Child child = std::move(it->second);
  m_children.erase(it);
  RunLoop::Main().UnwatchFd(child.watch);
  int status = 0;
  pid_t got = waitpid(child.pid, &status, 0);
  close(child.pidfd);
  bool ok = got == child.pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (child.done) child.done(ok);
}

void Opener::Install() {
  Weak<Opener> weak = WeakSelf<Opener>();
  ui::Application::Shared()->SetUrlOpener([weak](const std::string& url, bool checkOnly) {
    auto self = weak.Lock();
    if (!self) return false;
    return checkOnly ? AcceptsUrl(url) : self->OpenUrl(url);
  });
}

void Opener::WillDestroy() {
  for (auto& [fd, child] : m_children) {
    RunLoop::Main().UnwatchFd(child.watch);
    int status = 0;
    waitpid(child.pid, &status, 0);
    close(child.pidfd);
  }
  m_children.clear();
  Object::WillDestroy();
}

}  // namespace platform::services
