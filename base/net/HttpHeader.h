#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/memory/SmartObjectBase.h"

namespace quorvex {

// An HTTP/1.x message head kept exactly as received: the start line and the
// header lines, each with its CR LF, so that parsing and printing again gives
// the same bytes. Lenient and unbounded: callers limit what they feed it.
class HttpCommonHeader : public CommonBase {
 public:
  // Name part: the line through its first ':' (the whole line when it has
  // none). Rest: everything after that ':', blanks and CR LF included.
  using HeaderLine = std::pair<std::string, std::string>;
  using HeaderList = std::vector<HeaderLine>;

  HttpCommonHeader() = default;
  virtual ~HttpCommonHeader() = default;

  // True when a whole head (up to and including the empty line) was found.
  // used receives the bytes taken: through the empty line when complete, the
  // whole text otherwise. An incomplete head keeps the lines read so far.
  virtual bool FromString(const std::string& text, size_t* used = nullptr);
  std::string ToString() const;

  HeaderList::iterator FindHeader(const std::string& name);
  HeaderList::const_iterator FindHeader(const std::string& name) const;
  std::string QueryHeader(const std::string& name) const;
  void AddHeader(const std::string& name, const std::string& value);
  void SetHeader(const std::string& name, const std::string& value);
  void DeleteHeader(const std::string& name);

  static std::string StripValue(const std::string& rest);
  static std::string StripName(const std::string& namePart);

  const std::string& GetStartLine() const { return m_startLine; }
  void SetStartLine(const std::string& line) { m_startLine = line; }
  HeaderList& GetHeaders() { return m_headers; }
  const HeaderList& GetHeaders() const { return m_headers; }

 protected:
  std::string m_startLine;
  HeaderList m_headers;
};

class HttpRequestHeader : public HttpCommonHeader {
 public:
  HttpRequestHeader() = default;
  ~HttpRequestHeader() override;

  // The base parse; a complete head also loses the request path's fragment
  // (from the last '#').
  bool FromString(const std::string& text, size_t* used = nullptr) override;

  std::string GetRequestMethod() const;
  std::string GetRequestPath() const;
  std::string GetRequestVersion() const;
  void SetRequestPath(const std::string& path);
  std::string GetRequestUrl() const;

  // Keeps a fresh parse of head's text; the flags are not copied.
  void SetOriginal(const HttpRequestHeader& head);
  const HttpRequestHeader* GetOriginal() const { return m_original.get(); }

  // Set when the request is meant for an HTTPS origin.
  void SetSecure(bool secure) { m_secure = secure; }
  bool IsSecure() const { return m_secure; }
  // Marks a request sent to the media proxy's fall-back server.
  void SetFallback(bool fallback) { m_fallback = fallback; }
  bool IsFallback() const { return m_fallback; }

 private:
  bool m_secure = false;
  std::unique_ptr<HttpRequestHeader> m_original;
  bool m_fallback = false;
};

class HttpResponseHeader : public HttpCommonHeader {
 public:
  // The number after the first blank of the status line; 0 without one.
  int GetStatusCode() const;
};

}  // namespace quorvex
