/*
 * Compresses pictures of one fixed size into VP8 packets with libvpx, and builds two-stream
 * packets for pictures with transparency. EncodeFrame and EncodeYuvFrame fill the shared I420
 * image under the lock as the mode demands, and PerformVP8EncodeFrame compresses it and collects
 * the packets. The transparent encoder passes the same pixels to a colour and an alpha encoder,
 * then packs their output as tagged records closed by an end tag, the layout that
 * GxDecoderTransparentVP8 reads.
 */
#include "graphics/GxEncoderVP8.h"

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>
#include <libyuv/video_common.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <cstring>
#include <memory>

#include "base/system/PlatformUtil.h"

namespace quorvex {

namespace {

constexpr int kMinBitrate = 5;
// Counted in the time base set in Init, 1/1000 second, so 50 milliseconds.
constexpr unsigned long kFrameDuration = 50;
constexpr int kSpeed = 6;

}  // namespace

SmartPointer<GxEncoderVP8> GxEncoderVP8::Create(int width, int height, Mode mode) {
  SmartPointer<GxEncoderVP8> encoder(new GxEncoderVP8(mode));
  if (!encoder->Init(width, height)) return nullptr;
  return encoder;
}

GxEncoderVP8::GxEncoderVP8(Mode mode) : m_mode(mode) {}

GxEncoderVP8::~GxEncoderVP8() {
  // Init can fail at several stages, so the context and the image are tested before their release;
  // delete accepts null.
  if (m_codecReady) vpx_codec_destroy(m_codec);
  if (m_image) vpx_img_free(m_image);
  delete m_codec;
  delete m_config;
}

bool GxEncoderVP8::Init(int width, int height) {
  // libvpx allocates through the C library: the allocator hook it once had
  // is gone from current releases.
  if (width <= 0 || height <= 0 || width > 16383 || height > 16383) return false;
  m_codec = new vpx_codec_ctx_t();
  m_config = new vpx_codec_enc_cfg_t();
  vpx_codec_err_t err = vpx_codec_enc_config_default(vpx_codec_vp8_cx(), m_config, 0);
  if (err != VPX_CODEC_OK) {
    DebugStringPrintf("[GxEncoderVP8] vpx_codec_enc_config_default() failed: %s",
                      vpx_codec_err_to_string(err));
    return false;
  }
  const bool alpha = m_mode == kModeAlpha;
  m_config->rc_end_usage = VPX_CBR;
  m_config->g_w = static_cast<unsigned int>(width);
  m_config->g_h = static_cast<unsigned int>(height);
  m_config->g_timebase.num = 1;
  m_config->g_timebase.den = 1000;
  // Alpha gets a quarter of the colour bitrate. 640 and 160 add up to 800, the same split that the
  // transparent encoder's SetTargetBitrate makes of a total of 800.
  m_config->rc_target_bitrate = alpha ? 160 : 640;
  m_config->rc_dropframe_thresh = alpha ? 0 : 20;
  m_config->g_error_resilient = 0;
  m_config->g_pass = VPX_RC_ONE_PASS;
  // Without look-ahead the codec doesn't hold frames back, so a packet belongs to the frame just
  // submitted. PerformVP8EncodeFrame relies on this when it takes a missing packet for a dropped
  // frame.
  m_config->g_lag_in_frames = 0;
  m_config->rc_resize_allowed = 0;
  m_config->rc_min_quantizer = 8;
  m_config->rc_max_quantizer = 63;
  m_config->rc_buf_sz = 1000;
  m_config->rc_buf_initial_sz = 200;
  m_config->rc_buf_optimal_sz = 400;
  // The codec places no key frames by itself after the first frame, so a decoder has to take the
  // stream from its start.
  m_config->kf_mode = VPX_KF_DISABLED;
  m_frameDropRate = static_cast<int>(m_config->rc_dropframe_thresh);

  if (vpx_codec_enc_init(m_codec, vpx_codec_vp8_cx(), m_config, 0) != VPX_CODEC_OK) {
    DebugCodecError("vpx_codec_enc_init");
    return false;
  }
  m_codecReady = true;
  vpx_codec_control(m_codec, VP8E_SET_CPUUSED, kSpeed);

  m_image = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, static_cast<unsigned int>(width),
                          static_cast<unsigned int>(height), 1);
  if (!m_image) return false;
  if (alpha) {
    const size_t luma = static_cast<size_t>(width) * height;
    // Alpha travels as luma, and EncodeFrame writes only that plane in this mode, so the chroma is
    // cleared once, here, and stays constant. At 640 by 480 this covers 307,200 + 153,600 bytes.
    std::memset(m_image->img_data, 0, luma + 2 * (luma / 4));
    // Odd sizes round the chroma planes up; clear those too.
    std::memset(m_image->planes[VPX_PLANE_U], 0,
                static_cast<size_t>(m_image->stride[VPX_PLANE_U]) * ((height + 1) / 2));
    std::memset(m_image->planes[VPX_PLANE_V], 0,
                static_cast<size_t>(m_image->stride[VPX_PLANE_V]) * ((height + 1) / 2));
  }
  return true;
}

