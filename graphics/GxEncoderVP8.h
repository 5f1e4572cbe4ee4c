#pragma once

#include <cstdint>
#include <list>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartPointer.h"
#include "base/system/TickTimestamp.h"
#include "base/thread/Lock.h"
#include "graphics/GxYuvBitmap.h"

struct vpx_codec_ctx;
struct vpx_codec_enc_cfg;
struct vpx_image;

namespace quorvex {

// Real-time VP8 encoding of one stream (constant bit rate, no look-ahead, no
// automatic key frames after the first).
//
// Threads: EncodeFrame / EncodeYuvFrame may be called from any thread (one
// encode at a time, under the encoder's lock); SetTargetBitrate and
// SetFrameDropRate are called on the encoding thread between encodes.
// Ownership: reference-counted, made only by Create; the last release frees
// the libvpx context and the input image.
class GxEncoderVP8 : public SmartObjectBase {
 public:
  enum Mode {
    kModeColor = 0,  // 32-bit pixel words converted to I420
    kModeAlpha = 1,  // alpha bytes of 32-bit pixel words as luma, chroma 0
    kModeYuv = 2,    // I420 frames
  };

  // Null when libvpx refuses the configuration or memory is out.
  static SmartPointer<GxEncoderVP8> Create(int width, int height, Mode mode);

  // kbit/s, raised to at least 5; reconfigures only on a change.
  void SetTargetBitrate(int kbps);
  void SetFrameDropRate(int rate);

  // Each appends one new stream per VP8 frame packet, owned by the caller.
  // False when the size differs from the encoder's or libvpx failed.
  bool EncodeFrame(TickTimestamp timestamp, const uint32_t* pixels, int width, int height,
                   unsigned long rowSize, std::list<BlockStream*>& packets);
  bool EncodeYuvFrame(TickTimestamp timestamp, const GxYuvBitmap& frame,
                      std::list<BlockStream*>& packets);
  bool EncodeYuvFrame(TickTimestamp timestamp, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                      int width, int height, int yStride, int uStride, int vStride,
                      std::list<BlockStream*>& packets);

  Mode GetMode() const { return m_mode; }
  // What libvpx is configured with now.
  unsigned int GetConfiguredBitrate() const;
  unsigned int GetConfiguredDropThreshold() const;
  int GetFrameDropRate() const { return m_frameDropRate; }
  bool IsDropSuspended() const { return m_dropSuspended; }
  // Presentation time (ms) the last frame was submitted with.
  int64_t GetLastSubmittedTime() const { return m_lastSubmittedTime; }

 protected:
  ~GxEncoderVP8() override;

 private:
  explicit GxEncoderVP8(Mode mode);
  bool Init(int width, int height);
  bool PerformVP8EncodeFrame(TickTimestamp timestamp, std::list<BlockStream*>& packets) REQUIRES(m_lock);
  void DebugCodecError(const char* label);
  bool ApplyConfig();

  Mode m_mode;
  vpx_codec_ctx* m_codec = nullptr;
  vpx_codec_enc_cfg* m_config = nullptr;
  vpx_image* m_image = nullptr;
  bool m_codecReady = false;
  TickTimestamp m_lastTimestamp GUARDED_BY(m_lock);
  int64_t m_presentationTime GUARDED_BY(m_lock) = 0;
  int64_t m_lastSubmittedTime = 0;
  bool m_dropSuspended = false;
  int m_frameDropRate = 0;
  Lock m_lock;
};

// Colour and alpha as two VP8 streams packed into one tagged packet:
// records {tag, 32-bit little-endian length, frame}, colour records first,
// then alpha records, then the end tag.
//
// Threads and ownership as GxEncoderVP8.
class GxEncoderTransparentVP8 : public SmartObjectBase {
 public:
  static constexpr uint8_t kColorFrameTag = 0x01;
  static constexpr uint8_t kAlphaFrameTag = 0x02;
  static constexpr uint8_t kEndFrameTag = 0xFE;

  static SmartPointer<GxEncoderTransparentVP8> Create(int width, int height);

  // Colour gets four fifths, alpha one fifth, each at least 5 kbit/s.
  void SetTargetBitrate(int kbps);
  void SetFrameDropRate(int rate);
  // Appends one packet; false (nothing appended) when an encoder failed or
  // neither produced a frame.
  bool EncodeFrame(TickTimestamp timestamp, const uint32_t* pixels, int width, int height,
                   unsigned long rowSize, BlockStream& output);

  GxEncoderVP8* GetColorEncoder() const { return m_colorEncoder.get(); }
  GxEncoderVP8* GetAlphaEncoder() const { return m_alphaEncoder.get(); }

  // Appends the records of both packet lists and the end tag to output; the
  // packets' blocks move into it and the lists are emptied.
  static void PackFrameData(std::list<BlockStream*>& color, std::list<BlockStream*>& alpha,
                            BlockStream& output);

 protected:
  ~GxEncoderTransparentVP8() override = default;

 private:
  GxEncoderTransparentVP8() = default;

  SmartPointer<GxEncoderVP8> m_colorEncoder;
  SmartPointer<GxEncoderVP8> m_alphaEncoder;
};

}  // namespace quorvex
