/*
 * Mirrors a media player between server and device. Setters keep the new state and send it as a
 * package or attribute; in the other direction OnPackage decodes packages on the "RxContext"
 * runner, stores their state and calls the On... hooks, which RxMediaPlayerRemote turns into
 * delegate calls posted to the main thread. State shared between threads sits under m_stateLock,
 * while the frame rectangle, the delegate, the deleted flag and the time-report flag belong to the
 * main thread. A media source from the server must pass IsAllowedMediaSource before it is stored
 * or handed on. Creation is posted first, and deletion ends the delegate calls.
 */
#include "remote/elements/RxMediaPlayer.h"

#include <atomic>
#include <memory>

#include "base/net/DestinationPolicy.h"
#include "base/system/PlatformUtil.h"
#include "base/task/TaskRunner.h"
#include "base/thread/ThreadCheck.h"
#include "remote/context/RxAttributeValue.h"
#include "remote/context/RxContext.h"
#include "remote/context/RxLogText.h"
#include "remote/context/RxPackageReader.h"
#include "remote/replay/RxRenderContextCG.h"

namespace quorvex {

namespace {

// Stored with release and loaded with acquire, so the main thread sees a fully built factory
// whichever thread registered it.
std::atomic<RxMediaPlayerRemoteDelegateFactory*> s_delegateFactory{nullptr};

// ASCII only and independent of the locale, so a scheme compares the same on every device.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The scheme of a URL as written before its first ':' ("" when there is none
// that looks like one).
std::string SchemeOf(const std::string& url) {
  const size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0 || colon > 32 || !IsAsciiLetter(url[0])) return std::string();
  for (size_t i = 1; i < colon; ++i) {
    const char c = url[i];
    if (!IsAsciiLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::string();
  }
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) c = Lower(c);
  return scheme;
}

// The pieces of a URL that IsAllowedMediaHost needs, filled by HasHost only when it succeeds.
struct UrlAuthority {
  std::string host;  // brackets kept
  std::string port;  // digits, may be empty
  std::string path;  // from the first '/', '?' or '#' on
};

// "//authority" follows the scheme and names a host (a bracketed address or
// a name), with an optional port of digits.
bool HasHost(const std::string& url, size_t schemeLength, UrlAuthority* out) {
  // schemeLength must not pass the end of the URL, or compare throws. The caller takes it from
  // SchemeOf, whose result ends at a colon found in this same URL.
  if (url.compare(schemeLength, 3, "://") != 0) return false;
  const size_t start = schemeLength + 3;
  const size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Some URL parsers read a backslash as a slash and would end the host there. Refusing it keeps
  // the host checked here from differing from the host the player connects to.
  if (authority.find('\\') != std::string::npos) return false;
  // User information runs to the last '@', so "a@b@h" names the host "h". Stopping at the first
  // would leave "b@h" as the host.
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  if (authority.empty()) return false;
  std::string port;
  std::string host = authority;
  // An IPv6 address contains colons itself, so a bracketed host is cut at its closing bracket
  // before a port is looked for. "[]" is refused, as is anything but a colon after the bracket.
  if (authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos || close == 1) return false;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      port = authority.substr(close + 2);
    }
  } else {
    // The first colon splits host and port. An IPv6 address without brackets fails either here or
    // in the digit check: "fe80::1" would give the port ":1".
    const size_t colon = authority.find(':');
    if (colon == 0) return false;
    if (colon != std::string::npos) {
      port = authority.substr(colon + 1);
      host = authority.substr(0, colon);
    }
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  out->host = host;
  out->port = port;
  out->path = end == std::string::npos ? std::string() : url.substr(end);
  return true;
}

