/*
 * Makes and checks a proof that a request head was written by a holder of the shared seed: the MD5
 * string of the seed followed by the head's text. FillXStkAuthHeader adds it after all other
 * lines, so it covers them all; FindValidProof rebuilds the text from the start line and the lines
 * before the proof and compares. Both sides must therefore agree on the seed and on each covered
 * line, order included.
 */
#include "mellic/HttpProxyXStkAuthRequestHandler.h"

#include <strings.h>

#include <cstring>

#include "base/encoding/MD5.h"
#include "platform/foundation/Preferences.h"

namespace quorvex {

const char* const kXStkAuthHeader = "X-STK-Auth";

namespace {

// The rule FindHeader matches names by.
bool IsProofLine(const HttpCommonHeader::HeaderLine& line) {
  const size_t length = strlen(kXStkAuthHeader);
  // Names are stored with their colon, so the 10 characters of the name match an entry of 11.
  return line.first.size() == length + 1 && line.first.back() == ':' &&
         strncasecmp(line.first.c_str(), kXStkAuthHeader, length) == 0;
}

// Compares without stopping at the first difference.
bool SameDigest(const std::string& a, const std::string& b) {
  // The loop indexes b by the length of a.
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace

std::string HttpProxyXStkAuthRequestHandler::DefaultHashSeed() {
  return "Talvo media proxy proof of origin, seed text for the fallback road.\n"
         "Every party that computes or checks the X-STK-Auth value holds this\n"
         "same text; a deployment replaces it through its settings.\n"
         "Change it on both sides at one time, or every check fails...\n";
}

std::string HttpProxyXStkAuthRequestHandler::GetHashSeed() {
  // Read for each proof, so a changed setting counts from the next one.
  std::string seed = platform::Preferences::Standard()->GetString(kHashSeedSettingKey);
  return seed.empty() ? DefaultHashSeed() : seed;
}

std::string HttpProxyXStkAuthRequestHandler::ComputeProof(const std::string& headText) {
  return MD5String(GetHashSeed() + headText);
}

void HttpProxyXStkAuthRequestHandler::FillXStkAuthHeader(HttpRequestHeader& request) {
  // Every earlier proof goes, so that this one is the first.
  while (request.FindHeader(kXStkAuthHeader) != request.GetHeaders().end()) request.DeleteHeader(kXStkAuthHeader);
  // The proof is computed before its own line is added, so it does not cover itself.
  request.AddHeader(kXStkAuthHeader, ComputeProof(request.ToString()));
}

bool HttpProxyXStkAuthRequestHandler::HasValidXStkAuthHeader(const HttpRequestHeader& request) {
  return FindValidProof(request) >= 0;
}

long HttpProxyXStkAuthRequestHandler::FindValidProof(const HttpRequestHeader& request) {
  HttpRequestHeader covered;
  covered.SetStartLine(request.GetStartLine());
  const HttpCommonHeader::HeaderList& lines = request.GetHeaders();
  for (size_t index = 0; index < lines.size(); ++index) {
    if (IsProofLine(lines[index])) {
      const std::string proof = HttpCommonHeader::StripValue(lines[index].second);
      // The first proof line decides, and a wrong one is not made good by a later one. For Host,
      // X-Rewrite-Host, proof the answer is 2; lines after that index are not vouched for.
      return SameDigest(proof, ComputeProof(covered.ToString())) ? static_cast<long>(index) : -1;
    }
    covered.GetHeaders().push_back(lines[index]);
  }
  return -1;
}

}  // namespace quorvex
