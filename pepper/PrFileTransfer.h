#pragma once

#include <cstdint>
#include <string>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/thread/Lock.h"
#include "base/thread/ThreadAnnotations.h"
#include "protocol/RepContext.h"
#include "protocol/RepObject.h"

namespace quorvex {

class PrFileTransfer;

// Progress and end of a transfer; implementations are not deleted through
// this interface. Called without the transfer's lock, on the thread that
// made the change (the main thread for Start and Delete, the plug-in
// session's socket thread for the host's reports).
class PrFileTransferDelegate {
 public:
  virtual void OnPrFileTransferUpdateProgress(PrFileTransfer*, long long /*total*/, long long /*sent*/,
                                              long long /*received*/) {}
  virtual void OnPrFileTransferCompleted(PrFileTransfer*, bool /*success*/) {}

 protected:
  ~PrFileTransferDelegate() = default;
};

// The bytes of one file to upload, supplied by the client library. Read in
// order, one call at a time (under the transfer's lock), first on the thread
// that starts the transfer, then on the plug-in session's socket thread.
class PrFileTransferDataSource : public SmartObjectBase {
 public:
  virtual long long GetTotalSize() = 0;
  // Reads up to size bytes into buffer; the number read, 0 when none.
  virtual unsigned long ReadData(unsigned long size, void* buffer) = 0;
  // Every byte has been read.
  virtual bool IsEnd() = 0;

 protected:
  ~PrFileTransferDataSource() override = default;
};

// One file uploaded to the plug-in host over a replicated "PrFileTransfer"
// object: the name and total size go as attributes with the object's
// creation, then blocks of up to 64 KiB, the next one each time the host
// reports (attribute 3) how much it has received, then the end package. The
// host answers with the name it stored the file under, which ends the
// transfer. A data source that yields nothing before its end, or more than
// asked, cancels the transfer. No file is ever opened: a block the host
// sends to the device cancels the transfer, and the names the host reports
// are only handed on.
//
// States: 0 constructed without a source, 1 ready, 2 sending, 3 every block
// sent, 5 receiving, 6 completed, 7 cancelled. Completion (true or false) is
// reported once.
//
// Threads: Start, Delete and the getters from any thread (the client
// library's main thread); the object's callbacks on the plug-in session's
// socket thread. m_sendLock keeps reads of the source and the packages they
// make in order; m_lock guards the state, the source and the name and is
// never held while the replicated object, the source or the delegate is
// called (the object calls its delete callback under its own lock). The
// delegate is called without either lock. Ownership: reference counted; from
// construction until it completes or is cancelled the transfer holds itself
// and its object's callbacks hold it; both are let go then, so the
// transfer lives on only while others (the file chooser's list) hold it.
class PrFileTransfer : public SmartObjectBase {
 public:
  enum State : uint32_t {
    kStateConstructed = 0,
    kStateReady = 1,
    kStateSending = 2,
    kStateSent = 3,
    kStateReceiving = 5,
    kStateCompleted = 6,
    kStateCancelled = 7,
  };
  enum AttributeKey : int32_t {
    kNameAttribute = 0,
    kTotalSizeAttribute = 1,
    kSentSizeAttribute = 2,
    kReceivedSizeAttribute = 3,
  };
  // Device packages.
  static constexpr unsigned char kPackageData = 0;
  static constexpr unsigned char kPackageEnd = 1;
  static constexpr unsigned char kPackageTransferredName = 2;
  // Host packages: 0 and 1 as the device's; the upload is complete, with
  // the name the host stored it under.
  static constexpr unsigned char kPackageStored = 2;
  static constexpr const char* s_typeName = "PrFileTransfer";
  static constexpr int kSendPriority = 16;
  static constexpr uint32_t kBlockSize = 65536;

  // A transfer of source's bytes on a new object of context, created with
  // its name and size attributes in one message; state 1. Null without a
  // context, a source or an object.
  static SmartPointer<PrFileTransfer> CreateFromDataSource(RepContext* context, const std::string& name,
                                                           SmartPointer<PrFileTransferDataSource> source,
                                                           PrFileTransferDelegate* delegate);

  PrFileTransfer(SmartPointer<RepObject> object, PrFileTransferDelegate* delegate);

  // Sends the first block; only in state 1.
  bool Start();
  // Cancels: completion false once, the object deleted; nothing after the
  // transfer completed or was cancelled.
  void Delete();

  std::string GetTransferredFileName() const;
  uint32_t GetState() const;
  long long GetTotalSize() const;
  long long GetSentSize() const;
  long long GetReceivedSize() const;

 protected:
  ~PrFileTransfer() override;

 private:
  void OnReceivePackage(SmartPointer<RepObject> object, BlockStream* package);
  void OnObjectDeleted(SmartPointer<RepObject> object);
  void OnChangeSentFileSize(SmartPointer<RepObject> object, const PackValue& value);
  void OnChangeReceivedFileSize(SmartPointer<RepObject> object, const PackValue& value);

  // Sends the next block in state 2, or the end package after the last.
  void SendBlock() EXCLUDES(m_lock);
  // Enters state 7 unless the transfer has ended: completion false, the
  // object deleted when deleteObject.
  void Cancel(bool deleteObject) EXCLUDES(m_lock);
  // Ends the transfer in state (6 or 7) unless it has ended; false when it
  // had. The source and the self-reference go; the caller lets go of the
  // object's callbacks with ReleaseCallbacks after the lock.
  bool FinishLocked(uint32_t state, SmartPointer<PrFileTransfer>* self) REQUIRES(m_lock);
  void ReleaseCallbacks();
  void ReportProgress();
  long long SizeAttribute(int32_t key) const;

  const SmartPointer<RepObject> m_object;
  PrFileTransferDelegate* const m_delegate;
  Lock m_sendLock;
  mutable Lock m_lock;
  SmartPointer<PrFileTransferDataSource> m_source GUARDED_BY(m_lock);
  uint32_t m_state GUARDED_BY(m_lock) = kStateConstructed;
  std::string m_transferredName GUARDED_BY(m_lock);
  SmartPointer<PrFileTransfer> m_self GUARDED_BY(m_lock);
};

}  // namespace quorvex
