/*
 * Computes MD5 digests over data that may arrive in pieces. A digest starts with MD5Init, takes
 * any number of MD5Update calls and ends with MD5Final. Update and Final copy the state out of the
 * opaque context, Absorb gathers bytes into 64-byte blocks, and ProcessBlock folds a full block
 * into the four chaining words. MD5String runs the whole sequence for one string and returns
 * hexadecimal text.
 */
#include "base/encoding/MD5.h"

#include <cstdint>
#include <cstring>

namespace quorvex {

namespace {

// The members fill 16 + 8 + 64 = 88 bytes with no padding between them. Reordering or resizing
// them changes what the bytes of a stored context mean.
struct State {
  uint32_t abcd[4];
  uint64_t length;            // bytes hashed so far
  unsigned char pending[64];  // the unfinished block, length % 64 bytes used
};
static_assert(sizeof(State) == sizeof(MD5Context), "MD5 context must stay 88 bytes");

// The context is raw bytes to its owner; the state is copied in and out so
// that no object lifetime is ever assumed for the buffer.
State Load(const MD5Context* context) {
  State state;
  std::memcpy(&state, context->opaque, sizeof(state));
  return state;
}

void Store(MD5Context* context, const State& state) {
  std::memcpy(context->opaque, &state, sizeof(state));
}

// T[i] = floor(2^32 * |sin(i + 1)|).
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left-rotation amounts, four per round.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

uint32_t RotateLeft(uint32_t x, int n) {
  // n must lie between 1 and 31, since a shift by 32 is undefined; the amounts in kShift run from
  // 4 to 23.
  return (x << n) | (x >> (32 - n));
}

uint32_t LoadLittleEndian(const unsigned char* p) {
  // The bytes are widened before shifting so that a high top byte does not run into the sign bit
  // of an int.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void StoreLittleEndian(uint32_t value, unsigned char* p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

void ProcessBlock(uint32_t abcd[4], const unsigned char* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLittleEndian(block + 4 * i);

  uint32_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];
  for (int i = 0; i < 64; ++i) {
    const int round = i / 16;
    uint32_t f;
    int k;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        k = i;
        break;
      case 1:
        f = (b & d) | (c & ~d);
        // Rounds differ in the order they read the sixteen words: here i = 16 gives 81 % 16 = 1
        // and i = 17 gives 86 % 16 = 6.
        k = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        k = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        k = (7 * i) % 16;
        break;
    }
    // Each step updates one word and the four words rotate roles.
    const uint32_t sum = a + f + x[k] + kSine[i];
    // sum already holds the old a, and c must take b before b changes, so the order of these
    // assignments matters.
    a = d;
    d = c;
    c = b;
    b = b + RotateLeft(sum, kShift[round][i % 4]);
  }
  abcd[0] += a;
  abcd[1] += b;
  abcd[2] += c;
  abcd[3] += d;
}

void Absorb(State& state, const unsigned char* data, size_t length) {
  size_t used = static_cast<size_t>(state.length % 64);
  // used has to be read before the length grows. With 60 bytes pending and 100 arriving, 4
  // complete the block, 64 are hashed straight from data and 32 stay pending.
  state.length += length;

  if (used > 0) {
    const size_t take = length < 64 - used ? length : 64 - used;
    std::memcpy(state.pending + used, data, take);
    data += take;
    length -= take;
    used += take;
    if (used < 64) return;
    ProcessBlock(state.abcd, state.pending);
  }
  for (; length >= 64; data += 64, length -= 64) ProcessBlock(state.abcd, data);
  if (length > 0) std::memcpy(state.pending, data, length);
}

}  // namespace

void MD5Init(MD5Context* context) {
  State state = {};
  state.abcd[0] = 0x67452301;
  state.abcd[1] = 0xefcdab89;
  state.abcd[2] = 0x98badcfe;
  state.abcd[3] = 0x10325476;
  Store(context, state);
}

void MD5Update(MD5Context* context, const void* data, size_t length) {
  // Returning early keeps a null data pointer out of memcpy when there is nothing to add.
  if (length == 0) return;
  State state = Load(context);
  Absorb(state, static_cast<const unsigned char*>(data), length);
  Store(context, state);
}

void MD5Final(MD5Digest_struct* digest, MD5Context* context) {
  State state = Load(context);
  // Taken before padding, because Absorb counts the padding bytes as well.
  const uint64_t bitLength = state.length * 8;

  // A one bit, zeros up to 56 mod 64, then the message length in bits.
  unsigned char padding[64] = {0x80};
  const size_t used = static_cast<size_t>(state.length % 64);
  // With 55 bytes used, one padding byte is enough; with 56 it takes 64, spilling into another
  // block. The eight length bytes then complete a block exactly, so nothing is left pending.
  const size_t padLength = used < 56 ? 56 - used : 120 - used;
  Absorb(state, padding, padLength);
  unsigned char lengthBytes[8];
  for (int i = 0; i < 8; ++i) lengthBytes[i] = static_cast<unsigned char>(bitLength >> (8 * i));
  Absorb(state, lengthBytes, sizeof(lengthBytes));

  for (int i = 0; i < 4; ++i) StoreLittleEndian(state.abcd[i], digest->a + 4 * i);
  // Nothing of the message stays behind in the caller's buffer.
  std::memset(context->opaque, 0, sizeof(context->opaque));
}

std::string MD5DigestToBase16(const MD5Digest_struct& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(32, '0');
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = kHex[digest.a[i] >> 4];
    text[2 * i + 1] = kHex[digest.a[i] & 0x0f];
  }
  return text;
}

std::string MD5String(const std::string& text) {
  MD5Context context;
  MD5Init(&context);
  MD5Update(&context, text.data(), text.size());
  MD5Digest_struct digest;
  MD5Final(&digest, &context);
  return MD5DigestToBase16(digest);
}

}  // namespace quorvex
