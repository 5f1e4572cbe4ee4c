/*
 * Relays a media element's events to the view that presents it. The factory asks its delegate for
 * a view and wraps it in a new bridge. From then on each event method forwards its arguments to
 * that view in the same call, through one shared macro that checks the thread and skips the send
 * when no view is held. Will-delete ends this path: it empties the view pointer that all the sends
 * test, and then gives up the reference taken in the constructor.
 */
#include "clientlib/ZRBrowserMediaPlayerBridge.h"

#include "base/thread/ThreadCheck.h"
#include "clientlib/ZRBridgeConversions.h"

namespace quorvex {

namespace {
// The platform's string made from UTF-8 bytes directly: no value when they
// are not UTF-8.
std::optional<std::string> OptionalString(std::string text) {
  // The check comes before the move, while the text is still whole. A rejected string becomes "no
  // value", which the view can tell apart from a string that arrived.
  if (!platform::IsValidUtf8(text)) return std::nullopt;
  return std::optional<std::string>(std::move(text));
}
}  // namespace

// The reference taken here is matched by the one Release in will-delete, so the bridge stays alive
// between the two even if nobody else holds it.
ZRBrowserMediaPlayerBridge::ZRBrowserMediaPlayerBridge(std::shared_ptr<ZRBrowserMediaPlayerBridgeDelegate> view)
    : m_delegate(std::move(view)) {
  // The bridge's own reference, given up at will-delete.
  AddRef();
}

ZRBrowserMediaPlayerBridge::~ZRBrowserMediaPlayerBridge() = default;

// Each event: on the main thread, and only while the view is held.
#define ZR_MEDIA_SEND(call)           \
  do {                                \
    QV_ASSERT_MAIN_THREAD();          \
    if (m_delegate) m_delegate->call; \
  } while (0)

void ZRBrowserMediaPlayerBridge::RxMediaPlayerDidCreate(RxMediaPlayer* player) {
  ZR_MEDIA_SEND(OnBrowserMediaPlayerDidCreate(player));
}

void ZRBrowserMediaPlayerBridge::RxMediaPlayerWillDelete(RxMediaPlayer* player) {
  QV_ASSERT_MAIN_THREAD();
  // Once: a repeated will-delete must not give up a reference not its own.
  if (m_willDeleted) return;
  // Set before the view is told, so a will-delete arriving from inside the view's own handler
  // returns at the check above.
  m_willDeleted = true;
  // Moving the pointer out leaves the member null. Events raised while the view handles this
  // message are therefore dropped, and the local keeps the view alive until the message returns.
  std::shared_ptr<ZRBrowserMediaPlayerBridgeDelegate> view = std::move(m_delegate);
  if (view) view->OnBrowserMediaPlayerWillDelete(player);
  // The view goes here, on the main thread; the bridge when its last
  // reference does.
  view.reset();
  // Comes last because it may destroy the bridge; no member may be touched after it.
  Release();
}

void ZRBrowserMediaPlayerBridge::RxMediaPlayerDidSetParentFrame(RxMediaPlayer* player, uint32_t frameId) {
  ZR_MEDIA_SEND(OnBrowserMediaPlayerDidSetParentFrame(player, frameId));
}

void ZRBrowserMediaPlayerBridge::RxMediaPlayerDidSetFrameRect(RxMediaPlayer* player, const RxIntRect& rect) {
  // The rectangle is converted inside the macro's argument, so the conversion runs only when a
  // view is there to receive it.
  ZR_MEDIA_SEND(OnBrowserMediaPlayerDidSetFrameRect(player, ZRPlatformRect(rect)));
}

void ZRBrowserMediaPlayerBridge::RxMediaPlayerDidSetZIndex(RxMediaPlayer* player, uint32_t zIndex) {
  ZR_MEDIA_SEND(OnBrowserMediaPlayerDidSetZIndex(player, zIndex));
}

void ZRBrowserMediaPlayerBridge::RxMediaPlayerDidSetVisible(RxMediaPlayer* player, bool visible) {
  ZR_MEDIA_SEND(OnBrowserMediaPlayerDidSetVisible(player, visible));
}

void ZRBrowserMediaPlayerBridge::RxMediaPlayerDidSetCurrentTime(RxMediaPlayer* player, float seconds) {
  ZR_MEDIA_SEND(OnBrowserMediaPlayerDidSetCurrentTime(player, seconds));
}

void ZRBrowserMediaPlayerBridge::RxMediaPlayerDidSetControls(RxMediaPlayer* player, bool shown) {
  ZR_MEDIA_SEND(OnBrowserMediaPlayerDidSetControls(player, shown));
}

void ZRBrowserMediaPlayerBridge::RxMediaPlayerDidSetMute(RxMediaPlayer* player, bool muted) {
  ZR_MEDIA_SEND(OnBrowserMediaPlayerDidSetMute(player, muted));
}

void ZRBrowserMediaPlayerBridge::RxMediaPlayerDidSetVolume(RxMediaPlayer* player, float volume) {
  ZR_MEDIA_SEND(OnBrowserMediaPlayerDidSetVolume(player, volume));
}

void ZRBrowserMediaPlayerBridge::RxMediaPlayerDidSetSource(RxMediaPlayer* player, std::string source,
                                                           std::string headers, std::string cookie) {
  // Each string is checked on its own: bad bytes in the headers leave the source and cookie
  // intact. The strings are parameters by value, so they can be moved from here.
  ZR_MEDIA_SEND(OnBrowserMediaPlayerDidSetSource(player, OptionalString(std::move(source)),
                                                 OptionalString(std::move(headers)),
                                                 OptionalString(std::move(cookie))));
}

void ZRBrowserMediaPlayerBridge::RxMediaPlayerDidSetPlayState(RxMediaPlayer* player, bool playing) {
  ZR_MEDIA_SEND(OnBrowserMediaPlayerDidSetPlayState(player, playing));
}

void ZRBrowserMediaPlayerBridge::RxMediaPlayerDidSetRate(RxMediaPlayer* player, float rate) {
  ZR_MEDIA_SEND(OnBrowserMediaPlayerDidSetRate(player, rate));
}

void ZRBrowserMediaPlayerBridge::RxMediaPlayerDidEnterFullscreen(RxMediaPlayer* player) {
  ZR_MEDIA_SEND(OnBrowserMediaPlayerDidEnterFullscreen(player));
}

void ZRBrowserMediaPlayerBridge::RxMediaPlayerDidExitFullscreen(RxMediaPlayer* player) {
  ZR_MEDIA_SEND(OnBrowserMediaPlayerDidExitFullscreen(player));
}

#undef ZR_MEDIA_SEND

RxMediaPlayerRemoteDelegate* ZRBrowserMediaPlayerBridgeFactory::CreateRxMediaPlayerRemoteDelegate() {
  QV_ASSERT_MAIN_THREAD();
  // The locked pointer keeps the delegate alive while it makes the view.
  std::shared_ptr<ZRBrowserMediaPlayerBridgeFactoryDelegate> delegate = m_delegate.lock();
  if (!delegate) return nullptr;
  std::shared_ptr<ZRBrowserMediaPlayerBridgeDelegate> view = delegate->CreateBrowserMediaPlayerBridgeDelegate();
  if (!view) return nullptr;
  // The raw pointer is not leaked: the bridge holds its own reference, which will-delete releases.
  return new ZRBrowserMediaPlayerBridge(std::move(view));
}

}  // namespace quorvex
