#pragma once

#include <string>

#include "base/net/HttpHeader.h"

namespace quorvex {

// Name of the proof-of-origin header on requests sent to a fallback server.
extern const char* const kXStkAuthHeader;

// The proof that a request sent to a fallback server was made by a party
// holding the shared seed: the MD5 (32 lower-case hex digits) of the seed
// followed by the request head as it stood before the proof was appended.
// The seed is the setting kHashSeedSettingKey of the standard preferences;
// unset or empty, its default. Stateless; any thread.
class HttpProxyXStkAuthRequestHandler {
 public:
  static constexpr const char* kHashSeedSettingKey = "MediaProxyProofSeed";

  static std::string GetHashSeed();
  // The value the setting has until a deployment sets its own.
  static std::string DefaultHashSeed();

  // Replaces every proof on request with one over the head as it now
  // stands; the header goes last.
  static void FillXStkAuthHeader(HttpRequestHeader& request);
  // True when the first proof header holds the digest of the start line and
  // the header lines before it. Lines after the proof are not covered: a
  // receiver keeps only what FindValidProof says is vouched for.
  static bool HasValidXStkAuthHeader(const HttpRequestHeader& request);
  // The index in request's header list of the first proof line when it is
  // valid (as above); -1 otherwise.
  static long FindValidProof(const HttpRequestHeader& request);
  static std::string ComputeProof(const std::string& headText);
};

}  // namespace quorvex
