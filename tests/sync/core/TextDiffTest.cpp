#include "sync/core/TextDiff.h"

#include <gtest/gtest.h>

#include <random>

#include <json/reader.h>
#include <json/writer.h>

#include "platform/foundation/Clock.h"
#include "sync/core/DiffMatchPatch.h"
#include "sync/core/SyncTree.h"
#include "testing/fakes/FakeClock.h"
#include "testing/peers/PythonOracle.h"

namespace quorvex {
namespace {

struct TextCase {
  const char* name;
  std::string from;
  std::string to;
};

// A graph-form snapshot of a folder with n bookmarks whose titles carry
// non-ASCII and astral characters.
std::string Snapshot(int n, int edited) {
  SyncTree tree;
  tree.Create(kEmptySnapshotInGraphFormat);
  for (int i = 1; i <= n; ++i) {
    Json::Value v(Json::objectValue);
    v["id"] = i;
    v["parentId"] = 0;
    v["folder"] = false;
    v["attribute"]["title"] = (i == edited ? std::string("Änderung \xF0\x9F\x98\x80 ") : std::string("Zeile ")) +
                              std::to_string(i) + " \xE6\x9B\xB8";
    v["attribute"]["url"] = "https://example.org/" + std::to_string(i);
    SyncNodePtr node(new SyncNode());
    node->SetJsonValue(tree.GetRoot(), v);
    tree.Add(node.get());
  }
  return tree.ToJsonString();
}

std::vector<std::string> RandomPieces(std::mt19937& rng, size_t length) {
  static const char* const kPieces[] = {"a", "b", " ", "\n", "\xC3\xA9", "\xF0\x9F\x8D\x95", "%", "+", "x", "\t"};
  std::vector<std::string> pieces;
  for (size_t i = 0; i < length; ++i) pieces.push_back(kPieces[rng() % 10]);
  return pieces;
}

std::string Join(const std::vector<std::string>& pieces) {
  std::string s;
  for (const auto& p : pieces) s += p;
  return s;
}

std::vector<TextCase> Cases() {
  std::vector<TextCase> cases = {
      {"words", "The quick brown fox", "The quick red fox"},
      {"insert_only", "", "fresh text"},
      {"delete_all", "old text", ""},
      {"latin", "Stra\xC3\x9F" "e und Pl\xC3\xA4tze", "Stra\xC3\x9F" "en und Pl\xC3\xA4tze!"},
      {"cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xB4\xD0\xBE\xD0\xB1\xD1\x80\xD1\x8B\xD0\xB9 \xD0\xBC\xD0\xB8\xD1\x80"},
      {"astral", "smile \xF0\x9F\x98\x80 and \xF0\x9F\x8E\x89 party",
       "smile \xF0\x9F\x98\x83 and \xF0\x9F\x8E\x89\xF0\x9F\x8E\x89 party"},
      {"cjk", "\xE4\xB9\xA6\xE7\xAD\xBE\xE6\xA0\x8F", "\xE4\xB9\xA6\xE7\xAD\xBE\xE5\xA4\xB9\xE6\xA0\x8F"},
      {"quoting", "100% sure + tabs\tand\nlines", "99% sure + tabs\t\tand\nmore lines\n"},
      {"snapshot_edit", Snapshot(60, 0), Snapshot(60, 31)},
      {"snapshot_grow", Snapshot(20, 0), Snapshot(45, 7)},
      {"snapshot_shrink", Snapshot(45, 3), Snapshot(12, 0)},
  };
  std::mt19937 rng(20240601);
  for (int i = 0; i < 6; ++i) {
    std::vector<std::string> pieces = RandomPieces(rng, 300);
    std::string base = Join(pieces);
    // A few local edits: pieces dropped, replaced and inserted.
    for (int edit = 0; edit < 5; ++edit) {
      size_t at = rng() % pieces.size();
      switch (rng() % 3) {
        case 0: pieces.erase(pieces.begin() + at); break;
        case 1: pieces[at] = "\xE2\x82\xAC"; break;
        default: {
          std::vector<std::string> more = RandomPieces(rng, 1 + rng() % 12);
          pieces.insert(pieces.begin() + at, more.begin(), more.end());
        }
      }
    }
    cases.push_back({"random", base, Join(pieces)});
  }
  return cases;
}

// Runs every case through the python3-diff-match-patch oracle: its patch text,
// our patch applied by it, and whether all our hunks applied.
Json::Value RunOracle(const std::vector<TextCase>& cases, const std::vector<std::string>& ours) {
  Json::Value input(Json::arrayValue);
  for (size_t i = 0; i < cases.size(); ++i) {
    Json::Value entry(Json::arrayValue);
    entry.append(cases[i].from);
    entry.append(cases[i].to);
    entry.append(ours[i]);
    input.append(entry);
  }
  const char* script = R"(
import json, sys
from diff_match_patch import diff_match_patch
dmp = diff_match_patch()
# Ours runs on a clock held still, so its time limit is never reached: the
# reference's limit is lifted too, or a busy machine coarsens its answer.
dmp.Diff_Timeout = 0
out = []
for old, new, ours in json.loads(sys.stdin.read()):
    theirs = dmp.patch_toText(dmp.patch_make(old, new))
    applied, results = dmp.patch_apply(dmp.patch_fromText(ours), old)
    out.append([theirs, applied, all(results)])
sys.stdout.write(json.dumps(out))
)";
  std::string output;
  EXPECT_TRUE(testing_support::RunPython(script, Json::FastWriter().write(input), output, 120));
  Json::Value result;
  Json::Reader().parse(output, result);
  return result;
}

TEST(TextDiffTest, PatchesAgreeWithTheReferenceKitBothWays) {
  // The diff's time limit reads the process clock; held still, a busy machine
  // cannot make the diff settle for a coarser answer than the reference's.
  testing_support::FakeClock clock;
  std::vector<TextCase> cases = Cases();
  std::vector<std::string> ours(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) ASSERT_TRUE(DiffText(cases[i].from, cases[i].to, ours[i]));

  Json::Value oracle = RunOracle(cases, ours);
  ASSERT_TRUE(oracle.isArray());
  ASSERT_EQ(oracle.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name + std::string(" #") + std::to_string(i));
    const std::string theirs = oracle[static_cast<int>(i)][0].asString();
    EXPECT_EQ(ours[i], theirs);
    EXPECT_EQ(oracle[static_cast<int>(i)][1].asString(), cases[i].to);
    EXPECT_TRUE(oracle[static_cast<int>(i)][2].asBool());

    std::string patched = "untouched";
    ASSERT_TRUE(PatchText(cases[i].from, theirs, patched));
    EXPECT_EQ(patched, cases[i].to);
  }
}

