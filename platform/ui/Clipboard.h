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

// The desktop's clipboard, text only (the presenter's, while one runs).
// Main thread only; shared by the clipboard and whoever installed it.
class DesktopClipboard {
 public:
  virtual ~DesktopClipboard() = default;
  // The desktop's text, within its size limit and as valid UTF-8; nothing
  // when it holds no text (or too much).
  virtual std::optional<std::string> ReadText() = 0;
  virtual void WriteText(const std::string& text) = 0;
};

// The system clipboard of this process: one item, text or a picture. Every
// change, even to the same content, raises the change count and posts
// kClipboardChanged with the clipboard as sender. With a desktop clipboard
// installed, text goes both ways: text set here is also the desktop's, and
// the desktop's text (another program's copy) is what Text answers.
// Main thread only. One per environment (Clipboard::General()).
class Clipboard : public Object {
 public:
  static std::shared_ptr<Clipboard> General() { return Singleton<Clipboard>::Shared(); }

  // Null removes it; the item held here stays.
  void SetDesktop(std::shared_ptr<DesktopClipboard> desktop);

  // Nothing when the item is not text.
  std::optional<std::string> Text() const;
  void SetText(std::string text);
  // Empty when the item is not a picture.
  Picture GetPicture() const;
  void SetPicture(Picture picture);
  bool HasText() const { return Text().has_value(); }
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
  std::shared_ptr<DesktopClipboard> m_desktop;
};

}  // namespace platform::ui
