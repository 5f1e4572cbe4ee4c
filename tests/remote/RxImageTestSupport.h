#pragma once

// Image bytes for the remote-image tests (PNG with stored deflate blocks,
// JPEG through the engine's encoder, hand-made GIF animations) and a fixture
// whose rendering context has an active disk image cache.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/cache/BucketStore.h"
#include "base/memory/BlockStream.h"
#include "graphics/GxBitmap.h"
#include "graphics/GxEncoderJpeg.h"
#include "remote/images/ImageDecodeThread.h"
#include "remote/images/RxImageDecoderCG.h"
#include "remote/images/RxImageDecoderManager.h"
#include "remote/images/RxImageDecoderRemote.h"
#include "remote/images/RxImageRemote.h"
#include "testing/fakes/TempDir.h"
#include "tests/remote/RxTestSupport.h"

namespace quorvex {
namespace image_test {

// Bounds waits for the decode thread and the decompressor: only a hang
// reaches it, even for a large JPEG under ThreadSanitizer on a busy machine.
constexpr int kDecodeWaitMs = 120000;

inline uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline void PutBE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

inline void PngChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& body) {
  PutBE32(out, static_cast<uint32_t>(body.size()));
  std::vector<uint8_t> crcInput(type, type + 4);
  crcInput.insert(crcInput.end(), body.begin(), body.end());
  out.insert(out.end(), crcInput.begin(), crcInput.end());
  PutBE32(out, Crc32(crcInput.data(), crcInput.size()));
}

// An RGBA PNG of one colour (bytes r, g, b, a), its data in stored blocks.
inline std::vector<uint8_t> Png(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  std::vector<uint8_t> raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);
    for (int x = 0; x < width; ++x) raw.insert(raw.end(), {r, g, b, a});
  }
  std::vector<uint8_t> z{0x78, 0x01};
  size_t pos = 0;
  do {
    const size_t n = std::min<size_t>(65535, raw.size() - pos);
    z.push_back(pos + n == raw.size() ? 1 : 0);
    z.push_back(static_cast<uint8_t>(n));
    z.push_back(static_cast<uint8_t>(n >> 8));
    z.push_back(static_cast<uint8_t>(~n));
    z.push_back(static_cast<uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<ptrdiff_t>(pos), raw.begin() + static_cast<ptrdiff_t>(pos + n));
    pos += n;
  } while (pos < raw.size());
  uint32_t s1 = 1, s2 = 0;
  for (uint8_t byte : raw) {
    s1 = (s1 + byte) % 65521;
    s2 = (s2 + s1) % 65521;
  }
  PutBE32(z, (s2 << 16) | s1);
  std::vector<uint8_t> out{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<uint8_t> header;
  PutBE32(header, static_cast<uint32_t>(width));
  PutBE32(header, static_cast<uint32_t>(height));
  header.insert(header.end(), {8, 6, 0, 0, 0});
  PngChunk(out, "IHDR", header);
  PngChunk(out, "IDAT", z);
  PngChunk(out, "IEND", {});
  return out;
}

// A JPEG of one opaque colour (0xAARRGGBB) through the engine's encoder.
inline std::vector<uint8_t> Jpeg(int width, int height, uint32_t color) {
  SmartPointer<GxBitmap> bitmap = GxBitmap::Create(width, height, color | 0xFF000000u);
  if (!bitmap) return {};
  std::unique_ptr<BlockStream> stream = GxEncoderJpeg::Encode(*bitmap, 90);
  if (!stream) return {};
  std::vector<uint8_t> out(stream->GetSize());
  stream->GetIterator().GetData(out.data(), static_cast<uint32_t>(out.size()));
  return out;
}

// A 1 x 1 GIF animation, one frame per delay (centiseconds), alternating
// colour indexes; loops < 0 writes no loop extension.
inline std::vector<uint8_t> Gif(const std::vector<uint16_t>& delays, int loops) {
  std::vector<uint8_t> out{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0,
                           0xFF, 0, 0, 0, 0, 0xFF};
  if (loops >= 0) {
    const uint8_t ext[] = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
                           0x03, 0x01, static_cast<uint8_t>(loops), static_cast<uint8_t>(loops >> 8), 0x00};
    out.insert(out.end(), std::begin(ext), std::end(ext));
  }
  for (size_t i = 0; i < delays.size(); ++i) {
    const uint8_t gce[] = {0x21, 0xF9, 0x04, 0x00, static_cast<uint8_t>(delays[i]),
                           static_cast<uint8_t>(delays[i] >> 8), 0x00, 0x00};
    out.insert(out.end(), std::begin(gce), std::end(gce));
    const uint8_t descriptor[] = {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x00};
    out.insert(out.end(), std::begin(descriptor), std::end(descriptor));
    const uint8_t data[] = {0x02, 0x02, static_cast<uint8_t>(i % 2 ? 0x4C : 0x44), 0x01, 0x00};
    out.insert(out.end(), std::begin(data), std::end(data));
  }
  out.push_back(0x3B);
  return out;
}

