#pragma once

#include <atomic>
#include <string>

#include "base/thread/Lock.h"
#include "protocol/RepMessage.h"

namespace quorvex {

// Receives one line of text per profile record.
class RepProfileCollector {
 public:
  virtual void OnProfileLine(const std::string& line) = 0;

 protected:
  ~RepProfileCollector() = default;
};

// The process-wide profiling switch and profile-record collector. The
// switch is off and no collector is attached for the life of the process;
// the hooks below exist only so tests can exercise the profiling formats.
class RepDebug {
 public:
  static RepDebug* Instance();

  // Time stamps in packets, profile tags in messages, the handshake's
  // profiling flag.
  bool ProfilePackageTransmitionDelay() const { return m_profiling.load(std::memory_order_relaxed); }
  // False when no collector is attached; otherwise hands the collector one
  // tab-separated line describing the record.
  bool AddProfileData(const RepMessageProfileData& data);
  // The line AddProfileData would hand the collector, newline included.
  static std::string FormatProfileLine(const RepMessageProfileData& data);

  void SetProfilingForTesting(bool on) { m_profiling.store(on, std::memory_order_relaxed); }
  void SetCollectorForTesting(RepProfileCollector* collector);

 private:
  RepDebug() = default;

  Lock m_lock;
  std::atomic<bool> m_profiling{false};
  // Where profile data would be uploaded; nothing reads it.
  std::string m_uploadAddress;
  RepProfileCollector* m_collector = nullptr;
};

}  // namespace quorvex
