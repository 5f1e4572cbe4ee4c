#pragma once

#include <cstddef>
#include <string>

namespace quorvex {

// Caller-owned state of an incremental MD5 (RFC 1321). Opaque; plain bytes, so
// it may be copied to fork a digest part way through.
struct MD5Context {
  alignas(8) unsigned char opaque[88];
};

struct MD5Digest_struct {
  unsigned char a[16];
};

void MD5Init(MD5Context* context);
void MD5Update(MD5Context* context, const void* data, size_t length);
// Writes the digest; the context must be initialised again before reuse.
void MD5Final(MD5Digest_struct* digest, MD5Context* context);

// 32 lower-case hexadecimal digits, high nibble first.
std::string MD5DigestToBase16(const MD5Digest_struct& digest);
std::string MD5String(const std::string& text);

}  // namespace quorvex
