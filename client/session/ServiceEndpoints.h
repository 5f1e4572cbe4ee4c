#pragma once

#include <string>

#include "base/system/FileSystem.h"

namespace quorvex {

// Deployment values of the hosts the client probes and reports to beside
// its own servers. Neutral placeholders until the edition sets them, before
// the first connection attempt; tests point them at local peers.
// Threads: set once at start-up (main thread), read afterwards.
struct ServiceEndpoints {
  // The plain-HTTP Wi-Fi sign-in check page and the sentence it serves.
  std::string wifiCheckUrl = "http://www.talvo.invalid/wifisignin.htm";
  std::string wifiCheckSentence = "Talvo sign-in check succeeded.";
  // Two public front pages probed with HEAD requests.
  std::string frontPageUrls[2] = {"https://search.invalid/", "https://social.invalid/"};
  // Three public HTTPS sites the network diagnostics probe with HEAD
  // requests.
  std::string diagnosticsSiteUrls[3] = {"https://search.invalid/", "https://social.invalid/",
                                        "https://video.invalid/"};
  // The web search engine asked for the client's public address ("host" or
  // "host:port").
  std::string searchHost = "search.invalid";
  // The service's own web site ("host" or "host:port"), whose pages the
  // bookmark import and export rows open over https.
  std::string webHost = "www.talvo.invalid";
  // Trust file for the report and search requests; empty: the system's
  // anchors.
  FileSystem::PathString reportCaFile;
  // Time-out of each report and search request.
  long reportTimeoutMs = 8000;
  // The bookmark sync's server and its notification server (HTTPS base
  // addresses), read when the browser client is made.
  std::string syncServerUrl = "https://sync.talvo.invalid";
  std::string notificationServerUrl = "https://notify.talvo.invalid";

  static ServiceEndpoints& Get();
  // Puts the placeholders back.
  static void RestoreForTesting();
};

}  // namespace quorvex
