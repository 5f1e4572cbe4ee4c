#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/thread/Lock.h"
#include "base/thread/ThreadAnnotations.h"
#include "protocol/RepContext.h"
#include "protocol/RepObject.h"

namespace quorvex {

class RepProxyCallback;

// A request channel: one side asks the other to fetch something and gets the
// answer back as bytes, any number of exchanges at once, each named by a
// 64-bit id the asking side chooses. In the server role the rendering server
// made the object and asks; in the client role the device made it and asks.
// The channel keeps no table of exchanges: it encodes and decodes packages.
//
// Threads: the send operations and Delete may be called from any thread.
// Packages and the server's deletion arrive on the session's socket thread,
// where the callback's package operations are called with no lock held;
// OnProxyDelete is called on the thread that deletes, and only once no
// delivery is under way on another thread: Delete waits for it to return, so
// the callback hears nothing after OnProxyDelete and may die once it has
// returned. (Deleting from inside a delivery is the delivery's own thread:
// it does not wait.) The callback is not owned. Ownership: reference
// counted; the channel holds one reference on itself until Delete. The
// object's callbacks reach the channel only through a gate they share with
// it: a call the object took up before Delete cleared them finds the channel
// gone and never reaches it, even once the channel is freed.
class RepProxy : public SmartObjectBase {
 public:
  static constexpr const char* s_typeName = "RepProxy";
  static constexpr int kSendPriority = 16;

  enum PackageKind : signed char {
    kBeginRequest = 0,
    kSendRequest = 1,
    kEndRequest = 2,
    kBeginResponse = 3,
    kSendResponse = 4,
    kEndResponse = 5,
  };

  // Wraps an object the server created (null object: null).
  static SmartPointer<RepProxy> NewServer(RepProxyCallback* callback, SmartPointer<RepObject> object);
  // Creates the object with its type; null when the context gives none.
  static SmartPointer<RepProxy> NewClient(RepProxyCallback* callback, RepContext* context);

  // Each is false, sending nothing, once the channel is deleted.
  bool BeginRequest(long long id, const std::string& protocol, const std::string& host, int port);
  bool SendRequest(long long id, const char* data, unsigned long length);
  bool EndRequest(long long id, int code);
  bool BeginResponse(long long id);
  bool SendResponse(long long id, const char* data, unsigned long length);
  bool EndResponse(long long id, int code);

  // Once: tells the callback, deletes the object on both sides and lets go
  // of the self reference.
  void Delete();
  bool IsDeleted() const { return m_deleted.load(std::memory_order_acquire); }
  // Whether a Delete is waiting for a delivery to return.
  bool IsDeleteWaitingForTesting() const;

  const SmartPointer<RepObject>& GetRepObject() const { return m_object; }

 protected:
  RepProxy(RepProxyCallback* callback, SmartPointer<RepObject> object);
  ~RepProxy() override = default;

 private:
  bool Send(BlockStream* package);
  bool SendWithData(PackageKind kind, long long id, const char* data, unsigned long length);
  struct Gate;
  void Deliver(RepProxyCallback* callback, const SmartPointer<RepProxy>& self, BlockStream& package);

  const SmartPointer<RepObject> m_object;
  std::atomic<bool> m_deleted{false};
  Lock m_lock;
  SmartPointer<RepProxy> m_self GUARDED_BY(m_lock);
  // The channel and its callback for the object's calls, and the calls under
  // way: Delete closes it and waits for them to return.
  const std::shared_ptr<Gate> m_gate;
};

// What a channel reports. Every operation has an empty default: each user
// overrides the side it serves. Implementations are not deleted through this
// interface.
class RepProxyCallback {
 public:
  virtual void OnProxyBeginRequest(SmartPointer<RepProxy>, long long /*id*/, const std::string& /*protocol*/,
                                   const std::string& /*host*/, int /*port*/) {}
  // data: every byte after the id.
  virtual void OnProxyReceiveRequest(SmartPointer<RepProxy>, long long /*id*/, const std::string& /*data*/) {}
  virtual void OnProxyEndRequest(SmartPointer<RepProxy>, long long /*id*/, int /*code*/) {}
  virtual void OnProxyBeginResponse(SmartPointer<RepProxy>, long long /*id*/) {}
  // The iterator stands on the first response byte; the callee takes what it
  // needs.
  virtual void OnProxyReceiveResponse(SmartPointer<RepProxy>, long long /*id*/, BlockStream::Iterator&) {}
  virtual void OnProxyEndResponse(SmartPointer<RepProxy>, long long /*id*/, int /*code*/) {}
  virtual void OnProxyDelete() {}

 protected:
  ~RepProxyCallback() = default;
};

}  // namespace quorvex
