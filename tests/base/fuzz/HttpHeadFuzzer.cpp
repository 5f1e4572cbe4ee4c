// libFuzzer target for HTTP heads and authentication challenges, as a
// hostile server or proxy sends them. A complete head prints back exactly
// the bytes it was parsed from; every header value is tried as a challenge
// and answered as the proxy code would.
//
// Input: one mode byte (bit 0: parse as a request head, else a response
// head), then the head text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "base/net/HttpAuth.h"
#include "base/net/HttpHeader.h"

namespace {

using namespace quorvex;

bool FixedCnonce(uint32_t* value) {
  *value = 0x12345678u;
  return true;
}

void AnswerChallenge(const std::string& value) {
  std::string scheme;
  std::map<std::string, std::string> parameters;
  if (!ParseHttpAuthenticate(value, scheme, parameters)) return;
  std::string credentials;
  if (ComputeHttpAuthorization(scheme, parameters, "user", "secret", "CONNECT", "host:443", "",
                               credentials)) {
    // Header injection: nothing the server chose may end the header line.
    if (credentials.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetHttpAuthCnonceSourceForTesting(&FixedCnonce);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool request = (data[0] & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  size_t used = 0;
  if (request) {
    HttpRequestHeader head;
    if (head.FromString(text, &used)) {
      head.GetRequestMethod();
      head.GetRequestUrl();
      HttpRequestHeader copy;
      copy.SetOriginal(head);
    }
    if (used > text.size()) abort();
    return 0;
  }

  HttpResponseHeader head;
  const bool complete = head.FromString(text, &used);
  if (used > text.size()) abort();
  if (complete) {
    if (head.ToString() != text.substr(0, used)) abort();
    HttpResponseHeader again;
    size_t againUsed = 0;
    if (!again.FromString(head.ToString(), &againUsed) || againUsed != used) abort();
  }
  head.GetStatusCode();
  for (const auto& line : head.GetHeaders()) {
    AnswerChallenge(HttpCommonHeader::StripValue(line.second));
  }
  AnswerChallenge(text);
  return 0;
}
