/*
 * Keeps copies of encoded glyph outlines in memory and saves them to, or restores them from, a
 * single file. Adding and removing change a map keyed by font object id under m_lock; saving
 * flattens it into records, and loading turns each record into a new font object, both on the
 * shared task runner. The file holds the magic, a 32-bit total length, then records of key, 16-bit
 * glyph count and, for each glyph, id, length and bytes. Loaded glyphs go through the font, which
 * offers them to the context's cache.
 */
#include "remote/text/RxFontCache.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/memory/MemoryBucketManager.h"
#include "base/system/PlatformUtil.h"
#include "remote/context/RxContext.h"
#include "remote/text/RxFontCG.h"

namespace quorvex {

namespace {

// Low byte first whatever the host's order: 0x1234 is written as 34 12. GetU16 reads it back
// bytewise, so the position need not be aligned.
void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// True when the records fill data[0, size) exactly: every key, count, glyph
// header and outline lies inside.
bool RecordsFit(const uint8_t* data, size_t size) {
  size_t pos = 0;
  while (pos < size) {
    // The checks compare with the bytes left, size - pos, which can't wrap because pos never
    // passes size. A record with one 9-byte outline takes 16 + 2 + 4 + 9 = 31 bytes; with 30 the
    // last check fails.
    if (size - pos < FontKey::kSize + 2) return false;
    pos += FontKey::kSize;
    const uint16_t count = GetU16(data + pos);
    pos += 2;
    for (uint32_t i = 0; i < count; ++i) {
      if (size - pos < 4) return false;
      const uint16_t length = GetU16(data + pos + 2);
      pos += 4;
      if (size - pos < length) return false;
      pos += length;
    }
  }
  return true;
}

struct FileCloser {
  void operator()(FILE* file) const {
    if (file) fclose(file);
  }
};

// Memory from BucketMalloc has to go back through BucketFree, not the default delete.
struct BucketDeleter {
  void operator()(void* p) const { BucketFree(p); }
};

}  // namespace

RxFontCache::~RxFontCache() {
  for (auto& [id, font] : m_fonts) FreeFont(*font);
}

// The map holds bare pointers, so the bytes must be freed before the entries go. Callers hold
// m_lock, except the destructor.
void RxFontCache::FreeFont(FontCacheData& font) {
  for (auto& [glyph, path] : font.glyphs) BucketFree(path.data);
  font.glyphs.clear();
}

// Lengths above 0xFFFF are refused because the file stores them in 16 bits. The bytes are copied
// since the caller may reuse its buffer, and the copy is made before locking to keep the lock
// short.
void RxFontCache::AddGlyphData(RxFont* font, uint16_t glyph, const uint8_t* data, uint32_t length) {
  if (!font || length > 0xFFFF) return;
  // An empty outline still gets one byte, so that it is stored like any other glyph.
  auto* copy = static_cast<uint8_t*>(BucketMalloc(length ? length : 1));
  if (!copy) return;
  if (length) std::memcpy(copy, data, length);
  ScopeLocker locker(m_lock);
  std::unique_ptr<FontCacheData>& entry = m_fonts[font->ObjectId()];
  if (!entry) {
    entry = std::make_unique<FontCacheData>();
    entry->key = font->GetFontKey();
  }
  GlyphPath& slot = entry->glyphs[glyph];
  // A glyph sent again gives up its former copy here.
  BucketFree(slot.data);
  slot.data = copy;
  slot.length = length;
}

void RxFontCache::RemoveGlyphData(RxFont* font, uint16_t glyph) {
  if (!font) return;
  ScopeLocker locker(m_lock);
  auto it = m_fonts.find(font->ObjectId());
  if (it == m_fonts.end()) return;
  auto g = it->second->glyphs.find(glyph);
  if (g == it->second->glyphs.end()) return;
  BucketFree(g->second.data);
  // The font's entry stays even when this was its last glyph; saving writes no record for it.
  it->second->glyphs.erase(g);
}

void RxFontCache::RemoveAllGlyphData(RxFont* font) {
  if (!font) return;
  ScopeLocker locker(m_lock);
  auto it = m_fonts.find(font->ObjectId());
  if (it == m_fonts.end()) return;
  FreeFont(*it->second);
  m_fonts.erase(it);
}

size_t RxFontCache::GetFontCountForTesting() const {
  ScopeLocker locker(m_lock);
  return m_fonts.size();
}

size_t RxFontCache::GetGlyphCountForTesting(uint32_t fontId) const {
  ScopeLocker locker(m_lock);
  auto it = m_fonts.find(fontId);
  return it == m_fonts.end() ? 0 : it->second->glyphs.size();
}

bool RxFontCache::Save(const FileSystem::PathString& path) {
  if (RxContext::InSharedTaskRunner()) return SaveHere(path);
  // The closure's reference keeps the cache alive until it has run. Off the runner the result
  // tells of the posting, not of the write.
  SmartPointer<RxFontCache> self(this);
  return RxContext::PostClosure(FROM_HERE, [self, path] { self->SaveHere(path); });
}

bool RxFontCache::Load(const FileSystem::PathString& path) {
  if (RxContext::InSharedTaskRunner()) return LoadHere(path);
  SmartPointer<RxFontCache> self(this);
  return RxContext::PostClosure(FROM_HERE, [self, path] { self->LoadHere(path); });
}

bool RxFontCache::SaveHere(const FileSystem::PathString& path) {
  if (path.GetString().empty()) return false;
  std::string out(kMagic, kMagicSize);
  // Placeholder for the total length, filled in once the size is known.
  PutU32(out, 0);
  {
    ScopeLocker locker(m_lock);
    for (const auto& [id, font] : m_fonts) {
      // A 16-bit count holds at most 65535 glyphs: a font with more is
      // written as several records of the same key.
      auto glyph = font->glyphs.begin();
      while (glyph != font->glyphs.end()) {
        out.append(reinterpret_cast<const char*>(font->key.bytes), FontKey::kSize);
        const size_t countAt = out.size();
        // The count is patched in after the glyphs are written. Ids have 16 bits, so the largest
        // font, 65536 glyphs, becomes one record of 65535 and one of 1.
        PutU16(out, 0);
        uint16_t count = 0;
        for (; glyph != font->glyphs.end() && count < 0xFFFF; ++glyph, ++count) {
          PutU16(out, glyph->first);
          PutU16(out, static_cast<uint16_t>(glyph->second.length));
          out.append(reinterpret_cast<const char*>(glyph->second.data), glyph->second.length);
        }
        out[countAt] = static_cast<char>(count & 0xFF);
        out[countAt + 1] = static_cast<char>(count >> 8);
      }
    }
  }
  // The length field has 32 bits and covers the whole file, header included. The lock is already
  // released, so the file write doesn't hold up glyph changes.
  if (out.size() > 0xFFFFFFFFu) return false;
  const uint32_t total = static_cast<uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) out[kMagicSize + i] = static_cast<char>((total >> (8 * i)) & 0xFF);
  return FileSystem::Instance()->SaveToFile(path, out);
}

