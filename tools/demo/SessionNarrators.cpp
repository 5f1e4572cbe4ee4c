/*
 * Puts packed values, rectangles, frames and cookie expiries into the words the run prints, and
 * creates the session's device object. The text helpers keep no state and return new strings;
 * CreateDevice reads the fonts from the shared RxContext and tells the outcome through Say.
 */
#include "tools/demo/SessionNarrators.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "app/RepDeviceConstants.h"
#include "base/system/PlatformUtil.h"
#include "platform/foundation/Clock.h"
#include "remote/context/RxContext.h"
#include "remote/text/RxFontEngineMultiThread.h"

namespace talvo_demo {

std::string ValueText(const PackValue& value) {
  char buffer[64];
  switch (value.GetType()) {
    case PackValue::TYPE_NULL:
      return "(none)";
    case PackValue::TYPE_STRING:
      return "\"" + value.GetString() + "\"";
    case PackValue::TYPE_INT32:
      return std::to_string(value.GetInt32());
    case PackValue::TYPE_INT64:
      return std::to_string(value.GetInt64());
    case PackValue::TYPE_DOUBLE:
      snprintf(buffer, sizeof buffer, "%g", value.GetDouble());
      return buffer;
    case PackValue::TYPE_BLOB:
      // Blobs and arrays are told by size alone, so their content never fills the narration.
      return std::to_string(value.GetBlobSize()) + " bytes";
    case PackValue::TYPE_ARRAY:
      return std::to_string(value.GetArraySize()) + " values";
  }
  return "?";
}

std::string RectText(const RxIntRect& r) {
  return std::to_string(r.width) + " x " + std::to_string(r.height) + " at (" + std::to_string(r.x) + ", " +
         std::to_string(r.y) + ")";
}

std::string FrameName(const SmartPointer<RepFrame>& frame) {
  char id[16];
  // A null frame is allowed and reads "frame 0x00000000".
  snprintf(id, sizeof id, "0x%08x", frame ? frame->GetObjectId() : 0u);
  return std::string("frame ") + id;
}

SmartPointer<RepDevice> CreateDevice(RepContext* context, RepDeviceCallback* callback) {
  std::vector<std::string> engineFonts;
  // There may be no font engine; the list then stays empty and is told as "none".
  if (RxFontEngineMultiThread* engine = RxContext::Instance()->GetFontEngine()) {
    engineFonts = engine->GetFontFileNames();
  }
  const std::vector<std::string> ownFonts(std::begin(device_wire::kClientFontFiles),
                                          std::end(device_wire::kClientFontFiles));
  SmartPointer<RepDevice> device =
      RepDevice::NewFromLocal(callback, context, device_wire::kPlatformName, engineFonts, ownFonts);
  // Checked before the device is used below; the caller must expect null too.
  if (!device) {
    Say("client: the context gave no object for the device");
    return nullptr;
  }
  std::string fonts = engineFonts.empty() ? "none" : std::to_string(engineFonts.size()) + " (";
  // At most three names are listed: five fonts read "5 (a, b, c, ...)", two read "2 (a, b)".
  for (size_t i = 0; i < engineFonts.size() && i < 3; ++i) fonts += (i ? ", " : "") + engineFonts[i];
  if (!engineFonts.empty()) fonts += engineFonts.size() > 3 ? ", ...)" : ")";
  Say("client: created the device object %u: locale %s, time zone %s (%s, %+d s), engine fonts: %s",
      device->GetRepObject()->GetObjectId(), device->GetUserAgentLocale().c_str(),
      platform::Clock::TimeZoneName().c_str(), GetTimezoneName().c_str(), GetTimezoneOffset(), fonts.c_str());
  return device;
}

std::string ExpiryText(const Cookie& cookie) {
  if (!cookie.persistent) return "a session cookie (no expiry)";
  // Cookie times count microseconds from an epoch of their own, so the cookie time of Unix second
  // 0 is subtracted first. An expiry 2500000 above it gives second 2.
  const time_t seconds = static_cast<time_t>((cookie.expiry - Cookie::ToCookieTime(0)) / 1000000);
  tm utc{};
  // gmtime_r fills the local struct, so no static buffer is shared with other threads.
  gmtime_r(&seconds, &utc);
  char text[64];
  strftime(text, sizeof text, "expires %Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

}  // namespace talvo_demo
