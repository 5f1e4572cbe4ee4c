#pragma once

#include <cstdint>
#include <string>

namespace quorvex {

// Text patches between two snapshot texts, computed on their UTF-32 form so
// that a character outside the Basic Multilingual Plane counts as one. The
// patch text itself is ASCII (every other character is percent-encoded as
// its UTF-8 bytes). Plain functions; any thread.

bool IsValidUTF8(const std::string& text);
// UTF-8 to UTF-32; false (out unchanged) on invalid UTF-8.
bool toUnicode(const std::string& utf8, std::u32string& out);
std::string toUTF8(const std::u32string& text);

// The patch turning oldText into newText (empty when they are equal); false
// when either text is not valid UTF-8.
bool DiffText(const std::string& oldText, const std::string& newText, std::string& patch);

// How long one patch application may take, every hunk together.
constexpr uint32_t kPatchTextBudgetMs = 5000;

// Applies patchText to base. False, with out unchanged, when base is not valid
// UTF-8, the patch text does not parse, any hunk does not fit, or the hunks
// took longer than budgetMs together (0: no limit; outOfTime, when given,
// then tells the last case). Time is read from platform::Clock.
bool PatchText(const std::string& base, const std::string& patchText, std::string& out,
               uint32_t budgetMs = kPatchTextBudgetMs, bool* outOfTime = nullptr);

}  // namespace quorvex
