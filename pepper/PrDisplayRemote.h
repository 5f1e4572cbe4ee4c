#pragma once

#include <cstdint>

#include "base/memory/SmartPointer.h"
#include "base/thread/Lock.h"
#include "protocol/RepContext.h"
#include "protocol/RepObject.h"

namespace quorvex {

class PrDisplayRemote;
class PrSessionDisplay;

// What a plug-in display tells the plug-in object showing it.
class PrDisplayRemoteDelegate {
 public:
  virtual void OnPrDisplayDidCreate(PrDisplayRemote* display) { (void)display; }
  virtual void OnPrDisplayWillDelete(PrDisplayRemote* display) { (void)display; }

 protected:
  ~PrDisplayRemoteDelegate() = default;
};

// A plug-in display on the device: made by its display session, connected to
// the session's replication context once the session is up, where it becomes
// a "PrDisplay" object showing one plug-in instance.
//
// Threads: any thread may connect, delete or change the delegate; the lock
// guards the delegate, the object and the session. Reference counted: the
// display holds one reference on itself from construction until Delete.
class PrDisplayRemote : public SmartObjectBase {
 public:
  static constexpr const char* kTypeName = "PrDisplay";
  static constexpr int kSendPriority = 16;

  PrDisplayRemote(SmartPointer<PrSessionDisplay> session, PrDisplayRemoteDelegate* delegate);

  // Creates the display's object in context for the plug-in instance, then
  // tells the delegate.
  void Connect(RepContext* context, uint32_t instanceId);
  // Tells the delegate, forgets it and the session, deletes the object and
  // gives up the self reference; later calls do nothing.
  void Delete();
  void SetDelegate(PrDisplayRemoteDelegate* delegate);

  SmartPointer<RepObject> GetRepObject() const;

 protected:
  ~PrDisplayRemote() override = default;

 private:
  mutable Lock m_lock;
  PrDisplayRemoteDelegate* m_delegate GUARDED_BY(m_lock);
  SmartPointer<PrSessionDisplay> m_session GUARDED_BY(m_lock);
  SmartPointer<RepObject> m_object GUARDED_BY(m_lock);
  bool m_deleted GUARDED_BY(m_lock) = false;
};

}  // namespace quorvex
