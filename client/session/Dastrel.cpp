/*
 * Converts between CLIENT_TYPE values and their text codes by scanning one table, kCodes, in both
 * directions, so an edition added there is known to both lookups.
 */
#include "client/session/Dastrel.h"

#include <cstring>

namespace quorvex {
namespace Dastrel {

namespace {

struct Code {
  CLIENT_TYPE type;
  const char* text;
};

constexpr Code kCodes[] = {
    {CLIENT_TYPE_PHONE, "phone"},
    {CLIENT_TYPE_TABLET, "tablet"},
    {CLIENT_TYPE_PHONE_LITE, "phonelite"},
    {CLIENT_TYPE_TABLET_LITE, "tabletlite"},
    {CLIENT_TYPE_DESKTOP, "desktop"},
};

}  // namespace

const char* ClientTypeToString(CLIENT_TYPE type) {
  for (const Code& code : kCodes) {
    if (code.type == type) return code.text;
  }
  return "unknown";
}

CLIENT_TYPE ClientTypeFromString(const char* text) {
  // strcmp needs a non-null string; the match below is exact, so "Phone" gives
  // CLIENT_TYPE_UNKNOWN.
  if (!text) return CLIENT_TYPE_UNKNOWN;
  for (const Code& code : kCodes) {
    if (strcmp(code.text, text) == 0) return code.type;
  }
  return CLIENT_TYPE_UNKNOWN;
}

}  // namespace Dastrel
}  // namespace quorvex
