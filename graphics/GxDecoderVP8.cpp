/*
 * Decodes VP8 frames from a block stream with libvpx and hands the images out as bitmaps or I420
 * copies. The calls come in pairs: DecodeFrame feeds one frame, then GetFrame, GetRawFrame or
 * SkipFrame drains the images it made ready. The transparent decoder runs two such decoders,
 * splits a packet's tagged records between them, and joins colour and alpha when an image is
 * fetched, keeping an alpha image for colour images that come without a new one.
 */
#include "graphics/GxDecoderVP8.h"

#include <libyuv/convert_argb.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <algorithm>

#include "base/memory/MemoryBucketManager.h"
#include "base/system/PlatformUtil.h"
#include "graphics/GxEncoderVP8.h"

namespace quorvex {

SmartPointer<GxDecoderVP8> GxDecoderVP8::Create() {
  // A failed Init drops the only reference, so the destructor has to cope with a half-built
  // object; m_codecReady tells it whether there is a context to destroy.
  SmartPointer<GxDecoderVP8> decoder(new GxDecoderVP8());
  if (!decoder->Init()) return nullptr;
  return decoder;
}

GxDecoderVP8::~GxDecoderVP8() {
  if (m_codecReady) vpx_codec_destroy(m_codec);
  delete m_codec;
  BucketFree(m_inputBuffer);
}

bool GxDecoderVP8::Init() {
  m_codec = new vpx_codec_ctx_t();
  if (vpx_codec_dec_init(m_codec, vpx_codec_vp8_dx(), nullptr, 0) != VPX_CODEC_OK) {
    DebugCodecError("vpx_codec_dec_init");
    return false;
  }
  m_codecReady = true;
  return true;
}

void GxDecoderVP8::DebugCodecError(const char* label) {
  const char* text = vpx_codec_error(m_codec);
  const char* detail = vpx_codec_error_detail(m_codec);
  if (!text) return;
  if (detail) {
    DebugStringPrintf("[GxDecoderVP8] Error %s : %s (%s)", label, text, detail);
  } else {
    DebugStringPrintf("[GxDecoderVP8] Error %s : %s", label, text);
  }
}

namespace {

// A key frame announces its size in its first ten bytes; one larger than any
// bitmap may be is refused before libvpx allocates frame buffers for it.
bool KeyFrameSizeAllowed(const uint8_t* frame, unsigned long size) {
  // True here means that there is no size to judge: a short input, an inter frame (lowest bit set)
  // or a frame without the start code goes on to libvpx, which reports its own errors.
  if (size < 10 || (frame[0] & 1) != 0) return true;
  if (frame[3] != 0x9d || frame[4] != 0x01 || frame[5] != 0x2a) return true;
  // Each side is 14 bits, low byte first, and the mask takes off the two scaling bits above: bytes
  // 80 42 (hex) give 0x4280, masked to 0x0280, or 640.
  const int width = (frame[6] | frame[7] << 8) & 0x3fff;
  const int height = (frame[8] | frame[9] << 8) & 0x3fff;
  return GxBitmap::IsSizeAllowed(width, height);
}

}  // namespace

bool GxDecoderVP8::DecodeFrame(BlockStream::Iterator& it, unsigned long size) {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  if (!it.GetCurrentBlock(&data, &length)) return false;
  // The size comes from the peer: it is checked against what is there
  // before anything is allocated for it.
  if (size > UINT32_MAX || !it.HasAtLeast(static_cast<uint32_t>(size))) return false;
  // Set before decoding, so the codec is asked for images even after a frame that failed. Until
  // the first input gets this far, the methods that fetch or skip images return at once.
  m_hasInput = true;
  const uint8_t* frame = data;
  if (length < size) {
    if (m_inputCapacity < size) {
      // The new pointer is kept apart until it is known to be good, so a failed growth leaves the
      // buffer and its capacity matching each other.
      void* grown = BucketRealloc(m_inputBuffer, size);
      if (!grown) return false;
      m_inputBuffer = static_cast<uint8_t*>(grown);
      m_inputCapacity = size;
    }
    if (!it.GetData(m_inputBuffer, static_cast<uint32_t>(size))) return false;
    frame = m_inputBuffer;
  } else {
    it.Move(static_cast<int32_t>(size));
  }
  // Runs after the iterator has moved, so a refused frame has already been passed over in the
  // stream.
  if (!KeyFrameSizeAllowed(frame, size)) return false;
  if (vpx_codec_decode(m_codec, frame, static_cast<unsigned int>(size), nullptr, 0) !=
      VPX_CODEC_OK) {
    DebugCodecError("vpx_codec_decode");
    return false;
  }
  return true;
}

vpx_image* GxDecoderVP8::NextImage(const void** iter) {
  return vpx_codec_get_frame(m_codec, iter);
}

SmartPointer<GxBitmap> ConvertI420toRGB(const vpx_image* image) {
  SmartPointer<GxBitmap> bitmap =
      GxBitmap::Create(static_cast<int>(image->d_w), static_cast<int>(image->d_h), 0);
  if (!bitmap || !bitmap->GetBuffer()) return nullptr;
  bitmap->SetOpaque(true);
  libyuv::I420ToARGB(image->planes[VPX_PLANE_Y], image->stride[VPX_PLANE_Y],
                     image->planes[VPX_PLANE_U], image->stride[VPX_PLANE_U],
                     image->planes[VPX_PLANE_V], image->stride[VPX_PLANE_V],
                     reinterpret_cast<uint8_t*>(bitmap->GetBuffer()),
                     static_cast<int>(bitmap->GetRowSize()), static_cast<int>(image->d_w),
                     static_cast<int>(image->d_h));
  return bitmap;
}

SmartPointer<GxBitmap> ConvertI420toRGBInRect(const vpx_image* image, const GxRect& rect) {
  SmartPointer<GxBitmap> bitmap = GxBitmap::Create(rect.width, rect.height, 0);
  if (!bitmap || !bitmap->GetBuffer()) return nullptr;
  bitmap->SetOpaque(true);
  // Only the overlap with the image is converted, and it is placed by its offset from rect. For x
  // -10 and width 100 in a wide image, the clip starts at image column 0, is 90 wide and goes to
  // bitmap column 10.
  GxRect clip;
  clip.Intersect(rect, GxRect{0, 0, static_cast<int32_t>(image->d_w),
                              static_cast<int32_t>(image->d_h)});
  if (clip.IsEmpty()) return bitmap;
  const ptrdiff_t ys = image->stride[VPX_PLANE_Y];
  const ptrdiff_t us = image->stride[VPX_PLANE_U];
  const ptrdiff_t vs = image->stride[VPX_PLANE_V];
  // Chroma starts at the sample covering the clip's first column and row;
  // an odd x or y takes the shared sample of the pair it falls in.
  libyuv::I420ToARGB(image->planes[VPX_PLANE_Y] + clip.y * ys + clip.x, image->stride[VPX_PLANE_Y],
                     image->planes[VPX_PLANE_U] + (clip.y / 2) * us + clip.x / 2,
                     image->stride[VPX_PLANE_U],
                     image->planes[VPX_PLANE_V] + (clip.y / 2) * vs + clip.x / 2,
                     image->stride[VPX_PLANE_V],
                     reinterpret_cast<uint8_t*>(bitmap->GetBuffer(clip.x - rect.x, clip.y - rect.y)),
                     static_cast<int>(bitmap->GetRowSize()), clip.width, clip.height);
  return bitmap;
}

void GxDecoderVP8::GetFrame(std::list<SmartPointer<GxBitmap>>& frames, const GxRect& rect) {
  if (!m_hasInput) return;
  vpx_codec_iter_t iter = nullptr;
  // The images belong to libvpx, which may reuse their memory at the next decode, so each is
  // converted into a bitmap of its own. One whose bitmap can't be made is left out without an
  // error.
  while (vpx_image* image = vpx_codec_get_frame(m_codec, &iter)) {
    SmartPointer<GxBitmap> bitmap =
        rect.IsEmpty() ? ConvertI420toRGB(image) : ConvertI420toRGBInRect(image, rect);
    if (bitmap) frames.push_back(bitmap);
  }
}

void GxDecoderVP8::GetRawFrame(std::list<SmartPointer<GxYuvBitmap>>& frames) {
  if (!m_hasInput) return;
  vpx_codec_iter_t iter = nullptr;
  while (vpx_image* image = vpx_codec_get_frame(m_codec, &iter)) {
    SmartPointer<GxYuvBitmap> frame(new GxYuvBitmap(
        GxYuvBitmap::kFormatI420, static_cast<int>(image->d_w), static_cast<int>(image->d_h),
        image->planes[VPX_PLANE_Y], image->planes[VPX_PLANE_U], image->planes[VPX_PLANE_V],
        static_cast<unsigned long>(image->stride[VPX_PLANE_Y]),
        static_cast<unsigned long>(image->stride[VPX_PLANE_U]),
        static_cast<unsigned long>(image->stride[VPX_PLANE_V]), true));
    if (frame->yPlane) frames.push_back(frame);
  }
}

void GxDecoderVP8::SkipFrame() {
  if (!m_hasInput) return;
  vpx_codec_iter_t iter = nullptr;
  // The empty loop is the work: fetching the images uses them up without the cost of a conversion.
  while (vpx_codec_get_frame(m_codec, &iter)) {
  }
}

SmartPointer<GxDecoderTransparentVP8> GxDecoderTransparentVP8::Create() {
  SmartPointer<GxDecoderTransparentVP8> decoder(new GxDecoderTransparentVP8());
  // Colour and alpha are separate VP8 streams, each predicting from its own earlier frames, so
  // each needs its own decoder.
  decoder->m_colorDecoder = GxDecoderVP8::Create();
  decoder->m_alphaDecoder = GxDecoderVP8::Create();
  if (!decoder->m_colorDecoder || !decoder->m_alphaDecoder) return nullptr;
  return decoder;
}

bool GxDecoderTransparentVP8::DecodeFrame(BlockStream::Iterator& it, unsigned long size) {
  if (size == 0) return true;
  // Records never read past the packet's announced size.
  BlockStream::Iterator start = it;
  auto remaining = [&]() -> unsigned long {
    // Bytes of the packet still unread; an iterator beyond the announced size counts as 0 and
    // doesn't wrap to a huge unsigned number.
    const long used = it - start;
    return used >= 0 && static_cast<unsigned long>(used) <= size ? size - used : 0;
  };
  uint8_t tag = 0;
  if (remaining() < 1 || !it.GetData(&tag, 1)) return false;
  // A record is a tag, a 4-byte little-endian length and the frame. With size 106 and one 100-byte
  // frame, 105 bytes remain after the tag and 101 after the length; the frame leaves 1, the end
  // tag. Each further round uses at least 5 bytes, so the loop ends.
  for (;;) {
    if (tag == GxEncoderTransparentVP8::kEndFrameTag) return true;
    GxDecoderVP8* decoder = nullptr;
    if (tag == GxEncoderTransparentVP8::kColorFrameTag) {
      decoder = m_colorDecoder.get();
    } else if (tag == GxEncoderTransparentVP8::kAlphaFrameTag) {
      decoder = m_alphaDecoder.get();
    } else {
      return false;
    }
    uint8_t raw[4];
    if (remaining() < 4 || !it.GetData(raw, 4)) return false;
    const uint32_t length = wire::LoadLE<uint32_t>(raw);
    if (length > remaining()) return false;
    if (!decoder->DecodeFrame(it, length)) return false;
    if (remaining() < 1 || !it.GetData(&tag, 1)) return false;
  }
}

void GxDecoderTransparentVP8::GetFrame(SmartPointer<GxBitmap>& output, const GxRect& rect) {
  std::list<SmartPointer<GxBitmap>> colors;
  std::list<SmartPointer<GxYuvBitmap>> alphas;
  m_colorDecoder->GetFrame(colors, rect);
  m_alphaDecoder->GetRawFrame(alphas);
  if (colors.empty()) return;
  if (!alphas.empty()) m_lastAlphaFrame = alphas.back();
  SmartPointer<GxBitmap> bitmap = colors.back();
  // No alpha image has been kept yet, so the colour goes out fully opaque.
  if (!m_lastAlphaFrame) {
    bitmap->SetOpaque(true);
    output = bitmap;
    return;
  }
  const GxYuvBitmap& alpha = *m_lastAlphaFrame;
  GxRect clip;
  clip.Intersect(rect, GxRect{0, 0, alpha.width, alpha.height});
  // An empty rectangle asked for the whole image.
  if (rect.IsEmpty()) clip = GxRect{0, 0, alpha.width, alpha.height};
  // The two streams carry their own sizes, so the smaller one limits the copy. With an empty rect,
  // 640 by 480 colour and 320 by 240 alpha, pixels outside the top left quarter keep the alpha of
  // 255 from the conversion.
  const int rows = std::min(clip.height, bitmap->GetHeight());
  const int cols = std::min(clip.width, bitmap->GetWidth());
  for (int r = 0; r < rows; ++r) {
    const uint8_t* src = alpha.yPlane + static_cast<ptrdiff_t>(clip.y + r) * alpha.yStride + clip.x;
    uint8_t* dst = reinterpret_cast<uint8_t*>(bitmap->GetBuffer(0, r));
    // The alpha stream carries alpha as luma; byte 3 of a little-endian 0xAARRGGBB pixel is where
    // it belongs.
    for (int c = 0; c < cols; ++c) dst[c * 4 + 3] = src[c];
  }
  output = bitmap;
}

void GxDecoderTransparentVP8::GetRawFrame(SmartPointer<GxYuvBitmap>& color,
                                          SmartPointer<GxYuvBitmap>& alpha) {
  std::list<SmartPointer<GxYuvBitmap>> colors;
  std::list<SmartPointer<GxYuvBitmap>> alphas;
  m_colorDecoder->GetRawFrame(colors);
  m_alphaDecoder->GetRawFrame(alphas);
  // Without a new colour image color becomes null, while alpha falls back to the kept frame and is
  // null until a first one has arrived.
  color = colors.empty() ? nullptr : colors.back();
  if (!alphas.empty()) m_lastAlphaFrame = alphas.back();
  alpha = m_lastAlphaFrame;
}

void GxDecoderTransparentVP8::SkipFrame() {
  m_colorDecoder->SkipFrame();
  m_alphaDecoder->SkipFrame();
}

}  // namespace quorvex