// A host given as an address is checked as the device's fetcher checks its
// destinations; loopback only for the client's own local media servers (their
// ports and paths). Names are left to the player's resolver.
bool IsAllowedMediaHost(const std::string& scheme, const UrlAuthority& authority) {
  const SockAddr address = LiteralAddress(authority.host);
  // An empty result means that the host is not written as an address, so there is nothing to check
  // here.
  if (address.IsEmpty()) return true;
  const Destination destination = CheckDestination(address, false, DestinationAllowance());
  if (destination == Destination::kAllowed) return true;
  // Of the destinations that are not allowed outright, loopback alone gets a second chance, by
  // port and path.
  if (destination != Destination::kLoopback) return false;
  unsigned long port = scheme == "https" ? 443 : 80;
  if (!authority.port.empty()) {
    // Checked before the conversion: five digits always fit, so stoul cannot throw for a number
    // out of range. Leading zeros count, so "00080" is port 80 but "000080" is refused.
    if (authority.port.size() > 5) return false;
    port = std::stoul(authority.port);
  }
  // Must come before the cast to 16 bits, where 70000 would wrap to 4464 and be looked up as a
  // different port.
  if (port == 0 || port > 65535) return false;
  return LocalLoopbackServers::Serves(static_cast<uint16_t>(port), authority.path);
}

}  // namespace

// RxMediaPlayer.

void RxMediaPlayer::CreateRemote(SmartPointer<RepObject> repObject) {
  // The pointer is not kept: the element holds a reference on itself, which DelegateDelete gives
  // up. Without a replicated object nothing would ever report the deletion, so no element is made.
  if (repObject) new RxMediaPlayerRemote(std::move(repObject));
}

