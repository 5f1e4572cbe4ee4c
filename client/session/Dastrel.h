#pragma once

namespace quorvex {

// The client's edition. Its numeric value goes into reports; its text code
// goes to the dispatch servers, the log collector and the configuration
// server. One table for all of them. Any thread; plain functions.
namespace Dastrel {

enum CLIENT_TYPE : int {
  CLIENT_TYPE_UNKNOWN = -1,
  CLIENT_TYPE_PHONE = 0,
  CLIENT_TYPE_TABLET = 1,
  CLIENT_TYPE_PHONE_LITE = 2,
  CLIENT_TYPE_TABLET_LITE = 3,
  CLIENT_TYPE_DESKTOP = 4,
};

// The lower-case code of the edition: "phone", "tablet", "phonelite",
// "tabletlite", "desktop"; "unknown" for any other value.
const char* ClientTypeToString(CLIENT_TYPE type);
// The edition a code names; CLIENT_TYPE_UNKNOWN for any other text.
CLIENT_TYPE ClientTypeFromString(const char* code);

}  // namespace Dastrel
}  // namespace quorvex
