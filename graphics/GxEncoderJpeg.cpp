/*
 * Compresses 32-bit pixels to JPEG with libjpeg, which writes through a destination manager into
 * fixed-size blocks that go to a BlockStream as they fill. One JpegEncoderState serves one encode
 * and holds the library object, the open block and the row buffer. A library error during the
 * encode jumps back to Encode, and since the buffers are members and not locals, the destructor
 * still frees them.
 */
#include "graphics/GxEncoderJpeg.h"

#include <csetjmp>
#include <cstdio>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

#include "base/memory/MemoryBucketManager.h"

namespace quorvex {

namespace {

class JpegEncoderState {
 public:
  JpegEncoderState();
  ~JpegEncoderState();

  bool Encode(const uint32_t* pixels, int width, int height, unsigned long rowSize, int quality);
  std::unique_ptr<BlockStream> TakeStream() { return std::move(m_stream); }

 private:
  // pub has to stay the first member: libjpeg keeps its address in info->err, and the casts back
  // to ErrorManager rely on both starting at the same address.
  struct ErrorManager {
    jpeg_error_mgr pub;
    JpegEncoderState* owner;
  };
  static JpegEncoderState* From(j_compress_ptr info) {
    return reinterpret_cast<ErrorManager*>(info->err)->owner;
  }
  static void ErrorExit(j_common_ptr info) {
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->owner->m_jump, 1);
  }
  static void OutputMessage(j_common_ptr) {}
  static void InitDestination(j_compress_ptr info);
  static boolean EmptyOutputBuffer(j_compress_ptr info);
  static void TermDestination(j_compress_ptr info);
  bool NewBuffer();
  bool EncodeRows(const uint32_t* pixels, int width, int height, unsigned long rowSize,
                  int quality);

  jpeg_compress_struct m_info;
  jpeg_destination_mgr m_destination;
  ErrorManager m_error;
  std::jmp_buf m_jump;
  std::unique_ptr<BlockStream> m_stream;
  uint8_t* m_buffer = nullptr;
  uint8_t* m_row = nullptr;
};

JpegEncoderState::JpegEncoderState() {
  // The error manager comes first because jpeg_create_compress reports through it. That call
  // clears the other fields of m_info, so dest can only be set afterwards.
  m_info.err = jpeg_std_error(&m_error.pub);
  m_error.pub.error_exit = ErrorExit;
  m_error.pub.output_message = OutputMessage;
  m_error.owner = this;
  jpeg_create_compress(&m_info);
  m_destination.init_destination = InitDestination;
  m_destination.empty_output_buffer = EmptyOutputBuffer;
  m_destination.term_destination = TermDestination;
  m_info.dest = &m_destination;
}

JpegEncoderState::~JpegEncoderState() {
  jpeg_destroy_compress(&m_info);
  BucketFree(m_buffer);
  BucketFree(m_row);
}

bool JpegEncoderState::NewBuffer() {
  m_buffer = static_cast<uint8_t*>(BucketMalloc(GxEncoderJpeg::kBlockSize));
  m_destination.next_output_byte = m_buffer;
  m_destination.free_in_buffer = m_buffer ? GxEncoderJpeg::kBlockSize : 0;
  return m_buffer != nullptr;
}

void JpegEncoderState::InitDestination(j_compress_ptr info) {
  JpegEncoderState* self = From(info);
  if (!self->NewBuffer()) ErrorExit(reinterpret_cast<j_common_ptr>(info));
}

boolean JpegEncoderState::EmptyOutputBuffer(j_compress_ptr info) {
  JpegEncoderState* self = From(info);
  // libjpeg calls this with the block full and its counters not meant to be read, so the whole
  // kBlockSize is taken. The member is then cleared because the stream has the block now, and the
  // destructor would free it a second time.
  self->m_stream->PushBack(new AutoBlockReleaseByFree(self->m_buffer, GxEncoderJpeg::kBlockSize));
  self->m_buffer = nullptr;
  if (!self->NewBuffer()) ErrorExit(reinterpret_cast<j_common_ptr>(info));
  return TRUE;
}

void JpegEncoderState::TermDestination(j_compress_ptr info) {
  JpegEncoderState* self = From(info);
  // The last block is cut to what was written: 40,000 bytes of output become two blocks of 16,384
  // and one of 7,232.
  uint32_t used = GxEncoderJpeg::kBlockSize - static_cast<uint32_t>(self->m_destination.free_in_buffer);
  self->m_stream->PushBack(new AutoBlockReleaseByFree(self->m_buffer, used));
  self->m_buffer = nullptr;
}

bool JpegEncoderState::Encode(const uint32_t* pixels, int width, int height,
                              unsigned long rowSize, int quality) {
  m_stream = std::make_unique<BlockStream>();
  if (setjmp(m_jump)) return false;
  // The rows are written in a separate function so that the frame holding the setjmp stays live
  // for the jump and has no changing locals of its own.
  return EncodeRows(pixels, width, height, rowSize, quality);
}

bool JpegEncoderState::EncodeRows(const uint32_t* pixels, int width, int height,
                                  unsigned long rowSize, int quality) {
  m_info.image_width = static_cast<JDIMENSION>(width);
  m_info.image_height = static_cast<JDIMENSION>(height);
  m_info.input_components = 3;
  m_info.in_color_space = JCS_RGB;
  m_info.data_precision = 8;
  // Derives its settings from in_color_space, so that field has to be set before this call, and
  // the quality after it, since the defaults would replace it.
  jpeg_set_defaults(&m_info);
  jpeg_set_quality(&m_info, quality, TRUE);
  jpeg_start_compress(&m_info, TRUE);
  m_row = static_cast<uint8_t*>(BucketMalloc(static_cast<size_t>(width) * 3));
  if (!m_row) return false;
  const uint8_t* source = reinterpret_cast<const uint8_t*>(pixels);
  while (m_info.next_scanline < m_info.image_height) {
    const uint32_t* in = reinterpret_cast<const uint32_t*>(source);
    uint8_t* out = m_row;
    for (int x = 0; x < width; ++x, out += 3) {
      uint32_t p = in[x];
      // The pixel 0x80102030 gives the bytes 10 20 30 (hex).
      out[0] = static_cast<uint8_t>(p >> 16);
      out[1] = static_cast<uint8_t>(p >> 8);
      out[2] = static_cast<uint8_t>(p);
    }
    JSAMPROW rows[1] = {m_row};
    jpeg_write_scanlines(&m_info, rows, 1);
    source += rowSize;
  }
  BucketFree(m_row);
  m_row = nullptr;
  // Flushes the remaining data and calls TermDestination, so the stream is complete only after
  // this.
  jpeg_finish_compress(&m_info);
  return true;
}

}  // namespace

std::unique_ptr<BlockStream> GxEncoderJpeg::Encode(const GxBitmap& bitmap, int quality) {
  return Encode(bitmap.GetBuffer(), bitmap.GetWidth(), bitmap.GetHeight(), bitmap.GetRowSize(),
                quality);
}

std::unique_ptr<BlockStream> GxEncoderJpeg::Encode(const uint32_t* pixels, int width, int height,
                                                   unsigned long rowSize, int quality) {
  // rowSize counts bytes and may include padding: a width of 100 needs at least 400.
  if (!pixels || width <= 0 || height <= 0 || rowSize < static_cast<unsigned long>(width) * 4 ||
      !GxBitmap::IsSizeAllowed(width, height)) {
    return nullptr;
  }
  JpegEncoderState state;
  if (!state.Encode(pixels, width, height, rowSize, quality)) return nullptr;
  return state.TakeStream();
}

}  // namespace quorvex
