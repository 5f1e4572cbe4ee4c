#include "base/encoding/StringUtil.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace quorvex {

namespace {

// Spelled out rather than calling isspace so that a program-wide setlocale
// cannot change what gets trimmed.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr size_t kCompressChunk = 16384;
// deflateInit2: 15-bit window plus 16 selects the gzip wrapper.
constexpr int kGzipWindowBits = 31;
constexpr int kMemoryLevel = 8;

}  // namespace

void SplitString(const std::string& text, char separator, std::vector<std::string>& pieces) {
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) {
      pieces.emplace_back(text, start);
      return;
    }
    pieces.emplace_back(text, start, end - start);
    start = end + 1;
  }
}

void ltrim(std::string& text) {
  auto first = std::find_if_not(text.begin(), text.end(), IsSpace);
  text.erase(text.begin(), first);
}

void rtrim(std::string& text) {
  auto last = std::find_if_not(text.rbegin(), text.rend(), IsSpace);
  text.erase(last.base(), text.end());
}

void trim(std::string& text) {
  rtrim(text);
  ltrim(text);
}

std::string IntToString(int64_t value) {
  return std::to_string(value);
}

bool Compress(const std::string& input, std::string& output) {
  z_stream stream = {};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }

  // zlib counts input in uInt; anything beyond that is handed over in slices,
  // finishing with the last one.
  const Bytef* next = reinterpret_cast<const Bytef*>(input.data());
  size_t remaining = input.size();
  std::string collected;
  unsigned char chunk[kCompressChunk];
  int result = Z_OK;
  while (result != Z_STREAM_END) {
    if (stream.avail_in == 0 && remaining > 0) {
      uInt slice = static_cast<uInt>(std::min<size_t>(remaining, UINT_MAX));
      stream.next_in = const_cast<Bytef*>(next);
      stream.avail_in = slice;
      next += slice;
      remaining -= slice;
    }
    stream.next_out = chunk;
    stream.avail_out = sizeof(chunk);
    result = deflate(&stream, remaining == 0 ? Z_FINISH : Z_NO_FLUSH);
    // With fresh output room every call makes progress, so anything other
    // than Z_OK / Z_STREAM_END is a real failure (and would otherwise spin).
    if (result != Z_OK && result != Z_STREAM_END) {
      deflateEnd(&stream);
      return false;
    }
    collected.append(reinterpret_cast<const char*>(chunk), sizeof(chunk) - stream.avail_out);
  }

  deflateEnd(&stream);
  output.swap(collected);
  return true;
}

}  // namespace quorvex
