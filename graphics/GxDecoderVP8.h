#pragma once

#include <cstdint>
#include <list>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartPointer.h"
#include "graphics/GxBitmap.h"
#include "graphics/GxGeometry.h"
#include "graphics/GxYuvBitmap.h"

struct vpx_codec_ctx;
struct vpx_image;

namespace quorvex {

// Decoding of one VP8 stream from its key frame on.
//
// Threads: no lock; each decoder is used by one task runner at a time.
// Ownership: reference-counted, made only by Create; the last release frees
// the libvpx context and the input buffer.
class GxDecoderVP8 : public SmartObjectBase {
 public:
  static SmartPointer<GxDecoderVP8> Create();

  // Decodes the next size bytes as one frame and moves the iterator past
  // them. A frame lying in one block is read in place; otherwise it is copied
  // into a buffer that only grows. False, with nothing allocated, when fewer
  // than size bytes remain.
  bool DecodeFrame(BlockStream::Iterator& it, unsigned long size);
  // Appends every ready image as an opaque bitmap: the whole image for an
  // empty rectangle, else the rectangle's part (pixels outside the image are
  // left transparent black).
  void GetFrame(std::list<SmartPointer<GxBitmap>>& frames, const GxRect& rect);
  // Appends every ready image as a copied I420 frame.
  void GetRawFrame(std::list<SmartPointer<GxYuvBitmap>>& frames);
  void SkipFrame();

 protected:
  ~GxDecoderVP8() override;

 private:
  GxDecoderVP8() = default;
  bool Init();
  void DebugCodecError(const char* label);
  vpx_image* NextImage(const void** iter);

  vpx_codec_ctx* m_codec = nullptr;
  bool m_codecReady = false;
  uint8_t* m_inputBuffer = nullptr;
  unsigned long m_inputCapacity = 0;
  bool m_hasInput = false;
};

// Converts a decoded I420 image to an opaque bitmap, whole or a rectangle.
SmartPointer<GxBitmap> ConvertI420toRGB(const vpx_image* image);
SmartPointer<GxBitmap> ConvertI420toRGBInRect(const vpx_image* image, const GxRect& rect);

// Decoding of the tagged two-stream packets GxEncoderTransparentVP8 writes:
// colour and alpha records in any order, closed by the end tag.
//
// Threads and ownership as GxDecoderVP8.
class GxDecoderTransparentVP8 : public SmartObjectBase {
 public:
  static SmartPointer<GxDecoderTransparentVP8> Create();

  // Reads one packet of size bytes (0: nothing to read, true). A bad tag, a
  // missing length or end tag, a record running past the packet or a frame
  // that fails to decode: false; the records before it were decoded.
  bool DecodeFrame(BlockStream::Iterator& it, unsigned long size);
  // The newest colour image with the alpha of the newest (or last kept)
  // alpha frame, in a bitmap of its own; output unchanged without a new
  // colour image.
  void GetFrame(SmartPointer<GxBitmap>& output, const GxRect& rect);
  void GetRawFrame(SmartPointer<GxYuvBitmap>& color, SmartPointer<GxYuvBitmap>& alpha);
  void SkipFrame();

 protected:
  ~GxDecoderTransparentVP8() override = default;

 private:
  GxDecoderTransparentVP8() = default;

  SmartPointer<GxDecoderVP8> m_colorDecoder;
  SmartPointer<GxDecoderVP8> m_alphaDecoder;
  SmartPointer<GxYuvBitmap> m_lastAlphaFrame;
};

}  // namespace quorvex
