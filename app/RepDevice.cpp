/*
 * Represents the device to the server through one replicated object: settings travel as
 * attributes, commands and reports as packages with a leading kind byte. Outgoing calls build a
 * package and send it; incoming ones are parsed in full, stored under the device's lock where a
 * copy is kept, and then reported to the callback with that lock released. The newest device is
 * also reachable through a global slot, which the search URL builder uses. The device keeps itself
 * alive by a self reference until its object is deleted.
 */
#include "app/RepDevice.h"

#include <strings.h>
#include <sys/utsname.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "base/net/UrlParser.h"
#include "base/system/PlatformUtil.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Device.h"

namespace quorvex {

namespace names = device_wire;

namespace {

// The newest device object. Plain: a device clears it as it is destroyed,
// under the lock, so a pointer read under the lock is still valid memory.
struct InstanceSlot {
  Lock lock;
  RepDevice* device GUARDED_BY(lock) = nullptr;
};

// The slot is allocated once and never freed, so no exit-time destructor can remove the lock while
// a device is still being destroyed.
InstanceSlot& Slot() {
  static InstanceSlot* slot = new InstanceSlot;
  return *slot;
}

struct SearchSettings {
  Lock lock;
  std::string defaultHost GUARDED_BY(lock) = "www.google.com";
};

// Never freed, for the same reason as the instance slot: late callers still find a valid lock and
// string.
SearchSettings& Search() {
  static SearchSettings* settings = new SearchSettings;
  return *settings;
}

// A running total for the whole process, not for one device. Relaxed order is enough because no
// other data is published through it.
std::atomic<uint64_t> g_serverNetworkReadBytes{0};
// Null selects the kernel reading in GetSystemBuild.
std::atomic<RepDevice::SystemBuildQuery> g_systemBuildQuery{nullptr};
std::atomic<RepDevice::DestructionHook> g_destructionHook{nullptr};

// A double toward zero, within the 32-bit range (NaN reads as 0).
int32_t TruncateToInt32(double value) {
  // NaN compares false with both limits below and would reach the cast, where converting it is
  // undefined.
  if (std::isnan(value)) return 0;
  // The limits are checked before the cast because converting an out-of-range double is undefined.
  // So 3000000000.0 gives 2147483647, while -2.9 simply becomes -2.
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// The attribute readings: numbers of any kind, anything else 0 (flags read
// through PackValue::IsNonZeroNumber).

// The number's low 32 bits (a double truncated first); 0 for other kinds.
uint32_t LowBits(const PackValue& value) {
  switch (value.GetType()) {
    case PackValue::TYPE_INT32:
      return static_cast<uint32_t>(value.GetInt32());
    case PackValue::TYPE_INT64:
      // Keeps the low half of the number instead of clamping it: 4294967301, which is 2^32 + 5,
      // reads as 5. Doubles are clamped instead, by TruncateToInt32.
      return static_cast<uint32_t>(static_cast<uint64_t>(value.GetInt64()));
    case PackValue::TYPE_DOUBLE:
      return static_cast<uint32_t>(TruncateToInt32(value.GetDouble()));
    default:
      return 0;
  }
}

// Takes the lowest byte and reads it as signed, so 200 becomes -56 and 255 becomes -1.
int8_t Int8Reading(const PackValue& value) { return static_cast<int8_t>(static_cast<uint8_t>(LowBits(value))); }
uint16_t Uint16Reading(const PackValue& value) { return static_cast<uint16_t>(LowBits(value)); }
int32_t Int32Reading(const PackValue& value) { return static_cast<int32_t>(LowBits(value)); }

// Converts from the full number rather than from its low 32 bits, so fractions and large values
// survive within a float's precision: 16777217 becomes 16777216.
float FloatReading(const PackValue& value) {
  switch (value.GetType()) {
    case PackValue::TYPE_INT32:
      return static_cast<float>(value.GetInt32());
    case PackValue::TYPE_INT64:
      return static_cast<float>(value.GetInt64());
    case PackValue::TYPE_DOUBLE:
      return static_cast<float>(value.GetDouble());
    default:
      return 0.0f;
  }
}

std::string TextReading(const PackValue& value) { return value.IsString() ? value.GetString() : std::string(); }

// An empty list still gives an array value, just one without elements.
PackValue StringArray(const std::vector<std::string>& texts) {
  std::vector<PackValue> values;
  values.reserve(texts.size());
  for (const std::string& text : texts) values.emplace_back(text);
  return PackValue(std::move(values));
}

// The kind goes out as one signed byte, which is how OnMessage reads it. The caller gets a raw
// pointer and has to hand it on by sending it.
BlockStream* NewPackage(names::PackageKind kind) {
  auto* package = new BlockStream;
  *package << static_cast<signed char>(kind);
  return package;
}

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Succeeds only for a non-empty kernel release; on false the caller must not use what build holds.
bool ReadBuildFromKernel(std::string& build) {
  utsname name;
  if (uname(&name) != 0) return false;
  build = name.release;
  return !build.empty();
}

bool IsHostText(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  for (unsigned char c : host) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '-' || c == ':';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

namespace device_internal {

// Reads one message's fields in order: in place when the package lies in one
// block (as a received package does), else from a flat copy of it. A field
// past the end leaves its default and marks the message cut short; nothing
// is read after that.
class MessageFields {
 public:
  // In the single-block case the cursor points straight into the package, so the package must
  // outlive this reader and stay unchanged.
  explicit MessageFields(BlockStream& package) {
    BlockStream::Iterator it = package.GetIterator();
    const uint32_t size = it.GetRemainSize();
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    // A block shorter than the remaining size means the message is split, and reading on from its
    // pointer would run past the block.
    if (size > 0 && it.GetCurrentBlock(&data, &length) && length >= size) {
      m_at = data;
    } else {
      m_copy.resize(size);
      if (size > 0) it.GetData(m_copy.data(), size);
      m_at = m_copy.data();
    }
    // For an empty package both pointers are equal, so the first read fails in Need without
    // touching memory.
    m_end = m_at + size;
  }
  // A copy would keep pointers into the other object's m_copy, hence no copying.
  MessageFields(const MessageFields&) = delete;
  MessageFields& operator=(const MessageFields&) = delete;

  bool HasError() const { return m_error; }

  template <class T>
  T Raw() {
    // The value starts as zero, so a failed read returns zero and callers can read all their
    // fields before they test for an error once.
    T value{};
    if (!Need(sizeof(T))) return value;
    value = wire::LoadLE<T>(m_at);
    m_at += sizeof(T);
    return value;
  }
  bool Bool() { return Raw<uint8_t>() != 0; }
  int32_t Int32() { return Raw<int32_t>(); }

  // A tagged value of any kind.
  PackValue Value() {
    // Tries the common forms first: a string, then a fixed-size value, and only then the slower
    // stream path. After an error it returns a default value and does not move the cursor.
    PackValue value;
    if (m_error) return value;
    std::string text;
    if (ReadString(text)) return PackValue(std::move(text));
    // ReadString returns false both for another kind of value and for a message cut short, so the
    // error flag has to be looked at before another form is tried. Nothing here advances m_at
    // after ReadFixed succeeds; that is left to ReadFixed.
    if (m_error || PackValue::ReadFixed(m_at, m_end, value)) return value;
    // Blobs and arrays, rare here, through a stream over the rest.
    BlockStream rest;
    // Where this value ends is not known yet, so all remaining bytes are copied and the
    // deserializer finds the end.
    rest.PushBack(m_at, static_cast<uint32_t>(m_end - m_at));
    BlockStream::Iterator it = rest.GetIterator();
    const uint32_t before = it.GetRemainSize();
    if (!value.DeserializeFrom(it)) {
      m_error = true;
      return PackValue();
    }
    // The bytes consumed are the difference in what remains: with 40 before and 28 after, the
    // cursor moves 12.
    m_at += before - it.GetRemainSize();
    return value;
  }

  // A text field: a value of another kind reads as empty.
  std::string Text() {
    std::string text;
    // A value of another kind is still read and thrown away, so that the cursor stands on the next
    // field. Without this the fields after it would be misread.
    if (!m_error && !ReadString(text) && !m_error) Value();
    return text;
  }

  // Matches AppendDownloadID: four bytes of request id, then the sixteen raw bytes of the uuid,
  // without tags.
  DownloadID Download() {
    DownloadID id;
    id.requestId = Raw<uint32_t>();
    if (Need(sizeof id.uuid)) {
      std::memcpy(id.uuid, m_at, sizeof id.uuid);
      m_at += sizeof id.uuid;
    }
    return id;
  }

  // Whether every field was there; logs one line for a message cut short.
  bool Complete(int kind) const {
    // Meant to be called after the last field has been read and before a value is used, since a
    // missing field looks like an ordinary zero or empty text.
    if (!m_error) return true;
    DebugStringPrintf("WARNING! RepDevice dropped a truncated message of kind %d.", kind);
    return false;
  }

 private:
  // Tags of a string value: the long form (a 32-bit length) and the short
  // one (one length byte).
  static constexpr uint8_t kStringTag = PackValue::TYPE_STRING;
  // Has to agree with the tag the PackValue writer uses for short strings.
  static constexpr uint8_t kShortStringTag = PackValue::TYPE_STRING + 10;

  // The error is never cleared: after one failed check every later one fails too, even for a field
  // that would fit. The check compares with the bytes left instead of adding count to the pointer,
  // which could overflow.
  bool Need(size_t count) {
    if (!m_error && static_cast<size_t>(m_end - m_at) >= count) return true;
    m_error = true;
    return false;
  }

  // Reads a string value into text; false, reading nothing, when the next
  // value is of another kind (or the message is cut short, which is marked).
  bool ReadString(std::string& text) {
    if (!Need(1)) return false;
    const uint8_t tag = *m_at;
    // No error is marked here and the cursor has not moved, so Value can try the other forms on
    // the same tag.
    if (tag != kStringTag && tag != kShortStringTag) return false;
    // The head is the tag plus its length field: 1 + 1 = 2 bytes in the short form, 1 + 4 = 5 in
    // the long one.
    const size_t head = tag == kShortStringTag ? 2 : 5;
    if (!Need(head)) return false;
    const size_t length = tag == kShortStringTag ? m_at[1] : wire::LoadLE<uint32_t>(m_at + 1);
    // Need has already proved that the head fits, so the subtraction cannot wrap. Adding the
    // length to the head instead could overflow where size_t has 32 bits.
    if (static_cast<size_t>(m_end - m_at) - head < length) {
      m_error = true;
      return false;
    }
    text.assign(reinterpret_cast<const char*>(m_at + head), length);
    // A short string of three characters moves the cursor by 2 + 3 = 5.
    m_at += head + length;
    return true;
  }

  // Filled only when the package is split over blocks. The cursor then points into it, so it must
  // not be resized after construction.
  std::vector<uint8_t> m_copy;
  const uint8_t* m_at = nullptr;
  const uint8_t* m_end = nullptr;
  bool m_error = false;
};

}  // namespace device_internal

using device_internal::MessageFields;

// Values outside the enum can arrive, because OnMessage casts plain integers to it; they get the
// unknown name as well.
const char* GetAuthProviderString(AuthProvider provider) {
  switch (provider) {
    case kAuthProviderPocket:
      return names::kPocketAuthProvider;
    case kAuthProviderDropbox:
      return names::kDropboxAuthProvider;
    case kAuthProviderGoogleDrive:
      return names::kGoogleDriveAuthProvider;
    case kAuthProviderTalvoSync:
      return names::kTalvoSyncAuthProvider;
    default:
      return names::kUnknownAuthProvider;
  }
}

// Inverts GetAuthProviderString by comparing with each known name, case included. A new provider
// needs a case there and an entry in this list.
AuthProvider GetAuthProvider(const std::string& name) {
  for (AuthProvider provider :
       {kAuthProviderPocket, kAuthProviderDropbox, kAuthProviderGoogleDrive, kAuthProviderTalvoSync}) {
    if (name == GetAuthProviderString(provider)) return provider;
  }
  return kAuthProviderNone;
}

const char* ToCloudStorageProviderNameForUsers(CloudStorageProvider provider) {
  switch (provider) {
    case kCloudStorageNone:
      return names::kCloudStorageNoneName;
    case kCloudStorageDropbox:
      return names::kCloudStorageDropboxName;
    case kCloudStorageGoogleDrive:
      return names::kCloudStorageGoogleDriveName;
    default:
      return names::kCloudStorageUnknownName;
  }
}

// Writes the high half of each byte first, so 0x4F becomes "4F" and sixteen bytes give 32
// characters. The request id is not part of the text.
std::string DownloadID::ToHexString() const {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(32);
  for (uint8_t byte : uuid) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

// The wire has room for 32 bits of the request id, so only the low ones are sent.
// MessageFields::Download reads the same layout.
void AppendDownloadID(BlockStream& stream, const DownloadID& id) {
  stream << static_cast<unsigned int>(id.requestId & 0xFFFFFFFFu);
  stream.PushBack(id.uuid, sizeof id.uuid);
}

// Both parts are read into locals first, so id stays untouched when the stream ends inside either
// of them.
void GetDownloadID(BlockStream::Iterator& it, DownloadID& id) {
  unsigned int requestId = 0;
  it >> requestId;
  if (it.HasParseError()) return;
  uint8_t uuid[16];
  if (!it.GetData(uuid, sizeof uuid)) {
    // Marks the failure on the iterator, because this function returns nothing and the iterator's
    // error is how a caller learns of it.
    it.SetParseError(true);
    return;
  }
  id.requestId = requestId;
  std::memcpy(id.uuid, uuid, sizeof uuid);
}

// ---------------------------------------------------------------- creation and access

RepDevice::RepDevice(SmartPointer<RepObject> object, RepDeviceCallback* callback)
    : m_callback(callback), m_object(std::move(object)) {
  // Made on the caller's thread; the server's messages come on the socket
  // thread.
  QV_DETACH_FROM_SEQUENCE(m_receiveSequence);
  {
    // The self reference comes before the callbacks, so that a deletion arriving as soon as they
    // are registered finds something to release.
    RecursiveLocker locker(m_lock);
    m_self = this;
  }
  m_object->SetDeleteCallback(this, &RepDevice::OnObjectDeleted, nullptr);
  m_object->SetPackageCallback(this, &RepDevice::OnMessage, nullptr);
  // Each key registered from here on is also unregistered in OnObjectDeleted; a new one has to be
  // added in both places.
  m_object->SetAttributeCallback(names::kAttributeTextReflow, this, &RepDevice::OnSetEnableTextReflow, nullptr);
  m_object->SetAttributeCallback(names::kAttributeDoNotTrack, this, &RepDevice::OnSetDoNotTrack, nullptr);
  m_object->SetAttributeCallback(names::kAttributeFixedPosition, this, &RepDevice::OnSetFixedPosition, nullptr);
  m_object->SetAttributeCallback(names::kAttributeEnableGPS, this, &RepDevice::OnEnableGPS, nullptr);
  m_object->SetAttributeCallback(names::kAttributeSpeedOverflowScroll, this,
                                 &RepDevice::OnSetEnableSpeedOverflowScroll, nullptr);
  m_object->SetAttributeCallback(names::kAttributeFixedPositionConfiguration, this,
                                 &RepDevice::OnSetFixedPositionConfiguration, nullptr);
  m_object->SetAttributeCallback(names::kAttributeLocalWhiteList, this, &RepDevice::OnServerLocalWhiteList, nullptr);
  // The device becomes visible to Instance last, when its callbacks are in place. A newer device
  // simply replaces an older one in the slot.
  InstanceSlot& slot = Slot();
  ScopeLocker locker(slot.lock);
  slot.device = this;
}

// The hook runs while the slot may still name this device. The slot is cleared only if it does:
// when device B was made after device A, destroying A leaves B in place.
RepDevice::~RepDevice() {
  if (DestructionHook hook = g_destructionHook.load(std::memory_order_acquire)) hook(this);
  InstanceSlot& slot = Slot();
  ScopeLocker locker(slot.lock);
  if (slot.device == this) slot.device = nullptr;
}

SmartPointer<RepDevice> RepDevice::NewFromLocal(RepDeviceCallback* callback, RepContext* context,
                                                const std::string& platform,
                                                const std::vector<std::string>& engineFonts,
                                                const std::vector<std::string>& ownFonts) {
  // The context is required, but the callback may be null; its uses in this class are guarded by a
  // check.
  if (!context) return nullptr;
  SmartPointer<RepObject> object = context->NewSuspendedObject(names::kSendPriority);
  if (!object) return nullptr;
  object->SetAttribute(RepObject::kTypeAttribute, PackValue(names::kTypeName));
  object->SetAttribute(names::kAttributePlatform, PackValue(platform));
  // These are starting values, which the setters below can change later through the same keys.
  object->SetAttribute(names::kAttributeFuzzySpot, PackValue(true));
  object->SetAttribute(names::kAttributeTextReflow, PackValue(false));
  object->SetAttribute(names::kAttributeSavePassword, PackValue(true));
  std::string deviceType;
  std::string processor;
  std::string locale;
  std::string version;
  GetLocalUserAgentInfo(deviceType, processor, locale, version);
  object->SetAttribute(names::kAttributeLandscape, PackValue(true));
  object->SetAttribute(names::kAttributeDeviceType, PackValue(deviceType));
  object->SetAttribute(names::kAttributeProcessor, PackValue(processor));
  object->SetAttribute(names::kAttributeVersion, PackValue(version));
  for (const char* feature : {kSupportVideoPlayer, kSupportFlashVideoPlayer, kSupportVP8Codec,
                              kSupportTransparentVP8Codec, kSupportRepostFormDialog}) {
    object->SetAttribute(feature, PackValue(true));
  }
  object->SetAttribute(names::kTimezoneName, PackValue(GetTimezoneName()));
  object->SetAttribute(names::kTimezoneOffset, PackValue(static_cast<int>(GetTimezoneOffset())));
  object->SetAttribute(names::kAttributeHttpProxyPort, PackValue(names::kDefaultHttpProxyPort));
  object->SetAttribute(names::kAttributeEngineFonts, StringArray(engineFonts));
  object->SetAttribute(names::kAttributeOwnFonts, StringArray(ownFonts));
  // Every starting attribute is set while the object is still suspended, so the object is resumed
  // with its full description.
  object->Resume();
  SmartPointer<RepDevice> device(new RepDevice(std::move(object), callback));
  // The locale is not an attribute: it goes out as a package, which needs the finished device and
  // its object.
  device->SetUserAgentLocale(locale);
  return device;
}

SmartPointer<RepDevice> RepDevice::Instance() {
  InstanceSlot& slot = Slot();
  // The destructor clears the slot under this lock, so the pointer cannot become stale between
  // reading it and trying to take a reference. The result is null when there is no device.
  ScopeLocker locker(slot.lock);
  return SmartPointer<RepDevice>::TryTake(slot.device);
}

void RepDevice::SetDestructionHookForTesting(DestructionHook hook) {
  g_destructionHook.store(hook, std::memory_order_release);
}

void RepDevice::GetLocalUserAgentInfo(std::string& deviceType, std::string& processor, std::string& locale,
                                      std::string& version) {
  const platform::DeviceProfile profile = platform::CurrentDeviceProfile();
  const bool pad = profile.idiom == platform::DeviceIdiom::kPad;
  // The pad test uses the idiom and comes first. An empty model id counts as a phone, and any
  // other model that lacks the phone prefix is reported as a pod.
  if (pad) {
    deviceType = names::kDeviceTypePad;
  } else if (profile.modelId.empty() || StartsWith(profile.modelId, names::kDeviceTypePhone)) {
    deviceType = names::kDeviceTypePhone;
  } else {
    deviceType = names::kDeviceTypePod;
  }
  // The processor text wants underscores while the version text keeps the dots: "9.3.1" appears as
  // "9_3_1" in the first and unchanged in the second.
  std::string underscored = profile.systemVersion;
  for (char& c : underscored) {
    if (c == '.') c = '_';
  }
  processor = std::string(names::kProcessorPrefix) + (pad ? names::kOSLabelPad : names::kOSLabelPhone) + " " +
              underscored + names::kProcessorSuffix;
  locale = profile.locale;
  // Turns a locale such as "en_US" into the "en-US" form used in web headers.
  for (char& c : locale) {
    if (c == '_') c = '-';
  }
  version = std::string(names::kVersionPrefix) + profile.systemVersion + names::kVersionMobile + GetSystemBuild();
}

// Falls back to a fixed build text when the query or the kernel reading fails, so the user agent's
// version always ends in some build.
std::string RepDevice::GetSystemBuild() {
  SystemBuildQuery query = g_systemBuildQuery.load(std::memory_order_acquire);
  std::string build;
  const bool read = query ? query(build) : ReadBuildFromKernel(build);
  return read ? build : std::string(names::kFallbackSystemBuild);
}

void RepDevice::SetSystemBuildQueryForTesting(SystemBuildQuery query) {
  g_systemBuildQuery.store(query, std::memory_order_release);
}

// Uses the device's own search pattern if there is one, otherwise a pattern made from the default
// host. The words are URL-encoded and replace the first placeholder only; a pattern without a
// placeholder is returned as it is, and the words are then dropped.
std::string RepDevice::BuildSearchURL(const std::string& words) {
  std::string pattern;
  // The smart pointer keeps the device alive during the call, even if its object is deleted on
  // another thread meanwhile.
  if (SmartPointer<RepDevice> device = Instance()) pattern = device->GetSearchEngineURL();
  if (pattern.empty()) pattern = "https://" + GetDefaultSearchHost() + names::kDefaultSearchTemplatePath;
  const size_t at = pattern.find(names::kSearchPlaceholder);
  if (at == std::string::npos) return pattern;
  return pattern.replace(at, std::strlen(names::kSearchPlaceholder), UrlEncode(words));
}

// A refused host leaves the earlier one in force. The check runs before the lock is taken because
// it touches no shared state.
bool RepDevice::SetDefaultSearchHost(const std::string& host) {
  if (!IsHostText(host)) return false;
  SearchSettings& settings = Search();
  ScopeLocker locker(settings.lock);
  settings.defaultHost = host;
  return true;
}

std::string RepDevice::GetDefaultSearchHost() {
  SearchSettings& settings = Search();
  ScopeLocker locker(settings.lock);
  return settings.defaultHost;
}

uint64_t RepDevice::GetServerNetworkBytesRead() { return g_serverNetworkReadBytes.load(std::memory_order_relaxed); }

// Gives Unix seconds shifted by the local offset from UTC, not a true Unix time: with an offset of
// 3600, the moment 1000000 becomes 1003600.
int32_t RepDevice::LocalTimeNow() {
  int64_t seconds = platform::Clock::WallMicros() / 1000000;
  // Loads the time zone explicitly, because localtime_r is not required to do it.
  tzset();
  const time_t now = static_cast<time_t>(seconds);
  tm local;
  // If the conversion fails, no offset is added and the result stays in UTC.
  if (localtime_r(&now, &local)) seconds += local.tm_gmtoff;
  // Going through unsigned types keeps the low 32 bits, so 2147483648 wraps to -2147483648.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(seconds)));
}

// ---------------------------------------------------------------- attributes

void RepDevice::SetBoolAttribute(const RepObject::Attribute& key, bool value) {
  m_object->SetAttribute(key, PackValue(value));
}

bool RepDevice::ReadBool(const RepObject::Attribute& key) const { return m_object->GetAttribute(key).IsNonZeroNumber(); }

// These setters keep no copy in the device. The matching getters read the attribute back from the
// object, so a value written by the server shows there as well.
void RepDevice::SetFuzzySpot(bool on) { SetBoolAttribute(names::kAttributeFuzzySpot, on); }
void RepDevice::SetTextReflow(bool on) { SetBoolAttribute(names::kAttributeTextReflow, on); }
void RepDevice::SetSavePassword(bool on) { SetBoolAttribute(names::kAttributeSavePassword, on); }
void RepDevice::SetEnableDNT(bool on) { SetBoolAttribute(names::kAttributeDoNotTrack, on); }
void RepDevice::SetLandscapeMode(bool on) { SetBoolAttribute(names::kAttributeLandscape, on); }
void RepDevice::SetSearchEngineURL(const std::string& url) {
  m_object->SetAttribute(names::kAttributeSearchEngineURL, PackValue(url));
}
void RepDevice::SetFixedPosition(bool on) { SetBoolAttribute(names::kAttributeFixedPosition, on); }
void RepDevice::SetEnableSpeedOverflowScroll(bool on) { SetBoolAttribute(names::kAttributeSpeedOverflowScroll, on); }
// Stored as a small signed number; OnSetFixedPositionConfiguration reads it back with Int8Reading.
void RepDevice::SetFixedPositionConfiguration(FixedPositionConfiguration configuration) {
  m_object->SetAttribute(names::kAttributeFixedPositionConfiguration,
                         PackValue(static_cast<signed char>(configuration)));
}
void RepDevice::SetLocalWhiteList(std::vector<std::string> hosts) {
  {
    // The local copy is replaced first and the lock is released before the attribute is set.
    // IsLocalHost relies on this copy alone, never on the attribute.
    RecursiveLocker locker(m_lock);
    m_localHosts = hosts;
  }
  m_object->SetAttribute(names::kAttributeLocalWhiteList, StringArray(hosts));
}

bool RepDevice::IsLocalHost(const std::string& host) const {
  RecursiveLocker locker(m_lock);
  return std::any_of(m_localHosts.begin(), m_localHosts.end(),
                     [&](const std::string& listed) { return strcasecmp(listed.c_str(), host.c_str()) == 0; });
}

void RepDevice::OnServerLocalWhiteList(SmartPointer<RepObject>, const PackValue&) {
  // The list widens what the device's fetcher may reach: only the client's
  // own copy counts, whatever the server writes.
  DebugStringPrintf("WARNING! RepDevice ignored the server's local host list.");
}
void RepDevice::SetClientFirstConnect(bool first) { SetBoolAttribute(names::kAttributeClientFirstConnect, first); }
void RepDevice::SetEnableConsoleLog(bool on) { SetBoolAttribute(names::kAttributeConsoleLog, on); }
void RepDevice::SetFeature(const std::string& name, bool on) { SetBoolAttribute(name, on); }
// Writes an ordinary feature attribute, so HasFeature with the same name reads it.
void RepDevice::SetSupportDropUpload(bool on) { SetBoolAttribute(kSupportDropboxUpload, on); }

bool RepDevice::IsTextReflowEnabled() const { return ReadBool(names::kAttributeTextReflow); }
bool RepDevice::IsSavePasswordEnabled() const { return ReadBool(names::kAttributeSavePassword); }
bool RepDevice::IsFixedPositionEnabled() const {
  return m_object->HasAttribute(names::kAttributeFixedPosition) && ReadBool(names::kAttributeFixedPosition);
}
bool RepDevice::IsEnableSpeedOverflowScroll() const { return ReadBool(names::kAttributeSpeedOverflowScroll); }
bool RepDevice::HasFeature(const std::string& name) const { return ReadBool(name); }
std::string RepDevice::GetSearchEngineURL() const {
  return TextReading(m_object->GetAttribute(names::kAttributeSearchEngineURL));
}
// Only the low 16 bits count, so an attribute of 65616 would read as port 80.
uint16_t RepDevice::GetHttpProxyPort() const {
  return Uint16Reading(m_object->GetAttribute(names::kAttributeHttpProxyPort));
}

// Like the other attribute handlers below, this passes on the value it was given instead of
// reading the attribute again, and keeps nothing in the device.
void RepDevice::OnSetEnableTextReflow(SmartPointer<RepObject>, const PackValue& value) {
  if (m_callback) m_callback->OnSetEnableTextReflow(value.IsNonZeroNumber());
}
void RepDevice::OnSetDoNotTrack(SmartPointer<RepObject>, const PackValue& value) {
  if (m_callback) m_callback->OnSetDoNotTrack(value.IsNonZeroNumber());
}
void RepDevice::OnSetFixedPosition(SmartPointer<RepObject>, const PackValue& value) {
  if (m_callback) m_callback->OnSetFixedPosition(value.IsNonZeroNumber());
}
void RepDevice::OnEnableGPS(SmartPointer<RepObject>, const PackValue& value) {
  if (m_callback) m_callback->OnEnableGPS(value.IsNonZeroNumber());
}
void RepDevice::OnSetEnableSpeedOverflowScroll(SmartPointer<RepObject>, const PackValue& value) {
  if (m_callback) m_callback->OnSetEnableSpeedOverflowScroll(value.IsNonZeroNumber());
}
void RepDevice::OnSetFixedPositionConfiguration(SmartPointer<RepObject>, const PackValue& value) {
  if (m_callback) m_callback->OnSetFixedPositionConfiguration(static_cast<FixedPositionConfiguration>(Int8Reading(value)));
}

// ---------------------------------------------------------------- stored records

RepDevice::ClientInfo RepDevice::GetClientInfo() const {
  RecursiveLocker locker(m_lock);
  return m_clientInfo;
}
GPSRecord RepDevice::GetPosition() const {
  RecursiveLocker locker(m_lock);
  return m_position;
}
std::string RepDevice::GetUserAgentLocale() const {
  RecursiveLocker locker(m_lock);
  return m_userAgentLocale;
}
// Changes when the server's mode message arrives; SetUserAgentMode sends a mode without storing it
// here.
int32_t RepDevice::GetUserAgentMode() const {
  RecursiveLocker locker(m_lock);
  return m_userAgentMode;
}
std::vector<std::string> RepDevice::GetUserAgentVersions() const {
  // One lock covers all three texts, so they come from the same server message and are not a mix
  // of two.
  RecursiveLocker locker(m_lock);
  return {m_userAgentVersion1, m_userAgentVersion2, m_userAgentVersion3};
}
int32_t RepDevice::GetFlashSupportMode() const {
  RecursiveLocker locker(m_lock);
  return m_flashSupportMode;
}
std::string RepDevice::GetTalvoAccountEmail() const {
  RecursiveLocker locker(m_lock);
  return m_accountEmail;
}

// ---------------------------------------------------------------- packages to the server

void RepDevice::Send(BlockStream* package) { m_object->SendPackage(package); }

// Only asks the server; GetUserAgentMode keeps its old value until the server sends a mode
// message.
void RepDevice::SetUserAgentMode(UserAgentMode mode) {
  BlockStream* package = NewPackage(names::kUserAgentMode);
  *package << static_cast<signed char>(mode);
  Send(package);
}

// Unlike the mode, the locale is stored at once, so GetUserAgentLocale returns it before any
// answer. The lock is released before the package is sent.
void RepDevice::SetUserAgentLocale(const std::string& locale) {
  {
    RecursiveLocker locker(m_lock);
    m_userAgentLocale = locale;
  }
  BlockStream* package = NewPackage(names::kUserAgentLocale);
  *package << PackValue(locale);
  Send(package);
}

void RepDevice::ClearCookies() { Send(NewPackage(names::kClearCookies)); }

void RepDevice::SetFlashSupportMode(FlashSupportMode mode) {
  BlockStream* package = NewPackage(names::kFlashSupportMode);
  *package << static_cast<signed char>(mode);
  Send(package);
}

void RepDevice::SetClientInfo(const ClientInfo& info) {
  // Works on a copy, because the local time the caller filled in is replaced by the current one.
  ClientInfo sent = info;
  sent.localTime = LocalTimeNow();
  // The nineteen values carry no names, so ReceiveClientInfo can tell them apart by position only.
  // A field that is added or moved here must be changed there too.
  BlockStream* package = NewPackage(names::kClientInfo);
  *package << PackValue(sent.manufacturer) << PackValue(sent.hardwareModel) << PackValue(sent.systemName)
           << PackValue(sent.systemVersion) << PackValue(sent.languages) << PackValue(sent.totalDiskSpace)
           << PackValue(sent.screenWidth) << PackValue(sent.screenHeight) << PackValue(sent.networkType)
           << PackValue(sent.integer10) << PackValue(sent.clientType) << PackValue(sent.deviceId)
           << PackValue(sent.integer13) << PackValue(static_cast<double>(sent.screenScale))
           << PackValue(sent.integer15) << PackValue(sent.clientId) << PackValue(sent.localTime)
           << PackValue(sent.integer18) << PackValue(sent.applicationVersion);
  Send(package);
  // Stored last, since the move empties the copy the package was built from.
  RecursiveLocker locker(m_lock);
  m_clientInfo = std::move(sent);
}

// The package order differs from the parameter order: the accepted flag, user name and password
// come first, then host and realm. The kAuthAnswer case in OnMessage reads them that way.
void RepDevice::RespondAuth(const std::string& host, const std::string& realm, bool accepted,
                            const std::string& userName, const std::string& password) {
  BlockStream* package = NewPackage(names::kAuthAnswer);
  *package << accepted << PackValue(userName) << PackValue(password) << PackValue(host) << PackValue(realm);
  Send(package);
}

void RepDevice::RespondReadBookmark(const std::string& xml) {
  BlockStream* package = NewPackage(names::kBookmarkRead);
  *package << PackValue(xml);
  Send(package);
}

void RepDevice::RespondWriteBookmark(bool success) {
  BlockStream* package = NewPackage(names::kBookmarkWritten);
  *package << success;
  Send(package);
}

// The type is written as a plain 32-bit integer and the text as a tagged value, as the clipboard
// case in OnMessage expects.
void RepDevice::WriteRemoteClipboard(BrowserInputEvent::ClipboardDataType type, const std::string& text) {
  BlockStream* package = NewPackage(names::kWriteRemoteClipboard);
  *package << static_cast<int>(type) << PackValue(text);
  Send(package);
}

// The server's answer comes back as kPingAnswer and ends in OnAckPing; nothing here waits for it
// or measures time.
void RepDevice::Ping() { m_object->SendPackage(NewPackage(names::kPing), names::kSendPriority); }

// The download id is written raw in front of the tagged texts, so a reader must take its twenty
// bytes first.
void RepDevice::RestartDownload(DownloadID id, const std::string& url, const std::string& referrer) {
  BlockStream* package = NewPackage(names::kRestartDownload);
  AppendDownloadID(*package, id);
  *package << PackValue(url) << PackValue(referrer);
  Send(package);
}

void RepDevice::SetCloudStorageProvider(CloudStorageProvider provider, const std::string& token) {
  BlockStream* package = NewPackage(names::kCloudStorageToken);
  *package << static_cast<int>(provider) << PackValue(token);
  Send(package);
}

// The response goes before the provider. Both are plain 32-bit integers, so swapping them would go
// unnoticed by the parser.
void RepDevice::RespondDownloadPrompt(DownloadID id, DownloadResponse response, CloudStorageProvider provider) {
  BlockStream* package = NewPackage(names::kDownloadPromptAnswer);
  AppendDownloadID(*package, id);
  *package << static_cast<int>(response) << static_cast<int>(provider);
  Send(package);
}

void RepDevice::WriteServerLog(const std::string& tag, const std::string& line) {
  BlockStream* package = NewPackage(names::kServerLog);
  *package << PackValue(tag) << PackValue(line);
  Send(package);
}

void RepDevice::RequestD2CToken(CloudStorageProvider provider) {
  BlockStream* package = NewPackage(names::kRequestD2CToken);
  *package << static_cast<int>(provider);
  Send(package);
}

// Answers the server's kReadExtensionList message, which reaches the client through
// OnReadExtensionList.
void RepDevice::RespondReadExtensionList(const std::string& text) {
  BlockStream* package = NewPackage(names::kExtensionList);
  *package << PackValue(text);
  Send(package);
}

void RepDevice::SetAuthProvider(AuthProvider provider, const std::string& token) {
  BlockStream* package = NewPackage(names::kAuthProviderToken);
  *package << static_cast<int>(provider) << PackValue(token);
  Send(package);
}

void RepDevice::SetPosition(const GPSRecord& position) {
  {
    // Stored before sending, so GetPosition returns the new position even while the package is
    // still on its way.
    RecursiveLocker locker(m_lock);
    m_position = position;
  }
  // The numbers are written raw and only the text is tagged: six doubles, a 32-bit time and a
  // source byte make 48 + 4 + 1 = 53 bytes before the text.
  BlockStream* package = NewPackage(names::kPosition);
  *package << position.latitude << position.longitude << position.altitude << position.accuracy << position.course
           << position.speed << static_cast<int>(position.time) << static_cast<unsigned char>(position.source)
           << PackValue(position.text);
  Send(package);
}

void RepDevice::SendWebMessageReply(const std::string& text) {
  BlockStream* package = NewPackage(names::kWebMessageReply);
  *package << PackValue(text);
  Send(package);
}

void RepDevice::SetTalvoAccountEmail(const std::string& email) {
  {
    RecursiveLocker locker(m_lock);
    // An unchanged address is not sent again, even if the stored one came from the server.
    // Comparing and storing under one lock means two threads setting the same new address send one
    // package.
    if (m_accountEmail == email) return;
    m_accountEmail = email;
  }
  BlockStream* package = NewPackage(names::kAccountEmail);
  *package << PackValue(email);
  Send(package);
}

// The index goes out as given; no range is checked on this side.
void RepDevice::PromptServerUI(int index) {
  BlockStream* package = NewPackage(names::kShowServerPage);
  *package << index;
  Send(package);
}

void RepDevice::ClearResourceCache() { Send(NewPackage(names::kClearResourceCache)); }

// ---------------------------------------------------------------- messages from the server

bool RepDevice::ReceiveClientInfo(MessageFields& in) {
  // All nineteen values are read before any is interpreted, so a message cut short changes neither
  // the stored record nor the callback's view.
  PackValue fields[19];
  for (PackValue& field : fields) field = in.Value();
  if (in.HasError()) {
    DebugStringPrint("WARNING! RepDevice received bad format ClientInfo.");
    return false;
  }
  ClientInfo info;
  // From here on a value of the wrong kind is no error: a text field reads as empty and a number
  // field as 0.
  info.manufacturer = TextReading(fields[0]);
  info.hardwareModel = TextReading(fields[1]);
  info.systemName = TextReading(fields[2]);
  info.systemVersion = TextReading(fields[3]);
  info.languages = TextReading(fields[4]);
  info.totalDiskSpace = Int32Reading(fields[5]);
  info.screenWidth = Int32Reading(fields[6]);
  info.screenHeight = Int32Reading(fields[7]);
  info.networkType = Int32Reading(fields[8]);
  info.integer10 = Int32Reading(fields[9]);
  info.clientType = TextReading(fields[10]);
  info.deviceId = TextReading(fields[11]);
  info.integer13 = Int32Reading(fields[12]);
  info.screenScale = FloatReading(fields[13]);
  info.integer15 = Int32Reading(fields[14]);
  info.clientId = TextReading(fields[15]);
  info.localTime = Int32Reading(fields[16]);
  info.integer18 = Int32Reading(fields[17]);
  info.applicationVersion = TextReading(fields[18]);

  // A scale of 0, which a value that is not a number also gives, means the sender reported no
  // usable one. It is then guessed from the model, and the screen size is multiplied to match.
  if (info.screenScale == 0.0f) {
    float scale = 1.0f;
    // Other client types keep a scale of 1, which leaves their screen size unchanged.
    if (StartsWith(info.clientType, names::kRepairClientTypePrefix)) {
      const std::string& model = info.hardwareModel;
      if (StartsWith(model, names::kModelPhonePrefix)) {
        const std::string rest = model.substr(std::strlen(names::kModelPhonePrefix));
        // These two models are matched exactly, and before the general rule, which would give them
        // 2 because '7' and '8' are not below '4'.
        if (rest == "7,1" || rest == "8,2") {
          scale = 3.0f;
        } else if (!rest.empty() && static_cast<signed char>(rest[0]) >= '4') {
          scale = 2.0f;
        }
      } else if (StartsWith(model, names::kModelPadPrefix)) {
        // The size is checked first, so a model name without a fifth character keeps the scale of
        // 1.
        if (model.size() > 4 && static_cast<signed char>(model[4]) >= '3') scale = 2.0f;
      }
    }
    info.screenScale = scale;
    // With a guessed scale of 2, a width of 320 becomes 640. Any fraction is dropped, and a result
    // beyond the 32-bit range is clamped.
    info.screenWidth = TruncateToInt32(static_cast<float>(info.screenWidth) * scale);
    info.screenHeight = TruncateToInt32(static_cast<float>(info.screenHeight) * scale);
  }
  {
    RecursiveLocker locker(m_lock);
    // The completed record is both stored and reported, so GetClientInfo and the callback agree.
    // The callback runs outside the lock.
    m_clientInfo = info;
  }
  if (m_callback) m_callback->OnSetClientInfo(info);
  return true;
}

void RepDevice::OnMessage(SmartPointer<RepObject>, BlockStream* stream) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_receiveSequence);
  // Declared before the field reader and therefore destroyed after it, which matters because the
  // reader may point into this package. It also frees the package on each return.
  std::unique_ptr<BlockStream> owned(stream);
  if (!stream) return;
  MessageFields f(*stream);
  // The kind is signed, so a byte of 128 or more becomes negative and ends in the default branch.
  const int kind = f.Raw<signed char>();
  if (f.HasError()) return;
  RepDeviceCallback* const callback = m_callback;
  // The cases follow one pattern: read the fields in wire order, check once that the message was
  // complete, store under the lock in an inner scope, then call the callback. Keeping the callback
  // outside that scope prevents client code from running with the lock held.
  switch (kind) {
    case names::kUserAgentMode: {
      const uint8_t mode = f.Raw<unsigned char>();
      if (!f.Complete(kind)) return;
      {
        RecursiveLocker locker(m_lock);
        m_userAgentMode = mode;
      }
      if (callback) callback->OnUserAgentChanged();
      return;
    }
    case names::kUserAgentLocale: {
      std::string locale = f.Text();
      if (!f.Complete(kind)) return;
      {
        RecursiveLocker locker(m_lock);
        m_userAgentLocale = std::move(locale);
      }
      if (callback) callback->OnUserAgentChanged();
      return;
    }
    // Kinds without fields need no completeness check; extra bytes after the kind are ignored.
    case names::kClearCookies:
      if (callback) callback->OnClearCookies();
      return;
    case names::kClearFontCache:
      if (callback) callback->OnClearFontCache();
      return;
    case names::kFlashSupportMode: {
      const uint8_t mode = f.Raw<unsigned char>();
      if (!f.Complete(kind)) return;
      {
        RecursiveLocker locker(m_lock);
        m_flashSupportMode = mode;
      }
      if (callback) callback->OnFlashSupportModeChanged();
      return;
    }
    // The result is not needed, because the function logs its own failure and nothing follows
    // here.
    case names::kClientInfo:
      ReceiveClientInfo(f);
      return;
    // The texts go into locals first, so a message that ends after the second one leaves all three
    // stored versions as they were.
    case names::kUserAgentVersions: {
      std::string version1 = f.Text();
      std::string version2 = f.Text();
      std::string version3 = f.Text();
      if (!f.Complete(kind)) return;
      {
        RecursiveLocker locker(m_lock);
        m_userAgentVersion1 = std::move(version1);
        m_userAgentVersion2 = std::move(version2);
        m_userAgentVersion3 = std::move(version3);
      }
      if (callback) callback->OnUserAgentChanged();
      return;
    }
    // The frame's object id comes last on the wire but first in the callback.
    case names::kAuthPrompt: {
      const std::string host = f.Text();
      const std::string realm = f.Text();
      const int32_t frameObjectId = f.Int32();
      if (f.Complete(kind) && callback) callback->OnShowAuthPrompt(frameObjectId, host, realm);
      return;
    }
    // Reads in the order RespondAuth writes and then rearranges the values for the callback, which
    // takes host and realm first.
    case names::kAuthAnswer: {
      const bool accepted = f.Bool();
      const std::string userName = f.Text();
      const std::string password = f.Text();
      const std::string host = f.Text();
      const std::string realm = f.Text();
      if (f.Complete(kind) && callback) callback->OnRespond401Auth(host, realm, accepted, userName, password);
      return;
    }
    case names::kReadBookmark:
      if (callback) callback->OnReadBookmark();
      return;
    case names::kBookmarkRead: {
      const std::string xml = f.Text();
      if (f.Complete(kind) && callback) callback->OnRespondReadBookmark(xml);
      return;
    }
    case names::kWriteBookmark: {
      const std::string xml = f.Text();
      if (f.Complete(kind) && callback) callback->OnWriteBookmark(xml);
      return;
    }
    case names::kBookmarkWritten: {
      const bool success = f.Bool();
      if (f.Complete(kind) && callback) callback->OnRespondWriteBookmark(success);
      return;
    }
    // Both directions share one layout; the kind alone decides which callback is called.
    case names::kWriteLocalClipboard:
    case names::kWriteRemoteClipboard: {
      const auto type = static_cast<BrowserInputEvent::ClipboardDataType>(f.Int32());
      const std::string text = f.Text();
      // Completeness is tested first, so a truncated message is logged even when there is no
      // callback.
      if (!f.Complete(kind) || !callback) return;
      if (kind == names::kWriteLocalClipboard) {
        callback->OnWriteLocalClipboard(type, text);
      } else {
        callback->OnWriteRemoteClipboard(type, text);
      }
      return;
    }
    // Answered right here without involving the client, and with the same priority Ping uses.
    case names::kPing:
      m_object->SendPackage(NewPackage(names::kPingAnswer), names::kSendPriority);
      return;
    case names::kPingAnswer:
      if (callback) callback->OnAckPing();
      return;
    case names::kWebNotification: {
      const std::string text = f.Text();
      if (f.Complete(kind) && callback) callback->OnNotifyWebMessage(text);
      return;
    }
    case names::kRestartDownload: {
      const DownloadID id = f.Download();
      const std::string url = f.Text();
      const std::string referrer = f.Text();
      if (f.Complete(kind) && callback) callback->OnRestartDownload(id, url, referrer);
      return;
    }
    case names::kCloudStorageToken: {
      const auto provider = static_cast<CloudStorageProvider>(f.Int32());
      const std::string token = f.Text();
      if (f.Complete(kind) && callback) callback->OnSetCloudStorageProvider(provider, token);
      return;
    }
    // Two kinds with the same layout and the same meaning to the device. The text stands between
    // the id and the two integers.
    case names::kDownloadState:
    case names::kDownloadState2: {
      const DownloadID id = f.Download();
      const std::string text = f.Text();
      const auto state = static_cast<DownloadState>(f.Int32());
      const auto reason = static_cast<DownloadFailReason>(f.Int32());
      if (f.Complete(kind) && callback) callback->OnSetDownloadState(id, text, state, reason);
      return;
    }
    // The five texts are all tagged strings, so only their order tells them apart. The 64-bit
    // length follows as a raw number.
    case names::kDownloadPrompt: {
      const DownloadID id = f.Download();
      const std::string url = f.Text();
      const std::string referrer = f.Text();
      const std::string fileName = f.Text();
      const std::string mimeType = f.Text();
      const std::string cookie = f.Text();
      const long long length = f.Raw<long long>();
      if (f.Complete(kind) && callback) {
        callback->OnConfirmDownload(id, url, referrer, fileName, mimeType, cookie, length);
      }
      return;
    }
    case names::kDownloadPromptAnswer: {
      const DownloadID id = f.Download();
      const auto response = static_cast<DownloadResponse>(f.Int32());
      const auto provider = static_cast<CloudStorageProvider>(f.Int32());
      if (f.Complete(kind) && callback) callback->OnRespondDownload(id, response, provider);
      return;
    }
    case names::kServerLog: {
      const std::string tag = f.Text();
      const std::string line = f.Text();
      if (f.Complete(kind) && callback) callback->OnWriteServerLog(tag, line);
      return;
    }
    // The request and its cancellation both carry just the provider.
    case names::kRequestD2CToken:
    case names::kCancelD2CTokenRequest: {
      const auto provider = static_cast<CloudStorageProvider>(f.Int32());
      if (!f.Complete(kind) || !callback) return;
      if (kind == names::kRequestD2CToken) {
        callback->OnRequestD2CToken(provider);
      } else {
        callback->OnCancelD2CTokenRequest(provider);
      }
      return;
    }
    case names::kD2CToken: {
      const auto provider = static_cast<CloudStorageProvider>(f.Int32());
      const std::string token = f.Text();
      if (f.Complete(kind) && callback) callback->OnReceiveD2CToken(provider, token);
      return;
    }
    // The validity is one byte, and any value other than 0 counts as true.
    case names::kD2CTokenValidity: {
      const auto provider = static_cast<CloudStorageProvider>(f.Int32());
      const bool valid = f.Bool();
      if (f.Complete(kind) && callback) callback->OnNotifyD2CTokenIsValid(provider, valid);
      return;
    }
    // The byte count is a raw 64-bit number, so progress beyond 4 GB is reported correctly.
    case names::kDownloadProgress: {
      const DownloadID id = f.Download();
      const long long bytes = f.Raw<long long>();
      if (f.Complete(kind) && callback) callback->OnSetDownloadProgress(id, bytes);
      return;
    }
    case names::kReadExtensionList:
      if (callback) callback->OnReadExtensionList();
      return;
    case names::kExtensionList: {
      const std::string text = f.Text();
      if (f.Complete(kind) && callback) callback->OnRespondReadExtensionList(text);
      return;
    }
    // Here the provider is a 32-bit integer, unlike in the OAuth2 code messages below, which use
    // one byte.
    case names::kAuthToken:
    case names::kAuthProviderToken: {
      const auto provider = static_cast<AuthProvider>(f.Int32());
      const std::string token = f.Text();
      if (!f.Complete(kind) || !callback) return;
      if (kind == names::kAuthToken) {
        callback->OnReceiveAuthToken(provider, token);
      } else {
        callback->OnSetAuthProvider(provider, token);
      }
      return;
    }
    // The three numbers are passed on in wire order and not interpreted here.
    case names::kMemoryLimitWarning: {
      const unsigned int value1 = f.Raw<unsigned int>();
      const unsigned int value2 = f.Raw<unsigned int>();
      const unsigned int value3 = f.Raw<unsigned int>();
      if (f.Complete(kind) && callback) callback->OnWarnMemoryLimit(value1, value2, value3);
      return;
    }
    case names::kResetSync:
      if (callback) callback->OnResetChromiumSync();
      return;
    // Mirrors the layout SetPosition writes. The record is filled locally and stored only when
    // complete, so GetPosition cannot return half of a new position.
    case names::kPosition: {
      GPSRecord position;
      position.latitude = f.Raw<double>();
      position.longitude = f.Raw<double>();
      position.altitude = f.Raw<double>();
      position.accuracy = f.Raw<double>();
      position.course = f.Raw<double>();
      position.speed = f.Raw<double>();
      position.time = f.Int32();
      position.source = f.Raw<unsigned char>();
      position.text = f.Text();
      if (!f.Complete(kind)) return;
      {
        RecursiveLocker locker(m_lock);
        m_position = position;
      }
      if (callback) callback->OnUpdatePosition(position);
      return;
    }
    case names::kWebMessage:
    case names::kWebMessageReply: {
      const std::string text = f.Text();
      if (!f.Complete(kind) || !callback) return;
      if (kind == names::kWebMessage) {
        callback->OnSendWebMessage(text);
      } else {
        callback->OnSendWebMessageReply(text);
      }
      return;
    }
    // Only updates the stored address, with no callback to tell the client. A later
    // SetTalvoAccountEmail with the same address therefore sends nothing.
    case names::kAccountEmail: {
      std::string email = f.Text();
      if (!f.Complete(kind)) return;
      RecursiveLocker locker(m_lock);
      m_accountEmail = std::move(email);
      return;
    }
    // The line number follows the two texts, so both must be read before it.
    case names::kConsoleMessage: {
      const int32_t level = f.Int32();
      const std::string message = f.Text();
      const std::string source = f.Text();
      const int32_t line = f.Int32();
      if (f.Complete(kind) && callback) callback->OnReceiveConsoleLog(level, message, source, line);
      return;
    }
    case names::kShowServerPage: {
      const int32_t index = f.Int32();
      if (f.Complete(kind) && callback) callback->OnPromptServerUI(index);
      return;
    }
    // The provider takes a single signed byte in these two kinds; reading 32 bits would swallow
    // the start of the text.
    case names::kRequestOAuth2Code:
    case names::kOAuth2Code: {
      const auto provider = static_cast<AuthProvider>(f.Raw<signed char>());
      const std::string text = f.Text();
      if (!f.Complete(kind) || !callback) return;
      if (kind == names::kRequestOAuth2Code) {
        callback->OnRequestOAuth2Code(provider, text);
      } else {
        callback->OnRespondOAuth2Code(provider, text);
      }
      return;
    }
    case names::kServerBytesRead: {
      const unsigned int bytes = f.Raw<unsigned int>();
      // Each message carries an increment, not a total: reports of 100 and 50 leave the counter at
      // 150. A truncated one adds nothing.
      if (f.Complete(kind)) g_serverNetworkReadBytes.fetch_add(bytes, std::memory_order_relaxed);
      return;
    }
    case names::kClearResourceCache:
      if (callback) callback->OnClearResourceCache();
      return;
    default:
      // Kinds the table does not list (2, 3, 38, 43 to 50, negative ones,
      // those past 56) mean nothing to the device.
      return;
  }
}

void RepDevice::OnObjectDeleted(SmartPointer<RepObject> object) {
  // The server's deletion comes with its messages (the object still knows
  // its context then); a closing context deletes its objects on the thread
  // that let its last reference go, which may be any.
  if (object->GetContext()) QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_receiveSequence);
  // Holds the device alive until this function returns, even if the callback lets go of its own
  // reference.
  SmartPointer<RepDevice> self;
  {
    RecursiveLocker locker(m_lock);
    self = std::move(m_self);
  }
  // A second call finds the self reference already taken and stops, so the client gets one report
  // and the teardown below runs once.
  if (!self) return;
  // The client is told first, while the object's callbacks are still registered, and without the
  // device's lock held.
  if (m_callback) m_callback->OnDeleteRepDevice(self);
  // Nothing may reach this object through the replicated object once the
  // self reference is gone.
  object->SetPackageCallback(RepObjectPackageCallback());
  // The same seven keys the constructor registers. One left out would keep a callback to a device
  // that may already be destroyed.
  for (int32_t key : {names::kAttributeTextReflow, names::kAttributeDoNotTrack, names::kAttributeFixedPosition,
                      names::kAttributeEnableGPS, names::kAttributeSpeedOverflowScroll,
                      names::kAttributeFixedPositionConfiguration, names::kAttributeLocalWhiteList}) {
    object->SetAttributeCallback(key, RepObjectAttributeCallback());
  }
  // The delete callback is still set at this point. Should it run again from here, the emptied
  // self reference makes that call return early.
  object->Delete();
  object->SetDeleteCallback(RepObjectDeleteCallback());
}

}  // namespace quorvex
