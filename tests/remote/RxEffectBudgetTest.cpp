/*
 * Checks the budget that limits what effects may hold during a replay: surface bytes, surface
 * depth and, counted apart, graphics states. Each test acquires until a limit refuses, releases,
 * and compares the counters with the expected ones. StartReplay clears the refusal counts and
 * allows a new log line but keeps what is still held, so acquisitions and releases have to balance
 * across replays.
 */
#include "remote/replay/RxEffectBudget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/fakes/LogCapture.h"

namespace quorvex {
namespace {

using testing_support::LogCapture;

// The comparison yields 0 or 1, so the sum is the number of captured lines that mention the
// budget.
size_t BudgetLines(const LogCapture& log) {
  size_t lines = 0;
  for (const std::string& line : log.Lines()) lines += line.find("effect budget") != std::string::npos;
  return lines;
}

TEST(RxEffectBudgetTest, SurfacesAreRefusedBeyondEitherLimitAndReturnTheirBytes) {
  struct Step {
    bool acquire;  // else release
    uint64_t bytes;
    bool granted;
    uint64_t used;
    uint32_t depth;
  };
  // With 100 bytes allowed, 60 + 41 is refused and 60 + 40 fits exactly. A surface of 0 bytes
  // still fits then, but takes a level of depth. In the last case 10 + (UINT64_MAX - 1) would wrap
  // around to 8, so a plain sum would wrongly look small enough.
  const struct {
    const char* name;
    RxEffectBudget::Limits limits;
    std::vector<Step> steps;
  } cases[] = {
      {"bytes",
       {100, 10},
       {{true, 60, true, 60, 1},
        {true, 41, false, 60, 1},
        {true, 40, true, 100, 2},
        {true, 0, true, 100, 3},
        {true, 1, false, 100, 3},
        {false, 40, true, 60, 2},
        {true, 40, true, 100, 3}}},
      {"depth",
       {1000, 2},
       {{true, 1, true, 1, 1}, {true, 1, true, 2, 2}, {true, 0, false, 2, 2}, {false, 1, true, 1, 1},
        {true, 5, true, 6, 2}}},
      {"too large to count", {UINT64_MAX - 1, 8}, {{true, 10, true, 10, 1}, {true, UINT64_MAX - 1, false, 10, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmartPointer<RxEffectBudget> budget = RxEffectBudget::Create(c.limits);
    budget->StartReplay();
    uint64_t peak = 0;
    for (const Step& step : c.steps) {
      if (step.acquire) {
        EXPECT_EQ(step.granted, budget->Acquire(step.bytes, "surface"));
      } else {
        budget->Release(step.bytes);
      }
      EXPECT_EQ(step.used, budget->GetUsedBytes());
      EXPECT_EQ(step.depth, budget->GetDepth());
      // A refused step repeats the previous usage and a release lowers it, so neither may raise
      // the peak.
      peak = std::max(peak, step.used);
    }
    EXPECT_EQ(peak, budget->GetPeakBytes());
    EXPECT_LE(budget->GetPeakBytes(), c.limits.maxBytes);
    EXPECT_LE(budget->GetPeakDepth(), c.limits.maxDepth);
  }
}

TEST(RxEffectBudgetTest, OneLinePerReplayWhateverTheRefusals) {
  LogCapture log;
  SmartPointer<RxEffectBudget> budget = RxEffectBudget::Create({10, 1});
  budget->StartReplay();
  ASSERT_TRUE(budget->Acquire(10, "surface"));
  // Every refusal is counted, but just the first one of a replay is logged, so a long run of
  // refusals cannot flood the log.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(budget->Acquire(1, "surface"));
  EXPECT_EQ(100u, budget->GetRefusals());
  EXPECT_EQ(1u, BudgetLines(log));

  // The next replay starts its peaks from what is still open and may log
  // again.
  budget->Release(10);
  budget->StartReplay();
  EXPECT_EQ(0u, budget->GetPeakBytes());
  EXPECT_EQ(0u, budget->GetRefusals());
  EXPECT_TRUE(budget->Acquire(4, "surface"));
  EXPECT_EQ(1u, BudgetLines(log));
  // 4 + 4 bytes would fit into 10; it is the depth limit of 1 that refuses here.
  EXPECT_FALSE(budget->Acquire(4, "surface"));
  EXPECT_FALSE(budget->Acquire(4, "surface"));
  EXPECT_EQ(2u, BudgetLines(log));
}

TEST(RxEffectBudgetTest, GraphicsStatesHaveTheirOwnLimitAndOneLinePerReplay) {
  LogCapture log;
  RxEffectBudget::Limits limits;
  // Only the state limit is lowered. The surface limits keep their defaults, so the surface
  // acquired below is granted.
  limits.maxStates = 3;
  SmartPointer<RxEffectBudget> budget = RxEffectBudget::Create(limits);
  budget->StartReplay();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget->AcquireState());
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(budget->AcquireState());
  EXPECT_EQ(3u, budget->GetStates());
  EXPECT_EQ(50u, budget->GetStateRefusals());
  // Surfaces are charged apart.
  EXPECT_TRUE(budget->Acquire(1, "surface"));
  EXPECT_EQ(0u, budget->GetRefusals());
  const auto stateLines = [&] {
    const std::vector<std::string> lines = log.Lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("graphics-state depth (3)") != std::string::npos;
    });
  };
  EXPECT_EQ(1, stateLines());
  // The total is one line as well, so the granted surface logged nothing.
  EXPECT_EQ(1u, log.Lines().size());

  budget->ReleaseState();
  EXPECT_TRUE(budget->AcquireState());
  budget->StartReplay();
  EXPECT_EQ(0u, budget->GetStateRefusals());
  // The three states are still held from the previous replay, so the new one starts full and its
  // first request is refused and logged.
  EXPECT_FALSE(budget->AcquireState());
  EXPECT_EQ(2, stateLines());
  // Five releases for three held states: the count stops at 0 instead of wrapping around.
  for (int i = 0; i < 5; ++i) budget->ReleaseState();
  EXPECT_EQ(0u, budget->GetStates());
}

TEST(RxEffectBudgetTest, DefaultLimitsApplyToBudgetsMadeAfterwards) {
  const RxEffectBudget::Limits before = RxEffectBudget::DefaultLimits();
  EXPECT_EQ(RxEffectBudget::kDefaultMaxBytes, before.maxBytes);
  EXPECT_EQ(RxEffectBudget::kDefaultMaxDepth, before.maxDepth);
  EXPECT_EQ(RxEffectBudget::kDefaultMaxStates, before.maxStates);
  SmartPointer<RxEffectBudget> old = RxEffectBudget::Create();
  RxEffectBudget::SetDefaultLimits({1234, 5, 6});
  SmartPointer<RxEffectBudget> made = RxEffectBudget::Create();
  // The defaults are shared by the whole process, so they are put back as soon as the second
  // budget exists; each budget keeps the limits it was created with.
  RxEffectBudget::SetDefaultLimits(before);
  EXPECT_EQ(1234u, made->GetLimits().maxBytes);
  EXPECT_EQ(5u, made->GetLimits().maxDepth);
  EXPECT_EQ(6u, made->GetLimits().maxStates);
  EXPECT_EQ(before.maxBytes, old->GetLimits().maxBytes);
}

}  // namespace
}  // namespace quorvex
