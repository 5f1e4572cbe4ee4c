#pragma once

#include <cstdint>
#include <string>

namespace talvo {

// One change of a text typed into, as key input: so many characters erased
// at the end, then the inserted text. Measured in whole characters
// (grapheme clusters), so erasing one emoji is one backspace and the
// inserted text never starts inside a character.
struct ZRTypedTextChange {
  bool changed = false;
  int64_t backspaces = 0;
  std::u16string inserted;
};

// The change from before to after: the common prefix is cut back to a
// character boundary of both texts; every character of before after it is
// erased, and after's rest is inserted. Costs one pass over the common
// prefix plus the changed tails. Any thread (pure).
ZRTypedTextChange ZRDiffTypedText(const std::u16string& before, const std::u16string& after);

}  // namespace talvo
