#pragma once

// A graphics-context package as the replay benches feed it to a context:
// its kind byte, the fields the caller streams, then any raw tail (a
// render trace). Threads: any; plain values. Ownership: none.

#include <cstdint>
#include <functional>
#include <vector>

#include "base/memory/BlockStream.h"

namespace bench_support {

inline std::vector<uint8_t> ContextPackage(uint8_t kind, const std::function<void(quorvex::BlockStream&)>& fields,
                                           const std::vector<uint8_t>& tail = {}) {
  quorvex::BlockStream stream;
  stream << kind;
  fields(stream);
  std::vector<uint8_t> bytes(stream.GetSize());
  stream.GetIterator().GetData(bytes.data(), stream.GetSize());
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

}  // namespace bench_support
