#pragma once

#include <map>
#include <memory>
#include <string>

namespace platform::services {

enum class AudioCategory { kAmbient = 0, kSoloAmbient = 1, kPlayback = 2 };
const char* AudioCategoryName(AudioCategory category);

// The process's audio session: its category, whether it mixes with other
// programs' audio, and whether it is active. Until audio output exists this
// is a model that logs each change; each call can fail with a reason (a
// failure set by FailNextForTesting), leaving the state as it was.
// Main thread only. Shared() is owned by the Environment.
class AudioSession {
 public:
  enum class Operation { kCategory, kMixing, kActivation };

  static std::shared_ptr<AudioSession> Shared();

  // Each returns false and fills reason (when given) on failure.
  bool SetCategory(AudioCategory category, std::string* reason = nullptr);
  bool SetMixWithOthers(bool mix, std::string* reason = nullptr);
  bool SetActive(bool active, std::string* reason = nullptr);

  AudioCategory Category() const { return m_category; }
  bool MixesWithOthers() const { return m_mix; }
  bool IsActive() const { return m_active; }

  // The next call of that operation fails with reason.
  void FailNextForTesting(Operation operation, std::string reason);

 private:
  bool Fails(Operation operation, std::string* reason);

  AudioCategory m_category = AudioCategory::kSoloAmbient;
  bool m_mix = false;
  bool m_active = false;
  std::map<Operation, std::string> m_failures;
};

}  // namespace platform::services
