#pragma once

#include <memory>
#include <string>

#include "testing/fakes/TempDir.h"
#include "testing/process/ChildProcess.h"

namespace testing_support {

// tinyproxy in the foreground on a free loopback port with a generated
// configuration (Basic authentication when a user is given), ready once its
// log says it accepts connections. A start that loses its port to another
// process is retried on a new one.
class Tinyproxy {
 public:
  Tinyproxy() = default;
  ~Tinyproxy() { Stop(); }
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  bool Start(unsigned short connectPort, const std::string& user = "",
             const std::string& password = "");
  void Stop();
  unsigned short Port() const { return m_port; }

 private:
  bool WaitReady(const std::string& log);

  TempDir m_dir;
  std::unique_ptr<ChildProcess> m_process;
  unsigned short m_port = 0;
};

}  // namespace testing_support
