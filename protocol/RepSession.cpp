#include "protocol/RepSession.h"

#include <mutex>

namespace quorvex {
namespace {
std::mutex s_defaultThreadMutex;
SmartPointer<SocketThread>& DefaultThread() {
  // Never destroyed: the protocol thread lives until the process ends.
  static auto* thread = new SmartPointer<SocketThread>;
  return *thread;
}
}  // namespace

SocketThread* RepSession::GetDefaultThread() {
  std::lock_guard<std::mutex> guard(s_defaultThreadMutex);
  if (!DefaultThread()) {
    DefaultThread() = SocketThread::Create("SocketThread");
    if (DefaultThread()) DefaultThread()->Start();
  }
  return DefaultThread().get();
}

void RepSession::SetDefaultThreadForTesting(SocketThread* thread) {
  SmartPointer<SocketThread> previous;
  {
    std::lock_guard<std::mutex> guard(s_defaultThreadMutex);
    previous = DefaultThread();
    DefaultThread() = thread;
  }
  if (previous && previous.get() != thread) previous->Stop(false);
}

}  // namespace quorvex
