#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/task/SequenceChecker.h"
#include "base/thread/Lock.h"
#include "base/thread/ThreadAnnotations.h"
#include "protocol/RepContext.h"
#include "protocol/RepObject.h"

namespace quorvex {

// One saved login form. The device interprets only the key and the password;
// the other fields are the server's and travel unchanged. The password is
// never written to the log; the form wipes it from memory as it dies.
class RepPasswordForm {
 public:
  RepPasswordForm() = default;
  // Reads the stream form; on a cut-short record the iterator's parse error
  // is set and the form keeps what was read.
  explicit RepPasswordForm(BlockStream::Iterator& it);
  RepPasswordForm(const RepPasswordForm&) = default;
  RepPasswordForm(RepPasswordForm&&) = default;
  RepPasswordForm& operator=(const RepPasswordForm&) = default;
  RepPasswordForm& operator=(RepPasswordForm&&) = default;
  virtual ~RepPasswordForm();

  bool operator==(const RepPasswordForm&) const = default;

  // The eight strings, then the 64-bit integer and the two flags.
  void WriteTo(BlockStream& stream) const;
  // The bytes WriteTo writes.
  uint64_t RecordBytes() const;

  std::string key;
  std::string text2;
  std::string text3;
  std::string text4;
  std::string text5;
  std::string text6;
  std::string text7;
  std::string password;
  long long number = 0;
  bool flag1 = false;
  bool flag2 = false;
};

BlockStream& operator<<(BlockStream& stream, const RepPasswordForm& form);

// Saved forms by key, with the stream form "passwordformV1" and a zero byte,
// an int32 count, the forms in key order.
class RepPasswordForms : public std::map<std::string, RepPasswordForm> {
 public:
  static constexpr char kRepPasswordFormsSig[] = "passwordformV1";
  static constexpr uint32_t kRepPasswordFormsSigSize = sizeof(kRepPasswordFormsSig);

  void SaveToStream(BlockStream* stream) const;
  // Replaces the map with the forms read (a later form of a key replaces an
  // earlier one); false, changing nothing, when the signature or count is
  // wrong or the forms end before the count does. A count of 0 or less reads
  // as no forms.
  bool LoadFromStream(BlockStream::Iterator& it);
};

class RepPasswordStoreCallback;

// The exchange of saved logins with the rendering server: the server saves a
// form and asks for the form of a key; the device answers, sends its saved
// forms at the start of a session and tells of a clear.
//
// Threads: NewFromLocal and the send operations from any thread. Packages and
// the server's deletion arrive on the session's socket thread (checked), where
// every callback operation is called with no lock held; the deletion by a
// closing context (its last reference let go) comes, with its report, on the
// thread that let it go. Ownership: reference counted; the store holds one
// reference on itself until its object is deleted. The callback is not owned and must outlive the object.
class RepPasswordStore : public SmartObjectBase {
 public:
  static constexpr const char* s_typeName = "password_store";
  static constexpr int kSendPriority = 16;

  enum PackageKind : uint8_t { kAddForm = 0, kGetForm = 1, kFormResult = 2, kLoadForms = 3, kClear = 4 };

  // Null when the context gives no object. callback must not be null.
  static SmartPointer<RepPasswordStore> NewFromLocal(RepPasswordStoreCallback* callback, RepContext* context);

  // The answer to a request for a form, password included.
  void GetPasswordFormResult(const RepPasswordForm& form);
  void LoadPasswordForm(const RepPasswordForms& forms);
  void Clear();

  const SmartPointer<RepObject>& GetRepObject() const { return m_object; }

 protected:
  explicit RepPasswordStore(RepPasswordStoreCallback* callback);
  ~RepPasswordStore() override = default;

 private:
  void Send(BlockStream* package);
  void OnReceivePackage(SmartPointer<RepObject> object, BlockStream* package);
  void OnObjectDeleted(SmartPointer<RepObject> object);
  void DeleteFromRemote();

  RepPasswordStoreCallback* const m_callback;
  SmartPointer<RepObject> m_object;
  Lock m_lock;
  SmartPointer<RepPasswordStore> m_self GUARDED_BY(m_lock);
  QV_SEQUENCE_CHECKER(m_receiveSequence);
};

// What the server sends about saved logins. Implementations are not deleted
// through this interface.
class RepPasswordStoreCallback {
 public:
  virtual void OnDeleteRepPasswordStore(SmartPointer<RepPasswordStore>) {}
  virtual void OnAddPasswordForm(const RepPasswordForm& form) = 0;
  // Answer with GetPasswordFormResult when a form of the key is saved.
  virtual void OnGetPasswordForm(const std::string& key) = 0;
  virtual void OnGetPasswordFormResult(const RepPasswordForm&) {}
  virtual void OnLoadPasswordForm(const RepPasswordForms&) {}
  virtual void OnClear() {}

 protected:
  ~RepPasswordStoreCallback() = default;
};

}  // namespace quorvex
