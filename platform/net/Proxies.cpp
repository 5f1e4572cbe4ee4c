/*
 * Works out from settings, URLs and PAC answers which proxies may serve a request, without any
 * network access. ProxiesForUrl parses the URL, gives a PAC URL precedence, and otherwise checks
 * the no_proxy list before it reads the setting for the scheme. The answer of a PAC script that
 * ran elsewhere becomes the same kind of entries through ParsePacAnswer. The parsers share
 * SplitHostPort and ParsePort, and nothing is remembered between calls.
 */
#include "platform/net/Proxies.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

namespace platform {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An incomplete or invalid escape stays as it stands: "p%40ss" gives "p@ss", while "50%" and "%zz"
// come back unchanged.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += char(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

int DefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

// Leaves the target alone on failure, so callers can preset a default. The limit of five
// characters keeps the value far from int overflow; "65536" and "-1" fail the range check, "80x"
// the end check, and "0" passes.
bool ParsePort(std::string_view text, int* port) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 65535) return false;
  *port = value;
  return true;
}

// host[:port] or [v6][:port]; false when malformed.
bool SplitHostPort(std::string_view authority, std::string* host, std::string_view* port) {
  // The closing bracket, not a colon, ends the host here, since an IPv6 address contains colons
  // itself: "[::1]:8080" gives "::1" and "8080".
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    *host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    *port = rest.empty() ? std::string_view() : rest.substr(1);
    return !host->empty();
  }
  // Without a colon the host is the whole text. "host" and "host:" both leave the port empty, and
  // the caller decides whether that is allowed.
  size_t colon = authority.rfind(':');
  *host = authority.substr(0, colon);
  *port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
  return !host->empty();
}

// A proxy URL of an environment variable as an entry; nothing when empty or
// malformed.
std::optional<ProxyEntry> ProxyFromSetting(std::string_view setting) {
  while (!setting.empty() && std::isspace(static_cast<unsigned char>(setting.back()))) setting.remove_suffix(1);
  while (!setting.empty() && std::isspace(static_cast<unsigned char>(setting.front()))) setting.remove_prefix(1);
  if (setting.empty()) return std::nullopt;
  std::string text(setting);
  // "bob:p%40ss@Proxy:3128" is thus read as an http URL and ends as user bob, password p@ss, host
  // proxy and port 3128.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  size_t schemeEnd = text.find("://");
  std::string scheme = Lower(std::string_view(text).substr(0, schemeEnd));
  std::string_view rest = std::string_view(text).substr(schemeEnd + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  ProxyEntry entry;
  // The last @ ends the user info, so a password may contain a bare @. The first colon within it
  // ends the user name, so a password may contain colons too.
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    size_t colon = userinfo.find(':');
    entry.user = PercentDecode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) entry.password = PercentDecode(userinfo.substr(colon + 1));
    rest = rest.substr(at + 1);
  }
  std::string_view port;
  if (!SplitHostPort(rest, &entry.host, &port)) return std::nullopt;
  entry.host = Lower(entry.host);
  if (scheme == "http") {
    entry.kind = ProxyKind::kHttp;
    entry.port = 1080;
  } else if (scheme == "https") {
    entry.kind = ProxyKind::kHttps;
    entry.port = 443;
  } else {
    entry.kind = ProxyKind::kOther;
    entry.scheme = scheme;
    entry.port = 1080;
  }
  // A bad port voids the whole setting instead of falling back to the default set above.
  if (!port.empty() && !ParsePort(port, &entry.port)) return std::nullopt;
  return entry;
}

bool IsIpAddress(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

std::string DescribeProxy(const ProxyEntry& e) {
  auto hostPort = [&] {
    std::string h = e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host;
    return h + ":" + std::to_string(e.port) + (e.user.empty() ? "" : " (user " + e.user + ")");
  };
  switch (e.kind) {
    case ProxyKind::kDirect: return "DIRECT";
    case ProxyKind::kHttp: return "HTTP " + hostPort();
    case ProxyKind::kHttps: return "HTTPS " + hostPort();
    case ProxyKind::kPacUrl: return "PAC " + e.pac;
    case ProxyKind::kPacScript: return "PAC script (" + std::to_string(e.pac.size()) + " bytes)";
    case ProxyKind::kOther: return e.scheme + " " + hostPort();
  }
  return "?";
}

ProxySettings ProxySettings::FromEnvironment() {
  ProxySettings s;
  s.httpProxy = Env("http_proxy");
  s.httpsProxy = Env("https_proxy");
  // An empty lower-case variable counts as unset, so the upper-case one is used then too.
  if (s.httpsProxy.empty()) s.httpsProxy = Env("HTTPS_PROXY");
  s.noProxy = Env("no_proxy");
  if (s.noProxy.empty()) s.noProxy = Env("NO_PROXY");
  return s;
}

std::optional<UrlParts> ParseUrlParts(std::string_view url) {
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
  UrlParts parts;
  parts.scheme = Lower(url.substr(0, schemeEnd));
  for (char c : parts.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = url.substr(schemeEnd + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    size_t colon = userinfo.find(':');
    parts.user = PercentDecode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) parts.password = PercentDecode(userinfo.substr(colon + 1));
    rest = rest.substr(at + 1);
  }
  std::string_view port;
  if (!SplitHostPort(rest, &parts.host, &port)) return std::nullopt;
  for (char c : parts.host) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '\0') return std::nullopt;
  }
  parts.host = Lower(parts.host);
  parts.port = DefaultPort(parts.scheme);
  if (!port.empty() && !ParsePort(port, &parts.port)) return std::nullopt;
  return parts;
}