// Accepts http and https URLs with a usable host and refuses everything else, the empty string
// included; OnPackage therefore tests for an empty source first.
bool RxMediaPlayer::IsAllowedMediaSource(const std::string& url) {
  for (char c : url) {
    // Compared as unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be negative and
    // count as a control character.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  const std::string scheme = SchemeOf(url);
  if (scheme != "http" && scheme != "https") return false;
  UrlAuthority authority;
  // SchemeOf changes letter case but not length, so the size also fits the URL as written.
  return HasHost(url, scheme.size(), &authority) && IsAllowedMediaHost(scheme, authority);
}

// Takes ownership of the package in every case: it is passed on to the replicated object, or freed
// here when there is none. Callers must not touch it afterwards.
void RxMediaPlayer::Send(BlockStream* package) {
  std::unique_ptr<BlockStream> owned(package);
  if (const SmartPointer<RepObject>& rep = GetRepObject()) rep->SendPackage(owned.release());
}

PackValue RxMediaPlayer::Attribute(int32_t key) const {
  const SmartPointer<RepObject>& rep = GetRepObject();
  return rep ? rep->GetAttribute(key) : PackValue();
}

void RxMediaPlayer::SetAttributeValue(int32_t key, const PackValue& value) {
  if (const SmartPointer<RepObject>& rep = GetRepObject()) rep->SetAttribute(key, value);
}

// Sends changes only. The rectangle has no lock and is confined to the main thread, which is why
// both accessors assert it.
void RxMediaPlayer::SetFrameRect(const RxIntRect& rect) {
  QV_ASSERT_MAIN_THREAD();
  if (rect == m_frameRect) return;
  m_frameRect = rect;
  // Each package is a kind byte followed by its fields, in the order in which OnPackage reads
  // them. Changing one side alone breaks the decoding.
  auto* package = new BlockStream();
  *package << static_cast<uint8_t>(kFrameRectPackage) << rect;
  Send(package);
}

const RxIntRect& RxMediaPlayer::GetFrameRect() const {
  QV_ASSERT_MAIN_THREAD();
  return m_frameRect;
}

// Stores without sending. OnSetFrameRect uses it for a rectangle that came from the server, which
// SetFrameRect would send straight back.
void RxMediaPlayer::StoreFrameRect(const RxIntRect& rect) {
  QV_ASSERT_MAIN_THREAD();
  m_frameRect = rect;
}

void RxMediaPlayer::SetParentFrameId(uint32_t frameId) {
  {
    ScopeLocker locker(m_stateLock);
    // Compared and stored under one lock, so two threads setting the same id send it once. The
    // lock is dropped before the package is built and sent.
    if (frameId == m_parentFrameId) return;
    m_parentFrameId = frameId;
  }
  auto* package = new BlockStream();
  *package << static_cast<uint8_t>(kParentFramePackage) << frameId;
  Send(package);
}

void RxMediaPlayer::SetSource(const std::string& source, const std::string& headers, const std::string& cookie) {
  {
    // The three change together, so nobody holding the lock can pair a new source with the headers
    // or cookie of the one before.
    ScopeLocker locker(m_stateLock);
    m_source = source;
    m_headers = headers;
    m_cookie = cookie;
  }
  auto* package = new BlockStream();
  *package << static_cast<uint8_t>(kSourcePackage) << PackValue(source) << PackValue(headers) << PackValue(cookie);
  Send(package);
}

// These values have no member of their own: they live as attributes of the replicated object, and
// the matching getters read them back from there. Without that object a set is lost.
void RxMediaPlayer::SetControls(bool controls) { SetAttributeValue(kControlsAttribute, PackValue(controls)); }
void RxMediaPlayer::SetVisible(bool visible) { SetAttributeValue(kVisibleAttribute, PackValue(visible)); }
void RxMediaPlayer::SetVideoSize(const RxIntSize& size) { SetAttributeValue(kVideoSizeAttribute, PackValue(size)); }
void RxMediaPlayer::SetDuration(float duration) { SetAttributeValue(kDurationAttribute, PackValue(duration)); }
void RxMediaPlayer::SetLoadTime(float loadTime) { SetAttributeValue(kLoadTimeAttribute, PackValue(loadTime)); }
void RxMediaPlayer::SetMute(bool muted) { SetAttributeValue(kMuteAttribute, PackValue(muted)); }
void RxMediaPlayer::SetVolume(float volume) { SetAttributeValue(kVolumeAttribute, PackValue(volume)); }

void RxMediaPlayer::EnterFullscreen() {
  auto* package = new BlockStream();
  *package << static_cast<uint8_t>(kEnterFullscreenPackage);
  Send(package);
}

void RxMediaPlayer::ExitFullscreen() {
  auto* package = new BlockStream();
  *package << static_cast<uint8_t>(kExitFullscreenPackage);
  Send(package);
}

void RxMediaPlayer::SetLoadState(bool loaded) {
  {
    ScopeLocker locker(m_stateLock);
    m_loadState = loaded;
  }
  auto* package = new BlockStream();
  *package << static_cast<uint8_t>(kLoadStatePackage) << loaded;
  Send(package);
}

// A stall is passed on but not remembered, unlike the load and play states.
void RxMediaPlayer::SetStall(bool stalled) {
  auto* package = new BlockStream();
  *package << static_cast<uint8_t>(kStallPackage) << stalled;
  Send(package);
}

void RxMediaPlayer::SetCurrentTime(float time) {
  {
    ScopeLocker locker(m_stateLock);
    m_currentTime = time;
  }
  auto* package = new BlockStream();
  *package << static_cast<uint8_t>(kCurrentTimePackage) << time;
  Send(package);
}

void RxMediaPlayer::SetPlayState(bool playing) {
  {
    ScopeLocker locker(m_stateLock);
    m_playState = playing;
  }
  auto* package = new BlockStream();
  *package << static_cast<uint8_t>(kPlayStatePackage) << playing;
  Send(package);
}

void RxMediaPlayer::SetRate(float rate) {
  {
    ScopeLocker locker(m_stateLock);
    // A NaN rate never equals the stored one, so it is sent each time.
    if (rate == m_rate) return;
    m_rate = rate;
  }
  auto* package = new BlockStream();
  *package << static_cast<uint8_t>(kRatePackage) << rate;
  Send(package);
}

// Without a replicated object the conversions get an empty PackValue.
RxIntSize RxMediaPlayer::GetVideoSize() const { return Attribute(kVideoSizeAttribute).As<RxIntSize>(); }
float RxMediaPlayer::GetDuration() const { return RxAttributeFloat(Attribute(kDurationAttribute)); }
float RxMediaPlayer::GetLoadTime() const { return RxAttributeFloat(Attribute(kLoadTimeAttribute)); }
bool RxMediaPlayer::GetControls() const { return RxAttributeBool(Attribute(kControlsAttribute)); }
bool RxMediaPlayer::GetMute() const { return RxAttributeBool(Attribute(kMuteAttribute)); }
float RxMediaPlayer::GetVolume() const { return RxAttributeFloat(Attribute(kVolumeAttribute)); }
bool RxMediaPlayer::GetVisible() const { return RxAttributeBool(Attribute(kVisibleAttribute)); }

// This and the getters below return the last value written, whether by a local setter or by a
// package from the other side.
float RxMediaPlayer::GetCurrentTime() const {
  ScopeLocker locker(m_stateLock);
  return m_currentTime;
}

bool RxMediaPlayer::GetPlayState() const {
  ScopeLocker locker(m_stateLock);
  return m_playState;
}

bool RxMediaPlayer::GetLoadState() const {
  ScopeLocker locker(m_stateLock);
  return m_loadState;
}

float RxMediaPlayer::GetRate() const {
  ScopeLocker locker(m_stateLock);
  return m_rate;
}

uint32_t RxMediaPlayer::GetParentFrameId() const {
  ScopeLocker locker(m_stateLock);
  return m_parentFrameId;
}

// Gives the top-left corner of the frame relative to the layer; the main thread is required
// because it reads m_frameRect.
RxIntPoint RxMediaPlayer::GetPositionBasedOnRenderLayer() const {
  QV_ASSERT_MAIN_THREAD();
  return RxHTMLElementObject::GetPositionBasedOnRenderLayer(RxIntPoint(m_frameRect.x, m_frameRect.y));
}

// Runs on the "RxContext" runner. A case with fields reads them all, then asks Whole before using
// them, so a package cut short changes no state and reaches no hook. State is stored before the
// hook runs, and the lock is released first, so a hook may use the getters.
void RxMediaPlayer::OnPackage(SmartPointer<RepObject>, BlockStream* package) {
  RxPackageReader reader(package);
  uint8_t kind = 0;
  if (!reader.ReadKind(kind)) return;
  BlockStream::Iterator& it = reader.It();
  switch (kind) {
    case kParentFramePackage: {
      uint32_t frameId = 0;
      it >> frameId;
      if (!reader.Whole("RxMediaPlayer", ObjectId(), kind)) break;
      {
        ScopeLocker locker(m_stateLock);
        m_parentFrameId = frameId;
      }
      OnSetParentFrameId(frameId);
      break;
    }
    case kSourcePackage: {
      PackValue source;
      PackValue headers;
      PackValue cookie;
      it >> source >> headers >> cookie;
      if (!reader.Whole("RxMediaPlayer", ObjectId(), kind)) break;
      std::string url = RxAttributeString(source);
      std::string headerText = RxAttributeString(headers);
      std::string cookieText = RxAttributeString(cookie);
      // An empty source is let through, since it clears the player. A refused one is turned into
      // an empty source, its headers and cookie dropped with it, and the delegate is still told,
      // so the previous source does not stay in place.
      if (!url.empty() && !IsAllowedMediaSource(url)) {
        // Only the scheme is logged: the URL may carry the page's tokens.
        const std::string scheme = SchemeOf(url);
        DebugStringPrintf("RxMediaPlayer %u: refused a media source %s%s%s", ObjectId(),
                          scheme.empty() ? "that is malformed" : "with the scheme \"",
                          RxEscapeLogText(scheme, 32).c_str(), scheme.empty() ? "" : "\"");
        url.clear();
        headerText.clear();
        cookieText.clear();
      }
      {
        ScopeLocker locker(m_stateLock);
        m_source = url;
        m_headers = headerText;
        m_cookie = cookieText;
      }
      OnSetSource(url, headerText, cookieText);
      break;
    }
    case kLoadStatePackage:
    case kPlayStatePackage:
    case kStallPackage: {
      bool flag = false;
      it >> flag;
      if (!reader.Whole("RxMediaPlayer", ObjectId(), kind)) break;
      if (kind == kStallPackage) {
        OnSetStall(flag);
        break;
      }
      {
        // The conditional yields the member itself, not a copy, so the assignment writes whichever
        // field the kind selects.
        ScopeLocker locker(m_stateLock);
        (kind == kLoadStatePackage ? m_loadState : m_playState) = flag;
      }
      if (kind == kLoadStatePackage) {
        OnSetLoadState(flag);
      } else {
        OnSetPlayState(flag);
      }
      break;
    }
    case kCurrentTimePackage:
    case kRatePackage: {
      float value = 0;
      it >> value;
      if (!reader.Whole("RxMediaPlayer", ObjectId(), kind)) break;
      {
        ScopeLocker locker(m_stateLock);
        (kind == kCurrentTimePackage ? m_currentTime : m_rate) = value;
      }
      if (kind == kCurrentTimePackage) {
        OnSetCurrentTime(value);
      } else {
        OnSetRate(value);
      }
      break;
    }
    case kFrameRectPackage: {
      RxIntRect rect;
      it >> rect;
      // Not stored here: m_frameRect belongs to the main thread, so OnSetFrameRect posts the store
      // as well.
      if (reader.Whole("RxMediaPlayer", ObjectId(), kind)) OnSetFrameRect(rect);
      break;
    }
    case kEnterFullscreenPackage:
      OnEnterFullscreen();
      break;
    case kExitFullscreenPackage:
      OnExitFullscreen();
      break;
    case kLayerInfoPackage:
      // The iterator stands just after the kind byte, where the record starts. The delegate is not
      // told; readers pick up the new record through the getters of the base class.
      ReceiveLayerInfo(it);
      break;
    // A kind not listed here is ignored.
    default:
      break;
  }
}

// RxMediaPlayerRemote.

void RxMediaPlayerRemote::SetDelegateFactory(RxMediaPlayerRemoteDelegateFactory* factory) {
  s_delegateFactory.store(factory, std::memory_order_release);
}

RxMediaPlayerRemote::RxMediaPlayerRemote(SmartPointer<RepObject> repObject) : RxMediaPlayer(std::move(repObject)) {
  // Posted before anything is registered, so that create precedes every
  // other delegate call.
  PostToMain([](RxMediaPlayerRemote* self) { self->DelegateCreate(); });
  const SmartPointer<RepObject>& rep = GetRepObject();
  if (!rep) return;
  // Attribute values and packages already there reach the delegate after
  // its creation.
  ThreadTaskRunner* runner = RxContext::SharedTaskRunner();
  rep->SetDeleteCallback(this, &RxMediaPlayerRemote::OnDelete, runner);
  rep->SetAttributeCallback(kControlsAttribute, this, &RxMediaPlayerRemote::OnSetControls, runner);
  rep->SetAttributeCallback(kZIndexAttribute, this, &RxMediaPlayerRemote::OnSetZIndex, runner);
  rep->SetAttributeCallback(kVisibleAttribute, this, &RxMediaPlayerRemote::OnSetVisible, runner);
  // The handler is a member of the base class, so the object is cast to match it; OnPackage
  // reaches this class again through its On... hooks.
  rep->SetPackageCallback(static_cast<RxMediaPlayer*>(this), &RxMediaPlayer::OnPackage, runner);
  rep->SetAttributeCallback(kMuteAttribute, this, &RxMediaPlayerRemote::OnSetMute, runner);
  rep->SetAttributeCallback(kVolumeAttribute, this, &RxMediaPlayerRemote::OnSetVolume, runner);
}

template <class F>
void RxMediaPlayerRemote::PostToMain(F half) {
  // The task's own reference keeps the element alive until the task has run or been dropped, even
  // if the deletion is handled in between.
  SmartPointer<RxMediaPlayerRemote> self(this);
  TaskRunner::PostClosureInMainThread(FROM_HERE, [self, half = std::move(half)]() mutable { half(self.get()); });
}

template <class F>
void RxMediaPlayerRemote::Tell(F call) {
  // The delegate is tested when the task runs, not when it is posted, so calls still queued behind
  // the deletion do nothing. The raw self pointers that callers capture stay valid through the
  // reference PostToMain holds.
  PostToMain([call = std::move(call)](RxMediaPlayerRemote* self) mutable {
    QV_ASSERT_MAIN_THREAD();
    if (self->m_delegate) call(self->m_delegate);
  });
}

RxMediaPlayerRemoteDelegate* RxMediaPlayerRemote::GetDelegate() const {
  QV_ASSERT_MAIN_THREAD();
  return m_delegate;
}

// The time report (main thread).

void RxMediaPlayerRemote::SetRate(float rate) {
  QV_ASSERT_MAIN_THREAD();
  // Set before the base call, which returns early for an unchanged rate: the next time report goes
  // out even then.
  m_timeReportPending = true;
  RxMediaPlayer::SetRate(rate);
}

void RxMediaPlayerRemote::Seeking() {
  QV_ASSERT_MAIN_THREAD();
  m_timeReportPending = true;
  RxMediaPlayer::Seeking();
}

// Sends one time report per event instead of every tick of the player. After SetPlayState(true), a
// call with 1.0 is sent and clears the flag; calls with 1.25 and 1.5 are dropped, and not stored
// either, until a rate change, seek, stall, play-state change or server time sets the flag again.
void RxMediaPlayerRemote::SetCurrentTime(float time) {
  QV_ASSERT_MAIN_THREAD();
  if (!m_timeReportPending) return;
  m_timeReportPending = false;
  RxMediaPlayer::SetCurrentTime(time);
}

void RxMediaPlayerRemote::SetPlayState(bool playing) {
  QV_ASSERT_MAIN_THREAD();
  m_timeReportPending = true;
  RxMediaPlayer::SetPlayState(playing);
}

void RxMediaPlayerRemote::SetStall(bool stalled) {
  QV_ASSERT_MAIN_THREAD();
  m_timeReportPending = true;
  RxMediaPlayer::SetStall(stalled);
}

// Server packages ("RxContext" runner).

void RxMediaPlayerRemote::OnSetParentFrameId(uint32_t frameId) {
  PostToMain([frameId](RxMediaPlayerRemote* self) {
    QV_ASSERT_MAIN_THREAD();
    if (!self->m_delegate) return;
    const SmartPointer<RepObject>& rep = self->GetRepObject();
    // Asked on the main thread just before the call, because the frame may have been deleted while
    // the task was queued.
    if (RxRenderContextCG::IsFrameDeleted(rep ? rep->GetContext() : nullptr, frameId)) return;
    self->m_delegate->RxMediaPlayerDidSetParentFrame(self, frameId);
  });
}

void RxMediaPlayerRemote::OnSetSource(const std::string& source, const std::string& headers,
                                      const std::string& cookie) {
  // The captures copy the strings; the references point at locals of OnPackage, which are gone
  // when the task runs.
  Tell([self = this, source, headers, cookie](RxMediaPlayerRemoteDelegate* delegate) {
    delegate->RxMediaPlayerDidSetSource(self, source, headers, cookie);
  });
}

void RxMediaPlayerRemote::OnSetPlayState(bool playing) {
  PostToMain([playing](RxMediaPlayerRemote* self) {
    QV_ASSERT_MAIN_THREAD();
    if (self->m_delegate) self->m_delegate->RxMediaPlayerDidSetPlayState(self, playing);
    // Set after the delegate call, so a time report made inside that call cannot use it up: the
    // next one is still sent.
    self->m_timeReportPending = true;
  });
}

void RxMediaPlayerRemote::OnSetCurrentTime(float time) {
  PostToMain([time](RxMediaPlayerRemote* self) {
    QV_ASSERT_MAIN_THREAD();
    if (self->m_delegate) self->m_delegate->RxMediaPlayerDidSetCurrentTime(self, time);
    // A time set by the server also asks for a fresh report, again armed after the delegate has
    // been told.
    self->m_timeReportPending = true;
  });
}

void RxMediaPlayerRemote::OnSetFrameRect(const RxIntRect& rect) {
  PostToMain([rect](RxMediaPlayerRemote* self) {
    // Stored first, so a delegate that calls GetFrameRect during the callback gets the new
    // rectangle. The store happens even without a delegate.
    self->StoreFrameRect(rect);
    if (self->m_delegate) self->m_delegate->RxMediaPlayerDidSetFrameRect(self, rect);
  });
}

void RxMediaPlayerRemote::OnEnterFullscreen() {
  Tell([self = this](RxMediaPlayerRemoteDelegate* delegate) { delegate->RxMediaPlayerDidEnterFullscreen(self); });
}

void RxMediaPlayerRemote::OnExitFullscreen() {
  Tell([self = this](RxMediaPlayerRemoteDelegate* delegate) { delegate->RxMediaPlayerDidExitFullscreen(self); });
}

void RxMediaPlayerRemote::OnSetRate(float rate) {
  Tell([self = this, rate](RxMediaPlayerRemoteDelegate* delegate) { delegate->RxMediaPlayerDidSetRate(self, rate); });
}

// Like the attribute callbacks below, converts the value on the runner, so the posted task carries
// a plain value and no PackValue.
void RxMediaPlayerRemote::OnSetControls(SmartPointer<RepObject>, const PackValue& value) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  const bool controls = RxAttributeBool(value);
  Tell([self = this, controls](RxMediaPlayerRemoteDelegate* delegate) {
    delegate->RxMediaPlayerDidSetControls(self, controls);
  });
}

