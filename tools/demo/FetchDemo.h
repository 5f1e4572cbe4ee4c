#pragma once

// --fetch URL: one request through the client library's request-channel
// client over the run's session, answered by the bundled peer's scripted
// response; prints the status line, the chunks and bytes that came back,
// and the peer's report of the request. Main thread.

#include <functional>
#include <string>

namespace talvo_demo {

// What the peer reported of the request and of its answer.
struct FetchPeerReport {
  bool requestSeen = false;
  std::string protocol, host, port, data, dataSize, code;
  bool responseSeen = false;
  std::string statusLine, packages, bytes;
};

struct FetchDemoHooks {
  // Sends one JSON command to the peer.
  std::function<bool(const std::string& command)> sendToPeer;
  // Runs the main loop until predicate holds (bounded); whether it did.
  std::function<bool(const std::function<bool()>& predicate)> waitUntil;
  // Filled by the run's peer narration as the peer's events come.
  const FetchPeerReport* peer = nullptr;
};

// The response body the peer is told to answer with, in bytes.
inline constexpr int kFetchBodyBytes = 1 << 20;

// Whether url is an http or https URL with a host that --fetch can send.
bool IsFetchableUrl(const std::string& url);

// False (after saying why) when the URL is no http(s) URL, no channel
// could be opened, or what came back differs from what the peer sent.
bool RunFetchDemo(const std::string& url, const FetchDemoHooks& hooks);

}  // namespace talvo_demo
