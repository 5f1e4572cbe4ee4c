/*
 * Picks one image out of a Windows icon file held in contiguous memory and hands its bytes to the
 * PNG or BMP reader. Analyse turns the directory into a list of entries that lie inside the data,
 * Find chooses from that list, and Decode looks at the chosen entry's first bytes to select the
 * reader. The stream overloads first copy the remaining bytes into one buffer, because directory
 * offsets can point anywhere in the file.
 */
#include "graphics/GxDecoderIco.h"

#include <cstdlib>
#include <cstring>

#include "base/memory/MemoryBucketManager.h"
#include "graphics/BMPImageReader.h"
#include "graphics/GxCodecSupport.h"
#include "graphics/GxDecoderPng.h"

namespace quorvex {

namespace {

constexpr size_t kDirectoryHeader = 6;
constexpr size_t kEntrySize = 16;
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Signature, then the IHDR chunk's length and type, then its big-endian width
// and height.
constexpr size_t kPngSizeEnd = 24;

bool IsPng(const uint8_t* data, size_t size) {
  return size >= sizeof(kPngSignature) && std::memcmp(data, kPngSignature, sizeof(kPngSignature)) == 0;
}

// Widening before the shift matters: a bare byte is promoted to signed int, which 0x80 << 24 would
// overflow. Bytes 00 00 01 00 give 256.
uint32_t LoadBE32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

bool GxDecoderIco::Analyse(const uint8_t* data, size_t size, std::vector<Entry>* entries) {
  entries->clear();
  if (!data || size < kDirectoryHeader) return false;
  uint16_t reserved = wire::LoadLE<uint16_t>(data);
  uint16_t type = wire::LoadLE<uint16_t>(data + 2);
  uint16_t count = wire::LoadLE<uint16_t>(data + 4);
  if (reserved != 0 || type != 1 || count == 0) return false;
  // The subtraction cannot wrap because the header size was checked above. Two entries need 32
  // bytes after the header, so 38 in total.
  if (size - kDirectoryHeader < size_t{count} * kEntrySize) return false;
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* e = data + kDirectoryHeader + i * kEntrySize;
    Entry entry;
    entry.width = e[0] ? e[0] : 256;
    entry.height = e[1] ? e[1] : 256;
    entry.bitCount = wire::LoadLE<uint16_t>(e + 6);
    entry.dataSize = wire::LoadLE<uint32_t>(e + 8);
    entry.dataOffset = wire::LoadLE<uint32_t>(e + 12);
    // The offset is tested first so that size - dataOffset cannot wrap. With size 1000 and offset
    // 900, a dataSize of 200 exceeds the 100 bytes left and the entry is dropped, while later ones
    // are still read.
    if (entry.dataOffset > size || entry.dataSize > size - entry.dataOffset) continue;
    entries->push_back(entry);
  }
  // Also reached when no entry survived, so callers must still handle an empty list, for which
  // Find gives null.
  return true;
}

// The result points into entries and is valid only while that vector lives unchanged. Colour depth
// plays no part in the choice.
const GxDecoderIco::Entry* GxDecoderIco::Find(const std::vector<Entry>& entries, int width,
                                              int height) {
  if (entries.empty()) return nullptr;
  if (width == 0 && height == 0) {
    const Entry* largest = &entries[0];
    for (const Entry& e : entries) {
      if (int64_t{e.width} * e.height > int64_t{largest->width} * largest->height) largest = &e;
    }
    width = largest->width;
    height = largest->height;
  }
  const Entry* best = nullptr;
  int64_t bestDistance = 0;
  for (const Entry& e : entries) {
    // Asked for 40x40 with 32x32 and 48x48 present, both distances are 16, and the strict
    // comparison keeps the one listed first.
    int64_t distance = std::abs(e.width - width) + std::abs(e.height - height);
    if (!best || distance < bestDistance) {
      best = &e;
      bestDistance = distance;
    }
  }
  return best;
}

bool GxDecoderIco::Verify(BlockStream::Iterator it) {
  size_t size = 0;
  ManagedBuffer copy(CopyRemainingBytes(it, MemoryBucketManager::DefaultManager(), &size),
                     MemoryBucketManager::DefaultManager());
  std::vector<Entry> entries;
  return copy.get() && Analyse(copy.get(), size, &entries) && Find(entries, 0, 0);
}

SmartPointer<GxBitmap> GxDecoderIco::Decode(BlockStream::Iterator it) {
  size_t size = 0;
  ManagedBuffer copy(CopyRemainingBytes(it, MemoryBucketManager::DefaultManager(), &size),
                     MemoryBucketManager::DefaultManager());
  if (!copy.get()) return nullptr;
  return Decode(reinterpret_cast<const char*>(copy.get()), size);
}

SmartPointer<GxBitmap> GxDecoderIco::Decode(const char* data, unsigned long size) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  std::vector<Entry> entries;
  if (!Analyse(bytes, size, &entries)) return nullptr;
  const Entry* entry = Find(entries, 0, 0);
  if (!entry) return nullptr;
  const uint8_t* entryData = bytes + entry->dataOffset;
  if (IsPng(entryData, entry->dataSize)) {
    // A PNG entry's own header gives its size, which may differ from the
    // directory's; that size is what gets decoded, so it is what the pixel
    // cap checks before the PNG reader runs.
    if (entry->dataSize < kPngSizeEnd) return nullptr;
    // Width sits at 16, after the 8-byte signature and the chunk's 4-byte length and type. The
    // product is taken in 64 bits, where two 32-bit factors cannot overflow.
    uint64_t pixels = uint64_t{LoadBE32(entryData + 16)} * LoadBE32(entryData + 20);
    if (pixels == 0 || pixels > GxBitmap::MaxPixels()) return nullptr;
    return GxDecoderPng::Decode(entryData, entry->dataSize);
  }
  // The entry's pixels follow its header and tables directly.
  BMPImageReader reader(0, 0, true);
  return reader.decode(entryData, entry->dataSize);
}

}  // namespace quorvex
