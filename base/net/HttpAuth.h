#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace quorvex {

// Splits a "Proxy-Authenticate" / "WWW-Authenticate" value into its scheme and
// parameters. Names and values are kept exactly as written (no unescaping);
// a repeated name keeps its last value. parameters is emptied first; on false
// the parameters read before the failure stay in it.
bool ParseHttpAuthenticate(const std::string& value, std::string& scheme,
                           std::map<std::string, std::string>& parameters);

// Builds the credentials text of an "Authorization" / "Proxy-Authorization"
// header for the Basic and Digest (RFC 2617, MD5 and MD5-sess, auth and
// auth-int) schemes. Fails for other schemes, for Digest without method or
// URI, and when a value that would reach the header contains CR, LF or NUL.
// On false credentials is left unchanged.
bool ComputeHttpAuthorization(const std::string& scheme,
                              const std::map<std::string, std::string>& parameters,
                              const std::string& user, const std::string& password,
                              const std::string& method, const std::string& uri,
                              const std::string& body, std::string& credentials);

// Source of the 32 random bits of a Digest cnonce; false when none could be had.
using HttpAuthCnonceSource = bool (*)(uint32_t* value);

// Replaces the cnonce source (nullptr restores the system's random source).
void SetHttpAuthCnonceSourceForTesting(HttpAuthCnonceSource source);
// Makes the next Digest answer of the process use nc 00000001 again.
void ResetHttpAuthNonceCountForTesting();

}  // namespace quorvex