void GxEncoderVP8::DebugCodecError(const char* label) {
  const char* text = vpx_codec_error(m_codec);
  const char* detail = vpx_codec_error_detail(m_codec);
  if (!text) return;
  if (detail) {
    DebugStringPrintf("[GxEncoderVP8] Error %s : %s (%s)", label, text, detail);
  } else {
    DebugStringPrintf("[GxEncoderVP8] Error %s : %s", label, text);
  }
}

bool GxEncoderVP8::ApplyConfig() {
  if (vpx_codec_enc_config_set(m_codec, m_config) != VPX_CODEC_OK) {
    DebugCodecError("vpx_codec_enc_config_set");
    return false;
  }
  return true;
}

unsigned int GxEncoderVP8::GetConfiguredBitrate() const { return m_config->rc_target_bitrate; }

// Reads the live setting, which PerformVP8EncodeFrame holds at 0 while dropping is suspended,
// whatever m_frameDropRate says.
unsigned int GxEncoderVP8::GetConfiguredDropThreshold() const {
  return m_config->rc_dropframe_thresh;
}

void GxEncoderVP8::SetTargetBitrate(int kbps) {
  if (kbps < kMinBitrate) kbps = kMinBitrate;
  // Spares the codec a reconfiguration for a rate it already has. The floor is applied first, so 3
  // and 5 count as the same.
  if (static_cast<unsigned int>(kbps) == m_config->rc_target_bitrate) return;
  m_config->rc_target_bitrate = static_cast<unsigned int>(kbps);
  ApplyConfig();
}

void GxEncoderVP8::SetFrameDropRate(int rate) {
  if (rate == m_frameDropRate) return;
  m_frameDropRate = rate;
  // A negative rate is remembered as given but reaches the codec as 0; the suspension in
  // PerformVP8EncodeFrame applies only to rates from 1 up.
  m_config->rc_dropframe_thresh = static_cast<unsigned int>(rate < 0 ? 0 : rate);
  ApplyConfig();
}

