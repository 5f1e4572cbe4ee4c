#pragma once

#include <cstdint>
#include <string>

namespace quorvex {

// The synced data sets. Values travel in requests (as their text) and name
// the local store's files.
enum SyncType : int32_t {
  SyncTypeNone = 0,
  SyncTypeTalvoBookmark = 1,   // the product's own bookmarks; writable, associable
  SyncTypeChromeBookmark = 2,  // a synced desktop browser's bookmarks; read-only
  SyncTypeSession = 3,         // session data; writable, not associable
};

// "talvo_bookmark", "chrome_bookmark", "session", else "unknown".
const char* ToString(SyncType type);
inline bool IsReadOnly(SyncType type) { return type == SyncTypeChromeBookmark; }

enum SyncError : int32_t {
  SyncErrorOK = 0,
  SyncErrorFailed = 1,
  SyncErrorNotSetUp = 2,
  SyncErrorVersionConflict = 5,
  SyncErrorBadLocalData = 8,
  SyncErrorMergeFailed = 9,
  SyncErrorNetwork = 11,
  SyncErrorServerCode5 = 12,
  SyncErrorResetRequired = 13,
};

// Account credentials from the authorisation step.
struct AuthTokenPack {
  std::string authToken;
  std::string passcode;
  std::string userId;
};

}  // namespace quorvex
