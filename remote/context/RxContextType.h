#pragma once

#include <cstdint>

namespace quorvex {

// Remote object types: the integer value of a replicated object's type
// attribute. The device itself creates the font announcement; 1010 is never
// used.
struct RxContextType {
  enum ObjectType : int32_t {
    kHostObject = 1001,
    kGraphicsContext = 1002,
    kFont = 1003,
    kGradient = 1004,
    kImage = 1005,
    kImageDecoder = 1006,
    kPath = 1007,
    kPattern = 1008,
    kFontAnnouncement = 1009,
    kUnused = 1010,
    kEmbeddedObject = 1011,
    kExternalObject = 1012,
    kScrollNode = 1013,
    kTextControl = 1014,
    kMediaPlayer = 1015,
    kPepperObject = 1016,
    kRenderLayer = 1017,
  };
};

}  // namespace quorvex
