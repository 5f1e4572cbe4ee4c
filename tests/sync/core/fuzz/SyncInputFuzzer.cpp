// libFuzzer target for server input to the sync engine: a snapshot text read
// as a tree, a position read from base64, and a text patch applied to a base
// text. Whatever the bytes, nothing throws or crashes; a tree that reads
// writes a text that reads back to the same text; a patch either applies or
// leaves the output untouched.
//
// Input: one mode byte (0: snapshot, 1: position, else: patch), then for a
// patch the base text and the patch text separated by the first zero byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sync/core/SyncTree.h"
#include "sync/core/TextDiff.h"
#include "sync/core/UniquePosition.h"

using namespace quorvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int mode = data[0] % 3;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (mode == 0) {
    SyncTree tree;
    if (tree.Create(bytes)) {
      std::string text = tree.ToJsonString();
      SyncTree again;
      if (!again.Create(text) || again.ToJsonString() != text) abort();
    }
  } else if (mode == 1) {
    UniquePosition position = UniquePosition::FromBase64String(bytes);
    if (position.IsValid()) {
      UniquePosition after = UniquePosition::After(position, kPositionSuffix);
      UniquePosition before = UniquePosition::Before(position, kPositionSuffix);
      // Either is left unmade only when it could pass the length limit.
      const bool mayPassLimit = position.GetBytes().size() + UniquePosition::kSuffixLength + 1 >
                                UniquePosition::kMaxUncompressedLength;
      if (before.IsValid() ? !before.LessThan(position) : !mayPassLimit) abort();
      if (after.IsValid() ? !position.LessThan(after) : !mayPassLimit) abort();
      if (!UniquePosition::FromBase64String(position.ToBase64String()).Equals(position)) abort();
    }
  } else {
    size_t split = bytes.find('\0');
    std::string base = split == std::string::npos ? std::string() : bytes.substr(0, split);
    std::string patch = split == std::string::npos ? bytes : bytes.substr(split + 1);
    std::string out = "untouched";
    if (!PatchText(base, patch, out) && out != "untouched") abort();
  }
  return 0;
}
