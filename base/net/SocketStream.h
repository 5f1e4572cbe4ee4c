#pragma once

#include <atomic>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartPointer.h"
#include "base/net/HostAddr.h"
#include "base/net/SockAddr.h"
#include "base/net/Socket.h"
#include "base/net/SocketErrorCode.h"
#include "base/net/SocketThread.h"
#include "base/task/Closure.h"

namespace quorvex {

class SocketStream;

// Completion of a stream operation, called on the stream's socket thread
// with (stream, result). Bind the receiver with BindSmart to keep it alive
// until the completion runs or is dropped, or with BindWeak when it may go
// first.
using SocketStreamCallback = Callback<void(SocketStream* stream, long result)>;

// Asynchronous TCP endpoint living on one socket thread. Every operation is
// tried at once; one that has to wait returns ERR_IO_PENDING and ends with
// exactly one callback on the socket thread. At most one send and one
// receive wait at a time; transfers may be partial (callers loop).
//
// Threads: lives on one socket thread. Send, Recv, Listen, Accept and the
// readiness handlers run there (checked). ConnectWithTimeout may be called
// from any thread while the stream is closed; Shutdown, Detach and the last
// Release from anywhere (they move to the socket thread). Reference-counted:
// whoever holds a SmartPointer owns it; pending completions and the connect's
// time-out hold it too. It is always destroyed on its socket thread, and
// once its last reference is gone no readiness reaches it, so no completion
// runs with a stream that is being destroyed.
// Completions are one-shot and run there; Listen's runs once per connection.
//
// The socket is opened when its address family is known: by the connect,
// after name resolution, or by Listen. Until then GetSocket() holds no
// descriptor.
class SocketStream : public SmartObjectBase, public SocketErrorCode, public SocketThreadCallback {
 public:
  enum State {
    STATE_CLOSED = 0,
    STATE_CONNECTING = 1,
    STATE_LISTENING = 2,
    STATE_CONNECTED = 3,
    STATE_ACCEPTING = 4,  // server handshake of derived streams
    STATE_RESOLVING = 5,
  };

  // Told of every successful transfer, on the socket thread.
  class Profiler : public CommonBase {
   public:
    virtual void OnSocketStreamSend(SocketStream* stream, unsigned long bytes) = 0;
    virtual void OnSocketStreamRecv(SocketStream* stream, unsigned long bytes) = 0;

   protected:
    ~Profiler() = default;
  };

  static constexpr int kDefaultConnectTimeoutMs = 32000;
  static constexpr int kListenBacklog = 128;

  // A new closed stream on thread.
  static SmartPointer<SocketStream> Create(SocketThread* thread);

  // Transfers (connected state): a byte count, or ERR_DISCONNECTED, ERR_BUSY,
  // ERR_INVALIDARG (would wait without a callback), ERR_FAILED, or
  // ERR_IO_PENDING with the callback later getting the count of its single
  // attempt. The data (or the iterator and its stream) must stay untouched
  // until then.
  virtual long Send(const void* data, unsigned long length,
                    SocketStreamCallback callback);
  // count 0: everything after the iterator. The iterator moves by the bytes
  // sent.
  virtual long Send(BlockStream::Iterator& iterator, unsigned long count,
                    SocketStreamCallback callback);
  // Whatever is available, 1 to size bytes; ERR_DISCONNECTED when the peer
  // closed.
  virtual long Recv(void* buffer, unsigned long size,
                    SocketStreamCallback callback);

  // ConnectWithTimeout with the default time-out.
  virtual long Connect(const HostAddr& host, SocketStreamCallback callback);
  // 0 connected at once, ERR_IO_PENDING, or a failure: ERR_FAILED (wrong
  // state, connect failed), ERR_BUSY, ERR_INVALIDARG (no callback, empty
  // host). The callback gets 0, ERR_FAILED, ERR_TIMEOUT, -1011 (name not
  // resolved in time) or ERR_SHUTDOWN. A timeoutMs below 1 means 32000 ms.
  // From a thread other than the socket thread the connect is carried out
  // there: the result is then ERR_IO_PENDING or a failure found at once.
  virtual long ConnectWithTimeout(const HostAddr& host, int timeoutMs,
                                  SocketStreamCallback callback);
  // Binds and listens; callback gets (accepted stream, 0) for each
  // connection and must take its own reference to keep the stream. An accept
  // that fails for want of descriptors or memory gives (this listener,
  // ERR_FAILED), its socket's LastError() telling which; the connection
  // stays in the backlog.
  virtual long Listen(const SockAddr& address, SocketStreamCallback callback);
  // While paused a listening stream is not polled, so connections wait in
  // the backlog (for an owner backing off after failed accepts).
  void SetAcceptPaused(bool paused);
  // Makes a stream over an accepted socket connected.
  virtual long Accept(SocketStreamCallback callback);
  // Close (or give up) the descriptor and end pending operations with
  // ERR_SHUTDOWN; the state value stays. After either the stream never
  // connects again. Detach leaves the descriptor to whoever read it from
  // GetSocket() before.
  virtual void Shutdown();
  virtual void Detach();

