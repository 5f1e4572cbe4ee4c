#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/task/SequenceChecker.h"
#include "base/thread/Lock.h"
#include "base/thread/ThreadAnnotations.h"
#include "protocol/RepContext.h"
#include "protocol/RepObject.h"

namespace quorvex {

class RepFileStream;

// The server's answers to an upload, on the session's socket thread.
// Implementations are not deleted through this interface.
class RepFileStreamSenderCallback {
 public:
  virtual void OnFileStreamAccepted(RepFileStream* stream) = 0;
  virtual void OnFileStreamRejected(RepFileStream* stream, unsigned int reason, const std::string& message) = 0;
  // bytes: the total of data bytes the server has received.
  virtual void OnFileStreamAckSendData(RepFileStream* stream, unsigned long bytes) = 0;

 protected:
  ~RepFileStreamSenderCallback() = default;
};

// One file upload to the rendering server: the device sends the file's
// description, its start, data blocks and the end or abort; the server
// accepts or rejects and acknowledges the data it received. The stream does
// not enforce the order of the steps; its uploader does.
//
// Threads: the sending operations from any thread (the uploader's main
// thread); the server's packages arrive on the session's socket thread
// (checked), where the sender callback is called with no lock held.
// Ownership: reference counted; the stream holds one reference on itself
// from creation until the uploader calls Close at the end of the upload. The
// last reference deletes the replicated object. The sender callback is not
// owned and must outlive the stream's object or the Close call.
class RepFileStream : public SmartObjectBase {
 public:
  static constexpr const char* s_typeName = "file_stream";
  static constexpr int kSendPriority = 24;
  // The file size travels as 32 bits: 4 GiB and more cannot be described.
  static constexpr uint64_t kMaxFileSize = 0x100000000ull;

  enum PackageKind : uint8_t {
    kMimeType = 0,
    kFileSize = 1,
    kStart = 2,
    kStop = 3,
    kData = 4,
    kAbort = 5,
    kAccepted = 6,
    kRejected = 7,
    kAckData = 8,
  };

  // Null when the context gives no object.
  static SmartPointer<RepFileStream> NewFromLocal(RepFileStreamSenderCallback* callback, RepContext* context);

  void SetMimeType(const std::string& mimeType);
  // False, sending nothing, for a file of kMaxFileSize bytes or more: its size
  // cannot be described.
  bool SetFileSize(uint64_t size);
  void SendStart(const std::string& fileName);
  void SendData(const void* data, unsigned int length);
  // The same for the length bytes of data from offset, without a copy: the
  // package shares data until it has been sent. False, sending nothing,
  // when the range is not inside data.
  bool SendData(std::shared_ptr<const std::vector<uint8_t>> data, uint64_t offset, unsigned int length);
  void SendStop();
  void SendAbort();
  std::string GetPath() const;
  std::string GetMimeType() const;
  uint32_t GetFileSize() const;

  // The upload is over: lets go of the reference the stream holds on itself
  // (once; later calls do nothing).
  void Close();

  const SmartPointer<RepObject>& GetRepObject() const { return m_object; }

 protected:
  explicit RepFileStream(RepFileStreamSenderCallback* callback);
  ~RepFileStream() override;

 private:
  void InitFromLocal(SmartPointer<RepObject> object);
  void Send(BlockStream* package);
  void OnReceivePackage(SmartPointer<RepObject> object, BlockStream* package);

  RepFileStreamSenderCallback* const m_callback;
  SmartPointer<RepObject> m_object;
  mutable Lock m_lock;
  SmartPointer<RepFileStream> m_self GUARDED_BY(m_lock);
  std::string m_mimeType GUARDED_BY(m_lock);
  uint32_t m_fileSize GUARDED_BY(m_lock) = 0;
  std::string m_path GUARDED_BY(m_lock);
  QV_SEQUENCE_CHECKER(m_receiveSequence);
};

}  // namespace quorvex
