#pragma once

// What the run's page asks of its user (--dialog KIND [--answer A],
// --select [--answer LABEL], --upload FILE): the page's server asks, the
// page view shows the alert, the drop-down list or takes the file, the run
// answers as a user would, the picture shows the question over the page, and
// the answer the server received is narrated. Main thread.

#include <functional>
#include <string>

namespace talvo_demo {

class PageFile;
class PeerProcess;
class PeerNarrator;
class Narrator;

struct PageAskOptions {
  // alert, confirm, prompt, before-unload, repost or save-login; empty: none.
  std::string dialog;
  // A button's title (prompt: "OK:TEXT" types TEXT first); for --select the
  // label of the item to choose. Empty: the dialog's cancel button, the
  // list's next enabled item.
  std::string answer;
  bool select = false;
  // The file whose bytes answer the page's file input.
  std::string uploadFile;
  bool Any() const { return !dialog.empty() || select || !uploadFile.empty(); }
};

// Whether arg is one of the options above; reads it (and its value through
// next). False for a bad value.
bool IsPageAskOption(const std::string& arg);
bool ParsePageAskOption(const std::string& arg, const std::function<bool(std::string&)>& next,
                        PageAskOptions& options);
// Checks the options together (one question a run; --answer needs one).
bool PageAskOptionsValid(const PageAskOptions& options);
// The usage lines of the options.
std::string PageAsksUsage();

// Once the page's window exists: the page's file input is answered with
// the file's bytes whenever it asks (before the run looks for it, since a
// server may ask at once).
void PreparePageAsks(const PageAskOptions& options, PageFile& file);

// Once the page is drawn: the bundled peer (null: another server, which
// asks by itself) is asked to put the question, which the run answers; png
// is the picture's file (empty: none). False when a step did not happen
// (said).
bool RunPageAsks(const PageAskOptions& options, PeerProcess* peer, PeerNarrator& peerNarrator,
                 const std::string& pageScript, const std::string& png, PageFile& file, const Narrator& narrator);

}  // namespace talvo_demo
