#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "platform/graphics/Geometry.h"

namespace platform::ui {

// A range of UTF-16 code units: where it starts and how many it spans;
// location kNotFound for none. A plain value; any thread.
struct TextRange {
  static constexpr int64_t kNotFound = std::numeric_limits<int64_t>::max();

  int64_t location = kNotFound;
  int64_t length = 0;

  static TextRange None() { return TextRange{}; }
  bool Found() const { return location != kNotFound; }
  int64_t End() const { return location + length; }
  bool operator==(const TextRange&) const = default;
};

// The keyboard a text client asks for, by the kinds' usual numbers.
enum class KeyboardKind {
  kDefault = 0,
  kAscii = 1,
  kNumbersAndPunctuation = 2,
  kUrl = 3,
  kNumberPad = 4,
  kPhonePad = 5,
  kNamePhonePad = 6,
  kEmail = 7,
  kDecimalPad = 8,
};

// The title of the keyboard's return key.
enum class ReturnKey {
  kDefault = 0,
  kGo = 1,
  kWebSearch = 2,
  kJoin = 3,
  kNext = 4,
  kRoute = 5,
  kSearch = 6,
  kSend = 7,
  kDirectorySearch = 8,
  kDone = 9,
  kEmergencyCall = 10,
};

enum class Capitalisation { kNone = 0, kWords = 1, kSentences = 2, kAll = 3 };
// Correction and spell checking: left to the system (default), off or on.
enum class TextCheck { kDefault = 0, kNo = 1, kYes = 2 };

// What a text client tells the keyboard about itself. Reported, never
// applied: the keyboard types exactly what it is given.
struct TextTraits {
  KeyboardKind keyboard = KeyboardKind::kDefault;
  ReturnKey returnKey = ReturnKey::kDefault;
  Capitalisation capitalisation = Capitalisation::kSentences;
  TextCheck correction = TextCheck::kDefault;
  TextCheck spellChecking = TextCheck::kDefault;
  bool secure = false;
  bool operator==(const TextTraits&) const = default;
};

// A responder that takes typed text: the keyboard's typing calls reach the
// focused responder through this interface. Text is UTF-16; every offset and
// range counts UTF-16 code units from the start of the text. Offsets inside
// a surrogate pair or a grapheme cluster move to its start. Geometry is in
// the client's own (view) coordinates.
// Main thread only, like the responder that answers it.
class TextInputClient {
 public:
  virtual ~TextInputClient() = default;

  virtual const std::u16string& Text16() const = 0;
  virtual TextRange SelectedRange() const = 0;
  virtual void SetSelectedRange(TextRange range) = 0;
  // The composition (marked text) an input method is building; kNotFound
  // when none.
  virtual TextRange MarkedRange() const = 0;

  // Replaces the marked text, else the selection, with text (committing any
  // composition); the caret follows the inserted text.
  virtual void InsertText(const std::u16string& text) = 0;
  // Erases the selection, else the grapheme cluster before the caret.
  virtual void DeleteBackward() = 0;
  // Replaces the marked text (else the selection) with text, marked;
  // selection is relative to the marked text. Empty text ends the
  // composition without committing anything.
  virtual void SetMarkedText(const std::u16string& text, TextRange selection) = 0;
  // Commits the marked text as it stands.
  virtual void UnmarkText() = 0;
  virtual void ReplaceRange(TextRange range, const std::u16string& text) = 0;
  // Empty for a range outside the text.
  virtual std::u16string TextInRange(TextRange range) const = 0;
  // The caret's rectangle before the character at offset.
  virtual Rect CaretRect(int64_t offset) const = 0;
  // The offset nearest point (at a grapheme boundary).
  virtual int64_t OffsetAtPoint(Point point) const = 0;
  // The return key: a field asks and ends, an area breaks the line.
  virtual void InsertReturn() = 0;
  virtual TextTraits Traits() const = 0;
};

// UTF-8 to UTF-16 (platform::Utf8ToUtf16): ill-formed sequences become
// U+FFFD, never dropped or cut; when any was replaced and what names the
// text, one log line says so (without the text).
std::u16string Utf16FromUtf8(const std::string& utf8, const char* what = nullptr);
// UTF-16 to UTF-8: an unpaired surrogate becomes U+FFFD.
std::string Utf8FromUtf16(const std::u16string& utf16);
std::string Utf8FromUtf16(const char16_t* utf16, size_t length);

// Grapheme clusters (the cursor positions of the text's paragraph) near an
// offset of text. The rules are read over a window of at most kGraphemeWindow
// code units before offset (from the paragraph's start when nearer), so one
// call costs a bounded amount whatever the text's length.
inline constexpr int64_t kGraphemeWindow = 1024;
// The start of the cluster holding offset (offset itself at a boundary).
int64_t GraphemeStart(const std::u16string& text, int64_t offset);
// The boundary before offset (0 at the start).
int64_t PreviousGrapheme(const std::u16string& text, int64_t offset);
// The boundary after offset (the length at the end).
int64_t NextGrapheme(const std::u16string& text, int64_t offset);
// How many clusters text[from, to) holds, from a boundary at from, in one
// pass over that range (the rules read over it alone).
int64_t GraphemeCount(const std::u16string& text, int64_t from, int64_t to);

}  // namespace platform::ui
