#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/net/HttpHeader.h"
#include "base/net/ProxySocketStream.h"
#include "base/task/Closure.h"

namespace quorvex {

// The HTTP proxy an HttpProxyChannel's upstream connection goes through,
// and the channel's own answer to that proxy's challenge. Credentials go
// only on plain requests sent through the proxy that asked for them; a 407
// that came through a CONNECT tunnel is the origin's and is never answered.
//
// Threads: the proxy thread only, through its owner. Owned by value by the
// channel's upstream connector and dies with it.
class HttpProxyUpstreamAuth {
 public:
  static constexpr int kMaxAnswers = 2;

  // Asks the user for credentials and gives the proxy settings as they are
  // afterwards; false when the channel ended meanwhile.
  using Prompt = Callback<bool(const ProxySocketStream::ProxyAuthRequest& request,
                               std::vector<ProxySocketStream::ProxySetting>* settings)>;

  // The first HTTP proxy of settings carries the next connection; without
  // one it goes direct.
  void Route(const std::vector<ProxySocketStream::ProxySetting>& settings);
  bool ViaHttpProxy() const { return m_viaHttpProxy; }
  const ProxySocketStream::ProxySetting& HttpProxySetting() const { return m_httpProxy; }

  // request as it goes upstream: with the absolute URL and the proxy's
  // credentials when sent plain through the HTTP proxy that asked for them.
  std::string HeadFor(const HttpRequestHeader& request) const;

  // True the first time a CONNECT is refused for the settings' credentials:
  // the user is asked once, then the settings are tried again.
  bool TakeTunnelPrompt();

  // The answer to a 407 of response from the HTTP proxy in use: true when
  // credentials for that proxy were made and the request is to be sent
  // again. Prompts first when the settings hold none or an answer was
  // refused already.
  bool AnswerChallenge(const HttpResponseHeader& response, const HttpRequestHeader& request, Prompt prompt);

 private:
  ProxySocketStream::ProxySetting m_httpProxy;
  bool m_viaHttpProxy = false;
  int m_answers = 0;
  int m_tunnelPrompts = 0;
  // The answer, and the proxy it is for.
  struct Credentials {
    std::string host;
    int32_t port = 0;
    std::string value;
  } m_credentials;
};

}  // namespace quorvex