TEST(TextDiffTest, HunkHeadersCountCharactersNotBytes) {
  std::string patch;
  ASSERT_TRUE(DiffText("The quick brown fox", "The quick red fox", patch));
  EXPECT_EQ(patch, "@@ -7,13 +7,11 @@\n ick \n-brown\n+red\n  fox\n");

  // An emoji is one character: "\xF0\x9F\x98\x80" counts 1, not 4 (or 2).
  ASSERT_TRUE(DiffText("\xF0\x9F\x98\x80" "abc", "\xF0\x9F\x98\x80" "abd", patch));
  EXPECT_EQ(patch, "@@ -1,4 +1,4 @@\n %F0%9F%98%80ab\n-c\n+d\n");

  ASSERT_TRUE(DiffText("same text", "same text", patch));
  EXPECT_EQ(patch, "");
  std::string out = "kept";
  ASSERT_TRUE(PatchText("anything", "", out));
  EXPECT_EQ(out, "anything");
}

TEST(TextDiffTest, RefusedInputsLeaveTheOutputAlone) {
  std::string patch;
  ASSERT_TRUE(DiffText("The quick brown fox jumps over the lazy dog",
                       "The quick red fox jumps over the lazy dog", patch));
  struct Refused {
    const char* name;
    std::string base;
    std::string patch;
  } refused[] = {
      {"wrong base", "Nothing in common here at all, not a single word", patch},
      {"not a patch", "The quick brown fox", "this is not a patch\n"},
      {"bad header", "The quick brown fox", "@@ -1,x +1,3 @@\n-a\n"},
      {"bad sign", "The quick brown fox", "@@ -1,3 +1,3 @@\n*abc\n"},
      {"invalid escape bytes", "The quick brown fox", "@@ -1,3 +1,3 @@\n-The\n+%FF%FE\n"},
      {"huge number", "The quick brown fox", "@@ -99999999999999999999,3 +1,3 @@\n-The\n"},
      {"invalid base", "bad \xC3\x28 utf-8", patch},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    std::string out = "untouched";
    EXPECT_FALSE(PatchText(r.base, r.patch, out));
    EXPECT_EQ(out, "untouched");
  }
  std::string untouched = "untouched";
  EXPECT_FALSE(DiffText("ok", "\xED\xA0\x80 surrogate", untouched));
  EXPECT_FALSE(DiffText("\xFF", "ok", untouched));
  EXPECT_EQ(untouched, "untouched");
}

