#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvex {

// Text differencing, fuzzy matching and patching on UTF-32 text: Myers' diff
// with the semantic and efficiency clean-ups, Bitap matching, and patches in
// the usual "@@ -a,b +c,d @@" text form with percent-encoded UTF-8 lines.
//
// A plain object holding only its settings; one per call site and thread.
// Nothing here throws: malformed patch text is reported by PatchFromText.
class DiffMatchPatch {
 public:
  enum Operation { kDelete = -1, kEqual = 0, kInsert = 1 };

  struct Diff {
    Operation op;
    std::u32string text;
    bool operator==(const Diff& other) const = default;
  };
  using Diffs = std::vector<Diff>;

  struct Patch {
    Diffs diffs;
    int64_t start1 = 0;
    int64_t start2 = 0;
    int64_t length1 = 0;
    int64_t length2 = 0;
    std::string ToText() const;
  };
  using Patches = std::vector<Patch>;

  // Seconds a diff may take before it settles for a coarser answer (0: no
  // limit). Time is read from platform::Clock, so tests control it.
  double diffTimeout = 1.0;
  // Seconds a whole PatchApply may take, every hunk's match and diff
  // together (0: no limit). Once past it, the hunk at hand and every later
  // one are reported as not applied.
  double patchTimeout = 0;
  int diffEditCost = 4;
  double matchThreshold = 0.5;
  int matchDistance = 1000;
  double patchDeleteThreshold = 0.5;
  int patchMargin = 4;
  int matchMaxBits = 32;

  Diffs DiffMain(const std::u32string& text1, const std::u32string& text2, bool checkLines = true);
  void DiffCleanupSemantic(Diffs& diffs);
  void DiffCleanupSemanticLossless(Diffs& diffs);
  void DiffCleanupEfficiency(Diffs& diffs);
  void DiffCleanupMerge(Diffs& diffs);
  static std::u32string DiffText1(const Diffs& diffs);
  static std::u32string DiffText2(const Diffs& diffs);
  static int64_t DiffLevenshtein(const Diffs& diffs);
  static int64_t DiffXIndex(const Diffs& diffs, int64_t loc);

  // Best match of pattern (at most matchMaxBits long) in text near loc; -1 when none.
  int64_t MatchMain(const std::u32string& text, const std::u32string& pattern, int64_t loc);

  Patches PatchMake(const std::u32string& text1, const std::u32string& text2);
  static std::string PatchToText(const Patches& patches);
  // False (out unchanged) when the text is not a well-formed patch list or a
  // line does not decode to valid UTF-8.
  static bool PatchFromText(const std::string& text, Patches& out);
  // Applies the patches as closely as the text allows; applied[i] tells
  // whether hunk i (after splitting long hunks) found its place. outOfTime,
  // when given, tells whether patchTimeout ended the application.
  std::u32string PatchApply(const Patches& patches, const std::u32string& text,
                            std::vector<bool>& applied, bool* outOfTime = nullptr);

 private:
  // DiffMain, ending by deadline at the latest.
  Diffs DiffBy(const std::u32string& text1, const std::u32string& text2, bool checkLines, int64_t deadline);
  Diffs Main(const std::u32string& text1, const std::u32string& text2, bool checkLines,
             int64_t deadline);
  Diffs Compute(const std::u32string& text1, const std::u32string& text2, bool checkLines,
                int64_t deadline);
  Diffs LineMode(const std::u32string& text1, const std::u32string& text2, int64_t deadline);
  Diffs Bisect(const std::u32string& text1, const std::u32string& text2, int64_t deadline);
  Diffs BisectSplit(const std::u32string& text1, const std::u32string& text2, size_t x, size_t y,
                    int64_t deadline);
  bool HalfMatch(const std::u32string& text1, const std::u32string& text2,
                 std::vector<std::u32string>& out);
  int64_t MatchBitap(const std::u32string& text, const std::u32string& pattern, int64_t loc);
  void PatchAddContext(Patch& patch, const std::u32string& text);
  std::u32string PatchAddPadding(Patches& patches);
  void PatchSplitMax(Patches& patches);
};

}  // namespace quorvex