  // ERR_DISCONNECTED when closed / not connected.
  virtual long GetSockName(SockAddr& address);
  virtual long GetPeerName(HostAddr& address);
  virtual bool IsSendBusy();
  virtual bool IsRecvBusy();
  virtual State GetState();
  virtual bool IsConnected();
  virtual SocketThread* GetThread();
  virtual Socket& GetSocket();
  virtual void SetProfiler(Profiler* profiler);

  void OnSocketThreadRead(int descriptor) override;
  const SmartObjectBase* GetDispatchOwner() const override { return this; }
  void OnSocketThreadWrite(int descriptor) override;
  void OnSocketThreadExcept(int descriptor) override;

 protected:
  // A completion called by more than one holder: Listen's, which every
  // accepted stream still in its handshake shares.
  struct SharedCallback : SmartObjectBase {
    explicit SharedCallback(SocketStreamCallback callback) : callback(std::move(callback)) {}
    SocketStreamCallback callback;
  };

  explicit SocketStream(SocketThread* thread);
  // Takes socket's descriptor (an accepted or handed-over connection) and
  // starts in state without registering anything.
  SocketStream(Socket& socket, SocketThread* thread, State state);
  ~SocketStream() override;

  // Destroys at once on the socket thread, else posts the destruction there.
  void DeleteThis() const override;
  // True on the socket thread, and on any thread once its loop has stopped:
  // a task posted to a loop that no longer runs would never run, and the
  // reference it holds would keep the stream (and the thread) alive.
  bool RunsHere() const { return m_thread->IsCurrentThread() || m_thread->IsStopped(); }

  // The stream an accepted connection becomes; derived streams make their
  // own kind.
  virtual SmartPointer<SocketStream> NewAcceptedStream(Socket& accepted);

  // Socket-thread part of ConnectWithTimeout; the state is closed, or
  // resolving when another thread claimed the connect.
  long StartConnect(const HostAddr& host, int timeoutMs, SocketStreamCallback& callback);
  // The base's ConnectWithTimeout; callback is moved out only when it is
  // kept, so a derived stream still holds it when the connect ends at once.
  long ConnectKeeping(const HostAddr& host, int timeoutMs, SocketStreamCallback& callback);
  // Opens a socket of the address's family (replacing one a failed connect
  // left) and starts connecting: 0 connected, ERR_IO_PENDING in progress,
  // ERR_FAILED.
  long OpenAndConnect(const SockAddr& address);
  void OnConnectNameResolveDone(SmartPointer<HostAddrResolver> resolver);
  void OnConnectTimeout();
  void CancelConnectTimeout();
  // Cancels and drops the connect's resolver.
  void DropResolver();

  // Registers mask under the registered descriptor (mask 0 removes it).
  void UpdateEventMask(int mask);
  void AddInterest(int bits) { UpdateEventMask(m_eventMask | bits); }
  void RemoveInterest(int bits) { UpdateEventMask(m_eventMask & ~bits); }
  virtual void SetState(State state);
  // Fails every pending operation with ERR_SHUTDOWN (send, receive, connect,
  // completion, in that order), ends the connect and drops the accept
  // callback.
  void ClearAsyncCallbacks();

  Socket m_socket;
  const SmartPointer<SocketThread> m_thread;
  std::atomic<State> m_state{STATE_CLOSED};
  int m_eventMask = 0;
  // Kept apart from the socket so the registration can be removed after the
  // socket was closed or detached; -1 when none.
  int m_registeredDescriptor = -1;

  const void* m_sendData = nullptr;
  BlockStream::Iterator* m_sendIterator = nullptr;
  unsigned long m_sendLength = 0;
  SocketStreamCallback m_sendCallback;

  void* m_recvBuffer = nullptr;
  unsigned long m_recvSize = 0;
  SocketStreamCallback m_recvCallback;

  // The connect's time-out; it holds a reference on the stream while
  // pending.
  PendingClosure m_connectTimeout;
  SocketStreamCallback m_connectCallback;
  SmartPointer<HostAddrResolver> m_resolver;
  SmartPointer<SharedCallback> m_acceptCallback;
  // Never set here; derived streams keep a handshake callback in it.
  SocketStreamCallback m_completionCallback;
  Profiler* m_profiler = nullptr;
  SockAddr m_localAddr;
  SockAddr m_peerAddr;

  // The failure clean-up a close posts; every connect or listen cancels it
  // so that an earlier close leaves a newer attempt alone.
  CancelableClosure m_closeCleanup;
  // Shut down, detached, or once connected or listening: never opens
  // another socket.
  bool m_spent = false;
  // Shutdown or Detach ran.
  bool m_shutDown = false;
  // ConnectOnThread is carrying out a connect another thread claimed.
  bool m_connectClaimed = false;
  // SetAcceptPaused(true) is in force.
  bool m_acceptPaused = false;

 private:
  State CurrentState() const { return m_state.load(std::memory_order_acquire); }
  // Opens a non-blocking TCP socket of family in place of any earlier one.
  bool OpenSocket(int family);
  void CloseSocket();
  // What Send does with the result of its first attempt.
  long FinishSend(long sent, const void* data, BlockStream::Iterator* iterator,
                  unsigned long length, SocketStreamCallback& callback);

  // ConnectWithTimeout claimed from another thread, carried out here.
  void ConnectOnThread(HostAddr& host, int timeoutMs, SocketStreamCallback& callback);
  void OnConnectComplete(long result);
  void OnAcceptReady();
};

}  // namespace quorvex
