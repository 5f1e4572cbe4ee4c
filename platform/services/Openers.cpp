/*
 * Opens URLs and files by running xdg-open, and asks xdg-mime which application would take them.
 * OpenUrl and OpenFile check their text and pass it to Spawn, which records the child under its
 * pidfd; the main loop calls Reap when the child ends, and Reap reports to done. The questions go
 * through Query, which blocks the main thread until the answer or its time-out. Install connects
 * both sides to the application's URL handling.
 */
#include "platform/services/Openers.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>

#include <vector>

#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/Application.h"

extern char** environ;

namespace platform::services {

namespace {

// Reads bytes as unsigned, so the bytes of UTF-8 text from 0x80 up are accepted.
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

// Opens the file when the sheet's first button is chosen; keeps itself
// alive while its sheet shows (the sheet's delegate is weak).
class OpenInChoice : public Object, public ui::ChoiceSheetDelegate {
 public:
  std::string path;
  bool hasApplication = false;
  Weak<Opener> opener;
  // A reference to itself. It must be reset once the sheet is gone, or the object would never be
  // freed.
  std::shared_ptr<OpenInChoice> keepAlive;
  void Clicked(ui::ChoiceSheet& sheet, int index) override {
    // Without an application the Cancel button has index 0, so the index alone does not tell that
    // a file should be opened.
    if (hasApplication && index == 0 && index != sheet.CancelIndex())
      if (auto o = opener.Lock()) o->OpenFile(path);
  }
  void DidDismiss(ui::ChoiceSheet&, int) override { keepAlive.reset(); }

 protected:
  OpenInChoice() = default;
  friend struct platform::ObjectAccess;
};

}  // namespace

// Finding the application runs up to two queries before the sheet shows, and each can block for
// about kQuerySeconds.
std::shared_ptr<ui::ChoiceSheet> Opener::ShowOpenInMenu(const std::string& path, const Rect& rect,
                                                        const std::shared_ptr<ui::View>& view) {
  PLATFORM_MAIN_ONLY();
  std::string application = DefaultApplicationForFile(path);
  // "editor.desktop" becomes "editor"; a bare ".desktop" is left alone so that the name does not
  // become empty.
  if (application.size() > 8 && application.compare(application.size() - 8, 8, ".desktop") == 0)
    application.resize(application.size() - 8);
  auto choice = Make<OpenInChoice>();
  choice->path = path;
  choice->hasApplication = !application.empty();
  choice->opener = WeakSelf<Opener>();
  auto sheet = ui::ChoiceSheet::Create(application.empty() ? "No application can open this file" : std::string());
  if (!application.empty()) sheet->AddButton("Open in " + application);
  sheet->SetCancelIndex(sheet->AddButton("Cancel"));
  sheet->SetDelegate(WeakFrom<ui::ChoiceSheetDelegate>(choice));
  choice->keepAlive = choice;
  sheet->ShowFromRect(rect, view);
  // A sheet that did not show will not be dismissed, so the self-reference is dropped here.
  if (!sheet->Visible()) choice->keepAlive.reset();
  return sheet;
}

// A leading "-" is refused because xdg-open would take it as an option. The test for an empty text
// comes first, so url[0] exists.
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
  // "-notes.txt" becomes "./-notes.txt", which names the same file.
  return Spawn(path[0] == '-' ? "./" + path : path, std::move(done));
}

// True means that the child started; whether it succeeded is known later and goes to done. On
// false, done is not called.
bool Opener::Spawn(const std::string& argument, Done done) {
  if (m_children.size() >= kMaxRunning) {
    LogWrite("opener: too many openers running; refused");
    return false;
  }
  std::string program = "xdg-open";
  std::vector<char*> argv = {program.data(), const_cast<char*>(argument.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads from /dev/null, so it cannot take input meant for this process.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    LogWrite("opener: could not start xdg-open");
    return false;
  }
  // A pidfd becomes readable when its process ends. The child has not been waited for yet, so its
  // pid cannot have passed to another process.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Without a pidfd the child is waited for at once rather than left behind.
    int status = 0;
    waitpid(pid, &status, 0);
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // Posted rather than called, so that done runs after Spawn has returned, as it does on the
    // watched path.
    if (done) RunLoop::Main().Post([done = std::move(done), ok] { done(ok); });
    return true;
  }
  Child child{pid, pidfd, 0, std::move(done)};
  // The watch holds a weak reference, so a running child does not keep the Opener alive.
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
  // The child leaves the map before done runs, so done may open something else and finds this
  // place free.
  Child child = std::move(it->second);
  m_children.erase(it);
  RunLoop::Main().UnwatchFd(child.watch);
  int status = 0;
  // The pidfd reported the exit, so this wait does not block for long; it collects the status and
  // removes the zombie.
  pid_t got = waitpid(child.pid, &status, 0);
  close(child.pidfd);
  bool ok = got == child.pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (child.done) child.done(ok);
}

// Empty stands for every failure: no pipe, no program, time-out, a failing exit status or control
// characters in the answer.
std::string Opener::Query(const std::vector<std::string>& arguments) {
  PLATFORM_MAIN_ONLY();
  int out[2];
  // Both ends close on exec; the copy made onto the child's standard output stays open.
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  std::string program = "xdg-mime";
  std::vector<char*> argv = {program.data()};
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed, or the read below would not see the end of output.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return {};
  }
  // Reads until end of output, 4 KiB or the time-out, whichever comes first.
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kQuerySeconds);
  char buffer[512];
  // The size is tested before a read of up to 512 bytes, so the text can end slightly above 4096.
  while (text.size() < 4096) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  // The child closed its output or the time ran out: wait what is left of
  // the time-out for it to end, then kill it.
  int status = 0;
  if (int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); pidfd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd, POLLIN, 0};
    // A negative time-out would make poll wait without limit, hence the floor of 0.
    poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    close(pidfd);
  }
  // Zero means that the child is still running. It is killed and waited for, so no zombie is left,
  // and what it wrote is dropped.
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return {};
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  std::string line = text.substr(0, text.find('\n'));
  return HasControlCharacters(line) ? std::string() : line;
}

// The type must contain "/" and must not begin with "-", which xdg-mime could read as an option.
std::string Opener::DefaultApplicationFor(const std::string& mimeType) {
  if (mimeType.empty() || mimeType.find('/') == std::string::npos || mimeType[0] == '-' || HasControlCharacters(mimeType))
    return {};
  return Query({"query", "default", mimeType});
}

std::string Opener::DefaultApplicationForFile(const std::string& path) {
  if (path.empty() || HasControlCharacters(path)) return {};
  // A failed first query gives an empty type, which DefaultApplicationFor refuses without running
  // anything.
  std::string type = Query({"query", "filetype", path[0] == '-' ? "./" + path : path});
  return DefaultApplicationFor(type);
}

bool Opener::CanOpen(const std::string& url) {
  if (!AcceptsUrl(url)) return false;
  size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return !DefaultApplicationFor("x-scheme-handler/" + scheme).empty();
}

void Opener::Install() {
  // The application's handler does not own the Opener; once it is gone, the handler answers false.
  Weak<Opener> weak = WeakSelf<Opener>();
  ui::Application::Shared()->SetUrlOpener([weak](const std::string& url, bool checkOnly) {
    auto self = weak.Lock();
    if (!self) return false;
    return checkOnly ? self->CanOpen(url) : self->OpenUrl(url);
  });
}

// Blocks until the remaining children have ended, and drops their done callbacks uncalled.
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