TEST(TextDiffTest, LargeSnapshotRoundTrips) {
  testing_support::FakeClock clock;
  std::string from = Snapshot(2000, 0);
  std::string to = Snapshot(2000, 1500);
  to.insert(to.size() / 3, "\"extra\": \"\xF0\x9F\x90\xA2\",\n");
  std::string patch;
  ASSERT_TRUE(DiffText(from, to, patch));
  std::string out;
  ASSERT_TRUE(PatchText(from, patch, out));
  EXPECT_EQ(out, to);
  EXPECT_LT(patch.size(), 2000u);
}

// One budget covers every hunk of a patch together: with the clock moving on
// at each read, a patch of many hunks runs out of it and is refused whole,
// while one of a few hunks, or any patch without a budget, applies.
TEST(TextDiffTest, OneBudgetCoversEveryHunkOfAPatch) {
  auto lines = [](int count, const char* word) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "line " + std::to_string(i) + ": the " + word + " brown fox\n";
    return text;
  };
  // The clock stands still while the patches are made: a diff that ran out
  // of its own time on a busy machine would give coarser hunks.
  testing_support::FakeClock clock;
  std::string many, few;
  ASSERT_TRUE(DiffText(lines(100, "quick"), lines(100, "slow"), many));
  ASSERT_TRUE(DiffText(lines(5, "quick"), lines(5, "slow"), few));

  // A tenth of a second per read of this thread: fifty reads use up the budget.
  clock.StepOnEachRead(100000, true);
  struct Case {
    const char* name;
    std::string base;
    const std::string& patch;
    uint32_t budgetMs;
    bool applies;
  } cases[] = {
      {"many hunks placed exactly", lines(100, "quick"), many, 5000, false},
      // Each hunk is found near its place and fitted by a diff.
      {"many hunks fitted by diffs", lines(100, "quack"), many, 5000, false},
      {"a few hunks", lines(5, "quick"), few, 5000, true},
      {"many hunks without a budget", lines(100, "quick"), many, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "untouched";
    bool outOfTime = true;
    EXPECT_EQ(PatchText(c.base, c.patch, out, c.budgetMs, &outOfTime), c.applies);
    EXPECT_EQ(outOfTime, !c.applies);
    if (!c.applies) {
      EXPECT_EQ(out, "untouched");
    }
  }
  // With time standing still both many-hunk patches apply.
  clock.StepOnEachRead(0);
  std::string out;
  EXPECT_TRUE(PatchText(lines(100, "quack"), many, out));
  ASSERT_TRUE(PatchText(lines(100, "quick"), many, out));
  EXPECT_EQ(out, lines(100, "slow"));
}

}  // namespace
}  // namespace quorvex
