#include "clientlib/ZRTypedTextChange.h"

#include <algorithm>

#include "platform/ui/TextInput.h"

namespace talvo {

ZRTypedTextChange ZRDiffTypedText(const std::u16string& before, const std::u16string& after) {
  ZRTypedTextChange change;
  if (before == after) return change;
  change.changed = true;
  const size_t shorter = std::min(before.size(), after.size());
  size_t same = static_cast<size_t>(
      std::mismatch(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(shorter), after.begin()).first -
      before.begin());
  // A boundary before the first difference is one of both texts (it is
  // decided by the shared text before it); the nearer of the two starts
  // keeps a character changed only by what follows it (a combining mark
  // added) whole.
  const auto at = static_cast<int64_t>(same);
  const int64_t start =
      std::min(platform::ui::GraphemeStart(before, at), platform::ui::GraphemeStart(after, at));
  change.backspaces = platform::ui::GraphemeCount(before, start, static_cast<int64_t>(before.size()));
  change.inserted = after.substr(static_cast<size_t>(start));
  return change;
}

}  // namespace talvo
