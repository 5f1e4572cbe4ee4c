/*
 * Decodes JPEG data by driving libjpeg through a source manager that lends it the stream's blocks
 * one after another. A public call builds a JpegDecodeState, whose Decode arms the error jump and
 * enters Run, a state machine going from header through scanlines to finish. Library errors and
 * cancellation leave by longjmp back to Decode, whereas exhausted input suspends the library and
 * Run returns true with the image unfinished. Callers that want pixels therefore also check
 * SourceDone before taking the bitmap.
 */
#include "graphics/GxDecoderJpeg.h"

#include <csetjmp>
#include <cstdio>

extern "C" {
#include <jpeglib.h>
#include <jerror.h>
}

#include "base/system/PlatformUtil.h"

namespace quorvex {

namespace {

// Holds one decompression from header to last row. The library keeps pointers to m_error and
// m_source, and its callbacks find this object through m_error.owner, so it must stay at one
// address.
class JpegDecodeState {
 public:
  JpegDecodeState(BlockStream::Iterator it, const bool* cancel,
                  const std::atomic<bool>* sharedCancel = nullptr);
  ~JpegDecodeState();

  // False after a library error or an unsupported colour space; true also
  // when the data ran out first (the image is then unfinished).
  bool Decode(bool sizeOnly);
  // Set by term_source, which jpeg_finish_decompress calls once it has reached the end-of-image
  // marker. That is how a complete image is told from one whose input ran out.
  bool SourceDone() const { return m_sourceDone; }
  // Decode at the smallest DCT scale (n/8) whose picture is at least this
  // large (both sides); {0, 0}: full size.
  void SetMinimumSize(GxSize size) { m_minimumSize = size; }
  SmartPointer<GxBitmap> TakeBitmap() { return std::move(m_bitmap); }
  GxSize ImageSize() const {
    return {static_cast<int32_t>(m_info.image_width), static_cast<int32_t>(m_info.image_height)};
  }

 private:
  enum State { kHeader, kStart, kProgressive, kSequential, kFinish, kDone, kFailed };
  // pub must stay the first member: the library sees only a jpeg_error_mgr pointer, and From casts
  // it back to the whole struct.
  struct ErrorManager {
    jpeg_error_mgr pub;
    JpegDecodeState* owner;
  };

  static JpegDecodeState* From(j_common_ptr info) {
    return reinterpret_cast<ErrorManager*>(info->err)->owner;
  }
  static JpegDecodeState* From(j_decompress_ptr info) {
    return From(reinterpret_cast<j_common_ptr>(info));
  }
  // The library requires that this does not return. It may run only while Decode, which filled
  // m_jump, is still on the stack.
  static void error_exit(j_common_ptr info) { std::longjmp(From(info)->m_jump, 1); }
  static void emit_message(j_common_ptr info, int level);
  static void output_message(j_common_ptr) {}
  static void init_source(j_decompress_ptr info);
  static boolean fill_input_buffer(j_decompress_ptr info);
  static void skip_input_data(j_decompress_ptr info, long count);
  static void term_source(j_decompress_ptr info) { From(info)->m_sourceDone = true; }
  void CheckCancel();

  bool Run(bool sizeOnly);
  bool OutputScanlines();
  // Bytes of the whole-image coefficient buffers a multi-scan image needs.
  uint64_t CoefficientBytes() const;

