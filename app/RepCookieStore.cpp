/*
 * Turns cookies into a tagged byte form and back, and exchanges them with the server as packages
 * that start with one kind byte. Incoming packages are parsed into local objects first and reach
 * the callback only when a whole record or list was read. The store holds a reference on itself,
 * guarded by a lock, from construction until its replicated object is deleted. Teardown takes that
 * reference out once, reports it, and then cuts the object's callbacks.
 */
#include "app/RepCookieStore.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "app/StoreWire.h"
#include "base/system/PlatformUtil.h"

namespace quorvex {

using store_wire::FieldReader;

namespace {

// Microseconds from 1601-01-01 to 1970-01-01.
constexpr long long kUnixEpochInCookieTime = 11644473600000000LL;

}  // namespace

// The seconds are widened before the multiplication, so a 32-bit long cannot overflow. One second
// after the Unix epoch gives 1000000 + 11644473600000000 = 11644473601000000.
long long Cookie::ToCookieTime(long seconds) {
  return static_cast<long long>(seconds) * 1000000LL + kUnixEpochInCookieTime;
}

// The order of texts, times and flags has to stay the one ReadFrom uses; RecordBytes has to follow
// any change too.
void Cookie::WriteTo(BlockStream& stream) const {
  for (const std::string* text : {&name, &value, &domain, &path, &text5, &text6}) {
    store_wire::WriteText(stream, *text);
  }
  stream << time1 << time2 << expiry;
  store_wire::WriteFlag(stream, persistent);
  store_wire::WriteFlag(stream, flag2);
  store_wire::WriteFlag(stream, flag3);
}

uint64_t Cookie::RecordBytes() const {
  // Three int64 and three flag bytes, then each text with its head.
  uint64_t bytes = 3 * sizeof(long long) + 3;
  for (const std::string* text : {&name, &value, &domain, &path, &text5, &text6}) {
    bytes += store_wire::TextRecordBytes(*text);
  }
  return bytes;
}

// Parses into a local cookie, so a record cut short leaves this one as it was, though the iterator
// has moved on.
bool Cookie::ReadFrom(BlockStream::Iterator& it) {
  FieldReader in(it);
  Cookie read;
  for (std::string* text : {&read.name, &read.value, &read.domain, &read.path, &read.text5, &read.text6}) {
    *text = in.Text();
  }
  read.time1 = in.Raw<long long>();
  read.time2 = in.Raw<long long>();
  read.expiry = in.Raw<long long>();
  read.persistent = in.Flag();
  read.flag2 = in.Flag();
  read.flag3 = in.Flag();
  if (in.Failed()) return false;
  *this = std::move(read);
  return true;
}

void Cookies::SaveToStream(BlockStream* stream, bool persistentOnly) const {
  // The size counts the terminating zero, so ten bytes are written: nine characters and the zero.
  stream->PushBack(kCookiesSig, kCookiesSigSize);
  int count = 0;
  // The count precedes the records, so the list is walked twice. Both loops need the same filter,
  // or a reader would expect the wrong number of records.
  for (const Cookie& cookie : *this) {
    if (!persistentOnly || cookie.persistent) ++count;
  }
  *stream << count;
  for (const Cookie& cookie : *this) {
    if (!persistentOnly || cookie.persistent) cookie.WriteTo(*stream);
  }
}

bool Cookies::LoadFromStream(BlockStream::Iterator& it) {
  if (!store_wire::ReadSignature(it, kCookiesSig, kCookiesSigSize)) return false;
  int count = 0;
  it >> count;
  if (it.HasParseError()) return false;
  // With a claimed count of 1000000 and 330 bytes left, room is reserved for 330 / 33 = 10
  // cookies, so the count alone cannot force a huge allocation.
  std::vector<Cookie> read;
  // At most as many records as the bytes can hold (each takes 33 or more).
  if (count > 0) read.reserve(std::min<size_t>(static_cast<size_t>(count), it.GetRemainSize() / 33));
  for (int i = 0; i < count; ++i) {
    // A count beyond the records present ends at the end of the bytes.
    Cookie cookie;
    if (!cookie.ReadFrom(it)) return false;
    read.push_back(std::move(cookie));
  }
  // The cast selects the vector's own move assignment, because the cookies were gathered in a
  // plain vector.
  static_cast<std::vector<Cookie>&>(*this) = std::move(read);
  return true;
}

RepCookieStore::RepCookieStore(RepCookieStoreCallback* callback) : m_callback(callback) {
  // Made on the caller's thread; packages come on the socket thread.
  QV_DETACH_FROM_SEQUENCE(m_receiveSequence);
  ScopeLocker locker(m_lock);
  m_self = this;
}

// The object stays suspended until its type attribute and both callbacks are set; Resume comes
// last.
SmartPointer<RepCookieStore> RepCookieStore::NewFromLocal(RepCookieStoreCallback* callback, RepContext* context) {
  if (!context || !callback) return nullptr;
  SmartPointer<RepObject> object = context->NewSuspendedObject(kSendPriority);
  if (!object) return nullptr;
  SmartPointer<RepCookieStore> store(new RepCookieStore(callback));
  store->InitFromLocal(object);
  object->Resume();
  return store;
}

void RepCookieStore::InitFromLocal(SmartPointer<RepObject> object) {
  m_object = std::move(object);
  m_object->SetAttribute(RepObject::kTypeAttribute, PackValue(s_typeName));
  m_object->SetPackageCallback(this, &RepCookieStore::OnReceivePackage, nullptr);
  m_object->SetDeleteCallback(this, &RepCookieStore::OnObjectDeleted, nullptr);
}

void RepCookieStore::LoadCookies(const Cookies& cookies) const {
  auto* package = new BlockStream;
  *package << static_cast<unsigned char>(kLoadCookies);
  cookies.SaveToStream(package, false);
  m_object->SendPackage(package);
}

void RepCookieStore::OnReceivePackage(SmartPointer<RepObject>, BlockStream* package) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_receiveSequence);
  // Owning the package here frees it on every return path below.
  std::unique_ptr<BlockStream> owned(package);
  BlockStream::Iterator it = owned->GetIterator();
  unsigned char kind = 0;
  it >> kind;
  if (it.HasParseError()) return;
  switch (kind) {
    case kAddCookie:
    case kDeleteCookie:
    case kUpdateCookie: {
      Cookie cookie;
      if (!cookie.ReadFrom(it)) {
        DebugStringPrintf("WARNING! RepCookieStore dropped a truncated package of kind %d.", kind);
        return;
      }
      if (kind == kAddCookie) {
        m_callback->OnAddCookie(cookie);
      } else if (kind == kDeleteCookie) {
        m_callback->OnDeleteCookie(cookie);
      } else {
        m_callback->OnUpdateCookie(cookie);
      }
      return;
    }
    case kLoadCookies: {
      Cookies cookies;
      // A list that fails to parse is dropped whole and without a log line, unlike a single
      // cookie.
      if (cookies.LoadFromStream(it)) m_callback->OnLoadCookies(cookies);
      return;
    }
    default:
      return;
  }
}

void RepCookieStore::OnObjectDeleted(SmartPointer<RepObject> object) {
  // The server's deletion comes with its packages (the object still knows
  // its context then); a closing context deletes its objects on the thread
  // that let its last reference go, which may be any.
  if (object->GetContext()) QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_receiveSequence);
  const PackValue type = object->GetAttribute(RepObject::kTypeAttribute);
  if (type.IsString() && type.GetString() == s_typeName) DeleteFromRemote();
}

// Moving the self reference out under the lock lets just one call go on; a later one finds null
// and returns. The local reference keeps the store alive to the end of the function, and the
// callback runs after the lock is released.
void RepCookieStore::DeleteFromRemote() {
  SmartPointer<RepCookieStore> self;
  {
    ScopeLocker locker(m_lock);
    self = std::move(m_self);
  }
  if (!self) return;
  m_callback->OnDeleteRepCookieStore(self);
  // Nothing reaches the store through its object once it let go of itself.
  m_object->SetPackageCallback(RepObjectPackageCallback());
  m_object->SetDeleteCallback(RepObjectDeleteCallback());
}

}  // namespace quorvex
