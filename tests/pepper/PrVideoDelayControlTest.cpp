// The plug-in video presentation schedule: due times, the moves of the
// presentation base after each window, and the environment's tuning.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pepper/PrVideoDelayControl.h"

namespace quorvex {
namespace {

constexpr uint32_t kT = 5000;

TickTimestamp At(uint32_t ms) { return TickTimestamp(ms); }

TEST(PrVideoDelayControlTest, FramesAreDueAtTheirTimestampsFromTheFirstArrival) {
  PrVideoDelayControl control{PrVideoDelayControl::Tuning()};
  EXPECT_EQ(control.Schedule(1000, At(kT)), At(kT));
  EXPECT_EQ(control.GetSampleCount(), 0u) << "the first frame leaves no sample";
  // Arrives 10 ms after the first: waits 30 ms.
  TickTimestamp second = control.Schedule(1040, At(kT + 10));
  EXPECT_EQ(second, At(kT + 40));
  EXPECT_EQ(second - At(kT + 10), 30);
  // Arrives at T+200, due at T+80: late by 120, so posted at once.
  TickTimestamp third = control.Schedule(1080, At(kT + 200));
  EXPECT_EQ(third, At(kT + 80));
  EXPECT_EQ(third - At(kT + 200), -120);
  EXPECT_EQ(control.GetSampleCount(), 2u);
  EXPECT_EQ(control.GetPresentationBase(), At(kT + 80));
}

TEST(PrVideoDelayControlTest, BackwardTimestampsAndTheClockWrap) {
  PrVideoDelayControl control{PrVideoDelayControl::Tuning()};
  const uint32_t nearWrap = 0xFFFFFFF0u;
  control.Schedule(50, At(nearWrap));
  // 40 ms later on the host: due across the 32-bit wrap.
  EXPECT_EQ(control.Schedule(90, At(nearWrap + 5)), At(nearWrap + 40));
  // A timestamp going back gives an earlier due time, and the base follows.
  TickTimestamp back = control.Schedule(60, At(nearWrap + 20));
  EXPECT_EQ(back, At(nearWrap + 10));
  EXPECT_LT(back - At(nearWrap + 20), 1);
  EXPECT_EQ(control.GetPresentationBase(), At(nearWrap + 10));
}

TEST(PrVideoDelayControlTest, ATimestampJumpIsDueAtOnceAndReAnchorsTheSchedule) {
  const struct Case {
    const char* name;
    uint32_t jumpedTimestamp;
    uint32_t arrival;
    uint32_t due;  // of the jumped frame
  } cases[] = {
      {"2^31 ms ahead", 1040u + 0x7FFFFFF0u, kT + 40, kT + 40},
      {"a minute ahead", 1040 + 60000, kT + 40, kT + 40},
      {"just past the bound", 1040u + PrVideoDelayControl::kMaxFrameDelayMs + 1, kT + 40, kT + 40},
      {"at the bound: kept", 1040u + PrVideoDelayControl::kMaxFrameDelayMs, kT + 40,
       kT + 40 + PrVideoDelayControl::kMaxFrameDelayMs},
      {"a minute back", 1040u - 60000u, kT + 40, kT + 40},
      {"a small step back: kept", 1030, kT + 40, kT + 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrVideoDelayControl control{PrVideoDelayControl::Tuning()};
    control.Schedule(1000, At(kT));
    EXPECT_EQ(control.Schedule(1040, At(kT + 40)), At(kT + 40));
    const TickTimestamp due = control.Schedule(c.jumpedTimestamp, At(c.arrival));
    EXPECT_EQ(due, At(c.due));
    EXPECT_LE(due - At(c.arrival), PrVideoDelayControl::kMaxFrameDelayMs);
    // The next frame 40 ms later on the host, arriving when the jumped one
    // is due, is due 40 ms after it: the schedule goes on from there.
    EXPECT_EQ(control.Schedule(c.jumpedTimestamp + 40, At(c.due)), At(c.due + 40));
  }
}

// Feeds one anchor frame and one whole window whose delays are given, each
// frame 100 ms after the previous on the host; answers how far the next
// frame's due time moved from where the unmoved schedule puts it.
int32_t MoveAfterWindow(const PrVideoDelayControl::Tuning& tuning, const std::vector<int32_t>& delays) {
  PrVideoDelayControl control(tuning);
  uint32_t timestamp = 0;
  uint32_t due = kT;
  control.Schedule(timestamp, At(due));
  for (int32_t delay : delays) {
    timestamp += 100;
    due += 100;
    TickTimestamp target = control.Schedule(timestamp, At(due - static_cast<uint32_t>(delay)));
    EXPECT_EQ(target, At(due)) << "no move before the window is full";
  }
  EXPECT_EQ(control.GetSampleCount(), 0u) << "a full window starts the next one";
  return control.Schedule(timestamp + 100, At(due)) - At(due + 100);
}

// A default window: eleven frames far later than q, q itself at rank 12,
// the rest far earlier.
std::vector<int32_t> WindowWithTwelfthSmallest(int32_t q) {
  std::vector<int32_t> delays(60, 2500);
  for (int i = 0; i < 11; ++i) delays[static_cast<size_t>(i * 5)] = -1000;
  delays[33] = q;
  return delays;
}

TEST(PrVideoDelayControlTest, AFullWindowMovesTheBaseByItsTwelfthSmallestDelay) {
  struct Case {
    int32_t q;
    int32_t move;  // positive: later
  } cases[] = {
      {-50, 50},  {-120, 100}, {-20, 0},     {-21, 21}, {500, -300},
      {21, -21},  {20, 0},     {0, 0},       {1, 0},    {-1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    EXPECT_EQ(MoveAfterWindow(PrVideoDelayControl::Tuning(), WindowWithTwelfthSmallest(c.q)), c.move);
  }
}

TEST(PrVideoDelayControlTest, ElevenLateFramesOfSixtyStillMoveTheBaseEarlier) {
  // All others early by 40 ms: the 12th smallest is one of them.
  std::vector<int32_t> delays(60, 40);
  for (int i = 0; i < 11; ++i) delays[static_cast<size_t>(i)] = -500;
  EXPECT_EQ(MoveAfterWindow(PrVideoDelayControl::Tuning(), delays), -40);
}

const char* FromMap(const std::map<std::string, std::string>& values, const char* name) {
  auto it = values.find(name);
  return it == values.end() ? nullptr : it->second.c_str();
}

std::map<std::string, std::string> g_environment;

PrVideoDelayControl::Tuning ReadWith(std::map<std::string, std::string> values) {
  g_environment = std::move(values);
  return PrVideoDelayControl::ReadTuning([](const char* name) { return FromMap(g_environment, name); });
}

TEST(PrVideoDelayControlTest, AWindowOfTenAnalysesItsSecondSmallestDelay) {
  PrVideoDelayControl::Tuning tuning = ReadWith({{"FlashVideoDelayAnalysisWindow", "10"}});
  ASSERT_EQ(tuning.analysisWindow, 10);
  EXPECT_EQ(PrVideoDelayControl::AnalysisIndex(tuning), 1u);
  EXPECT_EQ(PrVideoDelayControl::AnalysisIndex(PrVideoDelayControl::Tuning()), 11u);
  // Rank 0 would move 100 later, rank 2 300 earlier.
  std::vector<int32_t> delays = {1000, 1000, -1000, 1000, 1000, -50, 1000, 1000, 1000, 1000};
  EXPECT_EQ(MoveAfterWindow(tuning, delays), 50);
  // Two windows follow each other without overlap.
  PrVideoDelayControl control(tuning);
  control.Schedule(0, At(kT));
  for (uint32_t i = 1; i <= 25; ++i) control.Schedule(i * 10, At(kT + i * 10));
  EXPECT_EQ(control.GetSampleCount(), 5u);
}

TEST(PrVideoDelayControlTest, EnvironmentOverridesAreReadAndBadOnesClamped) {
  using Tuning = PrVideoDelayControl::Tuning;
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    Tuning expected;
  } cases[] = {
      {"none", {}, Tuning()},
      {"all six",
       {{"FlashVideoDelayAnalysisWindow", "30"},
        {"FlashVideoFrameOnTimeRatio", "0.9"},
        {"FlashVideoMaxDelayIncreaseStep", "150"},
        {"FlashVideoMaxDelayDecreaseStep", "250"},
        {"FlashVideoMinDelayIncreaseStep", "5"},
        {"FlashVideoMinDelayDecreaseStep", "7"}},
       {30, 0.9, 150, 250, 5, 7}},
      {"window zero", {{"FlashVideoDelayAnalysisWindow", "0"}}, {1, 0.8, 100, 300, 20, 20}},
      {"window not a number", {{"FlashVideoDelayAnalysisWindow", "many"}}, {1, 0.8, 100, 300, 20, 20}},
      {"window negative", {{"FlashVideoDelayAnalysisWindow", "-7"}}, {1, 0.8, 100, 300, 20, 20}},
      {"window huge", {{"FlashVideoDelayAnalysisWindow", "2000000000"}},
       {PrVideoDelayControl::kMaxAnalysisWindow, 0.8, 100, 300, 20, 20}},
      {"ratio above one", {{"FlashVideoFrameOnTimeRatio", "3.5"}}, {60, 1.0, 100, 300, 20, 20}},
      {"ratio negative", {{"FlashVideoFrameOnTimeRatio", "-2"}}, {60, 0.0, 100, 300, 20, 20}},
      {"ratio nan", {{"FlashVideoFrameOnTimeRatio", "nan"}}, {60, 0.8, 100, 300, 20, 20}},
      {"negative steps",
       {{"FlashVideoMaxDelayIncreaseStep", "-1"}, {"FlashVideoMinDelayDecreaseStep", "-100"}},
       {60, 0.8, 0, 300, 20, 0}},
      {"huge step", {{"FlashVideoMaxDelayDecreaseStep", "99999999"}},
       {60, 0.8, 100, PrVideoDelayControl::kMaxStepMs, 20, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tuning t = ReadWith(c.environment);
    EXPECT_EQ(t.analysisWindow, c.expected.analysisWindow);
    EXPECT_DOUBLE_EQ(t.frameOnTimeRatio, c.expected.frameOnTimeRatio);
    EXPECT_EQ(t.maxDelayIncreaseStep, c.expected.maxDelayIncreaseStep);
    EXPECT_EQ(t.maxDelayDecreaseStep, c.expected.maxDelayDecreaseStep);
    EXPECT_EQ(t.minDelayIncreaseStep, c.expected.minDelayIncreaseStep);
    EXPECT_EQ(t.minDelayDecreaseStep, c.expected.minDelayDecreaseStep);
    uint32_t index = PrVideoDelayControl::AnalysisIndex(t);
    EXPECT_LT(index, static_cast<uint32_t>(t.analysisWindow)) << "the rank names a collected sample";
  }
}

TEST(PrVideoDelayControlTest, AWindowOfOneWithRatioZeroStaysInsideItsSamples) {
  PrVideoDelayControl::Tuning tuning;
  tuning.analysisWindow = 1;
  tuning.frameOnTimeRatio = 0.0;
  EXPECT_EQ(MoveAfterWindow(tuning, {-60}), 60);
}

}  // namespace
}  // namespace quorvex
