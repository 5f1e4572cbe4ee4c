#pragma once

#include <string>

#include "base/memory/SmartObjectBase.h"

namespace quorvex {

class RepSession;

// How the owner of a session sees its connection and traffic. Every
// operation may do nothing; the defaults do nothing.
class RepProfiler : public CommonBase {
 public:
  virtual void OnUserMessage(const std::string& message) { (void)message; }
  virtual void OnSessionConnect(RepSession* session) { (void)session; }
  virtual void OnSessionDisconnect(RepSession* session) { (void)session; }
  virtual void OnSessionSend(RepSession* session, unsigned long bytes) {
    (void)session;
    (void)bytes;
  }
  virtual void OnSessionRecv(RepSession* session, unsigned long bytes) {
    (void)session;
    (void)bytes;
  }
  virtual void OnSessionSkip(RepSession* session, unsigned long count) {
    (void)session;
    (void)count;
  }

 protected:
  ~RepProfiler() = default;
};

}  // namespace quorvex
