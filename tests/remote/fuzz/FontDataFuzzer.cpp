// libFuzzer target for the font data a server or an old cache file hands the
// device: glyph outlines are walked without reading past their end (every
// element accounts for its bytes) and decoded into paths; the glyph cache file
// reader accepts exactly the files whose records fill them, checked against
// an independent walk, and restores the fonts of those without a crash.
//
// Odd first byte: the rest is the records of a cache file whose header is
// made right; even: the whole input is the file. Every input is also an
// outline.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

#include "base/system/FileSystem.h"
#include "base/thread/WaitableEvent.h"
#include "platform/foundation/RunLoop.h"
#include "remote/context/RxContext.h"
#include "remote/text/RxFontCG.h"
#include "remote/text/RxFontCache.h"
#include "testing/fakes/FakeRepContext.h"

namespace {

using namespace quorvex;

std::string g_path;

void CheckOutline(const uint8_t* data, size_t size) {
  static const size_t kBytes[] = {9, 9, 17, 25, 1};
  RxGlyphOutlineDecoder decoder(data, size);
  RxGlyphOutlineDecoder::Element element;
  size_t used = 0;
  while (decoder.Next(element)) {
    if (element.kind > RxGlyphOutlineDecoder::kClose) abort();
    used += kBytes[element.kind];
    if (used > size) abort();
  }
  RxFontCG::DecodeOutline(data, size);
}

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Whether the records fill the bytes exactly: 16-byte key, 16-bit count,
// per glyph an id, a 16-bit length and that many bytes.
bool RecordsFill(const std::string& records) {
  const auto* p = reinterpret_cast<const uint8_t*>(records.data());
  const size_t n = records.size();
  size_t pos = 0;
  while (pos != n) {
    if (pos + 18 > n) return false;
    unsigned count = U16(p + pos + 16);
    pos += 18;
    while (count--) {
      if (pos + 4 > n) return false;
      pos += 4 + U16(p + pos + 2);
      if (pos > n) return false;
    }
  }
  return true;
}

SmartPointer<testing_support::FakeRepContext> g_rep;

void Bind() {
  g_rep = testing_support::FakeRepContext::Create();
  RxContext::Instance()->InitRemote(g_rep.get(), HostAddr(), {}, FileSystem::PathString(), 0);
}

void Rebind() {
  RxContext::Instance()->ResetForTesting();
  g_rep->Shutdown();
  // Callbacks the shutdown posted, then deferred destructions.
  auto drained = std::make_shared<WaitableEvent>(true);
  RxContext::PostClosure(FROM_HERE, [drained] { drained->Set(); });
  drained->Wait();
  platform::RunLoop::Main().RunUntilIdle();
  Bind();
}

bool LoadOnRunner() {
  bool result = false;
  auto done = std::make_shared<WaitableEvent>(true);
  RxContext::PostClosure(FROM_HERE, [&result, done] {
    result = RxContext::Instance()->GetFontCache()->Load(g_path);
    done->Set();
  });
  done->Wait();
  return result;
}

void FuzzFile(const uint8_t* data, size_t size) {
  std::string file;
  bool expected = false;
  if (size > 0 && (data[0] & 1)) {
    const std::string records(reinterpret_cast<const char*>(data + 1), size - 1);
    const uint32_t total = static_cast<uint32_t>(records.size() + RxFontCache::kHeaderSize);
    file.assign(RxFontCache::kMagic, RxFontCache::kMagicSize);
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<char>(total >> (8 * i)));
    file += records;
    expected = RecordsFill(records);
  } else {
    file.assign(reinterpret_cast<const char*>(data), size);
    expected = file.size() >= RxFontCache::kHeaderSize &&
               file.compare(0, RxFontCache::kMagicSize, RxFontCache::kMagic, RxFontCache::kMagicSize) == 0 &&
               (static_cast<uint32_t>(static_cast<uint8_t>(file[6])) |
                static_cast<uint32_t>(static_cast<uint8_t>(file[7])) << 8 |
                static_cast<uint32_t>(static_cast<uint8_t>(file[8])) << 16 |
                static_cast<uint32_t>(static_cast<uint8_t>(file[9])) << 24) == file.size() &&
               RecordsFill(file.substr(RxFontCache::kHeaderSize));
  }
  // Written plainly: the engine's save syncs to disk, too slow per input.
  FILE* out = fopen(g_path.c_str(), "wb");
  if (!out || fwrite(file.data(), 1, file.size(), out) != file.size() || fclose(out) != 0) abort();

  if (LoadOnRunner() != expected) abort();
  // Fonts and announcements of a successful load go with a fresh session.
  if (expected) Rebind();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::RunLoop::Main().BindToCurrentThread();
  char dir[] = "/tmp/font-data-fuzz-XXXXXX";
  if (!mkdtemp(dir)) abort();
  g_path = std::string(dir) + "/font_cache";
  RxContext::Instance()->ResetForTesting();
  Bind();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckOutline(data, size);
  FuzzFile(data, size);
  return 0;
}
