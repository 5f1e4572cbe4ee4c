#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One way to reach a URL, in the order the system would try them.
enum class ProxyKind { kDirect, kHttp, kHttps, kPacUrl, kPacScript, kOther };

struct ProxyEntry {
  ProxyKind kind = ProxyKind::kDirect;
  std::string host;      // kHttp, kHttps, kOther
  int port = 0;
  std::string user;      // from the proxy's URL, when it names them
  std::string password;
  std::string pac;       // kPacUrl: the script's URL; kPacScript: its text
  std::string scheme;    // kOther: the proxy's scheme or PAC keyword ("socks5", "SOCKS")
  bool operator==(const ProxyEntry&) const = default;
};

std::string DescribeProxy(const ProxyEntry& entry);  // for logs: no password

// The proxy settings of the process: http_proxy, https_proxy (or
// HTTPS_PROXY), no_proxy (or NO_PROXY) and a PAC script's URL. The upper-case
// HTTP_PROXY is ignored: a CGI program's environment can set it from a
// request header.
struct ProxySettings {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
  std::string pacUrl;  // when set, the only entry for every URL
  static ProxySettings FromEnvironment();
};

// The parts of an absolute URL the proxy choice needs.
struct UrlParts {
  std::string scheme;  // lower case
  std::string user;
  std::string password;  // percent-decoded, like user
  std::string host;      // lower case, IPv6 without brackets
  int port = 0;          // the scheme's default when absent (0 when unknown)
};
std::optional<UrlParts> ParseUrlParts(std::string_view url);

// Whether host:port is excluded by a no_proxy list: comma- or
// space-separated entries, "*" for every host, a host name matching itself
// and its subdomains (a leading "." or "*." changes nothing), an IP address
// matching itself, each optionally with ":port".
bool NoProxyMatches(std::string_view noProxy, std::string_view host, int port);

// The entries for url under settings: the PAC URL when set; else the proxy
// of the URL's scheme (http and ws use http_proxy, https and wss
// https_proxy) unless no_proxy excludes the host; else direct. A proxy URL
// without a scheme is an HTTP proxy; its port defaults to 1080 (443 for an
// https:// proxy). Nothing when url does not parse.
std::optional<std::vector<ProxyEntry>> ProxiesForUrl(std::string_view url, const ProxySettings& settings);

// A PAC answer ("PROXY a:8080; HTTPS b:443; DIRECT") as entries in order:
// PROXY and HTTP give kHttp, HTTPS kHttps, DIRECT kDirect, anything else
// (SOCKS, SOCKS5, ...) kOther. Malformed parts are skipped.
std::vector<ProxyEntry> ParsePacAnswer(std::string_view answer);

}  // namespace platform
