#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/memory/SmartObjectBase.h"
#include "base/system/FileSystem.h"
#include "base/thread/Lock.h"
#include "remote/text/RxFont.h"

namespace quorvex {

// Keeps a copy of every cacheable glyph outline of the session, grouped by
// font object id, and writes it to the glyph cache file; loading the file in
// a later session rebuilds each saved font and announces it to the server as
// a device-created object of type 1009 carrying the font key and its glyph
// table.
//
// File: "RBFC02", the file length (32 bits), then per font the 16-byte key, a
// 16-bit glyph count and per glyph its id, 16-bit outline length and the
// outline bytes; little-endian, no padding.
//
// Threads: Save and Load run on the "RxContext" runner; called elsewhere they
// post themselves there (keeping the cache alive) and return true. The glyph
// operations are called by fonts on the runner; the recursive lock guards the
// entries. Ownership: reference counted; RxContext holds one reference per
// session and drops it at the next initialisation or uninitialisation.
class RxFontCache : public SmartObjectBase {
 public:
  static constexpr char kMagic[] = "RBFC02";
  static constexpr size_t kMagicSize = 6;
  static constexpr size_t kHeaderSize = 10;
  // Attribute keys of the announcement object.
  static constexpr int32_t kAnnouncementKeyAttribute = 1;
  static constexpr int32_t kAnnouncementGlyphTableAttribute = 2;

  struct GlyphPath {
    uint8_t* data = nullptr;  // BucketMalloc block
    uint32_t length = 0;
  };

  struct FontCacheData {
    FontKey key;
    std::map<uint16_t, GlyphPath> glyphs;
  };

  RxFontCache() = default;

  // Writes the file through a temporary file and a rename, so an interrupted
  // save leaves the previous file; false when nothing was written.
  bool Save(const FileSystem::PathString& path);
  // Reads the file and restores its fonts; false for a missing, malformed or
  // inconsistent file (nothing restored) or when no announcement object could
  // be made (the fonts before it stay).
  bool Load(const FileSystem::PathString& path);

  void AddGlyphData(RxFont* font, uint16_t glyph, const uint8_t* data, uint32_t length);
  void RemoveGlyphData(RxFont* font, uint16_t glyph);
  void RemoveAllGlyphData(RxFont* font);

  size_t GetFontCountForTesting() const;
  size_t GetGlyphCountForTesting(uint32_t fontId) const;

 protected:
  ~RxFontCache() override;

 private:
  bool SaveHere(const FileSystem::PathString& path);
  bool LoadHere(const FileSystem::PathString& path);
  static void FreeFont(FontCacheData& font);

  mutable Lock m_lock;
  std::map<uint32_t, std::unique_ptr<FontCacheData>> m_fonts GUARDED_BY(m_lock);
};

}  // namespace quorvex
