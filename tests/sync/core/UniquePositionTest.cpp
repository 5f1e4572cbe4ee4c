/*
 * Checks that UniquePosition sorts the same in its compressed form as in its plain bytes, and that
 * it refuses malformed or overlong input. A position is a prefix followed by a suffix, and the
 * byte searches return the prefix alone, so expected positions are rebuilt as prefix plus kSuffix.
 * Fixed byte values and refused inputs come first; random neighbours then compare Before, After
 * and Between with results worked out from plain bytes. A refused or overlong result shows as an
 * invalid position, which some loops use as their stop signal.
 */
#include "sync/core/UniquePosition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

namespace quorvex {
namespace {

// InitialPosition yields exactly these 28 bytes, with no prefix. Being one repeated byte, the
// suffix compresses to a single 8-byte block. Its value, 0x39 or 57, enters the arithmetic behind
// the expected prefixes below.
const std::string kSuffix(28, '9');

// Takes ints so that zero bytes and values above 0x7F can be listed plainly; a string built from a
// literal would end at its first zero.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// The count goes high byte first, so comparing two blocks of the same character byte by byte ranks
// them by count. 28 nines become 39 39 39 39 00 00 00 1C.
std::string RunBlock(char c, uint32_t count) {
  std::string s(4, c);
  s += Bytes({int(count >> 24) & 0xFF, int(count >> 16) & 0xFF, int(count >> 8) & 0xFF,
              int(count) & 0xFF});
  return s;
}

// A prefix byte, then the suffix: 8 bytes verbatim and a run of the 21 left.
std::string PrefixedCompressed(int prefix) { return Bytes({prefix}) + std::string(7, '9') + RunBlock('9', 21); }

// The expected prefixes are midpoints rounded down. After: 57 + (256 - 57) / 2 = 156 = 0x9C.
// Before: 57 / 2 = 28 = 0x1C. Between initial and after: 57 + (156 - 57) / 2 = 106 = 0x6A. Between
// before and initial: 28 + (57 - 28) / 2 = 42 = 0x2A.
TEST(UniquePositionTest, KnownPositions) {
  UniquePosition initial = UniquePosition::InitialPosition(kSuffix);
  UniquePosition after = UniquePosition::After(initial, kSuffix);
  UniquePosition before = UniquePosition::Before(initial, kSuffix);
  UniquePosition upper = UniquePosition::Between(initial, after, kSuffix);
  UniquePosition lower = UniquePosition::Between(before, initial, kSuffix);

  // Ahead of a smaller byte, or at the end, a longer run sorts higher and its count is stored
  // plainly: 5 for the 'z' run. Ahead of a greater byte a longer run sorts lower, so the count is
  // stored inverted: ~5 = 0xFFFFFFFA for the 0x05 run. Without the inversion, compressed forms
  // would sort differently from the bytes.
  struct Case {
    const char* name;
    UniquePosition position;
    std::string bytes;
    std::string compressed;
  } cases[] = {
      {"initial", initial, kSuffix, Bytes({0x39, 0x39, 0x39, 0x39, 0, 0, 0, 0x1C})},
      {"after", after, Bytes({0x9C}) + kSuffix,
       Bytes({0x9C, 0x39, 0x39, 0x39, 0x39, 0x39, 0x39, 0x39, 0x39, 0x39, 0x39, 0x39, 0, 0, 0, 0x15})},
      {"before", before, Bytes({0x1C}) + kSuffix, PrefixedCompressed(0x1C)},
      {"between initial and after", upper, Bytes({0x6A}) + kSuffix, PrefixedCompressed(0x6A)},
      {"between before and initial", lower, Bytes({0x2A}) + kSuffix, PrefixedCompressed(0x2A)},
      {"run followed by a greater byte", UniquePosition(std::string(5, '\x05') + kSuffix, kSuffix),
       std::string(5, '\x05') + kSuffix, RunBlock('\x05', 0xFFFFFFFA) + RunBlock('9', 28)},
      {"run followed by a smaller byte", UniquePosition(std::string(5, 'z') + kSuffix, kSuffix),
       std::string(5, 'z') + kSuffix, RunBlock('z', 5) + RunBlock('9', 28)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.position.IsValid());
    EXPECT_EQ(c.position.GetBytes(), c.bytes);
    EXPECT_EQ(c.position.GetCompressed(), c.compressed);
    UniquePosition reread = UniquePosition::FromBase64String(c.position.ToBase64String());
    EXPECT_TRUE(reread.IsValid());
    EXPECT_TRUE(reread.Equals(c.position));
  }
  // The text carries the 8 compressed bytes, not the 28 plain ones.
  EXPECT_EQ(initial.ToBase64String(), "OTk5OQAAABw=");

  // Before < lower < initial < upper < after, compressed and uncompressed.
  std::vector<UniquePosition> ordered = {before, lower, initial, upper, after};
  for (size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_TRUE(ordered[i].LessThan(ordered[i + 1])) << i;
    EXPECT_FALSE(ordered[i + 1].LessThan(ordered[i])) << i;
    // std::string compares chars as unsigned, so the prefix 0x9C ranks above '9' even where char
    // is signed.
    EXPECT_LT(ordered[i].GetBytes(), ordered[i + 1].GetBytes()) << i;
  }
}

// An invalid position writes the empty text, and the empty text reads back as invalid, so that
// state survives a round trip. Two invalid positions count as equal, which the in-place test
// relies on when it expects a refusal.
TEST(UniquePositionTest, InvalidForms) {
  EXPECT_FALSE(UniquePosition().IsValid());
  EXPECT_TRUE(UniquePosition().Equals(UniquePosition()));
  EXPECT_EQ(UniquePosition().ToBase64String(), "");

  // Several rows vary OTk5OQAAABw=, the valid text of the initial position. The zero-byte row
  // still unpacks to 27 + 1 = 28 bytes, as long as a valid position, so its ending alone rules it
  // out.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not base64", "!!not base64!!"},
      {"empty", ""},
      {"url-safe alphabet", "OTk5OQAAABw_"},
      {"too short", "OTk5"},                     // "999"
      {"ends in a zero byte", "OTk5OQAAABsA"},   // a run of 27 then 0x00
      {"huge run", "OTk5OX////8="},              // count 2147483647
      {"run past 1 KiB", "OTk5OQAABAE="},        // count 1025
      {"count below 4", "OTk5OQAAAAM="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(UniquePosition::FromBase64String(c.text).IsValid());
  }
  // A run of exactly 1 KiB is still accepted.
  EXPECT_TRUE(UniquePosition::FromBase64String("OTk5OQAABAA=").IsValid());

  // The refusal has to come from the count, before memory is reserved: this 8-byte block claims
  // about 2 GiB. The small capacity afterwards shows that nothing of that size was allocated.
  std::string out;
  EXPECT_FALSE(UniquePosition::Uncompress(RunBlock('9', 0x7FFFFFFF), out));
  EXPECT_LT(out.capacity(), 64u);
  std::string many;
  // The counts add up to about 2.1 trillion, so a total kept in 32 bits would wrap and could slip
  // under the limit.
  for (int i = 0; i < 1000; ++i) many += RunBlock('9', 0x7FFFFFFF);
  EXPECT_FALSE(UniquePosition::Uncompress(many, out));
  EXPECT_LT(out.capacity(), 64u);

  EXPECT_FALSE(UniquePosition::IsValidCompressed(RunBlock('9', 3)));
  // The fifth nine lands in the high byte of the count, which then reads 0x3900001C, or 956301340,
  // instead of 28.
  EXPECT_FALSE(UniquePosition::IsValidCompressed(std::string(5, '9') + Bytes({0, 0, 0x1C})));
  EXPECT_TRUE(UniquePosition::IsValidCompressed(RunBlock('9', 28)));
}

// Random insertions keep compressed and uncompressed order in step, and
// each position made is the one made from the neighbours' bytes.
TEST(UniquePositionTest, RandomInsertionsStayOrdered) {
  // The fixed seed repeats the same insertions on every run, so the round number printed on
  // failure is enough to find the case again.
  std::mt19937 rng(1234);
  std::vector<UniquePosition> list = {UniquePosition::InitialPosition(kSuffix)};
  for (int n = 0; n < 600; ++n) {
    // One slot more than there are positions: 0 is in front of the first, size() is behind the
    // last, and the others lie between at - 1 and at. The list starts with one entry, so front()
    // and back() exist.
    size_t at = rng() % (list.size() + 1);
    UniquePosition p;
    std::string prefix;  // the same made from the bytes
    if (at == 0) {
      p = UniquePosition::Before(list.front(), kSuffix);
      prefix = UniquePosition::FindSmallerWithSuffix(list.front().GetBytes(), kSuffix);
    } else if (at == list.size()) {
      p = UniquePosition::After(list.back(), kSuffix);
      prefix = UniquePosition::FindGreaterWithSuffix(list.back().GetBytes(), kSuffix);
    } else {
      p = UniquePosition::Between(list[at - 1], list[at], kSuffix);
      prefix = UniquePosition::FindBetweenWithSuffix(list[at - 1].GetBytes(), list[at].GetBytes(), kSuffix);
    }
    // Stops at the first failure, as an invalid position put into the list would become a
    // neighbour for later rounds.
    ASSERT_TRUE(p.IsValid()) << n;
    ASSERT_EQ(p.GetCompressed(), UniquePosition(prefix + kSuffix, kSuffix).GetCompressed()) << n;
    list.insert(list.begin() + at, p);
  }
  // Order is transitive, so checking adjacent pairs covers the whole list.
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    ASSERT_TRUE(list[i].LessThan(list[i + 1])) << i;
    ASSERT_LT(list[i].GetBytes(), list[i + 1].GetBytes()) << i;
    ASSERT_TRUE(UniquePosition::IsValidCompressed(list[i].GetCompressed()));
    ASSERT_TRUE(UniquePosition::FromBase64String(list[i].ToBase64String()).Equals(list[i]));
  }
}

// Positions made one after another grow; none is made past the length
// limit, so one that would pass it comes out invalid instead.
TEST(UniquePositionTest, NoPositionIsMadePastTheLengthLimit) {
  const UniquePosition initial = UniquePosition::InitialPosition(kSuffix);
  struct Case {
    const char* name;
    UniquePosition start;
    // Makes the next position from the last one. In the third case this raises the lower bound
    // towards `initial`, so the gap narrows and the positions grow longer.
    std::function<UniquePosition(const UniquePosition&)> next;
  } cases[] = {
      {"after", initial, [](const UniquePosition& p) { return UniquePosition::After(p, kSuffix); }},
      {"before", initial, [](const UniquePosition& p) { return UniquePosition::Before(p, kSuffix); }},
      {"between it and the initial position", UniquePosition::Before(initial, kSuffix),
       [&](const UniquePosition& p) { return UniquePosition::Between(p, initial, kSuffix); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniquePosition last = c.start;
    int made = 0;
    // Ends at the first invalid position, with `last` holding the final valid one. If the limit
    // were not enforced, the ASSERT_LE would end the test instead of letting the loop run on.
    for (UniquePosition p = c.next(last); p.IsValid(); p = c.next(last)) {
      ASSERT_LE(p.GetBytes().size(), UniquePosition::kMaxUncompressedLength);
      last = p;
      ++made;
    }
    // Six to eight positions per byte of growth.
    EXPECT_GT(made, 5000);
    // Guards against giving up early: the last valid position must be within 8 bytes of the limit.
    EXPECT_GT(last.GetBytes().size(), UniquePosition::kMaxUncompressedLength - 8);
  }
}

// Spread positions are ordered, short, and leave room before, after and
// between them.
TEST(UniquePositionTest, SpreadPositionsAreShortAndLeaveRoom) {
  EXPECT_TRUE(UniquePosition::Spread(0, kSuffix).empty());
  EXPECT_TRUE(UniquePosition::Spread(5, "short").empty());
  // One prefix byte serves up to 127 positions: with steps of two, 128 gaps take 256 values and
  // leave one free between neighbours. 128 positions would need 258, hence a second byte. 100000
  // exceeds the 65536 values of two bytes, hence a third.
  struct Case {
    size_t count;
    size_t prefixLength;
  } cases[] = {{1, 1}, {3, 1}, {127, 1}, {128, 2}, {10000, 2}, {100000, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    std::vector<UniquePosition> spread = UniquePosition::Spread(c.count, kSuffix);
    ASSERT_EQ(spread.size(), c.count);
    for (size_t i = 0; i < spread.size(); ++i) {
      ASSERT_TRUE(spread[i].IsValid()) << i;
      ASSERT_EQ(spread[i].GetBytes().size(), kSuffix.size() + c.prefixLength) << i;
      if (i > 0) {
        ASSERT_TRUE(spread[i - 1].LessThan(spread[i])) << i;
        // A position put between two spread neighbours may cost at most one byte more than they
        // do.
        ASSERT_LE(UniquePosition::Between(spread[i - 1], spread[i], kSuffix).GetBytes().size(),
                  kSuffix.size() + c.prefixLength + 1)
            << i;
      }
    }
    EXPECT_TRUE(UniquePosition::Before(spread.front(), kSuffix).IsValid());
    EXPECT_TRUE(UniquePosition::After(spread.back(), kSuffix).IsValid());
    const UniquePosition& some = spread[c.count / 2];
    EXPECT_TRUE(UniquePosition::FromBase64String(some.ToBase64String()).Equals(some));
  }
}

// Positions made in place equal the ones made afresh, also when the target is
// an argument and when it held a longer position before.
TEST(UniquePositionTest, PositionsMadeInPlaceEqualFreshOnes) {
  const UniquePosition initial = UniquePosition::InitialPosition(kSuffix);
  const UniquePosition low = UniquePosition::Before(initial, kSuffix);
  const UniquePosition high = UniquePosition::After(initial, kSuffix);
  UniquePosition longest = high;
  // Leaves `longest` as the last valid position in the chain, so After(longest) is invalid. Two
  // cases below expect an invalid result for that reason.
  for (UniquePosition p = high; p.IsValid(); p = UniquePosition::After(p, kSuffix)) longest = p;
  // Where the target is also an argument, writing the result too soon would destroy the input
  // still being read. The spread rows show that the index counts from 0: 3 of 3 is already out of
  // range.
  struct Case {
    const char* name;
    UniquePosition expected;
    std::function<void(UniquePosition&)> make;  // given the target, which holds `longest`
  } cases[] = {
      {"before", UniquePosition::Before(initial, kSuffix), [&](UniquePosition& t) { t.AssignBefore(initial, kSuffix); }},
      {"after", UniquePosition::After(initial, kSuffix), [&](UniquePosition& t) { t.AssignAfter(initial, kSuffix); }},
      {"between", UniquePosition::Between(low, high, kSuffix),
       [&](UniquePosition& t) { t.AssignBetween(low, high, kSuffix); }},
      {"before itself", UniquePosition::Before(longest, kSuffix), [](UniquePosition& t) { t.AssignBefore(t, kSuffix); }},
      {"between itself and after", UniquePosition(),
       [](UniquePosition& t) { t.AssignBetween(t, UniquePosition::After(t, kSuffix), kSuffix); }},
      {"between before and itself", UniquePosition::Between(low, longest, kSuffix),
       [&](UniquePosition& t) { t.AssignBetween(low, t, kSuffix); }},
      {"after the longest", UniquePosition(), [](UniquePosition& t) { t.AssignAfter(t, kSuffix); }},
      {"out of order", UniquePosition(), [&](UniquePosition& t) { t.AssignBetween(high, low, kSuffix); }},
      {"bad suffix", UniquePosition(), [&](UniquePosition& t) { t.AssignAfter(initial, "short"); }},
      {"spread", UniquePosition::Spread(300, kSuffix)[123],
       [](UniquePosition& t) { t.AssignSpread(123, 300, kSuffix); }},
      {"spread past the count", UniquePosition(), [](UniquePosition& t) { t.AssignSpread(3, 3, kSuffix); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case, since `make` overwrites it.
    UniquePosition target = longest;
    c.make(target);
    EXPECT_EQ(target.IsValid(), c.expected.IsValid());
    EXPECT_TRUE(target.Equals(c.expected));
    // Compares the stored bytes as well, so remains of `longest` in a shorter or invalid result
    // would show.
    EXPECT_EQ(target.GetCompressed(), c.expected.GetCompressed());
  }
}

// The byte-by-byte search FindBetweenWithSuffix used before, kept as the
// oracle for the one that skips over the shared prefix.
std::string ByteByByteBetween(const std::string& before, const std::string& after, const std::string& suffix) {
  if (before < suffix && suffix < after) return std::string();
  std::string m;
  size_t i = 0;
  size_t shorter = std::min(before.size(), after.size());
  for (; i < shorter; ++i) {
    int a = static_cast<uint8_t>(before[i]);
    int b = static_cast<uint8_t>(after[i]);
    // There is a free value between the bytes, so their midpoint finishes the search: 0x1C and
    // 0x39 give 28 + 14 = 42 = 0x2A.
    if (b - a >= 2) {
      m.push_back(static_cast<char>(a + (b - a) / 2));
      return m;
    }
    if (a == b) {
      m.push_back(static_cast<char>(a));
      // After a shared byte the suffix may already fit between the two remainders; the prefix
      // copied so far is then enough.
      if (before.compare(i + 1, std::string::npos, suffix) < 0 &&
          suffix.compare(0, std::string::npos, after, i + 1, std::string::npos) < 0) {
        return m;
      }
      continue;
    }
    // Here b is a + 1, with no value between. Keeping a stays below `after` whatever follows, so
    // the rest only has to exceed the rest of `before`.
    std::string candidateA = m;
    candidateA.push_back(static_cast<char>(a));
    candidateA += UniquePosition::FindGreaterWithSuffix(before.substr(i + 1), suffix);
    // Taking b instead already exceeds `before`, so the rest must stay below the rest of `after`,
    // which therefore cannot be empty. The shorter candidate wins, and a tie goes to the first.
    if (after.size() > i + 1) {
      std::string candidateB = m;
      candidateB.push_back(static_cast<char>(b));
      candidateB += UniquePosition::FindSmallerWithSuffix(after.substr(i + 1), suffix);
      if (candidateB.size() < candidateA.size()) return candidateB;
    }
    return candidateA;
  }
  // Reached when `before` is a proper prefix of `after`. Anything appended to it sorts above
  // `before`, so only the rest of `after` sets a bound.
  return m + UniquePosition::FindSmallerWithSuffix(after.substr(i), suffix);
}

// Ordered pairs of position bytes from a small alphabet rich in the suffix's
// byte and its neighbours, often sharing long prefixes: the search gives what
// the byte-by-byte one gave, and the result sorts between the two.
TEST(UniquePositionTest, BetweenMatchesTheByteByByteSearch) {
  std::mt19937 rng(99);
  const char kAlphabet[] = {'\x00', '\x01', '\x37', '\x38', '9', '\x3a', '\x7f', '\xfe', '\xff'};
  // The distribution bounds are inclusive, hence the - 1 on the alphabet size.
  std::uniform_int_distribution<size_t> letter(0, sizeof kAlphabet - 1), length(0, 24), runLength(0, 40);
  auto randomPrefix = [&] {
    std::string s;
    // The drawn length is a target, not a cap: a run of up to 40 may overshoot it, and a run of 0
    // adds nothing and the loop draws again.
    for (size_t n = length(rng); s.size() < n;) {
      const char c = kAlphabet[letter(rng)];
      s.append(rng() % 4 == 0 ? runLength(rng) : 1, c);
    }
    return s;
  };
  int compared = 0;
  for (int n = 0; n < 20000; ++n) {
    // Odd rounds share a prefix built from two random pieces; even rounds share none on purpose.
    const std::string shared = n % 2 ? randomPrefix() + randomPrefix() : std::string();
    std::string before = shared + randomPrefix() + kSuffix;
    std::string after = shared + randomPrefix() + kSuffix;
    if (before == after) continue;
    // The search requires its arguments in ascending order.
    if (after < before) std::swap(before, after);
    const std::string expected = ByteByByteBetween(before, after, kSuffix);
    ASSERT_EQ(UniquePosition::FindBetweenWithSuffix(before, after, kSuffix), expected) << n;
    ASSERT_LT(before, expected + kSuffix) << n;
    ASSERT_LT(expected + kSuffix, after) << n;
    ++compared;
  }
  // Keeps the test from passing on skipped rounds. Both prefixes are drawn empty about once in 25
  // * 25 = 625 rounds, some 32 of 20000, so few pairs should be equal.
  EXPECT_GT(compared, 19000);
}

// Positions whose bytes open with long runs, often shared, of the bytes
// new positions grow by (0x00, 0xff) and others: each position made from the
// compressed forms is the one made from the bytes, or invalid when that one
// passes the length limit.
TEST(UniquePositionTest, PositionsMadeFromRunsMatchTheBytes) {
  std::mt19937 rng(5);
  const char kRunBytes[] = {'\x00', '\xff', '\x01', '\xfe', '9', 'a'};
  const char kAlphabet[] = {'\x00', '\x01', '\x38', '9', '\x3a', '\x80', '\xfe', '\xff'};
  std::uniform_int_distribution<size_t> runByte(0, sizeof kRunBytes - 1), letter(0, sizeof kAlphabet - 1),
      runLength(0, 1000), tailLength(0, 6);
  auto randomBytes = [&](char run, size_t length) {
    std::string s(length, run);
    for (size_t n = tailLength(rng); n > 0; --n) s.push_back(kAlphabet[letter(rng)]);
    return s + kSuffix;
  };
  // The search returns the prefix alone, so the suffix length is added before the limit is
  // applied.
  auto expectedFrom = [](const std::string& prefix) {
    return prefix.size() + kSuffix.size() > UniquePosition::kMaxUncompressedLength
               ? UniquePosition()
               : UniquePosition(prefix + kSuffix, kSuffix);
  };
  int made = 0;
  for (int n = 0; n < 3000; ++n) {
    const char run = kRunBytes[runByte(rng)];
    const size_t length = runLength(rng);
    std::string first = randomBytes(run, length);
    // About half the rounds give both the same run length, so they differ only after the run; the
    // others usually part where the shorter run ends.
    std::string second = randomBytes(run, rng() % 2 ? length : runLength(rng));
    // A run of 1000 with a tail of 6 and the suffix makes 1034 bytes, so some inputs are too long
    // to serve as neighbours.
    if (first.size() > UniquePosition::kMaxUncompressedLength ||
        second.size() > UniquePosition::kMaxUncompressedLength || first == second) {
      continue;
    }
    if (second < first) std::swap(first, second);
    const UniquePosition a(first, kSuffix), b(second, kSuffix);
    if (!a.IsValid() || !b.IsValid()) continue;
    struct Made {
      const char* name;
      UniquePosition position;
      UniquePosition expected;
    } cases[] = {
        {"before", UniquePosition::Before(a, kSuffix),
         expectedFrom(UniquePosition::FindSmallerWithSuffix(first, kSuffix))},
        {"after", UniquePosition::After(b, kSuffix),
         expectedFrom(UniquePosition::FindGreaterWithSuffix(second, kSuffix))},
        {"between", UniquePosition::Between(a, b, kSuffix),
         expectedFrom(UniquePosition::FindBetweenWithSuffix(first, second, kSuffix))},
    };
    for (const Made& m : cases) {
      SCOPED_TRACE(m.name);
      ASSERT_EQ(m.position.IsValid(), m.expected.IsValid()) << n;
      ASSERT_EQ(m.position.GetCompressed(), m.expected.GetCompressed()) << n;
    }
    ++made;
  }
  // Fails if skipped rounds leave too few comparisons for the test to mean anything.
  EXPECT_GT(made, 2000);
}

}  // namespace
}  // namespace quorvex
