#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Environment.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/ModalViews.h"

namespace platform::services {

// Hands URLs and files to the desktop's applications by running
// `xdg-open` (found on PATH) with the URL or path as its one argument,
// through posix_spawn: no shell ever sees the text. Each child is reaped on
// the main loop (its pidfd is watched); done gets true only for exit
// status 0. At most kMaxRunning children at once; more are refused.
// CanOpen asks `xdg-mime query default` for the URL's scheme handler,
// waiting at most kQuerySeconds. testing/ui/FakeOpener.h records openings
// made through the application instead.
// Main thread only. One per environment (Opener::Shared()); children still
// running when it dies are reaped without a word.
class Opener : public Object {
 public:
  using Done = std::function<void(bool succeeded)>;
  static constexpr size_t kMaxRunning = 16;

  static std::shared_ptr<Opener> Shared() { return Singleton<Opener>::Shared(); }

  // False at once (done not called) for text with control characters, an
  // empty text, a "file:" URL (files go through OpenFile) or when the child
  // could not start.
  bool OpenUrl(const std::string& url, Done done = {});
  // A path that does not begin with "-" is passed as it is; one that does
  // gets "./" before it so it can never read as an option.
  bool OpenFile(const std::string& path, Done done = {});
  // Whether OpenUrl would take the URL.
  static bool AcceptsUrl(const std::string& url);
  // Whether the desktop names an application for the URL's scheme.
  bool CanOpen(const std::string& url);
  // The desktop's default application (its .desktop name) for a MIME type
  // or a file's type, empty when there is none or the query failed.
  std::string DefaultApplicationFor(const std::string& mimeType);
  std::string DefaultApplicationForFile(const std::string& path);
  static constexpr double kQuerySeconds = 5;
  // The open-in menu for a file: a choice sheet from rect in view naming the
  // default application for the file's type ("Open in NAME", then Cancel),
  // or saying that no application opens it (Cancel alone). Choosing the
  // application opens the file. Answers the shown sheet.
  std::shared_ptr<ui::ChoiceSheet> ShowOpenInMenu(const std::string& path, const Rect& rect,
                                                  const std::shared_ptr<ui::View>& view);
  size_t RunningCount() const { return m_children.size(); }
  // Makes this the application's URL opener.
  void Install();

 protected:
  Opener() = default;
  friend struct platform::ObjectAccess;
  void WillDestroy() override;

 private:
  struct Child {
    pid_t pid = -1;
    int pidfd = -1;
    RunLoop::WatchId watch = 0;
    Done done;
  };
  bool Spawn(const std::string& argument, Done done);
  // Runs xdg-mime with these arguments and answers its first output line.
  std::string Query(const std::vector<std::string>& arguments);
  void Reap(int pidfd);

  std::map<int, Child> m_children;  // by pidfd
};

}  // namespace platform::services