void RxMediaPlayerRemote::OnSetZIndex(SmartPointer<RepObject>, const PackValue& value) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  const uint32_t zIndex = RxAttributeUnsigned(value);
  Tell([self = this, zIndex](RxMediaPlayerRemoteDelegate* delegate) {
    delegate->RxMediaPlayerDidSetZIndex(self, zIndex);
  });
}

void RxMediaPlayerRemote::OnSetVisible(SmartPointer<RepObject>, const PackValue& value) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  const bool visible = RxAttributeBool(value);
  Tell([self = this, visible](RxMediaPlayerRemoteDelegate* delegate) {
    delegate->RxMediaPlayerDidSetVisible(self, visible);
  });
}

void RxMediaPlayerRemote::OnSetMute(SmartPointer<RepObject>, const PackValue& value) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  const bool muted = RxAttributeBool(value);
  Tell([self = this, muted](RxMediaPlayerRemoteDelegate* delegate) { delegate->RxMediaPlayerDidSetMute(self, muted); });
}

void RxMediaPlayerRemote::OnSetVolume(SmartPointer<RepObject>, const PackValue& value) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  const float volume = RxAttributeFloat(value);
  Tell([self = this, volume](RxMediaPlayerRemoteDelegate* delegate) {
    delegate->RxMediaPlayerDidSetVolume(self, volume);
  });
}