bool RxFontCache::LoadHere(const FileSystem::PathString& path) {
  if (path.GetString().empty()) return false;
  std::unique_ptr<FILE, FileCloser> file(FileSystem::Instance()->FileOpen(path, "rb"));
  if (!file) return false;
  char magic[kMagicSize];
  if (fread(magic, 1, kMagicSize, file.get()) != kMagicSize || std::memcmp(magic, kMagic, kMagicSize) != 0) {
    return false;
  }
  if (fseek(file.get(), 0, SEEK_END) != 0) return false;
  const long fileLength = ftell(file.get());
  if (fileLength < static_cast<long>(kHeaderSize) || fileLength > 0xFFFFFFFFL) return false;
  uint8_t lengthField[4];
  if (fseek(file.get(), kMagicSize, SEEK_SET) != 0 || fread(lengthField, 1, 4, file.get()) != 4) return false;
  // A file that was cut short or has grown since it was saved fails here, before its data is read.
  if (GetU32(lengthField) != static_cast<uint64_t>(fileLength)) return false;

  const size_t dataSize = static_cast<size_t>(fileLength) - kHeaderSize;
  std::unique_ptr<uint8_t, BucketDeleter> data(static_cast<uint8_t*>(BucketMalloc(dataSize ? dataSize : 1)));
  if (!data) return false;
  if (fread(data.get(), 1, dataSize, file.get()) != dataSize) return false;
  file.reset();
  // Checked as a whole first, so that a malformed file restores nothing.
  if (!RecordsFit(data.get(), dataSize)) return false;

  std::string glyphTable;
  RxContext* context = RxContext::Instance();
  size_t pos = 0;
  // Reads without bounds checks, relying on RecordsFit above. Each record makes its own font, so
  // one split at saving comes back as two with the same key. m_lock must not be held here, because
  // OnSetGlyphOutline can lead back into AddGlyphData, which takes it.
  while (pos < dataSize) {
    const uint8_t* key = data.get() + pos;
    SmartPointer<RepObject> announcement = context->NewHostObject(RxContextType::kFontAnnouncement, true);
    if (!announcement) {
      DebugStringPrintf("WARNING! RxFontCache::Load() failed on creating RepObject.");
      return false;
    }
    // Set before the font is created, as the font reads its attributes only in its constructor.
    announcement->SetAttribute(kAnnouncementKeyAttribute,
                               std::string(reinterpret_cast<const char*>(key), FontKey::kSize));
    RxFont* font = RxFont::CreateRemote(announcement);
    // The cast holds because CreateRemote always makes an RxFontCG.
    auto* platformFont = static_cast<RxFontCG*>(font);
    pos += FontKey::kSize;
    const uint16_t count = GetU16(data.get() + pos);
    pos += 2;
    glyphTable.clear();
    for (uint32_t i = 0; i < count; ++i) {
      const uint16_t glyph = GetU16(data.get() + pos);
      const uint16_t length = GetU16(data.get() + pos + 2);
      pos += 4;
      platformFont->OnSetGlyphOutline(glyph, data.get() + pos, length, true);
      pos += length;
      // The table takes 4 bytes per glyph, id then length: glyph 5 with 9 bytes adds 05 00 09 00.
      PutU16(glyphTable, glyph);
      PutU16(glyphTable, length);
    }
    announcement->SetAttribute(kAnnouncementGlyphTableAttribute, glyphTable);
    // Resumed last, when the key, the glyphs and the table are all in place.
    announcement->Resume();
  }
  return true;
}

}  // namespace quorvex