bool GxEncoderVP8::EncodeFrame(TickTimestamp timestamp, const uint32_t* pixels, int width,
                               int height, unsigned long rowSize,
                               std::list<BlockStream*>& packets) {
  if (width != static_cast<int>(m_image->d_w) || height != static_cast<int>(m_image->d_h)) {
    return false;
  }
  // In kModeYuv the pixels aren't looked at: the planes left by the last EncodeYuvFrame are
  // encoded again.
  if (m_mode != kModeYuv && (!pixels || rowSize < static_cast<unsigned long>(width) * 4)) {
    return false;
  }
  ScopeLocker locker(m_lock);
  uint8_t* y = m_image->planes[VPX_PLANE_Y];
  uint8_t* u = m_image->planes[VPX_PLANE_U];
  uint8_t* v = m_image->planes[VPX_PLANE_V];
  if (m_mode == kModeColor) {
    // The source width is passed with its padding and cropped to width: rows of 416 bytes count as
    // 104 pixels, of which 100 are used for a width of 100.
    libyuv::ConvertToI420(reinterpret_cast<const uint8_t*>(pixels),
                          rowSize * static_cast<size_t>(height), y, m_image->stride[VPX_PLANE_Y],
                          u, m_image->stride[VPX_PLANE_U], v, m_image->stride[VPX_PLANE_V], 0, 0,
                          static_cast<int>(rowSize / 4), height, width, height, libyuv::kRotate0,
                          libyuv::FOURCC_ARGB);
  } else if (m_mode == kModeAlpha) {
    const uint8_t* row = reinterpret_cast<const uint8_t*>(pixels);
    for (int r = 0; r < height; ++r) {
      const uint32_t* src = reinterpret_cast<const uint32_t*>(row);
      uint8_t* out = y + static_cast<ptrdiff_t>(r) * m_image->stride[VPX_PLANE_Y];
      // The pixel 0x80102030 becomes the luma value 0x80.
      for (int c = 0; c < width; ++c) out[c] = static_cast<uint8_t>(src[c] >> 24);
      row += rowSize;
    }
  }
  return PerformVP8EncodeFrame(timestamp, packets);
}

bool GxEncoderVP8::EncodeYuvFrame(TickTimestamp timestamp, const GxYuvBitmap& frame,
                                  std::list<BlockStream*>& packets) {
  return EncodeYuvFrame(timestamp, frame.yPlane, frame.uPlane, frame.vPlane, frame.width,
                        frame.height, static_cast<int>(frame.yStride),
                        static_cast<int>(frame.uStride), static_cast<int>(frame.vStride), packets);
}

bool GxEncoderVP8::EncodeYuvFrame(TickTimestamp timestamp, const uint8_t* y, const uint8_t* u,
                                  const uint8_t* v, int width, int height, int yStride,
                                  int uStride, int vStride, std::list<BlockStream*>& packets) {
  if (width != static_cast<int>(m_image->d_w) || height != static_cast<int>(m_image->d_h)) {
    return false;
  }
  ScopeLocker locker(m_lock);
  // The other modes ignore the given planes and encode again what the image already holds, so a
  // null plane is refused only here.
  if (m_mode == kModeYuv) {
    if (!y || !u || !v) return false;
    libyuv::I420Copy(y, yStride, u, uStride, v, vStride, m_image->planes[VPX_PLANE_Y],
                     m_image->stride[VPX_PLANE_Y], m_image->planes[VPX_PLANE_U],
                     m_image->stride[VPX_PLANE_U], m_image->planes[VPX_PLANE_V],
                     m_image->stride[VPX_PLANE_V], width, height);
  }
  return PerformVP8EncodeFrame(timestamp, packets);
}

// Both callers hold m_lock. A true result may come with no packet added, as when the codec drops
// the frame. The streams that are added belong to the caller, who has to delete them.
bool GxEncoderVP8::PerformVP8EncodeFrame(TickTimestamp timestamp,
                                         std::list<BlockStream*>& packets) {
  if (m_lastTimestamp.IsNull()) {
    m_lastTimestamp = timestamp;
    m_presentationTime = 0;
  }
  m_lastSubmittedTime = m_presentationTime;
  if (vpx_codec_encode(m_codec, m_image, m_presentationTime, kFrameDuration, 0,
                       VPX_DL_REALTIME) != VPX_CODEC_OK) {
    DebugCodecError("vpx_codec_encode");
    return false;
  }
  m_presentationTime += timestamp - m_lastTimestamp;
  m_lastTimestamp = timestamp;

  bool produced = false;
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(m_codec, &iter)) {
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    auto stream = std::make_unique<BlockStream>();
    if (!stream->PushBack(pkt->data.frame.buf, static_cast<uint32_t>(pkt->data.frame.sz))) {
      continue;
    }
    packets.push_back(stream.release());
    produced = true;
  }

  // After a dropped frame the next one may not be dropped.
  if (m_frameDropRate >= 1) {
    if (!produced) {
      // With a rate of 20, a frame without output sets the threshold to 0, the next frame is
      // encoded under it, and once that one gives a packet the 20 comes back.
      m_dropSuspended = true;
      m_config->rc_dropframe_thresh = 0;
      ApplyConfig();
    } else if (m_dropSuspended) {
      m_dropSuspended = false;
      m_config->rc_dropframe_thresh = static_cast<unsigned int>(m_frameDropRate);
      ApplyConfig();
    }
  }
  return true;
}

