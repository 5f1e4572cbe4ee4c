// libFuzzer target for the two-stream transparent video packet: the tagged
// record reader, the decoders it feeds and the alpha merge.
//
// Input: one byte choosing the stream's block size (value % 64 + 1; the
// records then cross block boundaries), then one packet.
#include <cstddef>
#include <cstdint>

#include "base/memory/BlockStream.h"
#include "graphics/GxBitmap.h"
#include "graphics/GxDecoderVP8.h"
#include "platform/foundation/Log.h"

using namespace quorvex;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Frames above 4 Mpixel are refused before the codec allocates for them.
  GxBitmap::SetMaxPixels(1u << 22);
  platform::SetLogHook([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t blockSize = data[0] % 64 + 1;
  ++data;
  --size;
  BlockStream stream;
  for (size_t i = 0; i < size; i += blockSize) {
    const uint32_t n = static_cast<uint32_t>(size - i < blockSize ? size - i : blockSize);
    AutoBlock* block = BlockStream::NewBlock(n, 0);
    if (!block) return 0;
    __builtin_memcpy(block->GetMutableData(), data + i, n);
    block->SetSize(n);
    stream.PushBack(block);
  }
  SmartPointer<GxDecoderTransparentVP8> decoder = GxDecoderTransparentVP8::Create();
  if (!decoder) return 0;
  BlockStream::Iterator it = stream.GetIterator();
  decoder->DecodeFrame(it, size);
  SmartPointer<GxBitmap> out;
  decoder->GetFrame(out, GxRect{0, 0, 64, 48});
  volatile uint32_t sink = 0;
  if (out) {
    for (int y = 0; y < out->GetHeight(); ++y) sink = sink + *out->GetBuffer(0, y);
  }
  // A second packet through the same decoder, read as raw frames.
  BlockStream::Iterator again = stream.GetIterator();
  decoder->DecodeFrame(again, size);
  SmartPointer<GxYuvBitmap> color, alpha;
  decoder->GetRawFrame(color, alpha);
  if (color && color->yPlane) sink = sink + color->yPlane[0];
  return 0;
}
