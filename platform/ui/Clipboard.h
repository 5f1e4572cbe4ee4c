#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Environment.h"
#include "platform/foundation/Object.h"
#include "platform/ui/Picture.h"

namespace platform::ui {

namespace notify {
inline constexpr const char* kClipboardChanged = "ClipboardChanged";
}

// The system clipboard of this process: one item, text or a picture. Every
// change, even to the same content, raises the change count and posts
// kClipboardChanged with the clipboard as sender.
// Main thread only. One per environment (Clipboard::General()).
class Clipboard : public Object {
 public:
  static std::shared_ptr<Clipboard> General() { return Singleton<Clipboard>::Shared(); }

  // Nothing when the item is not text.
  std::optional<std::string> Text() const;
  void SetText(std::string text);
  // Empty when the item is not a picture.
  Picture GetPicture() const;
  void SetPicture(Picture picture);
  bool HasText() const { return m_text.has_value(); }
  bool HasPicture() const { return static_cast<bool>(m_picture); }
  void Clear();
  int64_t ChangeCount() const { return m_changes; }

 protected:
  Clipboard() = default;
  friend struct platform::ObjectAccess;

 private:
  void Changed();
  std::optional<std::string> m_text;
  Picture m_picture;
  int64_t m_changes = 0;
};

}  // namespace platform::ui
