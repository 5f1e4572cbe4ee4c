#pragma once

// The demo's delegates of the page's media player and document element: the
// player narrates its source (never its cookie or request headers) and acts
// as the device's local player, reporting its position a few times after
// each change; the document's bytes go to a file under the data root's
// caches, named by the element's safe basename.

#include <functional>
#include <string>
#include <vector>

namespace quorvex {
class RxMediaPlayerRemoteDelegateFactory;
class RxExternalObjectRemoteDelegateFactory;
}

namespace talvo_demo {

// Registers the narrating factories of media players and document
// elements; call on the main thread before a session starts. They live for
// the whole process. The players' and the documents' narration wraps the
// client library's factory when one is given: the library's views get every
// event too.
void RegisterMediaNarration(quorvex::RxMediaPlayerRemoteDelegateFactory* libraryPlayers = nullptr,
                            quorvex::RxExternalObjectRemoteDelegateFactory* libraryDocuments = nullptr);

struct MediaNarrationHooks {
  // Runs the page script with these arguments and sends the commands it
  // prints to the peer; how many were sent, -1 on failure.
  std::function<int(const std::vector<std::string>&)> sendPageCommands;
  // Runs the main loop until the predicate holds (bounded); false on time-out.
  std::function<bool(const std::function<bool()>&)> waitUntil;
  // Installs the listener of the media player packages the peer received,
  // called with the package's name and its "value" field; null removes it.
  std::function<void(std::function<void(const std::string&, const std::string&)>)> listenToPlayerPackages;
};

// The page's player and document: waits until the player has its source
// and the document is written, then has the peer play, pause and seek and
// narrates the one position report the device sends after each. False when
// a step did not happen in time (said on stdout). Main thread.
bool NarrateMedia(const MediaNarrationHooks& hooks);

}  // namespace talvo_demo
