#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvex {

// Ordering key of a node among its siblings. Positions are byte strings that
// end in a fixed 28-byte suffix; a new one can always be made before, after
// or between existing ones. They are kept compressed (runs of equal bytes as
// a count) in a form whose bytewise order equals the order of the bytes.
//
// A plain copyable value with no thread affinity; each copy is independent.
class UniquePosition {
 public:
  static constexpr size_t kSuffixLength = 28;
  // No position uncompresses to more than this many bytes: a longer form
  // from outside yields an invalid position without allocating it, and a
  // position that could only be made longer is not made (Before, After and
  // Between then give an invalid one).
  static constexpr size_t kMaxUncompressedLength = 1024;

  UniquePosition() = default;
  // From the compressed form. Valid only when it is the canonical compression
  // of valid bytes no longer than kMaxUncompressedLength.
  explicit UniquePosition(const std::string& compressed);
  // From uncompressed bytes that end with the 28-byte suffix.
  UniquePosition(const std::string& uncompressed, const std::string& suffix);

  static UniquePosition InitialPosition(const std::string& suffix);
  static UniquePosition Before(const UniquePosition& x, const std::string& suffix);
  static UniquePosition After(const UniquePosition& x, const std::string& suffix);
  static UniquePosition Between(const UniquePosition& before, const UniquePosition& after,
                                const std::string& suffix);
  static UniquePosition FromBase64String(const std::string& text);
  // count positions in increasing order, spread evenly over the whole range:
  // each is the suffix after a prefix of log256(2 * (count + 1)) bytes
  // (rounded up), and short positions can be made before, after and between
  // them.
  static std::vector<UniquePosition> Spread(size_t count, const std::string& suffix);

  // What Before, After, Between and Spread(count, suffix)[index] give, made
  // in this position's storage. An argument may be this position.
  void AssignBefore(const UniquePosition& x, const std::string& suffix);
  void AssignAfter(const UniquePosition& x, const std::string& suffix);
  void AssignBetween(const UniquePosition& before, const UniquePosition& after, const std::string& suffix);
  void AssignSpread(size_t index, size_t count, const std::string& suffix);

  static bool IsValidSuffix(const std::string& suffix) { return suffix.size() == kSuffixLength; }
  static bool IsValidBytes(const std::string& bytes);

  bool LessThan(const UniquePosition& other) const;
  bool Equals(const UniquePosition& other) const;
  bool IsValid() const { return m_isValid; }
  std::string ToBase64String() const;
  const std::string& GetCompressed() const { return m_compressed; }
  // The uncompressed bytes (empty for an invalid position).
  std::string GetBytes() const;

  // Exposed for tests.
  static std::string Compress(const std::string& bytes);
  // False (out cleared) when the form would exceed maxLength bytes.
  static bool Uncompress(const std::string& compressed, std::string& out,
                         size_t maxLength = kMaxUncompressedLength);
  static bool IsValidCompressed(const std::string& compressed);
  static std::string FindSmallerWithSuffix(const std::string& reference, const std::string& suffix);
  static std::string FindGreaterWithSuffix(const std::string& reference, const std::string& suffix);
  static std::string FindBetweenWithSuffix(const std::string& before, const std::string& after,
                                           const std::string& suffix);

 private:
  static UniquePosition FromBytes(std::string_view bytes);
  // Invalid when bytes are not a valid position's.
  void AssignBytes(std::string_view bytes);
  // AssignBytes of the thread's bytes made, kept for the next position made.
  void AssignMade();
  void Invalidate();

  std::string m_compressed;
  bool m_isValid = false;
};

struct UniquePositionComparator {
  bool operator()(const UniquePosition& a, const UniquePosition& b) const { return a.LessThan(b); }
};

}  // namespace quorvex
