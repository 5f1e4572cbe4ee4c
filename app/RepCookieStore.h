#pragma once

#include <cstdint>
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

// One cookie as the rendering server reports it. The fields the device does
// not interpret are kept and returned unchanged.
struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
  std::string text5;
  std::string text6;
  long long time1 = 0;
  long long time2 = 0;
  // Microseconds since 1601-01-01 00:00 UTC.
  long long expiry = 0;
  bool persistent = false;
  bool flag2 = false;
  bool flag3 = false;

  // The cookie time of a moment in Unix seconds.
  static long long ToCookieTime(long seconds);
  // Same name, domain and path.
  bool IsEquivalent(const Cookie& other) const {
    return name == other.name && domain == other.domain && path == other.path;
  }
  bool operator==(const Cookie&) const = default;

  // The record form: six tagged strings, three little-endian int64, three
  // flag bytes.
  void WriteTo(BlockStream& stream) const;
  // The bytes WriteTo writes.
  uint64_t RecordBytes() const;
  // False when the bytes end before the record does (the iterator's parse
  // error is then set); a flag is true only for a byte of 1.
  bool ReadFrom(BlockStream::Iterator& it);
};

// The ordered cookie list, with the stream form the store's kind 3 and the
// browser client's cookie file carry: "cookiesV3" and a zero byte, an int32
// count, the records.
class Cookies : public std::vector<Cookie> {
 public:
  using std::vector<Cookie>::vector;
  static constexpr char kCookiesSig[] = "cookiesV3";
  static constexpr uint32_t kCookiesSigSize = sizeof(kCookiesSig);

  // With persistentOnly, only the cookies whose persistent flag is set.
  void SaveToStream(BlockStream* stream, bool persistentOnly) const;
  // Replaces the list with the one read; false, changing nothing, when the
  // signature or count is wrong or the records end before the count does.
  // A count of 0 or less reads as an empty list.
  bool LoadFromStream(BlockStream::Iterator& it);
};

class RepCookieStoreCallback;

// The device's copy of the server's cookies: the server reports each
// cookie it adds, deletes or changes, and the device uploads the cookies it
// kept at the start of a session.
//
// Threads: NewFromLocal and LoadCookies from any thread (the browser client's
// main thread). Packages and the server's deletion arrive on the session's
// socket thread (checked), and every callback operation is called there with
// no lock held; the deletion by a closing context (its last reference let
// go) comes, with its report, on the thread that let it go. Ownership:
// reference counted; the store holds one reference on itself from
// construction until its object is deleted, then lives on while others
// hold it. The callback is not owned and must outlive the
// store's object.
class RepCookieStore : public SmartObjectBase {
 public:
  static constexpr const char* s_typeName = "cookie_store";
  static constexpr int kSendPriority = 16;

  enum PackageKind : uint8_t { kAddCookie = 0, kDeleteCookie = 1, kUpdateCookie = 2, kLoadCookies = 3 };

  // Null when the context gives no object. callback must not be null.
  static SmartPointer<RepCookieStore> NewFromLocal(RepCookieStoreCallback* callback, RepContext* context);

  // Sends every cookie of the list (kind 3).
  void LoadCookies(const Cookies& cookies) const;

  const SmartPointer<RepObject>& GetRepObject() const { return m_object; }

 protected:
  explicit RepCookieStore(RepCookieStoreCallback* callback);
  ~RepCookieStore() override = default;

 private:
  void InitFromLocal(SmartPointer<RepObject> object);
  void OnReceivePackage(SmartPointer<RepObject> object, BlockStream* package);
  void OnObjectDeleted(SmartPointer<RepObject> object);
  void DeleteFromRemote();

  RepCookieStoreCallback* const m_callback;
  SmartPointer<RepObject> m_object;
  Lock m_lock;
  SmartPointer<RepCookieStore> m_self GUARDED_BY(m_lock);
  QV_SEQUENCE_CHECKER(m_receiveSequence);
};

// What the store reports, on the session's socket thread. Implementations
// are not deleted through this interface.
class RepCookieStoreCallback {
 public:
  virtual void OnDeleteRepCookieStore(SmartPointer<RepCookieStore>) {}
  virtual void OnAddCookie(const Cookie& cookie) = 0;
  virtual void OnDeleteCookie(const Cookie& cookie) = 0;
  virtual void OnUpdateCookie(const Cookie& cookie) = 0;
  virtual void OnLoadCookies(const Cookies&) {}

 protected:
  ~RepCookieStoreCallback() = default;
};

}  // namespace quorvex