void RxMediaPlayerRemote::OnDelete(SmartPointer<RepObject>) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  // Decided on the main thread, after a creation task still queued there.
  PostToMain([](RxMediaPlayerRemote* self) { self->DelegateDelete(); });
}

// Main-thread halves.

void RxMediaPlayerRemote::DelegateCreate() {
  QV_ASSERT_MAIN_THREAD();
  if (m_deleted) return;
  // Without a factory, or when it returns null, the element lives on without a delegate: its state
  // is still kept, and calls meant for the delegate are skipped.
  if (!m_delegate) {
    if (RxMediaPlayerRemoteDelegateFactory* factory = s_delegateFactory.load(std::memory_order_acquire)) {
      m_delegate = factory->CreateRxMediaPlayerRemoteDelegate();
    }
  }
  if (m_delegate) m_delegate->RxMediaPlayerDidCreate(this);
}

void RxMediaPlayerRemote::DelegateDelete() {
  QV_ASSERT_MAIN_THREAD();
  // Guards against a second deletion, which would release the element's own reference twice.
  if (m_deleted) return;
  m_deleted = true;
  RxMediaPlayerRemoteDelegate* delegate = m_delegate;
  // Cleared before the last callback, so GetDelegate already returns null during it and no later
  // task can reach a delegate that has destroyed itself there.
  m_delegate = nullptr;
  if (delegate) delegate->RxMediaPlayerWillDelete(this);
  // Gives up the element's reference on itself. The running task still holds one, so the object
  // outlives this line and goes when its last holder lets go.
  Release();
}

}  // namespace quorvex
