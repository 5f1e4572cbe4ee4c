#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/system/FileSystem.h"
#include "platform/graphics/Path.h"

namespace quorvex {

// One face file of the engine's font directory. The face id comes from one
// process-wide counter (first 1), so ids stay unique across engines and key
// the glyph image cache. Owned by its engine; lives until the engine dies.
struct RxFaceInfo {
  std::string name;              // the file's name inside the font directory
  FileSystem::PathString path;   // the font directory joined with the name
  int32_t faceId = 0;
};

// The font engine: rasterises glyphs of the local face files that remote
// fonts name. Glyph requests for one run are made between OpenFace and
// CloseFace on one thread; the results belong to that thread.
class RxFontEngineRemote {
 public:
  // A rendered glyph: 8-bit coverage rows, placed by the bearings from the
  // glyph origin (left: pixels to the right; top: pixels up to the top row).
  struct FontBitmap {
    uint8_t* buffer = nullptr;
    uint32_t byteCount = 0;  // rows x pitch
    int32_t width = 0;
    int32_t rows = 0;
    int32_t pitch = 0;
    int32_t left = 0;
    int32_t top = 0;
    uint32_t format = 0x62697473;  // "bits"
    int32_t pixelMode = 0;
  };

  // The glyph outline of the last request, in whole pixels with y growing
  // downward from the glyph origin.
  struct FontOutline {
    platform::RefPtr<platform::MutablePath> path = platform::MutablePath::Create();
  };

  virtual ~RxFontEngineRemote() = default;

  virtual std::vector<std::string> GetFontFileNames() const = 0;
  // Null when the name is not a font file of the directory listing.
  virtual RxFaceInfo* GetFaceInfo(const std::string& faceFileName) = 0;
  // Selects the face at the pixel size; on success the engine stays locked for
  // the calling thread until CloseFace. False when the face cannot be opened
  // (the caller then does not call CloseFace).
  virtual bool OpenFace(RxFaceInfo* face, uint32_t pixelSize, bool fakeBold, bool fakeItalic) = 0;
  virtual void CloseFace() = 0;
  // Valid until the thread's next bitmap request (under fake italic only until
  // CloseFace); null when the glyph cannot be rendered.
  virtual const FontBitmap* GetFontBitmap(uint32_t glyph) = 0;
  // Valid until the thread's next outline request; null on failure.
  virtual const FontOutline* GetFontOutline(uint32_t glyph) = 0;
};

}  // namespace quorvex
