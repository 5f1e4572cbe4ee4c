/*
 * Passes plain text between the device's clipboard and the remote one through a single cached
 * string. The public methods update the cache before calling ForceSyncToRemote, because that
 * method sends the cache and takes no text of its own.
 */
#include "clientlib/ZRPasteboard.h"

#include "app/BrowserInputEvent.h"
#include "clientlib/ZRBrowserClientApp.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/Clipboard.h"

namespace talvo {

std::shared_ptr<ZRPasteboard> ZRPasteboard::Shared() { return platform::Singleton<ZRPasteboard>::Shared(); }

void ZRPasteboard::ForceSyncToRemote() {
  auto app = platform::Singleton<ZRBrowserClientApp>::IfExists();
  quorvex::BrowserClient* client = app ? app->GetBrowserClient() : nullptr;
  // Nothing is queued when the client is missing; the cache stays, and a later sync sends whatever
  // it holds then.
  if (!client || !m_cached) return;
  // Clipboard text is UTF-8 already (the kit's clipboard answers valid
  // UTF-8 only; the engine's writes were checked by its bridge).
  for (int32_t type : {kRemoteTypeFirst, kRemoteTypeSecond}) {
    client->WriteRemoteClipboard(static_cast<quorvex::BrowserInputEvent::ClipboardDataType>(type), *m_cached);
  }
}

void ZRPasteboard::SetString(const std::string& text, bool syncToRemote) {
  PLATFORM_MAIN_ONLY();
  m_cached = text;
  platform::ui::Clipboard::General()->SetText(text);
  if (syncToRemote) ForceSyncToRemote();
}

void ZRPasteboard::SyncFromSystemToRemote() {
  PLATFORM_MAIN_ONLY();
  std::optional<std::string> text = platform::ui::Clipboard::General()->Text();
  if (!text) return;
  m_cached = std::move(text);
  ForceSyncToRemote();
}

std::optional<std::string> ZRPasteboard::String() {
  PLATFORM_MAIN_ONLY();
  std::optional<std::string> text = platform::ui::Clipboard::General()->Text();
  // An empty cache differs from any text, so a first read syncs too. Without clipboard text the
  // older cached string is returned.
  if (text && text != m_cached) {
    m_cached = std::move(text);
    ForceSyncToRemote();
  }
  return m_cached;
}

}  // namespace talvo
