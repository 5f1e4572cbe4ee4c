/*
 * Shapes request heads for an upstream HTTP proxy and answers its 407 challenges. Route picks the
 * proxy, HeadFor writes the head, and AnswerChallenge computes credentials that the next HeadFor
 * call includes. A true result from AnswerChallenge therefore means the request can be sent again
 * with a new head.
 */
#include "mellic/HttpProxyUpstreamAuth.h"

#include <algorithm>
#include <map>

#include "base/net/HttpAuth.h"
#include "mellic/HttpProxyHeads.h"

namespace quorvex {

void HttpProxyUpstreamAuth::Route(const std::vector<ProxySocketStream::ProxySetting>& settings) {
  m_viaHttpProxy = false;
  // The first HTTP proxy in the list wins; other kinds are passed over.
  for (const ProxySocketStream::ProxySetting& setting : settings) {
    if (setting.kind == ProxySocketStream::KIND_HTTP_PROXY) {
      m_httpProxy = setting;
      m_viaHttpProxy = true;
      break;
    }
  }
}

std::string HttpProxyUpstreamAuth::HeadFor(const HttpRequestHeader& request) const {
  // HTTPS goes through a CONNECT tunnel with TLS to the origin inside it:
  // what is sent there reaches the origin, not the proxy.
  if (!m_viaHttpProxy || request.IsSecure()) return request.ToString();
  // Works on a copy, so the proxy's credentials never enter the caller's request.
  HttpRequestHeader head;
  head.SetStartLine(request.GetStartLine());
  head.GetHeaders() = request.GetHeaders();
  // Plain requests through an HTTP proxy carry the absolute URL.
  if (head.GetRequestPath().rfind("http", 0) != 0) {
    head.SetRequestPath(std::string("http://") + head.QueryHeader("Host") + head.GetRequestPath());
  }
  // Credentials go only to the host and port they were computed for; a later Route may have chosen
  // another proxy.
  if (!m_credentials.value.empty() && m_credentials.host == m_httpProxy.host &&
      m_credentials.port == m_httpProxy.port) {
    head.AddHeader("Proxy-Authorization", m_credentials.value);
  }
  return head.ToString();
}

bool HttpProxyUpstreamAuth::TakeTunnelPrompt() {
  if (m_tunnelPrompts >= 1) return false;
  ++m_tunnelPrompts;
  return true;
}

bool HttpProxyUpstreamAuth::AnswerChallenge(const HttpResponseHeader& response, const HttpRequestHeader& request,
                                            Prompt prompt) {
  if (response.GetStatusCode() != 407 || !m_viaHttpProxy || request.IsSecure() || m_answers >= kMaxAnswers) {
    return false;
  }
  std::string scheme;
  std::map<std::string, std::string> parameters;
  if (!ParseHttpAuthenticate(response.QueryHeader("Proxy-Authenticate"), scheme, parameters)) return false;
  // The first challenge is answered with the configured user name, if there is one. A further
  // challenge means that answer was not accepted, so the user is asked.
  if (m_answers > 0 || m_httpProxy.userName.empty()) {
    ProxySocketStream::ProxyAuthRequest ask;
    ask.kind = m_httpProxy.kind;
    ask.host = m_httpProxy.host;
    ask.port = m_httpProxy.port;
    auto realm = parameters.find("realm");
    if (realm != parameters.end()) ask.realm = realm->second;
    std::vector<ProxySocketStream::ProxySetting> settings;
    if (!prompt(ask, &settings)) return false;
    for (const ProxySocketStream::ProxySetting& setting : settings) {
      if (setting.host == m_httpProxy.host && setting.port == m_httpProxy.port) {
        m_httpProxy = setting;
        break;
      }
    }
  }
  std::string uri = request.GetRequestPath();
  if (uri.rfind("http", 0) == 0) {
    const size_t authority = uri.find("://");
    const size_t slash = authority == std::string::npos ? std::string::npos : uri.find('/', authority + 3);
    uri = slash == std::string::npos ? "/" : uri.substr(slash);
  }
  std::string credentials;
  if (!ComputeHttpAuthorization(scheme, parameters, m_httpProxy.userName, m_httpProxy.password,
                                request.GetRequestMethod(), uri, "", credentials) ||
      std::any_of(credentials.begin(), credentials.end(), [](char c) {
        // A control character such as a line break would end the header line early, so such
        // credentials are refused.
        return HttpProxyHeads::IsCtl(static_cast<unsigned char>(c)) && c != '\t';
      })) {
    return false;
  }
  m_credentials = {m_httpProxy.host, m_httpProxy.port, credentials};
  // Only computed answers count towards kMaxAnswers, which ends the exchange with a proxy that
  // keeps refusing.
  ++m_answers;
  return true;
}

}  // namespace quorvex
