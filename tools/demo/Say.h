#pragma once

// The run's narration: formatted lines on standard output, each message
// written whole so lines from several threads never interleave. Any thread.

#include <string>

namespace talvo_demo {

// A message of several lines (text from a server may hold line ends) puts
// its first line's prefix before every later line: no text can start a line
// of its own that reads as another part of the narration.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The message as Say writes it, with its final line end: lines break at
// "\n", "\r", "\v" and "\f" (a "\r\n" is one break); each line after the
// first gets the first line's prefix, its text up to and including the first
// ": " (without one: its leading blanks and two more). Line ends at the end
// are dropped.
std::string PrefixEveryLine(const std::string& message);

// The program's own text of several lines (its usage), written as it stands.
void SayOwnText(const std::string& text);

}  // namespace talvo_demo
