#pragma once

// Shared by the app fuzz targets: a log kept quiet (the inputs are garbage
// on purpose) and the input as a stream of two blocks, so that fields
// straddling blocks are read as well. The fuzzer's thread only.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/memory/BlockStream.h"
#include "platform/foundation/Log.h"

namespace fuzz_input {

// Once per process.
inline void QuietLog() {
  static const bool quiet = [] {
    platform::SetLogHook([](std::string_view) {});
    return true;
  }();
  (void)quiet;
}

// Takes the first byte (the target's choice) off the input; false when the
// input is empty.
inline bool TakeChoice(const uint8_t*& data, size_t& size, uint8_t& choice) {
  if (size < 1) return false;
  choice = data[0];
  ++data;
  --size;
  return true;
}

// Appends the size bytes to stream cut into two blocks at choice modulo
// size + 1.
inline void AppendInTwoBlocks(quorvex::BlockStream& stream, const uint8_t* data, size_t size, size_t choice) {
  const size_t cut = size == 0 ? 0 : choice % (size + 1);
  stream.PushBack(data, static_cast<uint32_t>(cut));
  quorvex::BlockStream rest;
  rest.PushBack(data + cut, static_cast<uint32_t>(size - cut));
  stream.PushBack(&rest);
}

}  // namespace fuzz_input