SmartPointer<GxEncoderTransparentVP8> GxEncoderTransparentVP8::Create(int width, int height) {
  SmartPointer<GxEncoderTransparentVP8> encoder(new GxEncoderTransparentVP8());
  encoder->m_colorEncoder = GxEncoderVP8::Create(width, height, GxEncoderVP8::kModeColor);
  if (!encoder->m_colorEncoder) return nullptr;
  encoder->m_alphaEncoder = GxEncoderVP8::Create(width, height, GxEncoderVP8::kModeAlpha);
  if (!encoder->m_alphaEncoder) return nullptr;
  return encoder;
}

void GxEncoderTransparentVP8::SetTargetBitrate(int kbps) {
  // Splits the total 4 to 1 in integer division, after which each encoder applies its floor: 800
  // gives 640 and 160, while 20 gives 16 and 4, the latter raised to 5.
  m_colorEncoder->SetTargetBitrate(4 * kbps / 5);
  m_alphaEncoder->SetTargetBitrate(kbps / 5);
}

void GxEncoderTransparentVP8::SetFrameDropRate(int rate) {
  m_colorEncoder->SetFrameDropRate(rate);
  m_alphaEncoder->SetFrameDropRate(rate);
}

namespace {

void FreePackets(std::list<BlockStream*>& packets) {
  for (BlockStream* p : packets) delete p;
  packets.clear();
}

void PackRecords(std::list<BlockStream*>& packets, uint8_t tag, BlockStream& output) {
  for (BlockStream* packet : packets) {
    // One tag byte, then the length with its low byte first: 300 is written as 2C 01 00 00 (hex).
    uint8_t header[5];
    header[0] = tag;
    wire::StoreLE<uint32_t>(header + 1, packet->GetSize());
    output.PushBack(header, sizeof(header));
    output.PushBack(packet);
    delete packet;
  }
  // The streams were deleted above; an empty list keeps the caller from touching them again.
  packets.clear();
}

}  // namespace

void GxEncoderTransparentVP8::PackFrameData(std::list<BlockStream*>& color,
                                            std::list<BlockStream*>& alpha, BlockStream& output) {
  // Uses up both lists. A colour frame of 1,000 bytes and an alpha frame of 200 make a packet of
  // 1,005 + 205 + 1 = 1,211 bytes.
  PackRecords(color, kColorFrameTag, output);
  PackRecords(alpha, kAlphaFrameTag, output);
  const uint8_t end = kEndFrameTag;
  output.PushBack(&end, 1);
}

bool GxEncoderTransparentVP8::EncodeFrame(TickTimestamp timestamp, const uint32_t* pixels,
                                          int width, int height, unsigned long rowSize,
                                          BlockStream& output) {
  std::list<BlockStream*> color;
  std::list<BlockStream*> alpha;
  // A failed colour frame ends the expression before the alpha encoder sees the picture. If the
  // alpha fails instead, color may already hold packets, hence the freeing below.
  bool ok = m_colorEncoder->EncodeFrame(timestamp, pixels, width, height, rowSize, color) &&
            m_alphaEncoder->EncodeFrame(timestamp, pixels, width, height, rowSize, alpha);
  // When both encoders drop the frame there is nothing to send: false, with output untouched. If
  // only one does, the packet carries the other's record alone, and the decoder can fall back on
  // its kept alpha image.
  if (!ok || (color.empty() && alpha.empty())) {
    FreePackets(color);
    FreePackets(alpha);
    return false;
  }
  PackFrameData(color, alpha, output);
  return true;
}

}  // namespace quorvex
