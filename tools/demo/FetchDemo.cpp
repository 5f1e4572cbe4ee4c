/*
 * Sends one GET through the client library's proxy client and checks the answer against the peer's
 * own account of it. ParseTarget splits and vets the URL for both public functions. RunFetchDemo
 * scripts the peer's response first, then sends the request and waits until FetchDelegate has seen
 * the end of the response and the peer's two reports are in. It succeeds only when status line,
 * chunk count, byte count and body pattern all agree.
 */
#include "tools/demo/FetchDemo.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "base/net/UrlParser.h"
#include "clientlib/ZRRepProxyClient.h"
#include "platform/foundation/Object.h"
#include "tools/demo/Say.h"

namespace talvo_demo {

namespace {

// Collects the response of the one request.
class FetchDelegate final : public platform::Object, public talvo::ZRRepProxyClientDelegate {
 public:
  // The callbacks ignore the request id because this client sends only request 1.
  void OnProxyBeginResponse(int32_t) override { began = true; }
  void OnProxyReceiveResponse(int32_t, const platform::Bytes& data) override {
    // Counted per call, since the total is later compared with the number of packages the peer
    // reports.
    ++chunks;
    bytes.append(data.begin(), data.end());
  }
  void OnProxyEndResponse(int32_t, int32_t errCode) override {
    ended = true;
    code = errCode;
  }

  bool began = false;
  bool ended = false;
  int chunks = 0;
  int code = 0;
  std::string bytes;
};

struct Target {
  std::string protocol;
  std::string host;
  int port = 0;
  std::string path;
};

// An http or https URL with a host; the port defaults by the scheme.
bool ParseTarget(const std::string& url, Target& target) {
  quorvex::UrlParser parser(url);
  target.protocol = parser.GetScheme();
  if (target.protocol != "http" && target.protocol != "https") return false;
  std::string host = parser.GetHost();
  target.port = target.protocol == "https" ? 443 : 80;
  const size_t colon = host.rfind(':');
  // A bracket after the last colon means the colon is part of an IPv6 address. "[::1]" therefore
  // keeps the default port, while "[::1]:8443" gives 8443 and the host "[::1]".
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    const std::string digits = host.substr(colon + 1);
    // Five digits at most keep atoi within int; the range test then turns down values such as 0
    // and 70000.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    target.port = std::atoi(digits.c_str());
    if (target.port < 1 || target.port > 65535) return false;
    host.resize(colon);
  }
  // Host and path are pasted into the request text as they are, so a space or line break in either
  // would change its structure; hence this test and the one on the path.
  if (host.empty() || host.find_first_of("@ \r\n") != std::string::npos) return false;
  target.host = host;
  target.path = parser.GetFullPath();
  // An empty path becomes "/", and "?q=1" becomes "/?q=1".
  if (target.path.empty() || target.path[0] != '/') target.path = "/" + target.path;
  return target.path.find_first_of(" \r\n") == std::string::npos;
}

}  // namespace

bool IsFetchableUrl(const std::string& url) {
  Target target;
  return ParseTarget(url, target);
}

bool RunFetchDemo(const std::string& url, const FetchDemoHooks& hooks) {
  Target target;
  if (!ParseTarget(url, target)) {
    Say("talvo: --fetch needs an http or https URL with a host: %s", url.c_str());
    return false;
  }
  // The response is scripted before the request goes out, so the peer has it ready when the
  // request arrives.
  if (!hooks.sendToPeer("{\"cmd\":\"proxy_server\",\"body_size\":" + std::to_string(kFetchBodyBytes) + "}")) {
    Say("talvo: the peer did not take the scripted response");
    return false;
  }
  auto delegate = platform::Make<FetchDelegate>();
  auto client = talvo::ZRRepProxyClient::Create(delegate);
  const std::string request = "GET " + target.path + " HTTP/1.1\r\nHost: " + target.host + "\r\n\r\n";
  Say("client: sends GET %s to %s:%d (%s) as request 1 on a request channel of the session", target.path.c_str(),
      target.host.c_str(), target.port, target.protocol.c_str());
  // The || chain keeps the order begin, send, end and stops at the first call that fails.
  if (!client->BeginRequest(1, target.protocol, target.host, target.port) || !client->SendRequest(1, request) ||
      !client->EndRequest(1, 0)) {
    Say("client: no request channel: the session is not up");
    return false;
  }
  // The response and the peer's reports arrive separately, so all three are awaited. An end with
  // an error code also satisfies this; the code is judged below.
  if (!hooks.waitUntil([&] { return delegate->ended && hooks.peer->requestSeen && hooks.peer->responseSeen; })) {
    Say("talvo: the response did not come (%d chunks so far)", delegate->chunks);
    return false;
  }
  const FetchPeerReport& peer = *hooks.peer;
  Say("server: received request 1: %s %s:%s, %s bytes \"%s\", ended with code %s", peer.protocol.c_str(),
      peer.host.c_str(), peer.port.c_str(), peer.dataSize.c_str(), peer.data.c_str(), peer.code.c_str());
  Say("server: answered \"%s\" in %s packages, %s bytes", peer.statusLine.c_str(), peer.packages.c_str(),
      peer.bytes.c_str());
  // Without a line break, substr takes everything received as the status line, and inOrder starts
  // out false.
  const size_t lineEnd = delegate->bytes.find("\r\n");
  const std::string statusLine = delegate->bytes.substr(0, lineEnd);
  Say("client: status line \"%s\"", statusLine.c_str());
  Say("client: %d chunks, %zu bytes, response ended with code %d", delegate->chunks, delegate->bytes.size(),
      delegate->code);
  // The peer's figures are kept as text, so the local counts are turned into text for the
  // comparison.
  const bool whole = delegate->began && delegate->code == 0 && statusLine == peer.statusLine &&
                     std::to_string(delegate->chunks) == peer.packages &&
                     std::to_string(delegate->bytes.size()) == peer.bytes;
  // The body is the peer's pattern: byte i is i mod 251.
  bool inOrder = lineEnd != std::string::npos;
  const size_t bodyAt = delegate->bytes.find("\r\n\r\n");
  if (bodyAt == std::string::npos) inOrder = false;
  // The body starts four bytes after the blank line's "\r\n\r\n": with bodyAt 100, index 104 must
  // hold 0, 354 must hold 250 and 355 holds 0 again. When no blank line was found, inOrder is
  // already false and the loop does not run.
  for (size_t i = bodyAt + 4; inOrder && i < delegate->bytes.size(); ++i) {
    // Without the cast, bytes above 127 would be negative where char is signed and would never
    // match.
    inOrder = static_cast<unsigned char>(delegate->bytes[i]) == (i - bodyAt - 4) % 251;
  }
  Say(whole && inOrder ? "client: the response arrived whole and in order"
                       : "client: the response differs from what the server sent");
  return whole && inOrder;
}

}  // namespace talvo_demo
