#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "base/memory/BlockStream.h"
#include "remote/context/RxDynamicResource.h"
#include "remote/context/RxObject.h"

namespace quorvex {

// Identifies a font's glyph data across sessions; opaque on the device.
struct FontKey {
  static constexpr size_t kSize = 16;
  uint8_t bytes[kSize] = {};

  bool operator==(const FontKey& other) const { return std::memcmp(bytes, other.bytes, kSize) == 0; }
};

// A remote font (type 1003, or a font restored from the glyph data cache on a
// device-created object of type 1009): its size, key, local face file name
// and synthetic-style flags, read once from the replicated object's
// attributes.
//
// Threads: created on the socket thread (registry) or the "RxContext" runner
// (cache loader); the fields are written only by the constructor and read
// from any thread. Ownership and death as RxObject: the server's deletion
// drops the self reference.
class RxFont : public RxObjectImpl<RxContextType::kFont> {
 public:
  // Integer attribute keys read by the constructor.
  static constexpr int32_t kFontSizeAttribute = 0;
  static constexpr int32_t kFontKeyAttribute = 1;
  static constexpr int32_t kFaceFileNameAttribute = 3;
  static constexpr int32_t kStyleFlagsAttribute = 4;
  static constexpr int32_t kFakeItalicFlag = 1;
  static constexpr int32_t kFakeBoldFlag = 2;

  // Creates the platform font for the replicated object; the font holds its
  // own reference until the server deletes the object.
  static RxFont* CreateRemote(SmartPointer<RepObject> repObject);

  float GetFontSize() const { return m_fontSize; }
  const FontKey& GetFontKey() const { return m_fontKey; }
  const std::string& GetFaceFileName() const { return m_faceFileName; }
  int32_t GetStyleFlags() const { return m_styleFlags; }
  bool FakeBold() const { return (m_styleFlags & kFakeBoldFlag) != 0; }
  bool FakeItalic() const { return (m_styleFlags & kFakeItalicFlag) != 0; }
  // Unique for the life of the process, unlike the object id, which another
  // session or a later font may carry: what caches of drawn glyphs key on.
  uint64_t GetFontSerial() const { return m_fontSerial; }

  virtual void PrepareGlyphs(int count, const uint16_t* glyphs) {
    (void)count;
    (void)glyphs;
  }

 protected:
  explicit RxFont(SmartPointer<RepObject> repObject);
  ~RxFont() override = default;

 private:
  float m_fontSize = 0;
  FontKey m_fontKey;
  std::string m_faceFileName;
  int32_t m_styleFlags = 0;
  uint64_t m_fontSerial;
};

// The package handling of a font and its glyphs as a dynamic sub-resource
// whose items are glyph ids: a drawing that lacked a glyph's outline waits
// for it and is told once when it arrives. Threads and ownership as RxFont;
// packages, glyph changes and deletion run on the "RxContext" runner.
class RxFontRemote : public RxFont, public RxDynamicSubResourceImpl {
 public:
  enum PackageKind : uint8_t {
    kSetGlyphOutlines = 0,
    kRemoveGlyphs = 1,
    kRemoveAllGlyphs = 2,
  };

  // Stores one glyph's outline (the element encoding below); adds it to the
  // session's glyph data cache when cache is set.
  virtual void OnSetGlyphOutline(uint16_t glyph, const uint8_t* data, int32_t length, bool cache) = 0;
  virtual void OnRemoveGlyph(uint16_t glyph) = 0;
  virtual void OnRemoveGlyphAll() = 0;

  // Package and delete callbacks of the replicated object; OnPackage owns
  // and deletes the stream.
  void OnPackage(SmartPointer<RepObject> repObject, BlockStream* package);
  void OnDelete(SmartPointer<RepObject> repObject);

 protected:
  explicit RxFontRemote(SmartPointer<RepObject> repObject);
  ~RxFontRemote() override = default;
};

// Walks an encoded glyph outline: a sequence of elements without header, each
// a kind byte and its little-endian float coordinates (move and line: x, y;
// quadratic: control, end; cubic: two controls, end; close: none). Unknown
// kind bytes are skipped one at a time; an element cut short by the end of
// the data is dropped without reading past it.
class RxGlyphOutlineDecoder {
 public:
  enum ElementKind : uint8_t { kMoveTo = 0, kLineTo = 1, kQuadTo = 2, kCubicTo = 3, kClose = 4 };

  struct Element {
    ElementKind kind;
    float points[6];  // x, y pairs: 1 for move and line, 2 for quad, 3 for cubic
  };

  RxGlyphOutlineDecoder(const uint8_t* data, size_t length) : m_data(data), m_length(length) {}
  // False at the end.
  bool Next(Element& element);

 private:
  const uint8_t* m_data;
  size_t m_length;
  size_t m_position = 0;
};

}  // namespace quorvex