  jpeg_decompress_struct m_info;
  jpeg_source_mgr m_source;
  ErrorManager m_error;
  std::jmp_buf m_jump;
  State m_state = kHeader;
  bool m_sourceDone = false;
  bool m_bufferedImage = false;
  bool m_passStarted = false;
  const bool* m_cancel;
  const std::atomic<bool>* m_sharedCancel;
  BlockStream::Iterator m_it;
  JSAMPLE* m_scanline = nullptr;
  SmartPointer<GxBitmap> m_bitmap;
  GxImageCharge m_coefficientCharge;
  GxSize m_minimumSize{0, 0};
};

JpegDecodeState::JpegDecodeState(BlockStream::Iterator it, const bool* cancel,
                                 const std::atomic<bool>* sharedCancel)
    : m_cancel(cancel), m_sharedCancel(sharedCancel), m_it(it) {
  // jpeg_std_error fills in the default handlers, so the overrides must follow it. err must be set
  // before jpeg_create_decompress, which can already report errors and keeps that field.
  m_info.err = jpeg_std_error(&m_error.pub);
  m_error.pub.error_exit = error_exit;
  m_error.pub.emit_message = emit_message;
  m_error.pub.output_message = output_message;
  m_error.owner = this;
  jpeg_create_decompress(&m_info);
  m_source.init_source = init_source;
  m_source.fill_input_buffer = fill_input_buffer;
  m_source.skip_input_data = skip_input_data;
  m_source.resync_to_restart = jpeg_resync_to_restart;
  m_source.term_source = term_source;
  m_source.next_input_byte = nullptr;
  m_source.bytes_in_buffer = 0;
  // Set after jpeg_create_decompress, which zeroes the rest of the struct and would erase an
  // earlier source pointer.
  m_info.src = &m_source;
}

// Frees the library's memory pools, m_scanline included. Members are destroyed after this body, so
// m_coefficientCharge outlasts the buffers it accounts for.
JpegDecodeState::~JpegDecodeState() { jpeg_destroy_decompress(&m_info); }

void JpegDecodeState::init_source(j_decompress_ptr info) {
  JpegDecodeState* self = From(info);
  // An empty buffer makes the library's first read call fill_input_buffer.
  self->m_source.next_input_byte = nullptr;
  self->m_source.bytes_in_buffer = 0;
  self->m_sourceDone = false;
}

void JpegDecodeState::emit_message(j_common_ptr info, int level) {
  // Negative levels are warnings about damaged data; zero and above are trace messages.
  if (level >= 0) return;
  // Entropy-coded data that stops at a marker before the last block would
  // leave the rest of the image grey: the input was cut short.
  if (info->err->msg_code == JWRN_HIT_MARKER) error_exit(info);
  ++info->err->num_warnings;
}

uint64_t JpegDecodeState::CoefficientBytes() const {
  uint64_t blocks = 0;
  for (int i = 0; i < m_info.num_components; ++i) {
    const jpeg_component_info& c = m_info.comp_info[i];
    // As the library sizes them: rounded up to whole MCUs.
    const uint64_t h = c.h_samp_factor, v = c.v_samp_factor;
    // Five blocks with a sampling factor of 2 become (5 + 1) / 2 * 2 = 6 columns.
    const uint64_t columns = (c.width_in_blocks + h - 1) / h * h;
    const uint64_t rows = (c.height_in_blocks + v - 1) / v * v;
    blocks += columns * rows;
  }
  return blocks * sizeof(JBLOCK);
}

void JpegDecodeState::CheckCancel() {
  // Polled only when the library asks for another block or skips data, so work on the current
  // block runs on first. Relaxed order is enough, as no other data is read on the strength of the
  // flag.
  const bool cancelled = (m_cancel && *m_cancel) ||
                         (m_sharedCancel && m_sharedCancel->load(std::memory_order_relaxed));
  if (!cancelled) return;
  if (m_bitmap) {
    DebugStringPrintf("@@ Jpeg decoder cancelled, free bitmap %dx%d", m_bitmap->GetWidth(),
                      m_bitmap->GetHeight());
  }
  m_bitmap = nullptr;
  error_exit(reinterpret_cast<j_common_ptr>(&m_info));
}

boolean JpegDecodeState::fill_input_buffer(j_decompress_ptr info) {
  JpegDecodeState* self = From(info);
  self->CheckCancel();
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  // FALSE suspends the library instead of raising an error: the running call returns early, Run
  // returns true, and m_sourceDone stays false.
  if (!self->m_it.GetCurrentBlock(&data, &length) || length == 0) return FALSE;
  self->m_source.next_input_byte = data;
  self->m_source.bytes_in_buffer = length;
  // The iterator moves on at once, so it always stands just behind the block lent to the library.
  // skip_input_data relies on this.
  self->m_it.Move(static_cast<int32_t>(length));
  return TRUE;
}

void JpegDecodeState::skip_input_data(j_decompress_ptr info, long count) {
  JpegDecodeState* self = From(info);
  self->CheckCancel();
  if (count <= 0) return;
  size_t n = static_cast<size_t>(count);
  size_t inBuffer = self->m_source.bytes_in_buffer;
  if (n <= inBuffer) {
    self->m_source.next_input_byte += n;
    self->m_source.bytes_in_buffer -= n;
    return;
  }
  // Skipping 10 bytes with 4 still buffered drops those 4 and moves the iterator by 6. The emptied
  // buffer then makes the next read fetch a block from there.
  n -= inBuffer;
  self->m_source.next_input_byte += inBuffer;
  self->m_source.bytes_in_buffer = 0;
  // A skip past the end of the stream is a hard error, unlike a read there, which suspends.
  if (n > self->m_it.GetRemainSize() || !self->m_it.Move(static_cast<int32_t>(n))) {
    error_exit(reinterpret_cast<j_common_ptr>(&self->m_info));
  }
}

bool JpegDecodeState::Decode(bool sizeOnly) {
  // Errors raised anywhere below Run land here a second time with a nonzero value. Run's locals
  // live in its own frame, so none of them is read after the jump.
  if (setjmp(m_jump)) {
    m_state = kDone;
    return false;
  }
  return Run(sizeOnly);
}

bool JpegDecodeState::Run(bool sizeOnly) {
  switch (m_state) {
    case kHeader: {
      if (jpeg_read_header(&m_info, TRUE) == JPEG_SUSPENDED) return true;
      switch (m_info.jpeg_color_space) {
        case JCS_CMYK:
        case JCS_YCCK:
          // The library can turn YCCK into CMYK but has no conversion from CMYK to RGB, so
          // OutputScanlines does that step itself.
          m_info.out_color_space = JCS_CMYK;
          break;
        case JCS_GRAYSCALE:
        case JCS_RGB:
        case JCS_YCbCr:
          // RGB with an opaque alpha byte, in the bitmap's own byte order:
          // scanlines go straight into the bitmap's rows.
          m_info.out_color_space = JCS_EXT_BGRA;
          break;
        default:
          m_state = kFailed;
          return false;
      }
      m_bufferedImage = jpeg_has_multiple_scans(&m_info);
      // Must be set before jpeg_start_decompress. It lets the scans be read in first and then
      // rendered through explicit output passes.
      m_info.buffered_image = m_bufferedImage;
      if (m_minimumSize.width > 0 && m_minimumSize.height > 0) {
        const uint64_t w = m_info.image_width, h = m_info.image_height;
        // For a 4000x3000 image and a minimum of 1000x700, num 1 gives 500x375, too small, and num
        // 2 gives 1000x750, so 2/8 is used. The loop stops at 8, the full size, even if that is
        // below the minimum.
        unsigned num = 1;
        // The library rounds a scaled side up.
        while (num < 8 && ((w * num + 7) / 8 < static_cast<uint64_t>(m_minimumSize.width) ||
                           (h * num + 7) / 8 < static_cast<uint64_t>(m_minimumSize.height))) {
          ++num;
        }
        m_info.scale_num = num;
        m_info.scale_denom = 8;
      }
      // Makes output_width and output_height valid before decompression starts. The size check and
      // both allocations below depend on these scaled sides.
      jpeg_calc_output_dimensions(&m_info);
      if (sizeOnly) return true;
      if (!GxBitmap::IsSizeAllowed(m_info.output_width, m_info.output_height)) {
        m_state = kFailed;
        return false;
      }
      // A multi-scan image keeps every coefficient until the end: charged
      // with the bitmap, before the library asks for it.
      if (m_bufferedImage &&
          !GxImageBudget::ChargeCurrent(CoefficientBytes(), &m_coefficientCharge)) {
        m_state = kFailed;
        return false;
      }
      // One row of four samples per pixel, used for CMYK input only. It belongs to the library's
      // image pool, so it is never freed here.
      m_scanline = static_cast<JSAMPLE*>((*m_info.mem->alloc_small)(
          reinterpret_cast<j_common_ptr>(&m_info), JPOOL_IMAGE, size_t{m_info.output_width} * 4));
      m_bitmap = GxBitmap::Create(static_cast<int>(m_info.output_width),
                                  static_cast<int>(m_info.output_height), 0);
      if (!m_bitmap) {
        m_state = kFailed;
        return false;
      }
      m_bitmap->SetOpaque(true);
      m_state = kStart;
    }
      [[fallthrough]];
    case kStart:
      m_info.dct_method = JDCT_ISLOW;
      m_info.dither_mode = JDITHER_FS;
      m_info.do_fancy_upsampling = TRUE;
      m_info.do_block_smoothing = TRUE;
      m_info.two_pass_quantize = FALSE;
      // Here and below, a false result from the library means suspension, not failure. Returning
      // true with the state kept reports an unfinished image.
      if (!jpeg_start_decompress(&m_info)) return true;
      m_state = m_bufferedImage ? kProgressive : kSequential;
      if (m_state == kSequential) {
        if (!OutputScanlines()) return m_state != kFailed;
        m_state = kFinish;
        break;
      }
      [[fallthrough]];
    case kProgressive: {
      int status;
      // Takes in as many scans as the input holds before the first pass, so a complete file is
      // normally rendered once, from its final coefficients.
      do {
        status = jpeg_consume_input(&m_info);
      } while (status != JPEG_SUSPENDED && status != JPEG_REACHED_EOI);
      for (;;) {
        if (!m_passStarted) {
          int scan = m_info.input_scan_number;
          // The newest scan may be only partly read. If input stopped during scan 3, the first
          // pass shows scan 2, which is complete.
          if (m_info.output_scan_number == 0 && scan > 1 && !jpeg_input_complete(&m_info)) --scan;
          if (!jpeg_start_output(&m_info, scan)) return true;
          m_passStarted = true;
        }
        int inputScans = m_info.input_scan_number;
        if (!OutputScanlines()) return m_state != kFailed;
        if (!jpeg_finish_output(&m_info)) return true;
        m_passStarted = false;
        // Finished only when the last pass rendered the last scan; otherwise the loop starts
        // another pass, which overwrites the same bitmap rows.
        if (jpeg_input_complete(&m_info) && m_info.output_scan_number == m_info.input_scan_number) {
          m_state = kFinish;
          break;
        }
        // Another pass only helps when more input came in meanwhile.
        if (!jpeg_input_complete(&m_info) && m_info.input_scan_number == inputScans &&
            m_info.output_scan_number == inputScans) {
          return true;
        }
      }
      break;
    }
    case kSequential:
      if (!OutputScanlines()) return m_state != kFailed;
      m_state = kFinish;
      break;
    default:
      break;
  }
  if (m_state == kFinish) {
    // Reads up to the end-of-image marker and triggers term_source. If the input ends before that
    // marker, the state stays kFinish and SourceDone stays false.
    if (jpeg_finish_decompress(&m_info)) m_state = kDone;
  }
  return m_state != kFailed;
}

bool JpegDecodeState::OutputScanlines() {
  if (m_info.out_color_space != JCS_EXT_BGRA && m_info.out_color_space != JCS_CMYK) {
    m_state = kFailed;
    return false;
  }
  bool cmyk = m_info.out_color_space == JCS_CMYK;
  while (m_info.output_scanline < m_info.output_height) {
    JDIMENSION row = m_info.output_scanline;
    uint32_t* out = m_bitmap->GetBuffer(0, static_cast<int>(row));
    JSAMPROW rows[1] = {cmyk ? m_scanline : reinterpret_cast<JSAMPLE*>(out)};
    // No row delivered means the input ran out. m_state is left alone, which is how Run tells this
    // from the failure above.
    if (jpeg_read_scanlines(&m_info, rows, 1) < 1) return false;
    if (!cmyk) continue;
    // Adobe's inverted CMYK: each colour is C x K / 255.
    const JSAMPLE* in = m_scanline;
    for (JDIMENSION x = 0, width = m_info.output_width; x < width; ++x, in += 4) {
      // The samples are inverted, so 255 means no ink. A colour sample of 200 with k = 128 gives
      // 200 * 128 / 255 = 100, and k = 0 gives black.
      uint32_t k = in[3];
      out[x] = 0xFF000000u | (in[0] * k / 255) << 16 | (in[1] * k / 255) << 8 | (in[2] * k / 255);
    }
  }
  return true;
}

}  // namespace

bool GxDecoderJpeg::Verify(BlockStream::Iterator it) {
  JpegDecodeState state(it, nullptr);
  return state.Decode(true);
}

// The cast selects an overload; a plain nullptr would fit both pointer types and be ambiguous.
SmartPointer<GxBitmap> GxDecoderJpeg::Decode(BlockStream::Iterator it) { return Decode(it, static_cast<const bool*>(nullptr)); }

SmartPointer<GxBitmap> GxDecoderJpeg::Decode(BlockStream::Iterator it, const bool* cancel) {
  JpegDecodeState state(it, cancel);
  // Both tests are needed: Decode is also true for truncated input, and SourceDone rejects that
  // partly filled bitmap.
  if (!state.Decode(false) || !state.SourceDone()) return nullptr;
  return state.TakeBitmap();
}

SmartPointer<GxBitmap> GxDecoderJpeg::Decode(BlockStream::Iterator it, const std::atomic<bool>* cancel) {
  JpegDecodeState state(it, nullptr, cancel);
  if (!state.Decode(false) || !state.SourceDone()) return nullptr;
  return state.TakeBitmap();
}

SmartPointer<GxBitmap> GxDecoderJpeg::DecodeAtLeast(BlockStream::Iterator it, GxSize minimum) {
  JpegDecodeState state(it, nullptr);
  // Must come before Decode, because the scale is chosen while the header is handled.
  state.SetMinimumSize(minimum);
  if (!state.Decode(false) || !state.SourceDone()) return nullptr;
  return state.TakeBitmap();
}

GxSize GxDecoderJpeg::DecodeImageSize(BlockStream::Iterator it) {
  JpegDecodeState state(it, nullptr);
  if (!state.Decode(true)) return {};
  // These are the sides stored in the header, before any scaling; no bitmap is allocated on this
  // path.
  return state.ImageSize();
}

}  // namespace quorvex
