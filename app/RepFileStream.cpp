/*
 * Runs the device's side of a file upload over a replicated object. Each sending method builds a
 * package that begins with one kind byte, followed by that kind's fields, and hands it to the
 * object. Packages from the server come back through OnReceivePackage, which reads the kind byte
 * first and then either updates the stored description or calls the sender callback. The MIME type
 * and file size are written from both directions, so the getters return whichever value came last.
 * The lock covers just these fields and the self reference, and is not held while sending or
 * calling back.
 */
#include "app/RepFileStream.h"

#include <memory>
#include <utility>

#include "app/StoreWire.h"
#include "base/system/PlatformUtil.h"

namespace quorvex {

using store_wire::FieldReader;

namespace {

// Bytes of a shared buffer, kept alive by the package that sends them.
class SharedBytesBlock final : public BlockStream::Block {
 public:
  // The base class is initialised before m_owner, so owner is still valid when its data pointer is
  // taken and is moved from only afterwards. The const_cast serves the Block constructor; the
  // bytes are shared, so nothing may write through this block.
  SharedBytesBlock(std::shared_ptr<const std::vector<uint8_t>> owner, uint64_t offset, uint32_t length)
      : Block(const_cast<uint8_t*>(owner->data()) + offset, length), m_owner(std::move(owner)) {}

