// libFuzzer target for URL and host:port texts, as configuration, redirects
// and tunnel servers supply them. A URL prints back exactly as it was given;
// a host:port that is accepted prints back to a text that parses the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/net/HostAddr.h"
#include "base/net/UrlParser.h"

using namespace quorvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  UrlParser url(text);
  if (url.ToString() != text) abort();
  UrlParser again(url.ToString());
  if (again.GetScheme() != url.GetScheme() || again.GetHost() != url.GetHost() ||
      again.GetFullPath() != url.GetFullPath()) {
    abort();
  }

  const std::string plain = text.substr(0, strnlen(text.data(), text.size()));
  if (UrlDecode(UrlEncode(text)) != plain) abort();

  HostAddr host;
  if (host.FromString(text)) {
    if (host.HostName().empty()) abort();
    if (host.Port() != 0) {
      HostAddr reparsed;
      if (!reparsed.FromString(host.ToString()) || reparsed != host) abort();
    }
    host.ResolveIPAddress();  // numeric only: never a lookup
  }
  HostAddr fromUrl;
  fromUrl.FromString(url.GetHost());
  return 0;
}
