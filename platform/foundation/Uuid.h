#pragma once

#include <string>

namespace platform {

// A fresh UUID (random where the system has a random source).
void GenerateUuid(unsigned char out[16]);
// The standard textual form: 8-4-4-4-12 upper-case hexadecimal digits.
std::string UuidToText(const unsigned char uuid[16]);

}  // namespace platform
