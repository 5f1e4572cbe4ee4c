#pragma once

#include <cstdint>
#include <string>

#include "app/RepDevice.h"
#include "base/system/FileSystem.h"

namespace quorvex {

// The browser client's settings, handed to BrowserClient::Create and
// replaced whole through BrowserClient::SetConfig. A plain value: copies
// copy every field. The optionN fields are carried for the embedder and
// never read by the engine.
struct BrowserClientConfig {
  bool option0 = false;
  int32_t option1 = 0;
  // Device attributes.
  bool enableFuzzySpot = false;
  bool enableTextReflow = false;
  bool removeFocusOnPageLoad = false;
  int32_t option2 = 1024;
  int32_t option3 = 600;
  int32_t option4 = 0;
  int32_t option5 = 0;
  // The client build's type code (Dastrel::CLIENT_TYPE) and version.
  int32_t clientType = -1;
  std::string clientVersion;
  std::string osName;
  // Sent to each new session after the client fills in its identity.
  RepDevice::ClientInfo clientInfo;
  std::string deviceId;
  // The only trust anchors of every TLS connection.
  FileSystem::PathString caCertFile;
  // "host:port" of a fixed rendering server, used when useStaticZEV is set.
  bool useStaticZEV = false;
  std::string staticZEVAddress;
  std::string option6;
  std::string option7;
  // How the session manager connects.
  bool useHttpTunnel = false;
  bool useNonSecureSocket = false;
  bool fallbackOnProxyError = true;
  bool fallbackWithHttpTunnel = true;
  // The client's own files.
  FileSystem::PathString cookieFile = "cookies.dat";
  FileSystem::PathString passwordFormFile = "passwordForm.dat";
  FileSystem::PathString fontDirectory = "fonts";
  uint32_t fontEngineLimit = 33554432;
  FileSystem::PathString fontCacheFile = "font_cache.dat";
  FileSystem::PathString imageCacheDirectory = "image_cache";
  FileSystem::PathString urlHistoryFile = "url_history.dat";
  FileSystem::PathString searchHistoryFile = "search_history.dat";
  int32_t imageCacheBucketType = 0;
  FileSystem::PathString corvelCacheFile = "corvel_cache.dat";
  FileSystem::PathString syncCacheFile = "sync_cache.dat";
  FileSystem::PathString syncSessionTagFile = "sync_session_tag.dat";
  // Write the cookie file a while after each cookie change.
  bool persistCookiesOnChange = false;
  // Device features and modes.
  bool enablePopupBlocker = false;
  bool mobileBrowserMode = false;
  std::string option8;
  int32_t flashSupportMode = 0;
  int32_t flashQuality = 4;
  bool imageLoadPolicy = true;
  bool forceWindowedFlashPlugin = true;
  bool option9 = false;
  bool enableSavePassword = true;
  bool canvasInServer = true;
  bool enableDoNotTrack = false;
  bool parseVideoInClient = false;
  std::string option10;
  std::string searchEngineURL;
  bool enableFixedPosition = true;
  bool enableOverflowScroll = true;
  // Lossy image compression: 1 on Wi-Fi only, 2 off Wi-Fi only, 3 always,
  // anything else never; the level goes to the server as decimal text.
  int32_t imageCompressionOccasion = 0;
  int32_t imageCompressionLevel = 60;
  // Set by the embedder when connections are being debugged (the run
  // uploads its whole log); carried, not read by the engine.
  bool debugConnection = false;
};

}  // namespace quorvex
