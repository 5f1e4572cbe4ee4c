#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "app/BrowserInputEvent.h"
#include "base/memory/BlockStream.h"
#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/net/SockAddr.h"
#include "base/net/SocketDatagram.h"
#include "base/net/SocketThread.h"
#include "base/thread/Lock.h"
#include "base/thread/ThreadAnnotations.h"
#include "protocol/RepObject.h"

namespace quorvex {

class PrDisplay;
class RepView;

// The server's UDP side channel for input events, announced by an object of
// type "FastEventChannel" whose attribute 0 is a port on the server's host.
// Holds one reference on itself from construction until Delete.
class FastEventChannel : public SmartObjectBase {
 public:
  static constexpr const char* s_typeName = "FastEventChannel";

  static const char* TypeName() { return s_typeName; }
  // Whether the object's type attribute is the string "FastEventChannel".
  static bool IsObject(const SmartPointer<RepObject>& object);

  // Once: marks the channel deleted, shuts its socket down and lets go of
  // the self reference.
  virtual void Delete();
  bool IsDeleted() const { return m_deleted.load(std::memory_order_acquire); }

  const SmartPointer<RepObject>& GetRepObject() const { return m_object; }

 protected:
  explicit FastEventChannel(SmartPointer<RepObject> object);
  ~FastEventChannel() override = default;

  // Gives up the self reference; the client defers it to the socket thread.
  virtual void ReleaseSelf(SmartPointer<FastEventChannel> self) { self = nullptr; }

  Lock m_lock;
  SmartPointer<SocketDatagram> m_datagram GUARDED_BY(m_lock);

 private:
  std::atomic<bool> m_deleted{false};
  const SmartPointer<RepObject> m_object;
  SmartPointer<FastEventChannel> m_self GUARDED_BY(m_lock);
};

// The device's end of the channel. Each input event also goes as one
// datagram to the server's port (kind 0 for a page view, 1 for a full-screen
// plug-in display); round-trip probes (kind 2, answered with kind 3) measure
// the round trip and the clock offset to the server, which are logged.
// Events that carry text never travel here: they go only inside the
// encrypted session. Datagrams from anywhere but the server's address and
// port are dropped.
//
// Threads: Create runs on the socket thread of the object's context; the
// senders, TestRoundTripTime and Delete may be called from any thread (they
// serialise on the channel's lock). Received datagrams and probes run on the
// datagram socket's thread, which is the context's socket thread.
// Ownership: reference counted; the channel holds itself until Delete, and
// gives that reference up on its socket thread so that a datagram being
// handled there finishes first. An owner that drops it without Delete leaves
// it alive with its socket.
class FastEventChannelClient : public FastEventChannel, public SocketDatagramRecvFromCallback {
 public:
  enum DatagramKind : uint8_t {
    kWebViewEvent = 0,
    kFullscreenEvent = 1,
    kProbe = 2,
    kProbeAnswer = 3,
  };
  // Clock-offset estimates kept for the average.
  static constexpr size_t kMaxClockOffsets = 32;
  // Period of the automatic probe.
  static constexpr int kAutoProbeIntervalMs = 10000;

  static SmartPointer<FastEventChannelClient> Create(SmartPointer<RepObject> object);

  // Each answers false, sending nothing, once deleted, without a socket, for
  // an event that carries text (or cannot be packed), and when the send
  // reports no bytes sent.
  bool SendWebViewEvent(RepView* view, const BrowserInputEvent& event);
  bool SendFlashFullscreenEvent(PrDisplay* display, const BrowserInputEvent& event);
  // One probe; false when it could not be sent.
  bool TestRoundTripTime();
  // A probe now and another every kAutoProbeIntervalMs until one fails.
  void DoAutoTestRoundTripTime();
  // Makes the datagram socket when there is none; false without a socket
  // thread on the object's context.
  bool PrepareSocket();

  void Delete() override;

  // The plug-in display class lives in a layer above this one; it installs
  // how its replicated object id is read (0 when the display has none). Any
  // thread; until installed every display reads as 0.
  using DisplayObjectIdQuery = uint32_t (*)(PrDisplay* display);
  static void SetDisplayObjectIdQuery(DisplayObjectIdQuery query);

  const SockAddr& GetServerAddress() const { return m_serverAddress; }
  SmartPointer<SocketDatagram> GetDatagramForTesting();

  // SocketDatagramRecvFromCallback.
  void OnSocketDatagramRecvFrom(SocketDatagram* datagram, const SockAddr& from, const void* data,
                                unsigned long length) override;
  void OnSocketDatagramRecvError(SocketDatagram* datagram, int error) override;

 protected:
  explicit FastEventChannelClient(SmartPointer<RepObject> object);
  ~FastEventChannelClient() override;

  void ReleaseSelf(SmartPointer<FastEventChannel> self) override;

 private:
  bool PrepareSocketLocked() REQUIRES(m_lock);
  bool SendEvent(DatagramKind kind, uint32_t objectId, const BrowserInputEvent& event);
  // Sends the stream to the server; a hard failure drops the socket.
  bool SendLocked(const BlockStream& stream) REQUIRES(m_lock);
  void DropSocketLocked() REQUIRES(m_lock);
  void OnProbeAnswer(const SockAddr& from, uint32_t sequence, uint32_t probeStamp, uint32_t answerStamp);
  void AnswerProbe(SocketDatagram* datagram, const SockAddr& from, uint32_t sequence, uint32_t senderStamp,
                   uint32_t ownStamp);
  bool IsFromServer(const SockAddr& from) const;

  // Fixed at construction.
  SockAddr m_serverAddress;
  // The thread the sockets live on, kept for the final release.
  SmartPointer<SocketThread> m_socketThread GUARDED_BY(m_lock);
  // Written under the lock by the probes, read by the receiver without it.
  std::atomic<uint32_t> m_probeSequence{0};
  Lock m_offsetsLock;
  std::deque<int32_t> m_clockOffsets GUARDED_BY(m_offsetsLock);
  std::atomic<bool> m_strangerLogged{false};
};

}  // namespace quorvex
