#pragma once

#include <string>
#include <vector>

namespace quorvex {

// Percent-encodes every byte but ASCII letters, digits and "-._~" as "%XX"
// (upper-case hex). Reads up to the first zero byte.
std::string UrlEncode(const std::string& text);
// '+' becomes a blank and "%XY" one byte (a non-hex digit counts as 0); a '%'
// with fewer than two characters after it is copied as it stands. Reads up to
// the first zero byte.
std::string UrlDecode(const std::string& text);

// Splits a URL into scheme, host (everything between "://" and the next '/',
// port and user part included), path and query parameters, and prints it
// back. Nothing is decoded, checked or defaulted; a '#' is an ordinary
// character.
class UrlParser {
 public:
  struct Param {
    std::string name;
    bool hasValue = false;  // the piece held an '='
    std::string value;
  };

  UrlParser() = default;
  explicit UrlParser(const std::string& text);

  void FromString(const std::string& text);
  std::string ToString() const;
  // The path followed by the parameters.
  std::string GetFullPath() const;

  const std::string& GetScheme() const { return m_scheme; }
  const std::string& GetHost() const { return m_host; }
  const std::string& GetPath() const { return m_path; }

  // In query order; users remove and add entries.
  std::vector<Param> m_params;

 private:
  std::string m_scheme;
  std::string m_host;
  std::string m_path;
  // The text held "://", even with an empty scheme.
  bool m_hasSeparator = false;
};

}  // namespace quorvex
