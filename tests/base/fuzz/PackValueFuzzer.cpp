// libFuzzer target for the tagged value reader: whatever the bytes, reading
// ends without a crash, a hang or an allocation beyond the input's size, and
// a value that was read writes out bytes that read back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/encoding/PackValue.h"
#include "base/memory/BlockStream.h"

namespace {

using namespace quorvex;

std::vector<uint8_t> Serialized(const PackValue& value) {
  BlockStream stream;
  value.SerializeTo(&stream);
  std::vector<uint8_t> bytes(stream.GetSize());
  BlockStream::Iterator it = stream.GetIterator();
  if (!bytes.empty()) it.GetData(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BlockStream input;
  input.PushBack(data, static_cast<uint32_t>(size));
  BlockStream::Iterator it = input.GetIterator();
  // Values one after another, as an attribute message holds them.
  for (int count = 0; count < 64; ++count) {
    const uint32_t before = it.GetRemainSize();
    PackValue value;
    if (!value.DeserializeFrom(it)) {
      if (it.GetRemainSize() != before) abort();  // a failed read moves nothing
      break;
    }
    if (it.GetRemainSize() >= before) abort();  // every value takes bytes

    const std::vector<uint8_t> written = Serialized(value);
    BlockStream again;
    if (!written.empty()) again.PushBack(written.data(), static_cast<uint32_t>(written.size()));
    BlockStream::Iterator againIt = again.GetIterator();
    PackValue reread;
    if (!reread.DeserializeFrom(againIt) || againIt.GetRemainSize() != 0) abort();
    if (Serialized(reread) != written) abort();
  }
  return 0;
}
