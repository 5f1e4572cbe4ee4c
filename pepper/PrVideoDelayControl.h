#pragma once

#include <cstdint>
#include <vector>

#include "base/system/TickTimestamp.h"
#include "base/task/SequenceChecker.h"

namespace quorvex {

// The presentation schedule of one plug-in object's video: every frame is
// due at the previous frame's due time plus the difference of their host
// timestamps, counted from an anchor (the presentation base) set by the
// first frame. After each window of frames the base moves later when more
// than the tolerated share of frames came late, earlier when even the frame
// at that rank was early by more than the minimum step. A timestamp jump
// (a due time more than kMaxFrameDelayMs from now) re-anchors the base.
//
// Threads: one thread (the display's video decoding runner), bound at the
// first Schedule (checked); no lock. Ownership: a plain value held by its plug-in object. The sample
// vector is sized once to the window, so scheduling allocates nothing after
// the first frame of a window.
class PrVideoDelayControl {
 public:
  struct Tuning {
    int32_t analysisWindow = 60;
    double frameOnTimeRatio = 0.8;
    int32_t maxDelayIncreaseStep = 100;
    int32_t maxDelayDecreaseStep = 300;
    int32_t minDelayIncreaseStep = 20;
    int32_t minDelayDecreaseStep = 20;
  };
  // Bounds an override is clamped into: a window of at least one frame (and
  // at most this many, which bounds the sample memory), a ratio from 0 to 1,
  // steps from 0 to kMaxStepMs.
  static constexpr int32_t kMaxAnalysisWindow = 6000;
  static constexpr int32_t kMaxStepMs = 60000;
  // A frame due further from now than this, either way, means the host's
  // timestamps jumped: it is due at once and the base is anchored anew there,
  // so frames never wait longer than this.
  static constexpr int32_t kMaxFrameDelayMs = 3000;

  // The defaults with the "FlashVideo..." environment overrides applied
  // through getValue (getenv in the process), each override logged and
  // clamped.
  using EnvironmentReader = const char* (*)(const char* name);
  static Tuning ReadTuning(EnvironmentReader getValue);
  // ReadTuning(getenv), read once per process.
  static const Tuning& ProcessTuning();
  static Tuning Clamp(Tuning tuning);
  // The rank of the window's samples that decides a move.
  static uint32_t AnalysisIndex(const Tuning& tuning);

  explicit PrVideoDelayControl(const Tuning& tuning);

  // Schedules a frame with the host's timestamp arriving at now: answers
  // its due time. The frame is due at once when the answer is not after
  // now.
  TickTimestamp Schedule(uint32_t frameTimestamp, TickTimestamp now);

  TickTimestamp GetPresentationBase() const { return m_base; }
  uint32_t GetSampleCount() const { return m_sampleCount; }

 private:
  void Analyse();

  const Tuning m_tuning;
  TickTimestamp m_base;
  uint32_t m_lastFrameTimestamp = 0;
  uint32_t m_sampleCount = 0;
  std::vector<int32_t> m_samples;
  QV_SEQUENCE_CHECKER(m_sequence);
};

}  // namespace quorvex