 private:
  const std::shared_ptr<const std::vector<uint8_t>> m_owner;
};

}  // namespace

// The sequence checker is detached because the stream is created on a different thread from the
// one that receives; it binds at the first check.
RepFileStream::RepFileStream(RepFileStreamSenderCallback* callback) : m_callback(callback) {
  QV_DETACH_FROM_SEQUENCE(m_receiveSequence);
  ScopeLocker locker(m_lock);
  m_self = this;
}

// m_object is null if InitFromLocal never ran. The package callback is cleared before Delete so
// that the object no longer refers to a stream being destroyed.
RepFileStream::~RepFileStream() {
  if (!m_object) return;
  m_object->SetPackageCallback(RepObjectPackageCallback());
  m_object->Delete();
}

// The object is created suspended so that its type attribute and package callback are in place
// before Resume.
SmartPointer<RepFileStream> RepFileStream::NewFromLocal(RepFileStreamSenderCallback* callback, RepContext* context) {
  if (!context) return nullptr;
  SmartPointer<RepObject> object = context->NewSuspendedObject(kSendPriority);
  if (!object) return nullptr;
  SmartPointer<RepFileStream> stream(new RepFileStream(callback));
  stream->InitFromLocal(object);
  object->Resume();
  return stream;
}

void RepFileStream::InitFromLocal(SmartPointer<RepObject> object) {
  m_object = std::move(object);
  m_object->SetAttribute(RepObject::kTypeAttribute, PackValue(s_typeName));
  m_object->SetPackageCallback(this, &RepFileStream::OnReceivePackage, nullptr);
}

void RepFileStream::Send(BlockStream* package) { m_object->SendPackage(package); }

void RepFileStream::SetMimeType(const std::string& mimeType) {
  {
    ScopeLocker locker(m_lock);
    m_mimeType = mimeType;
  }
  auto* package = new BlockStream;
  *package << static_cast<unsigned char>(kMimeType);
  store_wire::WriteText(*package, mimeType);
  Send(package);
}

bool RepFileStream::SetFileSize(uint64_t size) {
  // This test must come before the cast to 32 bits: 4294967295 passes, while 4294967296 would be
  // cut to 0.
  if (size >= kMaxFileSize) {
    DebugStringPrintf("ERROR! RepFileStream cannot upload a file of %llu bytes: 4 GiB or more.",
                      static_cast<unsigned long long>(size));
    return false;
  }
  const auto size32 = static_cast<unsigned int>(size);
  {
    ScopeLocker locker(m_lock);
    m_fileSize = size32;
  }
  auto* package = new BlockStream;
  *package << static_cast<unsigned char>(kFileSize) << size32;
  Send(package);
  return true;
}

void RepFileStream::SendStart(const std::string& fileName) {
  {
    ScopeLocker locker(m_lock);
    m_path = fileName;
  }
  auto* package = new BlockStream;
  *package << static_cast<unsigned char>(kStart);
  store_wire::WriteText(*package, fileName);
  Send(package);
}

void RepFileStream::SendData(const void* data, unsigned int length) {
  auto* package = new BlockStream;
  *package << static_cast<unsigned char>(kData);
  if (length > 0) package->PushBack(data, length);
  Send(package);
}

bool RepFileStream::SendData(std::shared_ptr<const std::vector<uint8_t>> data, uint64_t offset,
                             unsigned int length) {
  // Testing offset first keeps the subtraction from wrapping. With 10 bytes and offset 4, a length
  // of 6 passes and 7 is refused.
  if (!data || offset > data->size() || length > data->size() - offset) return false;
  auto* package = new BlockStream;
  *package << static_cast<unsigned char>(kData);
  // A zero length, allowed even at the very end of data, sends the kind byte alone.
  if (length > 0) package->PushBack(new SharedBytesBlock(std::move(data), offset, length));
  Send(package);
  return true;
}

void RepFileStream::SendStop() {
  auto* package = new BlockStream;
  *package << static_cast<unsigned char>(kStop);
  Send(package);
}

void RepFileStream::SendAbort() {
  auto* package = new BlockStream;
  *package << static_cast<unsigned char>(kAbort);
  Send(package);
}

std::string RepFileStream::GetPath() const {
  ScopeLocker locker(m_lock);
  return m_path;
}

std::string RepFileStream::GetMimeType() const {
  ScopeLocker locker(m_lock);
  return m_mimeType;
}

uint32_t RepFileStream::GetFileSize() const {
  ScopeLocker locker(m_lock);
  return m_fileSize;
}

void RepFileStream::Close() {
  // The stream may be destroyed as self goes, after the lock is left.
  SmartPointer<RepFileStream> self;
  {
    ScopeLocker locker(m_lock);
    self = std::move(m_self);
  }
}

void RepFileStream::OnReceivePackage(SmartPointer<RepObject>, BlockStream* package) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_receiveSequence);
  // Takes ownership of the package, so every return below frees it.
  std::unique_ptr<BlockStream> owned(package);
  BlockStream::Iterator it = owned->GetIterator();
  FieldReader in(it);
  const auto kind = in.Raw<unsigned char>();
  if (in.Failed()) return;
  // Within the switch, return means the package was dealt with, while break leads to the
  // truncation warning at the end.
  switch (kind) {
    case kMimeType: {
      std::string mimeType = in.Text();
      if (in.Failed()) break;
      ScopeLocker locker(m_lock);
      m_mimeType = std::move(mimeType);
      return;
    }
    case kFileSize: {
      const auto size = in.Raw<unsigned int>();
      if (in.Failed()) break;
      ScopeLocker locker(m_lock);
      m_fileSize = size;
      return;
    }
    case kAccepted:
      if (m_callback) m_callback->OnFileStreamAccepted(this);
      return;
    case kRejected: {
      const auto reason = in.Raw<unsigned int>();
      const std::string message = in.Text();
      if (in.Failed()) break;
      if (m_callback) m_callback->OnFileStreamRejected(this, reason, message);
      return;
    }
    case kAckData: {
      const auto total = in.Raw<unsigned int>();
      if (in.Failed()) break;
      if (m_callback) m_callback->OnFileStreamAckSendData(this, total);
      return;
    }
    default:
      // The receiving role's kinds (2 to 5) and unknown kinds: this device
      // only uploads.
      return;
  }
  DebugStringPrintf("WARNING! RepFileStream dropped a truncated package of kind %d.", kind);
}

}  // namespace quorvex
