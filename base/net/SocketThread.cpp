#include "base/net/SocketThread.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "base/system/PlatformUtil.h"
#include "base/thread/ThreadCheck.h"
#include "platform/foundation/Clock.h"
#include "platform/security/TlsSession.h"

namespace quorvex {

namespace {

thread_local const SocketThread* t_currentSocketThread = nullptr;

int64_t NowMs() { return platform::Clock::NowMillis(); }

short PollEventsForMask(int mask) {
  short events = 0;
  if (mask & SocketThread::kEventRead) events |= POLLIN;
  if (mask & SocketThread::kEventWrite) events |= POLLOUT;
  if (mask & SocketThread::kEventExcept) events |= POLLERR | POLLHUP;
  return events;
}

}  // namespace

void NotifySocketThreadRead(SocketThreadCallback* callback, int descriptor) {
  callback->OnSocketThreadRead(descriptor);
}

void NotifySocketThreadWrite(SocketThreadCallback* callback, int descriptor) {
  callback->OnSocketThreadWrite(descriptor);
}

void NotifySocketThreadExcept(SocketThreadCallback* callback, int descriptor) {
  callback->OnSocketThreadExcept(descriptor);
}

SmartPointer<SocketThread> SocketThread::Create(const char* name) {
  return SmartPointer<SocketThread>(new SocketThreadPoll(name));
}

SocketThread::SocketThread(const char* name) : Thread(name) {
  // Sends pass MSG_NOSIGNAL; this is the backstop for any write that does not.
  static std::once_flag ignoreSigpipe;
  std::call_once(ignoreSigpipe, [] { signal(SIGPIPE, SIG_IGN); });
  if (Socket::CreatePipe(m_wakeSocket, m_commandSocket)) {
    m_wakeSocket.SetNonBlock();
    m_commandSocket.SetNonBlock();
    m_wakeDescriptor.store(m_wakeSocket.GetHandle(), std::memory_order_release);
  }
}

SocketThread::~SocketThread() {
  // When the last reference drops on the loop's own thread (after Cleanup),
  // the loop is already over and there is nothing to wait for.
  SmartPointer<WaitableThread> thread = GetWaitableThread();
  if (thread && !thread->IsCurrentThread()) Stop(false);
  // Destroying a queued closure may post another; repeat until nothing is
  // left.
  for (;;) {
    std::vector<CommandPacket> leftovers;
    TakeCommands(leftovers);
    if (leftovers.empty()) break;
    leftovers.clear();
  }
}

bool SocketThread::IsCurrentThread() const { return t_currentSocketThread == this; }

bool SocketThread::SetEvent(int descriptor, int mask, SocketThreadCallback* callback) {
  if (descriptor < 0) return false;
  if (IsCurrentThread()) return UpdateSocketEvent(descriptor, mask, callback);
  CommandPacket command;
  command.kind = CommandPacket::kSetEvent;
  command.descriptor = descriptor;
  command.mask = mask;
  command.callback = callback;
  PostCommand(std::move(command));
  return true;
}

bool SocketThread::PostClosure(const CallerInfo& from, Closure closure) {
  return PostDelayedClosure(from, std::move(closure), 0);
}

bool SocketThread::PostDelayedClosure(const CallerInfo&, Closure closure, uint32_t delayMs) {
  if (!closure) return false;
  const int64_t delay = delayMs > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : delayMs;
  CommandPacket command;
  command.kind = CommandPacket::kRunTask;
  command.closure = std::move(closure);
  command.due = NowMs() + delay;
  PostCommand(std::move(command));
  return true;
}

bool SocketThread::SuspendEvent() {
  CommandPacket command;
  command.kind = CommandPacket::kSuspend;
  PostCommand(std::move(command));
  return true;
}

bool SocketThread::ResumeEvent() {
  CommandPacket command;
  command.kind = CommandPacket::kResume;
  PostCommand(std::move(command));
  return true;
}

void SocketThread::OnStopped() {
  CommandPacket command;
  command.kind = CommandPacket::kStop;
  PostCommand(std::move(command));
}

void SocketThread::Setup() {
  t_currentSocketThread = this;
  m_ended.store(false, std::memory_order_release);
  AddRef();
  // A test clock that jumps forward must wake a loop sleeping until a due
  // time; the real clock never calls this.
  // A loop with no task to wait for sleeps until a command comes, whatever
  // the clock says: it is left asleep.
  m_clockListener = platform::Clock::AddAdvanceListener([this] {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (m_waitsForClock.load(std::memory_order_relaxed)) WriteWakeUp(false);
  });
}

void SocketThread::Cleanup() {
  // Set before the queue is last taken: a post that misses that take sees
  // the loop ended (the queue lock orders the two).
  m_ended.store(true, std::memory_order_release);
  std::vector<QueuedTask> ready;
  ready.swap(m_readyTasks);
  m_readyHead = 0;
  std::vector<QueuedTask> delayed;
  delayed.swap(m_delayedTasks);
  ready.clear();
  delayed.clear();
  // What the stop cut off, and what the last pass or the destructions above
  // posted: a closure kept until the thread object dies would keep alive
  // whatever it holds, the thread object included. Destroying one may post
  // another; repeat until nothing is left.
  for (;;) {
    std::vector<CommandPacket> leftovers;
    TakeCommands(leftovers);
    if (leftovers.empty()) break;
    leftovers.clear();
  }
  platform::Clock::RemoveAdvanceListener(m_clockListener);
  m_clockListener = 0;
  // TLS streams ran on this thread: free the library's per-thread state here
  // rather than racing its release at process exit.
  platform::ReleaseTlsThreadState();
  Release();
}

void SocketThread::PostCommand(CommandPacket command) {
  // Enter and Leave directly: this is the hot path of every post.
  m_queueLock.Enter();
  const bool wasEmpty = m_commandQueue.empty();
  m_commandQueue.push_back(std::move(command));
  m_queueLock.Leave();
  // A non-empty queue is taken with the command that made it non-empty, which
  // has its wake-up. Otherwise the wake-up is written unless one is pending:
  // the loop clears the flag before it takes the queue, so a pending one is
  // followed by a take that finds this command. Both exchanges read and write,
  // so the loop's clear is ordered after every post that saw the flag set.
  if (!wasEmpty) return;
  // The loop's own thread is not waiting: the loop takes the queue before it
  // does (the packet layer posts itself a flush with every batch it frames).
  if (IsCurrentThread()) {
    m_selfPosted = true;
    return;
  }
  if (!m_wakePending.exchange(true, std::memory_order_acq_rel)) WriteWakeUp(true);
}

void SocketThread::WriteWakeUp(bool countIt) {
  const int descriptor = m_wakeDescriptor.load(std::memory_order_acquire);
  if (descriptor < 0) return;
  const char byte = 0;
  if (::send(descriptor, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1 && countIt) {
    m_wakeUpCount.fetch_add(1, std::memory_order_relaxed);
  }
}

bool SocketThread::ReadWakeUp() {
  char buffer[16];
  long n = m_commandSocket.Recv(buffer, sizeof(buffer), 0);
  return n > 0 || (n < 0 && Socket::IsWouldBlockError(m_commandSocket.LastError()));
}

void SocketThread::TakeCommandsAfterWakeUp(std::vector<CommandPacket>& commands) {
  m_selfPosted = false;
  m_wakePending.exchange(false, std::memory_order_acq_rel);
  RunWakeStepHook(WakeStep::kPendingCleared);
  TakeCommands(commands);
  RunWakeStepHook(WakeStep::kCommandsTaken);
}

void SocketThread::SetWakeStepHookForTesting(std::function<void(WakeStep)> hook) {
  QV_ASSERT_ON_SOCKET_THREAD(this);
  m_wakeStepHook = std::move(hook);
}

void SocketThread::TakeCommands(std::vector<CommandPacket>& commands) {
  ScopeLocker locker(m_queueLock);
  commands.swap(m_commandQueue);
}

void SocketThread::ExecutesCommands(std::vector<CommandPacket>& commands) {
  m_batchNow = NowMs();
  size_t next = 0;
  while (next < commands.size() && m_running) {
    CommandPacket& command = commands[next++];
    switch (command.kind) {
      case CommandPacket::kStop:
        m_running = false;
        break;
      case CommandPacket::kSetEvent:
        UpdateSocketEvent(command.descriptor, command.mask, command.callback);
        break;
      case CommandPacket::kRunTask:
        ScheduleTask(std::move(command.closure), command.due);
        break;
      case CommandPacket::kSuspend:
        ++m_suspendCount;
        break;
      case CommandPacket::kResume:
        if (m_suspendCount > 0) --m_suspendCount;
        break;
    }
  }
  // What a stop command cut off goes back to the queue, whose closures the
  // end of the loop destroys unrun.
  if (next < commands.size()) {
    ScopeLocker locker(m_queueLock);
    m_commandQueue.insert(m_commandQueue.begin(),
                          std::make_move_iterator(commands.begin() + static_cast<std::ptrdiff_t>(next)),
                          std::make_move_iterator(commands.end()));
  }
  commands.clear();
}

bool SocketThread::LaterFirst::operator()(const QueuedTask& a, const QueuedTask& b) const {
  if (a.due != b.due) return a.due > b.due;
  return static_cast<int32_t>(a.sequence - b.sequence) > 0;
}

void SocketThread::ScheduleTask(Closure closure, int64_t due) {
  // Even an overdue closure waits for the next pass (which starts right after
  // this batch): running it here would put it before an earlier-due one
  // further down the same batch.
  QueuedTask queued{std::move(closure), due, m_sequence++};
  const bool readyInOrder = m_readyHead == m_readyTasks.size() || due >= m_readyTasks.back().due;
  if (due <= m_batchNow && readyInOrder) {
    m_readyTasks.push_back(std::move(queued));
  } else {
    m_delayedTasks.push_back(std::move(queued));
    std::push_heap(m_delayedTasks.begin(), m_delayedTasks.end(), LaterFirst());
  }
}

int SocketThread::RunScheduledTasks() {
  m_waitsForClock.store(false, std::memory_order_relaxed);
  if (m_readyHead == m_readyTasks.size() && m_delayedTasks.empty()) return -1;
  int64_t now = NowMs();
  bool ran = false;
  for (;;) {
    const bool haveReady = m_readyHead < m_readyTasks.size();
    const bool haveDelayed = !m_delayedTasks.empty();
    if (!haveReady && !haveDelayed) break;
    // The earlier of the two fronts by (due, sequence).
    const bool fromReady =
        haveReady && (!haveDelayed || LaterFirst()(m_delayedTasks.front(), m_readyTasks[m_readyHead]));
    const int64_t nextDue = fromReady ? m_readyTasks[m_readyHead].due : m_delayedTasks.front().due;
    if (now - nextDue < 0) break;
    Closure run;
    if (fromReady) {
      run = std::move(m_readyTasks[m_readyHead++].closure);
    } else {
      std::pop_heap(m_delayedTasks.begin(), m_delayedTasks.end(), LaterFirst());
      run = std::move(m_delayedTasks.back().closure);
      m_delayedTasks.pop_back();
    }
    run();
    ran = true;
  }
  const bool haveReady = m_readyHead < m_readyTasks.size();
  if (!haveReady) {
    m_readyTasks.clear();
    m_readyHead = 0;
    if (m_delayedTasks.empty()) return -1;
  }
  int64_t due = haveReady ? m_readyTasks[m_readyHead].due : m_delayedTasks.front().due;
  if (haveReady && !m_delayedTasks.empty()) due = std::min(due, m_delayedTasks.front().due);
  if (ran) now = NowMs();
  if (due - now > 0) {
    // A jump of the clock from here on wakes the loop; one made before is
    // seen by this read.
    m_waitsForClock.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    now = NowMs();
  }
  return static_cast<int>(std::clamp<int64_t>(due - now, 0, INT_MAX));
}

bool SocketThread::RebuildCommandPipe() {
  Socket wake;
  Socket command;
  if (!Socket::CreatePipe(wake, command)) return false;
  wake.SetNonBlock();
  command.SetNonBlock();
  const int current = m_wakeDescriptor.load(std::memory_order_relaxed);
  if (current >= 0) {
    // Replaced in one step under the number writers use.
    if (::dup3(wake.GetHandle(), current, O_CLOEXEC) < 0) return false;
    wake.Close();
  } else {
    wake.TransferTo(m_wakeSocket);
    m_wakeDescriptor.store(m_wakeSocket.GetHandle(), std::memory_order_release);
  }
  command.TransferTo(m_commandSocket);
  return true;
}

int SocketThread::AddPassHookForTesting(std::function<void()> hook) {
  QV_ASSERT_ON_SOCKET_THREAD(this);
  m_passHooks.emplace_back(++m_lastPassHookId, std::move(hook));
  return m_lastPassHookId;
}

void SocketThread::RemovePassHookForTesting(int id) {
  QV_ASSERT_ON_SOCKET_THREAD(this);
  m_passHooks.erase(std::remove_if(m_passHooks.begin(), m_passHooks.end(),
                                   [id](const auto& hook) { return hook.first == id; }),
                    m_passHooks.end());
}

SocketThreadPoll::SocketThreadPoll(const char* name) : SocketThread(name) {}

SocketThreadPoll::~SocketThreadPoll() = default;

uint32_t SocketThreadPoll::Main() {
  m_suspendCount = 0;
  m_running = true;
  std::vector<int> pollErrors;
  // Swapped with the queue each pass; both keep their capacity.
  std::vector<CommandPacket> commands;
  bool broken = GetCommandHandle() < 0;
  while (m_running) {
    const int timeout = broken ? 0 : RunScheduledTasks();
    // After the socket callbacks of the last pass and the posted work that
    // ran just now, before the loop may sleep.
    RunPassHooks();
    if (m_pollSet.empty() || m_pollSet[0].fd != GetCommandHandle()) {
      m_pollSet.insert(m_pollSet.begin(), pollfd{GetCommandHandle(), POLLIN, 0});
    }
    const bool suspended = m_suspendCount > 0;
    const nfds_t count = suspended ? 1 : m_pollSet.size();
    // A fake clock does not move with real time: sleep until it is advanced
    // (its listener writes the wake socket) or a command arrives.
    const int wait = m_selfPosted ? 0 : timeout > 0 && platform::Clock::IsFake() ? -1 : timeout;
    int ready = broken ? 0 : ::poll(m_pollSet.data(), count, wait);
    if (ready < 0) {
      const int error = errno;
      const bool retry = std::any_of(pollErrors.begin(), pollErrors.end(),
                                     [error](int seen) { return seen != error; });
      if (std::find(pollErrors.begin(), pollErrors.end(), error) == pollErrors.end()) {
        pollErrors.push_back(error);
      }
      DebugStringPrintf("WARNING! SocketThreadPoll poll() failed. errno=%d (%s), fds=%d retry=%d",
                        error, strerror(error), static_cast<int>(count), retry ? 1 : 0);
      continue;
    }
    if (!broken && ready > 0 && m_pollSet[0].revents != 0) {
      --ready;
      broken = (m_pollSet[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 || !ReadWakeUp();
      if (!broken) {
        RunWakeStepHook(WakeStep::kWakeUpRead);
        TakeCommandsAfterWakeUp(commands);
        ExecutesCommands(commands);
      }
      if (!m_running) break;
    } else if (m_selfPosted) {
      // Only this thread's own posts: no wake-up to read, and a pending one
      // from another thread is read on a later pass.
      m_selfPosted = false;
      TakeCommands(commands);
      ExecutesCommands(commands);
      if (!m_running) break;
    }
    if (broken) {
      DebugStringPrintf("WARNING! SocketThreadPoll command pipe broken. Try to rebuild it.");
      if (!RebuildCommandPipe()) {
        DebugStringPrintf("ERROR! Failed on rebuild command pipe. Abort.");
        m_running = false;
        break;
      }
      broken = false;
      m_pollSet[0].fd = GetCommandHandle();
      m_pollSet[0].revents = 0;
      // Wake-ups sent into the broken pair are lost: take what is queued now.
      TakeCommandsAfterWakeUp(commands);
      ExecutesCommands(commands);
      if (!m_running) break;
      continue;
    }
    if (ready > 0 && !suspended && m_suspendCount == 0) Dispatch(ready);
  }
  // Tasks posted before the stop that are already due still run; only the
  // ones not yet due are dropped (by Cleanup).
  RunScheduledTasks();
  return 0;
}

bool SocketThreadPoll::HasPendingRemoval(int descriptor) const {
  for (const DeferredUpdate& update : m_deferredUpdates) {
    if (update.descriptor == descriptor && update.mask == 0) return true;
  }
  return false;
}

void SocketThreadPoll::RemovePollEntry(int descriptor) {
  for (size_t i = 1; i < m_pollSet.size(); ++i) {
    if (m_pollSet[i].fd == descriptor) {
      m_pollSet.erase(m_pollSet.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

void SocketThreadPoll::Dispatch(int ready) {
  m_dispatching = true;
  std::vector<int> dropped;
  int handled = 0;
  // Nothing changes the poll set during the walk: registration changes made
  // by callbacks wait in the deferred list.
  for (size_t i = 1; i < m_pollSet.size() && handled < ready; ++i) {
    const short events = m_pollSet[i].revents;
    if (events == 0) continue;
    ++handled;
    const int descriptor = m_pollSet[i].fd;
    if (HasPendingRemoval(descriptor)) continue;
    if (events & POLLNVAL) {
      m_registrations.erase(descriptor);
      dropped.push_back(descriptor);
      continue;
    }
    auto found = m_registrations.find(descriptor);
    if (found == m_registrations.end()) {
      dropped.push_back(descriptor);
      continue;
    }
    const SocketEvent registration = found->second;
    SmartPointer<const SmartObjectBase> owner;
    if (const SmartObjectBase* object = registration.callback->GetDispatchOwner()) {
      owner = SmartPointer<const SmartObjectBase>::TryTake(object);
      if (!owner) continue;
    }
    // An error pending on a socket registered only for reading goes to the
    // reader, whose receive collects it; left alone, poll would report it on
    // every pass and the loop would spin.
    const bool readable = (events & (POLLIN | POLLHUP)) != 0 ||
                          ((events & POLLERR) && !(registration.mask & kEventExcept));
    if (readable && (registration.mask & kEventRead)) {
      NotifySocketThreadRead(registration.callback, descriptor);
    }
    if ((events & POLLOUT) && (registration.mask & kEventWrite) && !HasPendingRemoval(descriptor)) {
      NotifySocketThreadWrite(registration.callback, descriptor);
    }
    if ((events & (POLLERR | POLLHUP)) && (registration.mask & kEventExcept) &&
        !HasPendingRemoval(descriptor)) {
      NotifySocketThreadExcept(registration.callback, descriptor);
    }
  }
  m_dispatching = false;
  for (int descriptor : dropped) {
    if (m_registrations.find(descriptor) == m_registrations.end()) RemovePollEntry(descriptor);
  }
  std::vector<DeferredUpdate> updates;
  updates.swap(m_deferredUpdates);
  for (const DeferredUpdate& update : updates) {
    UpdateSocketEvent(update.descriptor, update.mask, update.callback);
  }
}

bool SocketThreadPoll::UpdateSocketEvent(int descriptor, int mask, SocketThreadCallback* callback) {
  QV_ASSERT_ON_SOCKET_THREAD(this);
  if (descriptor < 0) return false;
  if (m_dispatching) {
    m_deferredUpdates.push_back(DeferredUpdate{descriptor, mask, callback});
    return true;
  }
  if (mask == 0) {
    m_registrations.erase(descriptor);
    RemovePollEntry(descriptor);
    return true;
  }
  if (!callback) return false;
  m_registrations[descriptor] = SocketEvent{mask, callback};
  const short events = PollEventsForMask(mask);
  for (size_t i = 1; i < m_pollSet.size(); ++i) {
    if (m_pollSet[i].fd == descriptor) {
      m_pollSet[i].events = events;
      return true;
    }
  }
  if (m_pollSet.empty()) m_pollSet.push_back(pollfd{GetCommandHandle(), POLLIN, 0});
  m_pollSet.push_back(pollfd{descriptor, events, 0});
  return true;
}

}  // namespace quorvex
