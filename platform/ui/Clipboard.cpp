/*
 * Keeps a single item by having each setter drop the other kind before Changed runs, so whoever
 * hears the notification finds the new item and the raised count already in place.
 */
#include "platform/ui/Clipboard.h"

#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"

namespace platform::ui {

void Clipboard::SetDesktop(std::shared_ptr<DesktopClipboard> desktop) {
  PLATFORM_MAIN_ONLY();
  m_desktop = std::move(desktop);
}

std::optional<std::string> Clipboard::Text() const {
  PLATFORM_MAIN_ONLY();
  // A held picture hides the desktop's text, which SetPicture leaves as it was. With no picture,
  // text kept here answers when the desktop gives none.
  if (m_desktop && !m_picture) {
    if (std::optional<std::string> text = m_desktop->ReadText()) return text;
  }
  return m_text;
}

void Clipboard::SetText(std::string text) {
  PLATFORM_MAIN_ONLY();
  if (m_desktop) m_desktop->WriteText(text);
  m_text = std::move(text);
  m_picture = Picture();
  Changed();
}

Picture Clipboard::GetPicture() const {
  PLATFORM_MAIN_ONLY();
  return m_picture;
}

void Clipboard::SetPicture(Picture picture) {
  PLATFORM_MAIN_ONLY();
  m_picture = std::move(picture);
  m_text.reset();
  Changed();
}

void Clipboard::Clear() {
  PLATFORM_MAIN_ONLY();
  m_text.reset();
  m_picture = Picture();
  Changed();
}

void Clipboard::Changed() {
  ++m_changes;
  NotificationHub::Default()->Post(notify::kClipboardChanged, Self());
}

}  // namespace platform::ui
