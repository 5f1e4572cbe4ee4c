/*
 * Answers an HTTP authentication challenge: ParseHttpAuthenticate splits the header value into a
 * scheme and a parameter map, and ComputeHttpAuthorization turns these, with the user's data, into
 * credentials text. Basic encodes user and password; Digest hashes them together with the server's
 * nonce, the method, the URI and, for auth-int, the body. The nonce counter and the cnonce source
 * are the state shared by the whole process; both are atomic, so concurrent answers need no lock.
 */
#include "base/net/HttpAuth.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "base/encoding/Base64.h"
#include "base/encoding/MD5.h"
#include "base/encoding/StringUtil.h"

namespace quorvex {

namespace {

// Shared by every Digest answer of the process, whatever the server or nonce.
std::atomic<uint32_t> s_nonceCount{1};

// Fills all four bytes or returns false. A getrandom call that fails for a reason other than a
// signal falls through to /dev/urandom, which covers kernels without that call.
bool SystemRandom(uint32_t* value) {
  for (;;) {
    ssize_t n = getrandom(value, sizeof *value, 0);
    if (n == static_cast<ssize_t>(sizeof *value)) return true;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t got = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(value);
  // read may deliver fewer bytes than asked, so they are collected until the value is full. End of
  // file or a real error leaves the loop, and the final size comparison reports the failure.
  while (got < sizeof *value) {
    ssize_t n = read(fd, bytes + got, sizeof *value - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fd);
  return got == sizeof *value;
}

std::atomic<HttpAuthCnonceSource> s_cnonceSource{&SystemRandom};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A missing parameter and an empty one both come back as an empty string; callers that must tell
// them apart look in the map.
std::string GetAttr(const std::map<std::string, std::string>& parameters, const char* name) {
  auto it = parameters.find(name);
  return it == parameters.end() ? std::string() : it->second;
}

// RFC 7616 quoted-string: '"' and '\' are escaped with a backslash.
std::string Quote(const std::string& text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// A CR, LF or NUL in a header value would end the line early and let the
// rest be read as further header lines.
bool IsHeaderSafe(const std::string& text) {
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the string would
  // end after "\r\n".
  return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// Always eight digits, so 1 becomes "00000001"; the ninth byte of the buffer holds the terminator.
std::string Hex8(uint32_t value) {
  char buffer[9];
  snprintf(buffer, sizeof buffer, "%08x", value);
  return buffer;
}

bool ComputeDigest(const std::map<std::string, std::string>& parameters, const std::string& user,
                   const std::string& password, const std::string& method,
                   const std::string& uri, const std::string& body, std::string& credentials) {
  if (method.empty() || uri.empty()) return false;
  const std::string realm = GetAttr(parameters, "realm");
  const std::string nonce = GetAttr(parameters, "nonce");
  const std::string opaque = GetAttr(parameters, "opaque");
  const std::string qopList = GetAttr(parameters, "qop");
  const std::string algorithm = GetAttr(parameters, "algorithm");
  // The body and the qop list are not checked because neither is copied to the header: the body
  // enters only as a hash, and qop is replaced by a fixed word below. Checking before the counter
  // is touched means a refused call uses up no count.
  for (const std::string* value : {&user, &password, &method, &uri, &realm, &nonce, &opaque,
                                   &algorithm}) {
    if (!IsHeaderSafe(*value)) return false;
  }

  uint32_t random = 0;
  if (!s_cnonceSource.load()(&random)) return false;
  const std::string cnonce = Hex8(random);
  // fetch_add returns the old value, so the first answer carries 00000001 and concurrent answers
  // get different counts. A count is used up even when no qop is chosen and nc is not sent.
  const std::string nc = Hex8(s_nonceCount.fetch_add(1));

  std::vector<std::string> pieces;
  SplitString(qopList, ',', pieces);
  std::string qop;
  // "auth" wins wherever it stands in the list: "auth-int,auth" still gives auth. With neither
  // word present qop stays empty, which selects the older response hash without nc and cnonce.
  for (const std::string& piece : pieces) {
    if (piece == "auth") {
      qop = "auth";
      break;
    }
  }
  if (qop.empty()) {
    for (const std::string& piece : pieces) {
      if (piece == "auth-int") {
        qop = "auth-int";
        break;
      }
    }
  }

  std::string a1 = user + ":" + realm + ":" + password;
  // The session variant hashes the plain A1 first and then binds it to this nonce and cnonce.
  if (algorithm == "MD5-sess") a1 = MD5String(a1) + ":" + nonce + ":" + cnonce;
  std::string a2 = method + ":" + uri;
  if (qop == "auth-int") a2 += ":" + MD5String(body);
  const std::string ha1 = MD5String(a1);
  const std::string ha2 = MD5String(a2);
  const std::string response =
      qop.empty() ? MD5String(ha1 + ":" + nonce + ":" + ha2)
                  : MD5String(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);

  // Quoting is applied only to the header text; the hashes above were taken over the unescaped
  // values.
  std::string text = "Digest username=" + Quote(user) + ",realm=" + Quote(realm) +
                     ",nonce=" + Quote(nonce) + ",uri=" + Quote(uri);
  if (!qop.empty()) text += ",qop=" + qop + ",nc=" + nc + ",cnonce=" + Quote(cnonce);
  text += ",response=" + Quote(response);
  // Tested by presence, not content, so that an opaque sent as "" is returned as "" instead of
  // being dropped.
  if (parameters.count("opaque")) text += ",opaque=" + Quote(opaque);
  if (parameters.count("algorithm")) text += ",algorithm=" + Quote(algorithm);
  // Assigned only once everything has succeeded, which keeps the caller's text unchanged on
  // failure.
  credentials = std::move(text);
  return true;
}

}  // namespace

bool ParseHttpAuthenticate(const std::string& value, std::string& scheme,
                           std::map<std::string, std::string>& parameters) {
  parameters.clear();
  const size_t length = value.size();
  size_t pos = 0;
  while (pos < length && IsBlank(value[pos])) ++pos;
  size_t end = pos;
  while (end < length && !IsBlank(value[end])) ++end;
  // Some blank must follow the scheme: "Basic" alone fails and leaves scheme untouched, while
  // "Basic " succeeds with no parameters.
  if (end == length) return false;
  scheme = value.substr(pos, end - pos);
  pos = end;
  while (pos < length && IsBlank(value[pos])) ++pos;
  if (pos == length) return true;

  for (;;) {
    size_t equals = value.find('=', pos);
    if (equals == std::string::npos) return false;
    std::string name = value.substr(pos, equals - pos);
    pos = equals + 1;
    std::string item;
    if (pos < length && value[pos] == '"') {
      // A quoted value runs to the next quote, so its commas stay inside: qop="auth,auth-int" is
      // one parameter.
      size_t close = value.find('"', pos + 1);
      if (close == std::string::npos) return false;
      item = value.substr(pos + 1, close - pos - 1);
      pos = close + 1;
      while (pos < length && (IsBlank(value[pos]) || value[pos] == ',')) ++pos;
    } else {
      size_t comma = value.find(',', pos);
      // An unquoted value runs to the next comma or the end of the text: in "algorithm=MD5,
      // nonce=x" the item is "MD5", and the comma and blank are skipped before the next name.
      if (comma == std::string::npos) comma = length;
      item = value.substr(pos, comma - pos);
      pos = comma;
      if (pos < length) {
        ++pos;
        while (pos < length && IsBlank(value[pos])) ++pos;
      }
    }
    parameters[name] = std::move(item);
    // Tested after storing, so a trailing comma ends the list normally, whereas leftover text
    // without '=' fails in the next round.
    if (pos >= length) return true;
  }
}

bool ComputeHttpAuthorization(const std::string& scheme,
                              const std::map<std::string, std::string>& parameters,
                              const std::string& user, const std::string& password,
                              const std::string& method, const std::string& uri,
                              const std::string& body, std::string& credentials) {
  if (scheme == "Basic") {
    if (!IsHeaderSafe(user) || !IsHeaderSafe(password)) return false;
    std::string encoded;
    Base64Encode(user + ":" + password, encoded, false, false);
    credentials = "Basic " + encoded;
    return true;
  }
  if (scheme == "Digest") {
    return ComputeDigest(parameters, user, password, method, uri, body, credentials);
  }
  return false;
}

void SetHttpAuthCnonceSourceForTesting(HttpAuthCnonceSource source) {
  // Null is replaced here, so ComputeDigest can call the loaded pointer without testing it.
  s_cnonceSource.store(source ? source : &SystemRandom);
}

void ResetHttpAuthNonceCountForTesting() { s_nonceCount.store(1); }

}  // namespace quorvex