bool NoProxyMatches(std::string_view noProxy, std::string_view hostIn, int port) {
  // Trailing dots, which mark a fully qualified name, are dropped from host and pattern alike, so
  // that "example.com." and "example.com" match.
  std::string host = Lower(hostIn);
  while (!host.empty() && host.back() == '.') host.pop_back();
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t end = noProxy.find_first_of(", \t", start);
    if (end == std::string_view::npos) end = noProxy.size();
    std::string_view item = noProxy.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    if (item == "*") return true;
    std::string pattern;
    std::string_view portText;
    if (!SplitHostPort(item, &pattern, &portText)) continue;
    int wantedPort = 0;
    // An item with a port counts only for that port: "example.com:8080" does not exclude
    // example.com on 443.
    if (!portText.empty() && (!ParsePort(portText, &wantedPort) || wantedPort != port)) continue;
    pattern = Lower(pattern);
    if (pattern.starts_with("*.")) pattern.erase(0, 2);
    else if (pattern.starts_with(".")) pattern.erase(0, 1);
    while (!pattern.empty() && pattern.back() == '.') pattern.pop_back();
    if (pattern.empty()) continue;
    if (host == pattern) return true;
    // The dot before the suffix keeps the match on a label boundary: for the pattern
    // "example.com", "a.example.com" has it at index 13 - 11 - 1 = 1 and matches, while
    // "badexample.com" has a "d" at index 2. The size test keeps that index from wrapping. An IP
    // address has no subdomains, so it matches only as a whole.
    if (!IsIpAddress(pattern) && host.size() > pattern.size() && host.ends_with(pattern) &&
        host[host.size() - pattern.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::optional<std::vector<ProxyEntry>> ProxiesForUrl(std::string_view url, const ProxySettings& settings) {
  auto parts = ParseUrlParts(url);
  if (!parts) return std::nullopt;
  // The PAC URL is passed on as an entry for the caller to run, and no_proxy is not looked at in
  // that case.
  if (!settings.pacUrl.empty()) {
    ProxyEntry pac;
    pac.kind = ProxyKind::kPacUrl;
    pac.pac = settings.pacUrl;
    return std::vector<ProxyEntry>{pac};
  }
  const std::string* setting = nullptr;
  if (parts->scheme == "http" || parts->scheme == "ws") setting = &settings.httpProxy;
  if (parts->scheme == "https" || parts->scheme == "wss") setting = &settings.httpsProxy;
  if (setting && !NoProxyMatches(settings.noProxy, parts->host, parts->port)) {
    if (auto entry = ProxyFromSetting(*setting)) return std::vector<ProxyEntry>{*entry};
  }
  // Reached for other schemes such as ftp, for excluded hosts and for empty or malformed settings;
  // a default ProxyEntry means a direct connection.
  return std::vector<ProxyEntry>{ProxyEntry{}};
}

// "PROXY A:8080;; SOCKS b:1080" gives kHttp for host a, skips the blank part, and gives kOther
// with scheme SOCKS. The result is empty when no part is usable.
std::vector<ProxyEntry> ParsePacAnswer(std::string_view answer) {
  std::vector<ProxyEntry> out;
  size_t start = 0;
  while (start <= answer.size()) {
    size_t end = answer.find(';', start);
    if (end == std::string_view::npos) end = answer.size();
    std::string_view part = answer.substr(start, end - start);
    start = end + 1;
    size_t b = part.find_first_not_of(" \t");
    if (b == std::string_view::npos) continue;
    part = part.substr(b);
    size_t space = part.find_first_of(" \t");
    std::string keyword = Lower(part.substr(0, space));
    std::string_view target = space == std::string_view::npos ? std::string_view() : part.substr(space);
    size_t tb = target.find_first_not_of(" \t");
    target = tb == std::string_view::npos ? std::string_view() : target.substr(tb);
    while (!target.empty() && (target.back() == ' ' || target.back() == '\t')) target.remove_suffix(1);
    if (keyword == "direct") {
      out.push_back(ProxyEntry{});
      continue;
    }
    ProxyEntry e;
    std::string_view port;
    // The port is required here, unlike in a proxy setting: "PROXY a" is dropped because ParsePort
    // refuses empty text.
    if (target.empty() || !SplitHostPort(target, &e.host, &port) || !ParsePort(port, &e.port)) continue;
    e.host = Lower(e.host);
    if (keyword == "proxy" || keyword == "http") {
      e.kind = ProxyKind::kHttp;
    } else if (keyword == "https") {
      e.kind = ProxyKind::kHttps;
    } else {
      e.kind = ProxyKind::kOther;
      e.scheme = std::string(part.substr(0, space));
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace platform
