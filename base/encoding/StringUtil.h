#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvex {

// Appends the pieces of text between separators to pieces (not cleared first).
// N separators always give N + 1 pieces, empty ones included.
void SplitString(const std::string& text, char separator, std::vector<std::string>& pieces);

// White space is the C locale's isspace set: space, \t, \n, \v, \f, \r.
void ltrim(std::string& text);
void rtrim(std::string& text);
void trim(std::string& text);

std::string IntToString(int64_t value);

// gzip (RFC 1952) of input with zlib's default level. On failure returns false
// and leaves output untouched.
bool Compress(const std::string& input, std::string& output);

}  // namespace quorvex
