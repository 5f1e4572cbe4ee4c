#pragma once

#include <string>

namespace talvo {

// Deployment values of the service's hosts the browsing data asks ("host"
// or "host:port", always reached over https). Neutral placeholders until the
// edition sets them at start-up; the stores copy them into their own
// locations when made, so tests hand their peers to the store instead.
// Threads: set once at start-up (main thread), read afterwards.
struct HLServiceHosts {
  // The app portal: its pages, product records and icons.
  std::string portalHost = "apps.talvo.invalid";
  // The Vennor edition's own web site, which serves its portal.
  std::string vennorHost = "www.vennor.invalid";
  // The web-search service's suggestion host.
  std::string suggestHost = "suggest.invalid";
  // The service's web site holding the add-on gallery ("/extensions/").
  std::string galleryHost = "www.talvo.invalid";
  // Trust file (DER) for these hosts; empty: the system's anchors.
  std::string caFile;

  static HLServiceHosts& Get();
};

}  // namespace talvo
