/*
 * Holds the audio session's settings in memory and logs each change. Every setter first asks Fails
 * whether a failure was planned for its operation, and only then changes its field, so a refused
 * call leaves no trace in the state.
 */
#include "platform/services/AudioSession.h"

#include "platform/foundation/Environment.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"

namespace platform::services {

const char* AudioCategoryName(AudioCategory category) {
  switch (category) {
    case AudioCategory::kAmbient: return "ambient";
    case AudioCategory::kSoloAmbient: return "solo ambient";
    case AudioCategory::kPlayback: return "playback";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "?";
}

std::shared_ptr<AudioSession> AudioSession::Shared() { return Singleton<AudioSession>::Shared(); }

// Consumes the planned failure: the entry is erased, so the following call of the same operation
// succeeds. reason is left alone when nothing was planned.
bool AudioSession::Fails(Operation operation, std::string* reason) {
  auto it = m_failures.find(operation);
  if (it == m_failures.end()) return false;
  if (reason) *reason = it->second;
  m_failures.erase(it);
  return true;
}

bool AudioSession::SetCategory(AudioCategory category, std::string* reason) {
  PLATFORM_MAIN_ONLY();
  if (Fails(Operation::kCategory, reason)) return false;
  m_category = category;
  LogWrite(std::string("Audio session: category ") + AudioCategoryName(category));
  return true;
}

bool AudioSession::SetMixWithOthers(bool mix, std::string* reason) {
  PLATFORM_MAIN_ONLY();
  if (Fails(Operation::kMixing, reason)) return false;
  m_mix = mix;
  LogWrite(std::string("Audio session: mixing with others ") + (mix ? "on" : "off"));
  return true;
}

bool AudioSession::SetActive(bool active, std::string* reason) {
  PLATFORM_MAIN_ONLY();
  if (Fails(Operation::kActivation, reason)) return false;
  m_active = active;
  LogWrite(std::string("Audio session: ") + (active ? "active" : "inactive"));
  return true;
}

void AudioSession::FailNextForTesting(Operation operation, std::string reason) {
  PLATFORM_MAIN_ONLY();
  // One failure is kept per operation; planning another before it is used replaces the reason.
  m_failures[operation] = std::move(reason);
}

}  // namespace platform::services
