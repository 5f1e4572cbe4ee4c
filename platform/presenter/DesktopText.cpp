/*
 * Brings text from the desktop into the program as valid UTF-8 and passes text back to SDL's
 * clipboard. RepairUtf8 decodes in one pass; AcceptDesktopText puts a length check before it, and
 * ReadText sends what SDL returns through both. Writing hands the text to SDL as it is, with no
 * repair.
 */
#include "platform/presenter/DesktopText.h"

#include <SDL2/SDL_clipboard.h>
#include <SDL2/SDL_error.h>
#include <SDL2/SDL_stdinc.h>

#include <cstring>

#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"

namespace platform::presenter {

std::string RepairUtf8(std::string_view bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    int need = 0;
    // Only the second byte's range depends on the lead byte; the third and fourth take 80 to BF.
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2, hi = 0x9F;  // no surrogates
    } else if (b == 0xF0) {
      need = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3, hi = 0x8F;  // nothing past U+10FFFF
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = i + 1;
    int got = 0;
    while (got < need && j < n) {
      const auto c = static_cast<unsigned char>(bytes[j]);
      const unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
      if (c < l || c > h) break;
      ++j, ++got;
    }
    if (got == need) {
      out.append(bytes.substr(i, j - i));
    } else {
      // E2 82 41 gives one U+FFFD for E2 82; i then moves to j, so 41 is read afresh as "A".
      out += kReplacement;  // the maximal part that began well
    }
    i = j;
  }
  return out;
}

std::optional<std::string> AcceptDesktopText(const char* text, size_t limit) {
  if (!text) return std::nullopt;
  // One byte past the limit is enough to tell too long from just fitting: with limit 4, "abcde"
  // measures 5 and is refused.
  const size_t length = strnlen(text, limit + 1);
  if (length > limit) return std::nullopt;
  return RepairUtf8(std::string_view(text, length));
}

std::optional<std::string> SdlClipboard::ReadText() {
  PLATFORM_MAIN_ONLY();
  if (!SDL_HasClipboardText()) return std::nullopt;
  char* text = SDL_GetClipboardText();
  std::optional<std::string> accepted = AcceptDesktopText(text);
  // A null from SDL also gives nothing, but is not logged as too large.
  if (text && !accepted) {
    LogWrite("presenter: the desktop clipboard's text is larger than 16 MiB; not taken");
  }
  SDL_free(text);
  return accepted;
}

void SdlClipboard::WriteText(const std::string& text) {
  PLATFORM_MAIN_ONLY();
  if (SDL_SetClipboardText(text.c_str()) != 0) {
    LogWrite(std::string("presenter: the desktop clipboard took no text: ") + SDL_GetError());
  }
}

}  // namespace platform::presenter
