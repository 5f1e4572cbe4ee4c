#pragma once

#include <string>

namespace quorvex {

// RFC 4648 Base64. lineBreaks splits the text into 76-character lines joined
// by line feeds (none at the end); urlSafe writes '-' and '_' for '+' and '/'.
// An empty input leaves output untouched; otherwise output is replaced.
void Base64Encode(const std::string& input, std::string& output, bool lineBreaks, bool urlSafe);

// Trailing '=' are dropped and an inner '=' decodes as zero bits. Any character
// outside the alphabet, white space included, fails. urlSafe also accepts '-'
// and '_'. On failure output is untouched; an empty input succeeds and leaves
// output untouched.
bool Base64Decode(const std::string& input, std::string& output, bool urlSafe);

}  // namespace quorvex
