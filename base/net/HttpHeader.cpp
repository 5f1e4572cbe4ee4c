/*
 * Splits the text of an HTTP message head into a start line and a list of header lines, and joins
 * the pieces again for printing. Parsing fills m_startLine and m_headers, and lookups and edits
 * work directly on those two, so the stored pieces keep their colons, blanks and CR LF until a
 * getter strips them. The request side finds method, path and version in the start line by the
 * position of its blanks, each time it is asked, and the response side reads its status code in
 * the same way.
 */
#include "base/net/HttpHeader.h"

#include <cctype>
#include <climits>
#include <cstring>

namespace quorvex {

namespace {

const char kCrLf[] = "\r\n";

// Case-insensitive (ASCII) comparison of a stored name part with name + ':'.
bool NamePartMatches(const std::string& namePart, const std::string& name) {
  // The size test comes first, so namePart holds at least one character when back() is read. A
  // line parsed without a colon ends in its LF and so matches no name.
  if (namePart.size() != name.size() + 1 || namePart.back() != ':') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(namePart[i])) !=
        std::tolower(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// With a start line of 16 bytes, "Host: a" plus CR LF (9) and the empty line (2), used becomes 27
// and the one header is stored as "Host:" and " a" with its CR LF.
bool HttpCommonHeader::FromString(const std::string& text, size_t* used) {
  m_startLine.clear();
  m_headers.clear();
  size_t pos = 0;
  for (;;) {
    size_t lineEnd = text.find(kCrLf, pos);
    // A line counts only once its CR LF is there. A last piece without one is not stored, though
    // used still covers it.
    if (lineEnd == std::string::npos) break;
    lineEnd += 2;
    // The first line becomes the start line even when it is empty: its CR LF is stored with it, so
    // m_startLine is set and the next empty line ends the head.
    if (m_startLine.empty()) {
      m_startLine.assign(text, pos, lineEnd - pos);
    } else if (lineEnd - pos == 2) {
      if (used) *used = lineEnd;
      return true;
    } else {
      const char* line = text.data() + pos;
      const void* colon = std::memchr(line, ':', lineEnd - pos);
      if (!colon) {
        m_headers.emplace_back(text.substr(pos, lineEnd - pos), std::string());
      } else {
        size_t nameEnd = pos + (static_cast<const char*>(colon) - line) + 1;
        m_headers.emplace_back(text.substr(pos, nameEnd - pos),
                               text.substr(nameEnd, lineEnd - nameEnd));
      }
    }
    pos = lineEnd;
  }
  if (used) *used = text.size();
  return false;
}

std::string HttpCommonHeader::ToString() const {
  size_t size = m_startLine.size() + 2;
  for (const HeaderLine& line : m_headers) size += line.first.size() + line.second.size();
  std::string text;
  text.reserve(size);
  // The start line brings its own CR LF, so a line given to SetStartLine must end in one too. Only
  // the closing empty line is added here.
  text += m_startLine;
  for (const HeaderLine& line : m_headers) {
    text += line.first;
    text += line.second;
  }
  text += kCrLf;
  return text;
}

HttpCommonHeader::HeaderList::iterator HttpCommonHeader::FindHeader(const std::string& name) {
  for (auto it = m_headers.begin(); it != m_headers.end(); ++it) {
    if (NamePartMatches(it->first, name)) return it;
  }
  return m_headers.end();
}

HttpCommonHeader::HeaderList::const_iterator HttpCommonHeader::FindHeader(
    const std::string& name) const {
  for (auto it = m_headers.begin(); it != m_headers.end(); ++it) {
    if (NamePartMatches(it->first, name)) return it;
  }
  return m_headers.end();
}

std::string HttpCommonHeader::QueryHeader(const std::string& name) const {
  auto it = FindHeader(name);
  return it == m_headers.end() ? std::string() : StripValue(it->second);
}

void HttpCommonHeader::AddHeader(const std::string& name, const std::string& value) {
  m_headers.emplace_back(name + ":", " " + value + kCrLf);
}

// Changes only the first match and keeps the spelling of its stored name; without a match the
// header goes to the end of the list.
void HttpCommonHeader::SetHeader(const std::string& name, const std::string& value) {
  auto it = FindHeader(name);
  if (it == m_headers.end()) {
    AddHeader(name, value);
  } else {
    it->second = " " + value + kCrLf;
  }
}

void HttpCommonHeader::DeleteHeader(const std::string& name) {
  auto it = FindHeader(name);
  if (it != m_headers.end()) m_headers.erase(it);
}

std::string HttpCommonHeader::StripValue(const std::string& rest) {
  size_t begin = rest.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::string();
  size_t end = rest.find_first_of("\r\n", begin);
  return rest.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::string HttpCommonHeader::StripName(const std::string& namePart) {
  if (!namePart.empty() && namePart.back() == ':') {
    return namePart.substr(0, namePart.size() - 1);
  }
  return namePart;
}

HttpRequestHeader::~HttpRequestHeader() = default;

bool HttpRequestHeader::FromString(const std::string& text, size_t* used) {
  if (!HttpCommonHeader::FromString(text, used)) return false;
  std::string path = GetRequestPath();
  size_t hash = path.rfind('#');
  // Setting the path rebuilds the whole start line, so this runs only when there is a fragment to
  // drop; other start lines keep their exact bytes.
  if (hash != std::string::npos) SetRequestPath(path.substr(0, hash));
  return true;
}

std::string HttpRequestHeader::GetRequestMethod() const {
  size_t blank = m_startLine.find(' ');
  return blank == std::string::npos ? std::string() : m_startLine.substr(0, blank);
}

std::string HttpRequestHeader::GetRequestPath() const {
  size_t first = m_startLine.find(' ');
  size_t last = m_startLine.rfind(' ');
  // The path lies between the first and the last blank, so "GET /a b HTTP/1.1" gives "/a b". With
  // a single blank both positions are equal and the path is empty.
  if (first == std::string::npos || last <= first) return std::string();
  return m_startLine.substr(first + 1, last - first - 1);
}

std::string HttpRequestHeader::GetRequestVersion() const {
  size_t last = m_startLine.rfind(' ');
  return last == std::string::npos ? std::string() : StripValue(m_startLine.substr(last + 1));
}

void HttpRequestHeader::SetRequestPath(const std::string& path) {
  // Method and version are read from the old line before the assignment replaces it. The version
  // comes back without its CR LF, which is why one is added.
  m_startLine = GetRequestMethod() + " " + path + " " + GetRequestVersion() + kCrLf;
}

std::string HttpRequestHeader::GetRequestUrl() const {
  return (m_secure ? "https://" : "http://") + QueryHeader("Host") + GetRequestPath();
}

void HttpRequestHeader::SetOriginal(const HttpRequestHeader& head) {
  // Parsed before the old copy goes, so that head may be that copy.
  auto copy = std::make_unique<HttpRequestHeader>();
  copy->FromString(head.ToString());
  m_original = std::move(copy);
}

int HttpResponseHeader::GetStatusCode() const {
  size_t blank = m_startLine.find(' ');
  if (blank == std::string::npos) return 0;
  // "%d" conversion, except that a number outside int gives 0 rather than
  // an undefined value.
  size_t pos = blank + 1;
  while (pos < m_startLine.size() && std::isspace(static_cast<unsigned char>(m_startLine[pos]))) {
    ++pos;
  }
  bool negative = false;
  if (pos < m_startLine.size() && (m_startLine[pos] == '+' || m_startLine[pos] == '-')) {
    negative = m_startLine[pos] == '-';
    ++pos;
  }
  long long value = 0;
  bool digits = false;
  for (; pos < m_startLine.size() && std::isdigit(static_cast<unsigned char>(m_startLine[pos]));
       ++pos) {
    digits = true;
    value = value * 10 + (m_startLine[pos] - '0');
    // Tested after each digit, so value cannot overflow. The bound is one past INT_MAX to let
    // "-2147483648" through; the range test below turns a positive 2147483648 into 0.
    if (value > static_cast<long long>(INT_MAX) + 1) return 0;
  }
  if (!digits) return 0;
  if (negative) value = -value;
  if (value > INT_MAX || value < INT_MIN) return 0;
  return static_cast<int>(value);
}

}  // namespace quorvex
