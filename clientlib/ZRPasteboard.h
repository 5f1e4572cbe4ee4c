#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace talvo {

// Keeps the device's clipboard (the kit's Clipboard) and the rendering
// server's clipboard in step for plain text, with one cached string: the
// text it last put on or took from the device's clipboard. Text the page
// copies lands on the device's clipboard without an echo back; the device's
// text goes to the server only when a caller asks (a paste the user asked
// for, a link the user copied): it may be anything the user copied
// elsewhere, so it never leaves on its own.
// Threads: main thread only (checked). One per kit environment
// (ZRPasteboard::Shared(); Singleton<ZRPasteboard>::SetFactory picks a
// subclass for tests); dies with the environment.
class ZRPasteboard {
 public:
  // The kinds of clipboard data each remote write is sent as, in order.
  static constexpr int32_t kRemoteTypeFirst = 0;
  static constexpr int32_t kRemoteTypeSecond = 1;

  ZRPasteboard() = default;
  virtual ~ZRPasteboard() = default;
  ZRPasteboard(const ZRPasteboard&) = delete;
  ZRPasteboard& operator=(const ZRPasteboard&) = delete;

  static std::shared_ptr<ZRPasteboard> Shared();

  // The text becomes the cached string and the device clipboard's text;
  // with syncToRemote it is also written to the remote clipboard.
  virtual void SetString(const std::string& text, bool syncToRemote);
  // When the device's clipboard holds text: it becomes the cached string
  // and is written to the remote clipboard, changed or not. Nothing when it
  // holds no text (a picture, or nothing).
  virtual void SyncFromSystemToRemote();
  // The device clipboard's text when it differs from the cached string
  // (then cached and written to the remote clipboard); the cached string.
  virtual std::optional<std::string> String();
  const std::optional<std::string>& CachedString() const { return m_cached; }

 private:
  // The cached string to the remote clipboard, types 0 then 1, when the
  // engine client exists.
  void ForceSyncToRemote();

  std::optional<std::string> m_cached;
};

}  // namespace talvo
