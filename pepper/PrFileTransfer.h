#pragma once

#include <string>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/thread/Lock.h"
#include "base/thread/ThreadAnnotations.h"
#include "protocol/RepObject.h"

namespace quorvex {

class PrFileTransfer;

// Progress and end of a transfer; implementations are not deleted through
// this interface.
class PrFileTransferDelegate {
 public:
  virtual void OnPrFileTransferUpdateProgress(PrFileTransfer*, long long /*total*/, long long /*sent*/,
                                              long long /*received*/) {}
  virtual void OnPrFileTransferCompleted(PrFileTransfer*, bool /*success*/) {}

 protected:
  ~PrFileTransferDelegate() = default;
};

// One file moved between the device and the plug-in host over a replicated
// "PrFileTransfer" object. This form keeps the name the host gave the file.
//
// Threads: the host's packages arrive on the plug-in session's socket
// thread; GetTransferredFileName from any thread (under m_lock). Ownership:
// reference counted; the destructor clears the package callback and
// releases the object.
class PrFileTransfer : public SmartObjectBase {
 public:
  static constexpr const char* s_typeName = "PrFileTransfer";
  // Host package: the upload is complete, with the name the host stored it
  // under.
  static constexpr unsigned char kPackageStored = 2;

  PrFileTransfer(SmartPointer<RepObject> object, PrFileTransferDelegate* delegate);

  std::string GetTransferredFileName() const;

 protected:
  ~PrFileTransfer() override;

 private:
  void OnReceivePackage(SmartPointer<RepObject> object, BlockStream* package);

  const SmartPointer<RepObject> m_object;
  PrFileTransferDelegate* const m_delegate;
  mutable Lock m_lock;
  std::string m_transferredName GUARDED_BY(m_lock);
};

}  // namespace quorvex
