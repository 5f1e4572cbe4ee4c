#pragma once

// Fixtures for the codec tests: a Python prelude (Debian's interpreter with
// Pillow) whose emit() returns named byte blobs, streams cut into small
// blocks, and comparisons of bitmaps with the oracles' RGBA bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/BlockStream.h"
#include "graphics/GxBitmap.h"
#include "testing/peers/PythonOracle.h"

namespace gx_test {

inline const char* kPrelude = R"PY(
import io, os, random, struct, subprocess, sys, tempfile, zlib
from PIL import Image

def emit(name, data):
    if isinstance(data, str):
        data = data.encode()
    sys.stdout.buffer.write(struct.pack('<I', len(name)) + name.encode() +
                            struct.pack('<I', len(data)) + data)

def rgba(im):
    im = im.convert('RGBA')
    return ('%dx%d\n' % im.size).encode() + im.tobytes()

def raw_rgba(w, h, data):
    return ('%dx%d\n' % (w, h)).encode() + data

def tool(args, data, suffix_in, suffix_out):
    # Runs a command-line codec over data: {i} and {o} name its files.
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, 'in' + suffix_in)
        dst = os.path.join(d, 'out' + suffix_out)
        with open(src, 'wb') as f:
            f.write(data)
        subprocess.run([a.replace('{i}', src).replace('{o}', dst) for a in args],
                       check=True, timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(dst, 'rb') as f:
            return f.read()

def pnm_rgba(data):
    im = Image.open(io.BytesIO(data))
    return rgba(im)

def gradient(w, h, seed=1, alpha=False):
    rnd = random.Random(seed)
    im = Image.new('RGBA' if alpha else 'RGB', (w, h))
    px = []
    for y in range(h):
        for x in range(w):
            r = (x * 255) // max(1, w - 1)
            g = (y * 255) // max(1, h - 1)
            b = (x * y + rnd.randrange(32)) & 255
            px.append((r, g, b, (x * 37 + y * 11) & 255) if alpha else (r, g, b))
    im.putdata(px)
    return im

def png_chunk(kind, body):
    return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))
)PY";

using Blobs = std::map<std::string, std::string>;

// Runs the prelude and script; the blobs it emitted.
inline Blobs MakeFixtures(const std::string& script) {
  std::string output;
  bool ok = testing_support::RunPython(std::string(kPrelude) + script, "", output, 120);
  EXPECT_TRUE(ok) << "fixture script failed";
  Blobs blobs;
  size_t pos = 0;
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, output.data() + at, 4);
    return v;
  };
  while (pos + 4 <= output.size()) {
    uint32_t nameLength = u32(pos);
    std::string name = output.substr(pos + 4, nameLength);
    pos += 4 + nameLength;
    uint32_t length = u32(pos);
    blobs[name] = output.substr(pos + 4, length);
    pos += 4 + length;
  }
  return blobs;
}

// The bytes in a stream of blocks of at most blockSize bytes.
inline std::unique_ptr<quorvex::BlockStream> StreamOf(const std::string& bytes,
                                                      uint32_t blockSize = 1000) {
  auto stream = std::make_unique<quorvex::BlockStream>();
  for (size_t i = 0; i < bytes.size(); i += blockSize) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(blockSize, bytes.size() - i));
    auto* block = quorvex::BlockStream::NewBlock(n, 0);
    std::memcpy(block->GetMutableData(), bytes.data() + i, n);
    block->SetSize(n);
    stream->PushBack(block);
  }
  return stream;
}

// The same bytes in a stream as a decoder may meet them, with the iterator
// on their first byte: whole in one block (read in place), in blocks of 7
// bytes (copied), in one block after a block of other bytes, and in one block
// whose front was popped.
struct StreamLayout {
  const char* name;
  std::unique_ptr<quorvex::BlockStream> stream;
  quorvex::BlockStream::Iterator Start() const {
    quorvex::BlockStream::Iterator it = stream->GetIterator();
    it.Move(skip);
    return it;
  }
  int32_t skip = 0;
};

inline std::vector<StreamLayout> StreamLayouts(const std::string& bytes) {
  std::vector<StreamLayout> layouts;
  layouts.push_back({"one block", StreamOf(bytes, static_cast<uint32_t>(bytes.size()))});
  layouts.push_back({"blocks of 7", StreamOf(bytes, 7)});
  StreamLayout after{"after another block", StreamOf("prefix")};
  after.stream->PushBack(StreamOf(bytes, static_cast<uint32_t>(bytes.size())).get());
  after.skip = 6;
  layouts.push_back(std::move(after));
  StreamLayout popped{"front popped", StreamOf("head" + bytes, static_cast<uint32_t>(bytes.size() + 4))};
  popped.stream->PopFront(4);
  layouts.push_back(std::move(popped));
  return layouts;
}

struct Rgba {
  int width = 0;
  int height = 0;
  std::string pixels;  // r, g, b, a per pixel, rows top first
};

inline Rgba ParseRgba(const std::string& blob) {
  Rgba r;
  size_t nl = blob.find('\n');
  std::sscanf(blob.substr(0, nl).c_str(), "%dx%d", &r.width, &r.height);
  r.pixels = blob.substr(nl + 1);
  return r;
}

// The bitmap's straight colour as r, g, b, a bytes.
inline std::string ToRgba(const quorvex::GxBitmap& bitmap) {
  std::string out;
  out.reserve(size_t(bitmap.GetWidth()) * bitmap.GetHeight() * 4);
  for (int y = 0; y < bitmap.GetHeight(); ++y) {
    for (int x = 0; x < bitmap.GetWidth(); ++x) {
      uint32_t p = *bitmap.GetBuffer(x, y);
      out += static_cast<char>(p >> 16);
      out += static_cast<char>(p >> 8);
      out += static_cast<char>(p);
      out += static_cast<char>(p >> 24);
    }
  }
  return out;
}

// Largest difference of any channel; fails the test on a size mismatch.
// With ignoreHiddenColour, pixels with alpha 0 compare alpha only.
inline int MaxDifference(const quorvex::GxBitmap& bitmap, const Rgba& expected,
                         bool ignoreHiddenColour = false) {
  EXPECT_EQ(bitmap.GetWidth(), expected.width);
  EXPECT_EQ(bitmap.GetHeight(), expected.height);
  std::string ours = ToRgba(bitmap);
  if (ours.size() != expected.pixels.size()) {
    ADD_FAILURE() << "pixel bytes " << ours.size() << " vs " << expected.pixels.size();
    return 256;
  }
  int worst = 0;
  for (size_t i = 0; i < ours.size(); i += 4) {
    bool hidden = ignoreHiddenColour && ours[i + 3] == 0 && expected.pixels[i + 3] == 0;
    for (size_t c = hidden ? 3 : 0; c < 4; ++c) {
      int d = std::abs(int(uint8_t(ours[i + c])) - int(uint8_t(expected.pixels[i + c])));
      worst = std::max(worst, d);
    }
  }
  return worst;
}

}  // namespace gx_test
