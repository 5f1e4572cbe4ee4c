/*
 * Carries saved login forms between the device and the server as packages that start with a kind
 * byte. A form writes and reads its own fields, the map of forms adds a signature and a count
 * around them, and the store sends these over its object and turns incoming packages into callback
 * calls. The store keeps no forms itself. It stays alive through a reference to itself, which the
 * deletion of its object releases.
 */
#include "app/RepPasswordStore.h"

#include <memory>
#include <utility>

#include "app/StoreWire.h"
#include "base/system/PlatformUtil.h"

namespace quorvex {

using store_wire::FieldReader;

namespace {

// Overwrites the text's bytes in a way the compiler keeps.
void Wipe(std::string& text) {
  volatile char* bytes = text.data();
  for (size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
}

}  // namespace

RepPasswordForm::RepPasswordForm(BlockStream::Iterator& it) {
  FieldReader in(it);
  // The order of this list is the stream layout, so it must stay the same as in WriteTo.
  for (std::string* text : {&key, &text2, &text3, &text4, &text5, &text6, &text7, &password}) *text = in.Text();
  number = in.Raw<long long>();
  flag1 = in.Flag();
  flag2 = in.Flag();
}

RepPasswordForm::~RepPasswordForm() { Wipe(password); }

void RepPasswordForm::WriteTo(BlockStream& stream) const {
  for (const std::string* text : {&key, &text2, &text3, &text4, &text5, &text6, &text7, &password}) {
    store_wire::WriteText(stream, *text);
  }
  stream << number;
  store_wire::WriteFlag(stream, flag1);
  store_wire::WriteFlag(stream, flag2);
}

// Must follow each change to WriteTo. The fixed part is 10 bytes, 8 for the integer and 2 for the
// flags.
uint64_t RepPasswordForm::RecordBytes() const {
  // Each text with its head, then the int64 and two flag bytes.
  uint64_t bytes = sizeof(long long) + 2;
  for (const std::string* text : {&key, &text2, &text3, &text4, &text5, &text6, &text7, &password}) {
    bytes += store_wire::TextRecordBytes(*text);
  }
  return bytes;
}

BlockStream& operator<<(BlockStream& stream, const RepPasswordForm& form) {
  form.WriteTo(stream);
  return stream;
}

void RepPasswordForms::SaveToStream(BlockStream* stream) const {
  stream->PushBack(kRepPasswordFormsSig, kRepPasswordFormsSigSize);
  *stream << static_cast<int>(size());
  // The map's key is not written; loading files each form under its own key field, so the two
  // should agree.
  for (const auto& [key, form] : *this) form.WriteTo(*stream);
}

bool RepPasswordForms::LoadFromStream(BlockStream::Iterator& it) {
  if (!store_wire::ReadSignature(it, kRepPasswordFormsSig, kRepPasswordFormsSigSize)) return false;
  int count = 0;
  it >> count;
  if (it.HasParseError()) return false;
  RepPasswordForms read;
  // A count beyond the forms present ends at the end of the bytes.
  for (int i = 0; i < count; ++i) {
    RepPasswordForm form(it);
    // Checked after each form, so a huge count stops at the first form the bytes can't fill and
    // the partly read form is dropped.
    if (it.HasParseError()) return false;
    std::string key = form.key;
    read.insert_or_assign(std::move(key), std::move(form));
  }
  // The previous forms move into the local map and are wiped as it goes out of scope.
  swap(read);
  return true;
}

RepPasswordStore::RepPasswordStore(RepPasswordStoreCallback* callback) : m_callback(callback) {
  // The store may be made on any thread; detaching lets the checker bind to the thread that first
  // delivers a package.
  QV_DETACH_FROM_SEQUENCE(m_receiveSequence);
  ScopeLocker locker(m_lock);
  m_self = this;
}

SmartPointer<RepPasswordStore> RepPasswordStore::NewFromLocal(RepPasswordStoreCallback* callback,
                                                              RepContext* context) {
  if (!context || !callback) return nullptr;
  SmartPointer<RepObject> object = context->NewSuspendedObject(kSendPriority);
  // Leaves before a store exists: once constructed, a store holds itself, and without an object no
  // deletion would ever release it.
  if (!object) return nullptr;
  SmartPointer<RepPasswordStore> store(new RepPasswordStore(callback));
  store->m_object = object;
  object->SetAttribute(RepObject::kTypeAttribute, PackValue(s_typeName));
  object->SetPackageCallback(store.get(), &RepPasswordStore::OnReceivePackage, nullptr);
  object->SetDeleteCallback(store.get(), &RepPasswordStore::OnObjectDeleted, nullptr);
  // Comes last, so the type and both handlers are in place before the object starts working.
  object->Resume();
  return store;
}

void RepPasswordStore::Send(BlockStream* package) { m_object->SendPackage(package); }

void RepPasswordStore::GetPasswordFormResult(const RepPasswordForm& form) {
  auto* package = new BlockStream;
  *package << static_cast<unsigned char>(kFormResult) << form;
  Send(package);
}

void RepPasswordStore::LoadPasswordForm(const RepPasswordForms& forms) {
  auto* package = new BlockStream;
  *package << static_cast<unsigned char>(kLoadForms);
  forms.SaveToStream(package);
  Send(package);
}

void RepPasswordStore::Clear() {
  auto* package = new BlockStream;
  *package << static_cast<unsigned char>(kClear);
  Send(package);
}

void RepPasswordStore::OnReceivePackage(SmartPointer<RepObject>, BlockStream* package) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_receiveSequence);
  // The handler owns the package and frees it on every path out, so nothing may keep the iterator
  // beyond this call.
  std::unique_ptr<BlockStream> owned(package);
  BlockStream::Iterator it = owned->GetIterator();
  FieldReader in(it);
  const auto kind = in.Raw<unsigned char>();
  if (in.Failed()) return;
  switch (kind) {
    case kAddForm:
    case kFormResult: {
      const RepPasswordForm form(it);
      // Leaving the switch by break leads to the log line at the end, while return skips it. A
      // partly read form never reaches the callback.
      if (it.HasParseError()) break;
      // Both callbacks get a reference to a local form whose password is wiped on return, so a
      // receiver that wants to keep it must copy it.
      if (kind == kAddForm) {
        m_callback->OnAddPasswordForm(form);
      } else {
        m_callback->OnGetPasswordFormResult(form);
      }
      return;
    }
    case kGetForm: {
      const std::string key = in.Text();
      if (in.Failed()) break;
      m_callback->OnGetPasswordForm(key);
      return;
    }
    case kLoadForms: {
      RepPasswordForms forms;
      if (forms.LoadFromStream(it)) m_callback->OnLoadPasswordForm(forms);
      return;
    }
    case kClear:
      m_callback->OnClear();
      return;
    default:
      return;
  }
  DebugStringPrintf("WARNING! RepPasswordStore dropped a truncated package of kind %d.", kind);
}

void RepPasswordStore::OnObjectDeleted(SmartPointer<RepObject> object) {
  // The server's deletion comes with its packages (the object still knows
  // its context then); a closing context deletes its objects on the thread
  // that let its last reference go, which may be any.
  if (object->GetContext()) QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_receiveSequence);
  const PackValue type = object->GetAttribute(RepObject::kTypeAttribute);
  if (type.IsString() && type.GetString() == s_typeName) DeleteFromRemote();
}

void RepPasswordStore::DeleteFromRemote() {
  SmartPointer<RepPasswordStore> self;
  {
    ScopeLocker locker(m_lock);
    // Taking the reference out under the lock lets only the first call go on; a later one finds
    // null and returns. The local then keeps the store alive to the end of this function, where
    // its release may free the store.
    self = std::move(m_self);
  }
  if (!self) return;
  // Called after the lock is released and while the handlers are still set.
  m_callback->OnDeleteRepPasswordStore(self);
  m_object->SetPackageCallback(RepObjectPackageCallback());
  m_object->SetDeleteCallback(RepObjectDeleteCallback());
}

}  // namespace quorvex
