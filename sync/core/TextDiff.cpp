#include "sync/core/TextDiff.h"

#include <iterator>
#include <vector>

#include <utf8.h>

#include "sync/core/DiffMatchPatch.h"

namespace quorvex {

bool IsValidUTF8(const std::string& text) { return utf8::is_valid(text.begin(), text.end()); }

bool toUnicode(const std::string& utf8, std::u32string& out) {
  // The checked conversion throws on invalid input; validating first keeps
  // this free of exceptions.
  if (!IsValidUTF8(utf8)) return false;
  std::u32string converted;
  converted.reserve(utf8.size());
  utf8::unchecked::utf8to32(utf8.begin(), utf8.end(), std::back_inserter(converted));
  out.swap(converted);
  return true;
}

std::string toUTF8(const std::u32string& text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    // Only valid scalar values reach here; anything else would be ours to fix,
    // and is written as U+FFFD rather than as invalid UTF-8.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    utf8::unchecked::append(static_cast<uint32_t>(c), std::back_inserter(out));
  }
  return out;
}

bool DiffText(const std::string& oldText, const std::string& newText, std::string& patch) {
  std::u32string from, to;
  if (!toUnicode(oldText, from) || !toUnicode(newText, to)) return false;
  DiffMatchPatch dmp;
  patch = DiffMatchPatch::PatchToText(dmp.PatchMake(from, to));
  return true;
}

bool PatchText(const std::string& base, const std::string& patchText, std::string& out, uint32_t budgetMs,
               bool* outOfTime) {
  if (outOfTime) *outOfTime = false;
  std::u32string text;
  if (!toUnicode(base, text)) return false;
  DiffMatchPatch::Patches patches;
  if (!DiffMatchPatch::PatchFromText(patchText, patches)) return false;
  DiffMatchPatch dmp;
  dmp.patchTimeout = budgetMs / 1000.0;
  std::vector<bool> applied;
  std::u32string result = dmp.PatchApply(patches, text, applied, outOfTime);
  for (bool ok : applied) {
    if (!ok) return false;
  }
  out = toUTF8(result);
  return true;
}

}  // namespace quorvex
