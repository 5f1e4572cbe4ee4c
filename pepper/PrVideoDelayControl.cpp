/*
 * Decides when each video frame is shown, from the frame timestamps and the local clock. Schedule
 * advances a base time by the gap between frames and records how early or late each frame came.
 * Once a window of samples is full, Analyse sorts them, picks one by rank and shifts the base, so
 * later frames get more or less delay. The tuning behind this is read from the environment and
 * clamped to usable ranges.
 */
#include "pepper/PrVideoDelayControl.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/system/PlatformUtil.h"

namespace quorvex {

namespace {

// An unset variable keeps the default. Text without a leading number becomes 0, and the logged
// value is the one before Clamp.
void ReadInt(PrVideoDelayControl::EnvironmentReader getValue, const char* variable, const char* field,
             int32_t* value) {
  const char* text = getValue(variable);
  if (!text) return;
  *value = atoi(text);
  DebugStringPrintf("RxPepperObjectRemote set %s = %d", field, *value);
}

}  // namespace

PrVideoDelayControl::Tuning PrVideoDelayControl::ReadTuning(EnvironmentReader getValue) {
  Tuning tuning;
  ReadInt(getValue, "FlashVideoDelayAnalysisWindow", "kDelayAnalysisWindow", &tuning.analysisWindow);
  if (const char* text = getValue("FlashVideoFrameOnTimeRatio")) {
    tuning.frameOnTimeRatio = atof(text);
    DebugStringPrintf("RxPepperObjectRemote set kFrameOnTimeRatio = %lf", tuning.frameOnTimeRatio);
  }
  ReadInt(getValue, "FlashVideoMaxDelayIncreaseStep", "kMaxDelayIncreaseStep", &tuning.maxDelayIncreaseStep);
  ReadInt(getValue, "FlashVideoMaxDelayDecreaseStep", "kMaxDelayDecreaseStep", &tuning.maxDelayDecreaseStep);
  ReadInt(getValue, "FlashVideoMinDelayIncreaseStep", "kMinDelayIncreaseStep", &tuning.minDelayIncreaseStep);
  ReadInt(getValue, "FlashVideoMinDelayDecreaseStep", "kMinDelayDecreaseStep", &tuning.minDelayDecreaseStep);
  return Clamp(tuning);
}

const PrVideoDelayControl::Tuning& PrVideoDelayControl::ProcessTuning() {
  // Read once, on the first call; changes to the environment after that have no effect.
  static const Tuning tuning = ReadTuning([](const char* name) -> const char* { return getenv(name); });
  return tuning;
}

PrVideoDelayControl::Tuning PrVideoDelayControl::Clamp(Tuning tuning) {
  // At least 1, because AnalysisIndex subtracts 1 from the unsigned window and Analyse needs a
  // sample to pick.
  tuning.analysisWindow = std::clamp(tuning.analysisWindow, 1, kMaxAnalysisWindow);
  // Comparisons with NaN are false, so the bounds below would not catch it.
  if (std::isnan(tuning.frameOnTimeRatio)) tuning.frameOnTimeRatio = Tuning().frameOnTimeRatio;
  tuning.frameOnTimeRatio = std::clamp(tuning.frameOnTimeRatio, 0.0, 1.0);
  for (int32_t* step : {&tuning.maxDelayIncreaseStep, &tuning.maxDelayDecreaseStep, &tuning.minDelayIncreaseStep,
                        &tuning.minDelayDecreaseStep})
    *step = std::clamp(*step, 0, kMaxStepMs);
  return tuning;
}

uint32_t PrVideoDelayControl::AnalysisIndex(const Tuning& tuning) {
  // Truncated as computed (60 x 0.2 gives 11 in double precision); a ratio
  // of 0 would name the sample past the last one.
  double rank = static_cast<double>(tuning.analysisWindow) * (1.0 - tuning.frameOnTimeRatio);
  uint32_t index = static_cast<uint32_t>(std::max(0.0, rank));
  return std::min(index, static_cast<uint32_t>(tuning.analysisWindow) - 1);
}

// Clamps again because a caller may pass a tuning that did not come from ReadTuning. Detaching
// lets the first Schedule call, not the constructor, choose the sequence.
PrVideoDelayControl::PrVideoDelayControl(const Tuning& tuning) : m_tuning(Clamp(tuning)) {
  QV_DETACH_FROM_SEQUENCE(m_sequence);
}

TickTimestamp PrVideoDelayControl::Schedule(uint32_t frameTimestamp, TickTimestamp now) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_base.IsNull()) {
    m_base = now;
    m_lastFrameTimestamp = frameTimestamp;
    return now;
  }
  // The unsigned difference survives a wrap of the frame clock: 5 after 4294967291 is a step of 10
  // ms.
  TickTimestamp target(m_base.GetMilliseconds() + (frameTimestamp - m_lastFrameTimestamp));
  // Positive when the frame has time to spare, negative when it is already late.
  int32_t delay = target - now;
  m_lastFrameTimestamp = frameTimestamp;
  if (delay > kMaxFrameDelayMs || delay < -kMaxFrameDelayMs) {
    // The host's clock jumped (or the schedule fell that far behind): the
    // frame is shown now and the schedule starts again from it, leaving no
    // sample.
    m_base = now;
    return now;
  }
  m_base = target;

  const uint32_t window = static_cast<uint32_t>(m_tuning.analysisWindow);
  if (m_sampleCount < window) {
    if (m_samples.size() < window) m_samples.resize(window, 0);
    m_samples[m_sampleCount++] = delay;
  }
  // Runs after target is computed, so a shift first affects the next frame.
  if (m_sampleCount == window) Analyse();
  return target;
}

void PrVideoDelayControl::Analyse() {
  m_sampleCount = 0;
  std::sort(m_samples.begin(), m_samples.end());
  // In ascending order the latest frames come first, so a higher on-time ratio picks a lower index
  // and reacts to fewer late frames.
  int32_t q = m_samples[AnalysisIndex(m_tuning)];
  int32_t move = 0;
  // Lateness up to the minimum step is ignored and a larger one is capped: with a minimum of 10
  // and a maximum of 40, q = -60 moves the base 40 ms later, while q = -10 leaves it. Spare time
  // moves it earlier in the same way, with the decrease steps.
  if (q <= -1 && -static_cast<int64_t>(q) > m_tuning.minDelayIncreaseStep)
    move = static_cast<int32_t>(std::min<int64_t>(-static_cast<int64_t>(q), m_tuning.maxDelayIncreaseStep));
  else if (q >= 1 && q > m_tuning.minDelayDecreaseStep)
    move = -std::min(q, m_tuning.maxDelayDecreaseStep);
  // The cast makes a negative move subtract through unsigned wrap-around.
  if (move) m_base = TickTimestamp(m_base.GetMilliseconds() + static_cast<uint32_t>(move));
}

}  // namespace quorvex