// A width x height GIF of `frames` one-pixel images along its top row, each
// frame a whole canvas once decoded.
inline std::vector<uint8_t> OnePixelFramesGif(int width, int height, int frames) {
  std::vector<uint8_t> out{'G', 'I', 'F', '8', '9', 'a', static_cast<uint8_t>(width), static_cast<uint8_t>(width >> 8),
                           static_cast<uint8_t>(height), static_cast<uint8_t>(height >> 8), 0x80, 0, 0,
                           0xFF, 0, 0, 0, 0, 0xFF};
  for (int i = 0; i < frames; ++i) {
    const int x = i % width;
    const uint8_t descriptor[] = {0x2C, static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8), 0, 0, 1, 0, 1, 0, 0x00};
    out.insert(out.end(), std::begin(descriptor), std::end(descriptor));
    const uint8_t data[] = {0x02, 0x02, static_cast<uint8_t>(i % 2 ? 0x4C : 0x44), 0x01, 0x00};
    out.insert(out.end(), std::begin(data), std::end(data));
  }
  out.push_back(0x3B);
  return out;
}

inline std::vector<uint8_t> Concat(std::vector<uint8_t> head, const std::vector<uint8_t>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

inline std::vector<uint8_t> Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

inline std::vector<uint8_t> Le64(uint64_t v) {
  std::vector<uint8_t> out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

inline std::unique_ptr<BlockStream> StreamOf(const std::vector<uint8_t>& bytes) {
  auto stream = std::make_unique<BlockStream>();
  stream->PushBack(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return stream;
}

// Packages the device sent for the object, in order.
inline std::vector<std::vector<uint8_t>> PackagesOf(testing_support::FakeRepContext& rep, uint32_t objectId) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& sent : rep.SentEvents()) {
    if (sent.kind == testing_support::FakeRepContext::Sent::kPackage && sent.objectId == objectId) {
      out.push_back(sent.bytes);
    }
  }
  return out;
}

// A rendering context bound to a fake session, with an active image cache
// in a temporary directory, the decode thread idle and the decoder manager
// empty before and after each test.
class ImageFixture : public RxContextFixture {
 protected:
  void SetUp() override {
    RxContextFixture::SetUp();
    RxImageDecoderManager::SharedInstance()->ResetForTesting();
    RxImageDecoderRemote::ResetImageCompressionProfileForTesting();
    BucketStore* cache = m_context->GetImageCache();
    ASSERT_TRUE(cache);
    cache->Prepare(m_dir.path(), "images", BucketStore::kBucketType3);
    ASSERT_TRUE(cache->Activate());
  }

  void TearDown() override {
    ImageDecodeThread::Instance()->SetPausedForTesting(false);
    EXPECT_TRUE(ImageDecodeThread::Instance()->WaitUntilIdleForTesting(kDecodeWaitMs));
    EXPECT_TRUE(RxImageRemote::WaitForDecompressorForTesting(kDecodeWaitMs));
    DrainSharedRunner();
    if (BucketStore* cache = m_context->GetImageCache()) cache->WaitForDiskTasksForTesting(kDecodeWaitMs);
    RxImageDecoderCG::SetMemoryStatusSourceForTesting(nullptr);
    RxImageDecoderCG::SetReferenceTime(TickTimestamp());
    EXPECT_TRUE(m_rep->RunOnSocketThread([] {}));
    RxContextFixture::TearDown();
    RxImageDecoderManager::SharedInstance()->ResetForTesting();
  }

  // Announces a decoder and returns the platform decoder made for it.
  SmartPointer<RxImageDecoderCG> AnnounceDecoder(uint32_t id) {
    EXPECT_TRUE(m_rep->Announce(id, PackValue(static_cast<int>(RxContextType::kImageDecoder))));
    SmartPointer<RxImageDecoderRemote> decoder = m_context->GetObject<RxImageDecoderRemote>(id);
    return SmartPointer<RxImageDecoderCG>(dynamic_cast<RxImageDecoderCG*>(decoder.get()));
  }

  bool Deliver(uint32_t id, const std::vector<uint8_t>& bytes) {
    return m_rep->DeliverPackage(id, bytes) && DrainSharedRunner();
  }

  bool WaitDecoded() {
    return ImageDecodeThread::Instance()->WaitUntilIdleForTesting(kDecodeWaitMs) && DrainSharedRunner();
  }

  uint64_t CacheKey(uint64_t signature) { return m_context->ImageCacheKey(signature); }

  bool CacheHas(uint64_t signature, uint32_t size) {
    void* data = nullptr;
    if (!m_context->GetImageCache()->GetDataMalloc(CacheKey(signature), &data, size)) return false;
    BucketFree(data);
    return true;
  }

  void PutCache(uint64_t signature, const std::vector<uint8_t>& bytes) {
    std::unique_ptr<BlockStream> stream = StreamOf(bytes);
    ASSERT_TRUE(m_context->GetImageCache()->PutData(CacheKey(signature), stream.get(),
                                                    static_cast<uint32_t>(bytes.size())));
  }

  testing_support::TempDir m_dir;
};

}  // namespace image_test
}  // namespace quorvex
