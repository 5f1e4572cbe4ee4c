/*
 * Sends a file to the host block by block, as packages of a RepObject whose attributes carry the
 * name and the sizes. Start sends the first block; each change of the received size then triggers
 * the next, so the host sets the pace. After the last block an end package follows, and the host's
 * answer completes the transfer. Completion, failure and deletion all pass through FinishLocked,
 * which lets only the first of them take effect. m_lock guards the state and the source, and
 * m_sendLock keeps blocks in order; the delegate is called with neither held.
 */
#include "pepper/PrFileTransfer.h"

#include <cmath>
#include <memory>

#include "base/encoding/PackValue.h"

namespace quorvex {

// Returns null without a context or a source, or when no object can be made. The object stays
// suspended until its attributes, callbacks and source are in place.
SmartPointer<PrFileTransfer> PrFileTransfer::CreateFromDataSource(RepContext* context, const std::string& name,
                                                                  SmartPointer<PrFileTransferDataSource> source,
                                                                  PrFileTransferDelegate* delegate) {
  if (!context || !source) return nullptr;
  SmartPointer<RepObject> object = context->NewSuspendedObject(kSendPriority);
  if (!object) return nullptr;
  object->SetAttribute(RepObject::kTypeAttribute, PackValue(s_typeName));
  object->SetAttribute(kNameAttribute, PackValue(name));
  object->SetAttribute(kTotalSizeAttribute, PackValue(source->GetTotalSize()));
  SmartPointer<PrFileTransfer> transfer(new PrFileTransfer(object, delegate));
  {
    ScopeLocker locker(transfer->m_lock);
    transfer->m_source = std::move(source);
    transfer->m_state = kStateReady;
  }
  // Resumed last, when the state is already kStateReady and the callbacks are set.
  object->Resume();
  return transfer;
}

PrFileTransfer::PrFileTransfer(SmartPointer<RepObject> object, PrFileTransferDelegate* delegate)
    : m_object(std::move(object)), m_delegate(delegate) {
  {
    ScopeLocker locker(m_lock);
    // The transfer refers to itself until FinishLocked hands this reference on, so it stays alive
    // even if its creator drops the returned pointer.
    m_self = this;
  }
  if (!m_object) return;
  // The callbacks hold the transfer until it ends, so a report already on
  // its way finds it alive.
  SmartPointer<PrFileTransfer> self(this);
  m_object->SetDeleteCallback([self](SmartPointer<RepObject> o) { self->OnObjectDeleted(std::move(o)); });
  m_object->SetPackageCallback(
      [self](SmartPointer<RepObject> o, BlockStream* package) { self->OnReceivePackage(std::move(o), package); });
  m_object->SetAttributeCallback(kSentSizeAttribute, [self](SmartPointer<RepObject> o, const PackValue& value) {
    self->OnChangeSentFileSize(std::move(o), value);
  });
  m_object->SetAttributeCallback(kReceivedSizeAttribute, [self](SmartPointer<RepObject> o, const PackValue& value) {
    self->OnChangeReceivedFileSize(std::move(o), value);
  });
}

PrFileTransfer::~PrFileTransfer() = default;

// Works once, from kStateReady; a later call returns false. True means only that sending began: if
// the first block fails, the delegate hears of it through Cancel.
bool PrFileTransfer::Start() {
  {
    ScopeLocker locker(m_lock);
    if (m_state != kStateReady) return false;
    // Must precede SendBlock, which returns at once in any other state.
    m_state = kStateSending;
  }
  SendBlock();
  return true;
}

void PrFileTransfer::Delete() { Cancel(true); }

std::string PrFileTransfer::GetTransferredFileName() const {
  ScopeLocker locker(m_lock);
  return m_transferredName;
}

uint32_t PrFileTransfer::GetState() const {
  ScopeLocker locker(m_lock);
  return m_state;
}

// Accepts a size as either integer type or as a double. A missing object or a value of another
// type reads as 0.
long long PrFileTransfer::SizeAttribute(int32_t key) const {
  if (!m_object) return 0;
  PackValue value = m_object->GetAttribute(key);
  if (value.IsInt64()) return value.GetInt64();
  if (value.IsInt32()) return value.GetInt32();
  if (value.IsDouble()) {
    double d = value.GetDouble();
    // Out of range (or NaN) reads as 0 rather than overflowing.
    return std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<long long>(d) : 0;
  }
  return 0;
}

long long PrFileTransfer::GetTotalSize() const { return SizeAttribute(kTotalSizeAttribute); }
long long PrFileTransfer::GetSentSize() const { return SizeAttribute(kSentSizeAttribute); }
long long PrFileTransfer::GetReceivedSize() const { return SizeAttribute(kReceivedSizeAttribute); }

// Reads and sends one block. The data package, the new sent size and the end package go out under
// m_sendLock, so two callers cannot mix their blocks. m_lock is taken inside it for short moments,
// and that order must be kept.
void PrFileTransfer::SendBlock() {
  bool failed = false;
  {
    ScopeLocker sendLocker(m_sendLock);
    SmartPointer<PrFileTransferDataSource> source;
    {
      ScopeLocker locker(m_lock);
      if (m_state != kStateSending) return;
      // The local reference keeps the source alive during the read, even if Cancel clears m_source
      // meanwhile.
      source = m_source;
    }
    if (!source || !m_object || m_object->IsDeleted()) return;

    // The block is read straight into the package's own buffer, with room
    // in front for the message header.
    constexpr uint32_t kFrontRoom = BlockStream::kFirstBlockFrontRoom;
    std::unique_ptr<AutoBlock> block(BlockStream::NewBlock(kFrontRoom + 1 + kBlockSize, kFrontRoom));
    if (!block || block->GetCapacity() < 1 + kBlockSize) {
      failed = true;
    } else {
      uint8_t* data = block->GetMutableData();
      // The first byte tells the kind of package and the file's bytes follow it, hence the 1 in
      // the sizes.
      data[0] = kPackageData;
      unsigned long read = source->ReadData(kBlockSize, data + 1);
      const bool atEnd = source->IsEnd();
      if (read > kBlockSize || (read == 0 && !atEnd)) {
        // A source that stalls would leave the host waiting for a block that
        // never comes; one that overruns the buffer is broken.
        failed = true;
      } else {
        long long sent = GetSentSize();
        // An empty file reads 0 bytes at its end: no data package is sent, only the end package
        // below.
        if (read > 0) {
          block->SetSize(1 + static_cast<uint32_t>(read));
          auto* package = new BlockStream;
          package->PushBack(block.release());
          m_object->SendPackage(package, kSendPriority);
          sent += static_cast<long long>(read);
          m_object->SetAttribute(kSentSizeAttribute, PackValue(sent));
        }
        // Either sign is enough. A 10-byte file that fits one block sends 11 bytes with the kind,
        // raises the sent size to 10 and ends here even if the source does not report its end yet.
        if (atEnd || sent >= GetTotalSize()) {
          bool last = false;
          {
            ScopeLocker locker(m_lock);
            // Cancel may have run during the read, and then no end package may follow. Leaving
            // kStateSending also turns later calls of SendBlock away.
            if (m_state == kStateSending) {
              m_state = kStateSent;
              m_source = nullptr;
              last = true;
            }
          }
          if (last) {
            auto* end = new BlockStream(1);
            *end << kPackageEnd;
            m_object->SendPackage(end, kSendPriority);
          }
        }
      }
    }
  }
  // Done after m_sendLock is released, because Cancel calls the delegate.
  if (failed) Cancel(true);
}

// False means the transfer has already ended and the caller must do nothing more. On success the
// self reference moves to the caller's local, which keeps the transfer alive through the delegate
// call and the cleanup.
bool PrFileTransfer::FinishLocked(uint32_t state, SmartPointer<PrFileTransfer>* self) {
  if (m_state == kStateCompleted || m_state == kStateCancelled) return false;
  m_state = state;
  m_source = nullptr;
  *self = std::move(m_self);
  return true;
}

// The transfer holds the object and the object's callbacks hold the transfer. Clearing them breaks
// that circle; without it neither would be freed.
void PrFileTransfer::ReleaseCallbacks() {
  if (!m_object) return;
  m_object->SetDeleteCallback(RepObjectDeleteCallback());
  m_object->SetPackageCallback(RepObjectPackageCallback());
  m_object->SetAttributeCallback(kSentSizeAttribute, RepObjectAttributeCallback());
  m_object->SetAttributeCallback(kReceivedSizeAttribute, RepObjectAttributeCallback());
}

void PrFileTransfer::Cancel(bool deleteObject) {
  SmartPointer<PrFileTransfer> self;
  {
    ScopeLocker locker(m_lock);
    if (!FinishLocked(kStateCancelled, &self)) return;
  }
  if (m_delegate) m_delegate->OnPrFileTransferCompleted(this, false);
  // If the deletion reports back through OnObjectDeleted, that second Cancel finds the transfer
  // ended and returns.
  if (deleteObject && m_object) m_object->Delete();
  ReleaseCallbacks();
}

void PrFileTransfer::ReportProgress() {
  if (m_delegate) m_delegate->OnPrFileTransferUpdateProgress(this, GetTotalSize(), GetSentSize(), GetReceivedSize());
}

// The object is already being deleted, so Cancel is told not to delete it again.
void PrFileTransfer::OnObjectDeleted(SmartPointer<RepObject>) { Cancel(false); }

void PrFileTransfer::OnChangeReceivedFileSize(SmartPointer<RepObject>, const PackValue&) {
  // The state is read after this call, so a transfer that failed in it reports no progress.
  SendBlock();
  bool report = false;
  {
    ScopeLocker locker(m_lock);
    report = m_state == kStateSending || m_state == kStateSent;
  }
  if (report) ReportProgress();
}

void PrFileTransfer::OnChangeSentFileSize(SmartPointer<RepObject>, const PackValue&) {
  bool report = false;
  {
    ScopeLocker locker(m_lock);
    report = m_state == kStateReceiving;
  }
  if (report) ReportProgress();
}

void PrFileTransfer::OnReceivePackage(SmartPointer<RepObject>, BlockStream* package) {
  // The callback owns the package, and this frees it on every return. An empty package fails to
  // parse and is ignored.
  std::unique_ptr<BlockStream> owned(package);
  BlockStream::Iterator it = owned->GetIterator();
  unsigned char kind = 0xFF;
  it >> kind;
  if (it.HasParseError()) return;
  switch (kind) {
    case kPackageData:
      // No destination file is ever attached on this device: the host's
      // data cannot be stored, and its names are never used as paths.
      Cancel(true);
      return;
    // The name is copied under the lock and sent back only after the delegate was told. Unlike
    // kPackageStored, this case does not delete the object.
    case kPackageEnd: {
      SmartPointer<PrFileTransfer> self;
      std::string name;
      {
        ScopeLocker locker(m_lock);
        if (!FinishLocked(kStateCompleted, &self)) return;
        name = m_transferredName;
      }
      if (m_delegate) m_delegate->OnPrFileTransferCompleted(this, true);
      auto* answer = new BlockStream;
      *answer << kPackageTransferredName << PackValue(name);
      m_object->SendPackage(answer, kSendPriority);
      ReleaseCallbacks();
      return;
    }
    case kPackageStored: {
      PackValue name;
      it >> name;
      SmartPointer<PrFileTransfer> self;
      {
        ScopeLocker locker(m_lock);
        if (!FinishLocked(kStateCompleted, &self)) return;
        // Set under the same lock as the final state and before the delegate is called, so the
        // delegate can already read it through GetTransferredFileName. A value that is not a
        // string gives an empty name.
        m_transferredName = name.IsString() ? name.GetString() : std::string();
      }
      if (m_delegate) m_delegate->OnPrFileTransferCompleted(this, true);
      m_object->Delete();
      ReleaseCallbacks();
      return;
    }
    default:
      return;
  }
}

}  // namespace quorvex
