/*
 * Checks the parser for authentication challenges and the function that turns a parsed challenge
 * plus a login into Basic or Digest credentials. Table-driven cases and fixed vectors come first,
 * comparing exact text, and later tests hand the computed credentials to squid's helpers and a
 * Python script that recompute the result on their own. The nonce count and the cnonce source are
 * process-wide state, so the fixture resets the count around each test and drops the injected
 * source afterwards. Tests that expect an exact response install a fixed cnonce before their first
 * call.
 */
#include "base/net/HttpAuth.h"

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/Hex.h"
#include "testing/fakes/TempDir.h"
#include "testing/peers/PythonOracle.h"
#include "testing/process/ChildProcess.h"

namespace quorvex {
namespace {

using Params = std::map<std::string, std::string>;
using testing_support::RunProgram;
using testing_support::ToHex;

const char kBasicHelper[] = "/usr/lib/squid/basic_ncsa_auth";
const char kDigestHelper[] = "/usr/lib/squid/digest_file_auth";

class HttpAuthTest : public ::testing::Test {
 protected:
  // Expected texts contain absolute counts such as nc=00000001, which hold only when counting
  // restarts for each test, whatever ran before in the same process.
  void SetUp() override { ResetHttpAuthNonceCountForTesting(); }
  void TearDown() override {
    // Without this a fixed or failing cnonce source would leak into later tests, and the one that
    // expects three different random values would fail.
    SetHttpAuthCnonceSourceForTesting(nullptr);
    ResetHttpAuthNonceCountForTesting();
  }
};

// The value prints as 0a4f113b, the cnonce of the RFC 2617 example. Its leading zero also shows
// that the text is padded to eight digits.
bool FixedCnonce(uint32_t* value) {
  *value = 0x0a4f113b;
  return true;
}

// Reports failure and leaves the output alone, standing in for a random source that can't deliver.
bool FailingCnonce(uint32_t*) { return false; }

// ---------------------------------------------------------------------------
// ParseHttpAuthenticate

struct ParseCase {
  // The first member is the input and the rest is what the parser must return and leave in its two
  // outputs, also when it fails.
  const char* text;
  bool ok;
  const char* scheme;
  Params params;
};

TEST_F(HttpAuthTest, ParseTable) {
  // An unquoted value runs up to the next comma, so in "a=1 , b" it is "1 " with its blank. A
  // quoted value ends at the next quote, so commas and '=' inside it are plain text. Names are
  // case-sensitive and a repeated name takes the last value. A scheme needs a blank after it:
  // "Basic" alone fails and leaves the scheme empty, while "Basic " succeeds with no parameters.
  const ParseCase cases[] = {
      {"Basic realm=x", true, "Basic", {{"realm", "x"}}},
      {"Basic", false, "", {}},
      {"", false, "", {}},
      {"   ", false, "", {}},
      {"Basic ", true, "Basic", {}},
      {" \tDigest\ta=1", true, "Digest", {{"a", "1"}}},
      {"Digest a=1, b=\"2\"", true, "Digest", {{"a", "1"}, {"b", "2"}}},
      {"Digest a=1 , b=\"2\"", true, "Digest", {{"a", "1 "}, {"b", "2"}}},
      {"Digest realm=\"a\", nonce=\"b\", qop=\"auth,auth-int\"", true, "Digest",
       {{"realm", "a"}, {"nonce", "b"}, {"qop", "auth,auth-int"}}},
      // Blanks after the scheme are skipped; blanks before '=' belong to the name.
      {"Digest   a =1", true, "Digest", {{"a ", "1"}}},
      {"Digest a=1,a=2", true, "Digest", {{"a", "2"}}},
      {"Digest a=", true, "Digest", {{"a", ""}}},
      {"Digest a=1,", true, "Digest", {{"a", "1"}}},
      {"Digest a=\"1\",,\t, b=2", true, "Digest", {{"a", "1"}, {"b", "2"}}},
      {"Digest a=\"1\"b=2", true, "Digest", {{"a", "1"}, {"b", "2"}}},
      {"Digest a=\"x,y=z\"", true, "Digest", {{"a", "x,y=z"}}},
      {"Digest A=1, a=2", true, "Digest", {{"A", "1"}, {"a", "2"}}},
      // Failures keep what was stored before them.
      {"Digest a=\"x", false, "Digest", {}},
      {"Digest a=1, b", false, "Digest", {{"a", "1"}}},
      {"Digest a=1, b=\"2", false, "Digest", {{"a", "1"}}},
      // A backslash does not escape the quote: the value ends at it and the
      // remainder has no '='.
      {"Digest a=\"x\\\"y\"", false, "Digest", {{"a", "x\\"}}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::string scheme;
    // A stale entry is planted so that a parser that merely added to the map would be caught. The
    // expected maps never hold it, not even for failing input.
    Params params = {{"stale", "from an earlier challenge"}};
    EXPECT_EQ(c.ok, ParseHttpAuthenticate(c.text, scheme, params));
    EXPECT_EQ(c.scheme, scheme);
    EXPECT_EQ(c.params, params);
  }
}

// ---------------------------------------------------------------------------
// ComputeHttpAuthorization: Basic

TEST_F(HttpAuthTest, BasicCredentials) {
  // The credentials are the base64 form of user, colon, password. The colon stays when both parts
  // are empty, so the shortest input is ":" and encodes to "Og==".
  struct Case {
    const char* user;
    const char* password;
    const char* expected;
  };
  const Case cases[] = {
      {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},  // RFC 2617 section 2
      {"Aladdin", "", "Basic QWxhZGRpbjo="},
      {"", "", "Basic Og=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string credentials;
    // Basic needs neither challenge parameters nor a method and URI, so all of them are left empty
    // here. Digest refuses an empty method or URI.
    ASSERT_TRUE(ComputeHttpAuthorization("Basic", {}, c.user, c.password, "", "", "", credentials));
    EXPECT_EQ(c.expected, credentials);
  }
}

TEST_F(HttpAuthTest, OtherSchemesAndMissingDigestInputsFail) {
  // Realm and nonce are present, so a refusal below can only come from the scheme, the method or
  // the URI.
  const Params challenge = {{"realm", "r"}, {"nonce", "n"}};
  struct Case {
    const char* scheme;
    const char* method;
    const char* uri;
  };
  // Scheme names are matched with exact case, which is why "basic" and "digest" fail although
  // "Basic" and "Digest" work.
  const Case cases[] = {
      {"NTLM", "GET", "/"}, {"basic", "GET", "/"},  {"digest", "GET", "/"},
      {"", "GET", "/"},     {"Digest", "", "/"},    {"Digest", "GET", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + " " + c.method + " " + c.uri);
    // The marker shows that a failed call leaves the caller's string as it was instead of clearing
    // it or writing part of a result.
    std::string credentials = "untouched";
    EXPECT_FALSE(ComputeHttpAuthorization(c.scheme, challenge, "u", "p", c.method, c.uri, "",
                                          credentials));
    EXPECT_EQ("untouched", credentials);
  }
  // Failed attempts do not use up nonce counts.
  std::string credentials;
  // This is the first successful call since the fixture reset the count, so it must get 1 despite
  // the six failures above. It also shows that a challenge without realm and nonce is still
  // answered.
  ASSERT_TRUE(ComputeHttpAuthorization("Digest", {{"qop", "auth"}}, "u", "p", "GET", "/", "",
                                       credentials));
  EXPECT_NE(std::string::npos, credentials.find(",nc=00000001,"));
}

// ---------------------------------------------------------------------------
// ComputeHttpAuthorization: Digest

const Params kRfcChallenge = {{"realm", "testrealm@host.com"},
                              {"qop", "auth,auth-int"},
                              {"nonce", "dcd98b7102dd2f0e8b11d0f600bfb0c093"},
                              {"opaque", "5ccc069c403ebaf9f0171e9517f40e41"}};

// The challenge offers both auth and auth-int, and auth is chosen. Comparing the whole text also
// fixes the order of the items and which are quoted: qop and nc are bare, the others are not. The
// response covers the count and the cnonce, so both must have their known values, 00000001 and
// 0a4f113b.
TEST_F(HttpAuthTest, DigestRfc2617Example) {
  SetHttpAuthCnonceSourceForTesting(&FixedCnonce);
  std::string credentials;
  ASSERT_TRUE(ComputeHttpAuthorization("Digest", kRfcChallenge, "Mufasa", "Circle Of Life", "GET",
                                       "/dir/index.html", "", credentials));
  EXPECT_EQ(
      "Digest username=\"Mufasa\",realm=\"testrealm@host.com\","
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\",uri=\"/dir/index.html\","
      "qop=auth,nc=00000001,cnonce=\"0a4f113b\","
      "response=\"6629fae49393a05397450978507c4ef1\","
      "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
      credentials);
}

TEST_F(HttpAuthTest, DigestWithoutQop) {
  SetHttpAuthCnonceSourceForTesting(&FixedCnonce);
  // Works on a copy because the shared challenge is used by other tests. Opaque is removed as
  // well, so that the text must end right after the response.
  Params challenge = kRfcChallenge;
  challenge.erase("qop");
  challenge.erase("opaque");
  std::string credentials;
  ASSERT_TRUE(ComputeHttpAuthorization("Digest", challenge, "Mufasa", "Circle Of Life", "GET",
                                       "/dir/index.html", "", credentials));
  // MD5(HA1 ":" nonce ":" HA2), without nc, cnonce or qop.
  EXPECT_EQ(
      "Digest username=\"Mufasa\",realm=\"testrealm@host.com\","
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\",uri=\"/dir/index.html\","
      "response=\"670fd8c2df070c60b045671b8b24ff02\"",
      credentials);
}

TEST_F(HttpAuthTest, DigestNonceCountIsProcessWideAndCnonceIsRandomHex) {
  const Params challenge = {{"realm", "r"}, {"nonce", "n"}, {"qop", "auth"}};
  // No cnonce source is installed here, so the value comes from the default one and only its form
  // can be checked. The two groups capture the count and the cnonce.
  const std::regex form(
      "Digest username=\"u\",realm=\"r\",nonce=\"n\",uri=\"/\",qop=auth,nc=([0-9a-f]{8}),"
      "cnonce=\"([0-9a-f]{8})\",response=\"[0-9a-f]{32}\"");
  std::set<std::string> cnonces;
  for (int i = 1; i <= 3; ++i) {
    std::string credentials;
    // A different server and nonce still takes the next count.
    Params next = challenge;
    next["nonce"] = "n";
    ASSERT_TRUE(ComputeHttpAuthorization("Digest", next, "u", "p", "GET", "/", "", credentials));
    // The match refers into the credentials string instead of owning text, so that string has to
    // stay alive and unchanged until both groups are read.
    std::smatch match;
    ASSERT_TRUE(std::regex_match(credentials, match, form)) << credentials;
    // Eight hex digits and the terminating zero.
    char expected[9];
    snprintf(expected, sizeof expected, "%08x", i);
    EXPECT_EQ(expected, match[1].str());
    cnonces.insert(match[2].str());
  }
  // 32 random bits repeating within three draws would point at a broken source.
  EXPECT_EQ(3u, cnonces.size());
}

TEST_F(HttpAuthTest, DigestNonceCountIsAtomicAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  const Params challenge = {{"realm", "r"}, {"nonce", "n"}, {"qop", "auth"}};
  // One list per thread, all created before any thread starts. Each thread appends only to its own
  // list, so the lists need no lock and the nonce count is the only thing the threads compete for.
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    // The other captures are references, valid because all threads are joined before those objects
    // go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string credentials;
        // A failed call is skipped here and shows up later as a missing count, since the final
        // size check expects a result from every round.
        if (!ComputeHttpAuthorization("Digest", challenge, "u", "p", "GET", "/", "", credentials))
          continue;
        size_t at = credentials.find(",nc=");
        // The offset of 4 skips ",nc=" itself, leaving the eight digits.
        if (at != std::string::npos) seen[t].push_back(credentials.substr(at + 4, 8));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& list : seen) all.insert(list.begin(), list.end());
  // A set drops duplicates, so two threads given the same count would make it smaller than 4 * 300
  // = 1200. Together with the first and last values this proves that the counts are exactly 1 to
  // 1200, without gaps.
  ASSERT_EQ(static_cast<size_t>(kThreads * kEach), all.size());
  EXPECT_EQ("00000001", *all.begin());
  char last[9];
  // 1200 is 000004b0 in hex. Zero-padded digits of equal width sort as text in numeric order, so
  // the last set element is the largest count.
  snprintf(last, sizeof last, "%08x", kThreads * kEach);
  EXPECT_EQ(last, *all.rbegin());
}

TEST_F(HttpAuthTest, DigestOptionalItemsAndQopSelection) {
  SetHttpAuthCnonceSourceForTesting(&FixedCnonce);
  struct Case {
    Params challenge;
    const char* expectedQop;  // item text, empty when there must be none
    const char* expectedTail;
  };
  // With "auth-int, auth" the pieces are "auth-int" and " auth"; the second doesn't match because
  // of its blank, so auth-int is used. Without the blank both match and auth wins, whatever the
  // order. If no piece matches, the answer is built as if no qop had been offered. Opaque and
  // algorithm are echoed whenever the challenge has them, even when empty, with opaque first.
  const Case cases[] = {
      {{{"qop", "auth"}, {"algorithm", "MD5"}}, "qop=auth", ",algorithm=\"MD5\""},
      {{{"qop", "auth"}, {"algorithm", ""}}, "qop=auth", ",algorithm=\"\""},
      {{{"qop", "auth"}, {"opaque", ""}}, "qop=auth", ",opaque=\"\""},
      {{{"opaque", "o"}, {"algorithm", "MD5-sess"}}, "", ",opaque=\"o\",algorithm=\"MD5-sess\""},
      // Pieces are split at commas only and matched exactly.
      {{{"qop", "auth-int, auth"}}, "qop=auth-int", "\""},
      {{{"qop", "auth-int,auth"}}, "qop=auth", "\""},
      {{{"qop", " auth"}}, "", "\""},
      {{{"qop", "AUTH"}}, "", "\""},
      {{{"qop", "token"}}, "", "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expectedQop + std::string(" / ") + c.expectedTail);
    std::string credentials;
    ASSERT_TRUE(ComputeHttpAuthorization("Digest", c.challenge, "u", "p", "GET", "/", "body",
                                         credentials));
    const std::string qop = c.expectedQop;
    // Count and cnonce belong to qop, so all three items must be absent together.
    if (qop.empty()) {
      EXPECT_EQ(std::string::npos, credentials.find(",qop="));
      EXPECT_EQ(std::string::npos, credentials.find(",nc="));
      EXPECT_EQ(std::string::npos, credentials.find(",cnonce="));
    } else {
      EXPECT_NE(std::string::npos, credentials.find(",uri=\"/\"," + qop + ",nc="));
    }
    const std::string tail = c.expectedTail;
    // The sizes are unsigned: if the text were shorter than the tail, the subtraction below would
    // wrap and substr would throw instead of reporting a plain failure.
    ASSERT_GE(credentials.size(), tail.size());
    EXPECT_EQ(tail, credentials.substr(credentials.size() - tail.size())) << credentials;
  }
}

TEST_F(HttpAuthTest, QuotedValuesAreEscaped) {
  SetHttpAuthCnonceSourceForTesting(&FixedCnonce);
  // As plain text the values are a"b, c\d and \". The last consists only of characters that need a
  // backslash, so its two characters become four in the header.
  const Params challenge = {{"realm", "a\"b"}, {"nonce", "c\\d"}, {"opaque", "\\\""}};
  std::string credentials;
  ASSERT_TRUE(ComputeHttpAuthorization("Digest", challenge, "Mu\"fa\\sa", "p", "GET", "/x\"y",
                                       "", credentials));
  const std::string head =
      "Digest username=\"Mu\\\"fa\\\\sa\",realm=\"a\\\"b\",nonce=\"c\\\\d\",uri=\"/x\\\"y\","
      "response=\"";
  // The response is skipped over, as this test is about the quoting alone. That the hashes use the
  // unescaped values is checked with Python further down.
  EXPECT_EQ(head, credentials.substr(0, head.size()));
  const std::string tail = "\",opaque=\"\\\\\\\"\"";
  EXPECT_EQ(tail, credentials.substr(credentials.size() - tail.size()));
}

TEST_F(HttpAuthTest, ValuesWithLineBreaksOrNulAreRefused) {
  const Params base = {{"realm", "r"}, {"nonce", "n"}, {"opaque", "o"}, {"algorithm", "MD5"},
                       {"qop", "auth"}};
  // The NUL is built with an explicit length because a literal holding only "\0" would convert to
  // an empty string. The last entry would start a header line of its own if it were copied into
  // the credentials.
  const std::string bad[] = {"\r", "\n", std::string(1, '\0'), "x\r\nProxy-Agent: evil"};
  // The names array below is indexed by these values, so both must keep the same order. The final
  // entry is the loop bound and not a field.
  enum Field { kUser, kPassword, kMethod, kUri, kRealm, kNonce, kOpaque, kAlgorithm, kCount };
  const char* names[] = {"user", "password", "method", "uri", "realm", "nonce", "opaque",
                         "algorithm"};
  for (const std::string& b : bad) {
    for (int f = 0; f < kCount; ++f) {
      // The bad text is shown in hex because line breaks and NUL would garble the trace.
      SCOPED_TRACE(std::string(names[f]) + " with " + ToHex(b));
      // Starts from the good values each time, so exactly one field is bad per round and a refusal
      // can be put down to that field.
      Params challenge = base;
      std::string user = "u", password = "p", method = "GET", uri = "/";
      switch (f) {
        case kUser: user += b; break;
        case kPassword: password += b; break;
        case kMethod: method += b; break;
        case kUri: uri += b; break;
        case kRealm: challenge["realm"] += b; break;
        case kNonce: challenge["nonce"] += b; break;
        case kOpaque: challenge["opaque"] += b; break;
        case kAlgorithm: challenge["algorithm"] += b; break;
      }
      std::string credentials = "untouched";
      EXPECT_FALSE(ComputeHttpAuthorization("Digest", challenge, user, password, method, uri, "",
                                            credentials));
      EXPECT_EQ("untouched", credentials);
      // Basic uses only the user and the password, so the other fields have nothing to check
      // there.
      if (f == kUser || f == kPassword) {
        EXPECT_FALSE(ComputeHttpAuthorization("Basic", {}, user, password, "", "", "",
                                              credentials));
        EXPECT_EQ("untouched", credentials);
      }
    }
  }
  // The body is only hashed, so any byte is fine there.
  std::string credentials;
  // The length of 5 is given explicitly, since the string would otherwise end at the embedded NUL
  // and lose the last byte. Using auth-int makes the body part of the hash.
  EXPECT_TRUE(ComputeHttpAuthorization("Digest", {{"qop", "auth-int"}}, "u", "p", "POST", "/",
                                       std::string("a\r\n\0b", 5), credentials));
}

TEST_F(HttpAuthTest, DigestFailsWithoutRandomness) {
  // The challenge used here offers qop, so a cnonce is required. When none can be drawn the whole
  // call has to fail; it must not fall back to an answer without qop or with a made-up value.
  SetHttpAuthCnonceSourceForTesting(&FailingCnonce);
  std::string credentials = "untouched";
  EXPECT_FALSE(ComputeHttpAuthorization("Digest", kRfcChallenge, "u", "p", "GET", "/", "",
                                        credentials));
  EXPECT_EQ("untouched", credentials);
}

// ---------------------------------------------------------------------------
// Independent checks: squid's authentication helpers and Python's hashlib.

// Reads a Digest credentials text the way a server does (RFC 7616
// quoted-strings), checks its items against the request and recomputes the
// response from the HA1 line: either a helper's answer (OK ha1="...") or the
// password for Python to hash itself. Prints OK or what is wrong.
const char kDigestVerifier[] = R"PY(
import hashlib, re, sys
lines = sys.stdin.read().split("\n")
h = lambda x: bytes.fromhex(x).decode("utf-8")
cred, ha1line, user, realm, password, method, uri, body, nonce = [h(x) for x in lines[:9]]
md5 = lambda s: hashlib.md5(s.encode("utf-8")).hexdigest()
def fail(msg):
    print("BAD " + msg); sys.exit(0)
if not cred.startswith("Digest "): fail("scheme")
rest, items, quoted, i = cred[7:], {}, {}, 0
while i < len(rest):
    j = rest.index("=", i); k = rest[i:j]; i = j + 1
    if rest[i] == '"':
        i += 1; v = ""
        while rest[i] != '"':
            if rest[i] == "\\": i += 1
            v += rest[i]; i += 1
        i += 1; quoted[k] = True
    else:
        j = rest.find(",", i); j = len(rest) if j < 0 else j
        v = rest[i:j]; i = j; quoted[k] = False
    if k in items: fail("repeated " + k)
    items[k] = v
    if i < len(rest):
        if rest[i] != ",": fail("separator at %d" % i)
        i += 1
for k, want in (("username", user), ("realm", realm), ("nonce", nonce), ("uri", uri)):
    if items.get(k) != want or not quoted[k]: fail(k + "=" + repr(items.get(k)))
m = re.match(r'OK ha1="([0-9a-f]{32})"', ha1line)
ha1 = m.group(1) if m else md5(user + ":" + realm + ":" + password)
alg = items.get("algorithm", "MD5")
qop = items.get("qop")
if alg.lower() == "md5-sess":
    ha1 = md5(ha1 + ":" + nonce + ":" + items["cnonce"])
a2 = method + ":" + uri
if qop == "auth-int":
    a2 += ":" + hashlib.md5(body.encode("utf-8")).hexdigest()
if qop:
    if quoted["qop"] or quoted["nc"] or not quoted["cnonce"]: fail("quoting of qop/nc/cnonce")
    if not re.fullmatch("[0-9a-f]{8}", items["nc"]) or not re.fullmatch("[0-9a-f]{8}", items["cnonce"]):
        fail("nc/cnonce form")
    expect = md5(ha1 + ":" + nonce + ":" + items["nc"] + ":" + items["cnonce"] + ":" + qop + ":" + md5(a2))
else:
    if "nc" in items or "cnonce" in items: fail("nc/cnonce without qop")
    expect = md5(ha1 + ":" + nonce + ":" + md5(a2))
print("OK" if items.get("response") == expect else "MISMATCH " + items.get("response", "") + " " + expect)
)PY";

// One request together with the challenge it answers. The last member is false where the client's
// password differs from the stored one, so that the verifier is also shown to reject something.
struct DigestCase {
  const char* name;
  Params challenge;
  const char* user;
  const char* password;  // what the client sends
  const char* method;
  const char* uri;
  const char* body;
  bool expectMatch;
};

// Runs the Python script on one set of credentials and returns what it prints. If the HA1 line
// holds a helper's answer, the script uses that and ignores the stored password; otherwise it
// hashes user, realm and password itself.
std::string VerifyDigest(const DigestCase& c, const std::string& credentials,
                         const std::string& ha1Line, const std::string& storedPassword) {
  std::string input;
  // The script unpacks nine lines by position, so this order must match its assignment. Hex keeps
  // line breaks, quotes and UTF-8 bytes within one line, and an empty field becomes an empty line
  // that still holds its place. An absent realm or nonce is passed as empty.
  for (const std::string& field :
       {credentials, ha1Line, std::string(c.user), c.challenge.count("realm") ? c.challenge.at("realm") : "",
        storedPassword, std::string(c.method), std::string(c.uri),
        std::string(c.body), c.challenge.count("nonce") ? c.challenge.at("nonce") : ""}) {
    input += ToHex(field) + "\n";
  }
  std::string output;
  // This text equals neither the "OK" line nor a "MISMATCH" prefix, so a script that could not run
  // fails both kinds of expectation.
  if (!testing_support::RunPython(kDigestVerifier, input, output)) return "python failed";
  return output;
}

// The account stored in the Digest password file. The realm has to equal the one in the RFC
// challenge, because the helper hashes the realm it is asked about while the client hashes the one
// from the challenge.
const char kHelperUser[] = "Mufasa";
const char kHelperPassword[] = "Circle Of Life";
const char kHelperRealm[] = "testrealm@host.com";

// Every case uses the same user and realm, so one password file serves them all. The cases cover
// both qop values, no qop and both algorithm names. The last one differs from the stored password
// only in the case of one letter.
std::vector<DigestCase> HelperDigestCases() {
  const Params rfc = kRfcChallenge;
  Params noQop = rfc;
  noQop.erase("qop");
  Params authInt = rfc;
  authInt["qop"] = "auth-int";
  Params sess = rfc;
  sess["algorithm"] = "MD5-sess";
  Params md5 = rfc;
  md5["algorithm"] = "MD5";
  return {
      {"auth", rfc, kHelperUser, kHelperPassword, "GET", "/dir/index.html", "", true},
      {"no qop", noQop, kHelperUser, kHelperPassword, "CONNECT", "example.com:443", "", true},
      {"auth-int", authInt, kHelperUser, kHelperPassword, "POST", "/form?x=1", "a=1&b=2", true},
      {"MD5-sess", sess, kHelperUser, kHelperPassword, "GET", "/s", "", true},
      {"MD5", md5, kHelperUser, kHelperPassword, "GET", "/m", "", true},
      {"wrong password", rfc, kHelperUser, "Circle of Life", "GET", "/dir/index.html", "", false},
  };
}

TEST_F(HttpAuthTest, SquidDigestHelperAcceptsComputedResponses) {
  // A missing helper fails the test instead of skipping it, so the check against squid can't
  // silently drop out.
  ASSERT_EQ(0, access(kDigestHelper, X_OK))
      << kDigestHelper << " is missing: run scripts/install-deps (package squid)";
  testing_support::TempDir dir;
  const std::string passwordFile = dir.path() + "/digest.passwd";
  {
    // The inner block closes the file, and so writes it out, before the helper opens it.
    std::ofstream file(passwordFile);
    file << kHelperUser << ":" << kHelperPassword << "\n";
  }
  for (const DigestCase& c : HelperDigestCases()) {
    SCOPED_TRACE(c.name);
    std::string credentials;
    ASSERT_TRUE(ComputeHttpAuthorization("Digest", c.challenge, c.user, c.password, c.method,
                                         c.uri, c.body, credentials));
    std::string answer;
    // The helper is asked with a quoted user and realm and answers with HA1, the hash of user,
    // realm and stored password. It never sees the credentials; comparing the response is left to
    // the script.
    ASSERT_TRUE(RunProgram({kDigestHelper, passwordFile},
                           "\"" + std::string(c.user) + "\":\"" + kHelperRealm + "\"\n", answer));
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    ASSERT_EQ(0u, answer.rfind("OK ha1=\"", 0)) << answer;
    const std::string ha1Line = answer.substr(0, answer.find('\n'));
    // The stored password is left empty because HA1 comes from the helper. For MD5-sess the script
    // derives the session hash from it with the nonce and cnonce.
    const std::string verdict = VerifyDigest(c, credentials, ha1Line, "");
    if (c.expectMatch) {
      EXPECT_EQ("OK\n", verdict) << credentials;
    } else {
      // Only a differing response may be the reason here. A "BAD" verdict would mean malformed or
      // wrong items, which a mistyped password must not cause.
      EXPECT_EQ(0u, verdict.rfind("MISMATCH", 0)) << verdict;
    }
  }
}

TEST_F(HttpAuthTest, DigestWithEscapedValuesVerifiesInPython) {
  // The hashes use the values as they are; only the header text escapes them.
  const DigestCase cases[] = {
      {"quotes", {{"realm", "r\"e\\alm"}, {"nonce", "n\"1"}, {"qop", "auth"}, {"opaque", "o"}},
       "Mu\"fa\\sa", "pw", "GET", "/a\"b", "", true},
      {"utf-8", {{"realm", "r\xc3\xa9"}, {"nonce", "n"}}, "\xc3\xbc", "\xe2\x82\xac", "GET", "/",
       "", true},
  };
  for (const DigestCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string credentials;
    ASSERT_TRUE(ComputeHttpAuthorization("Digest", c.challenge, c.user, c.password, c.method,
                                         c.uri, c.body, credentials));
    // With an empty HA1 line the script hashes the password itself. It also undoes the quoting and
    // compares each item with the raw value, so an error in escaping and one in hashing are both
    // noticed.
    EXPECT_EQ("OK\n", VerifyDigest(c, credentials, "", c.password)) << credentials;
  }
}

TEST_F(HttpAuthTest, SquidBasicHelperAcceptsComputedCredentials) {
  ASSERT_EQ(0, access(kBasicHelper, X_OK))
      << kBasicHelper << " is missing: run scripts/install-deps (package squid)";
  struct Account {
    const char* user;
    const char* password;
  };
  // The second password contains a colon: only the first colon in the decoded text separates user
  // from password, so "open:sesame" must survive whole. It also carries a blank and a UTF-8
  // letter.
  const Account accounts[] = {
      {"Mufasa", "Circle Of Life"}, {"aladdin", "open:sesame \xc3\xbc"}, {"x", "right"}};
  testing_support::TempDir dir;
  const std::string passwordFile = dir.path() + "/basic.passwd";
  {
    std::string lines;
    for (const Account& account : accounts) {
      std::string hash;
      // The hash is produced by openssl, which ends its output with a line break; that is cut off
      // before the line is put together.
      ASSERT_TRUE(RunProgram({"/usr/bin/openssl", "passwd", "-6", account.password}, "", hash));
      lines += std::string(account.user) + ":" + hash.substr(0, hash.find('\n')) + "\n";
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the helper reads it.
    std::ofstream(passwordFile) << lines;
  }

  struct Case {
    const char* user;
    const char* password;
    const char* answer;
  };
  // The order matters, since answers are matched to cases by position. The wrong password for "x"
  // comes right before the correct one, so a refusal must not affect the next request.
  const Case cases[] = {{"Mufasa", "Circle Of Life", "OK"},
                        {"aladdin", "open:sesame \xc3\xbc", "OK"},
                        {"x", "wrong", "ERR"},
                        {"x", "right", "OK"},
                        {"nobody", "right", "ERR"}};
  // Python decodes each credentials text as a server would and writes the
  // helper's request line: the URL-escaped user and password.
  const char* decode = R"PY(
import base64, sys, urllib.parse
for line in sys.stdin.read().splitlines():
    scheme, _, token = line.partition(" ")
    assert scheme == "Basic", line
    user, _, password = base64.b64decode(token, validate=True).decode("utf-8").partition(":")
    print(urllib.parse.quote(user, safe="") + " " + urllib.parse.quote(password, safe=""))
)PY";
  std::string credentialLines;
  for (const Case& c : cases) {
    std::string credentials;
    ASSERT_TRUE(ComputeHttpAuthorization("Basic", {}, c.user, c.password, "", "", "", credentials));
    credentialLines += credentials + "\n";
  }
  std::string requests;
  ASSERT_TRUE(testing_support::RunPython(decode, credentialLines, requests));
  std::string answers;
  ASSERT_TRUE(RunProgram({kBasicHelper, passwordFile}, requests, answers));
  // The helper gets all requests in one run and answers one line each. Only the first word is
  // compared, as more text may follow it; the position then moves past the line break to the next
  // answer.
  size_t pos = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password);
    size_t end = answers.find('\n', pos);
    ASSERT_NE(std::string::npos, end) << answers;
    const std::string answer = answers.substr(pos, end - pos);
    EXPECT_EQ(c.answer, answer.substr(0, answer.find(' ')));
    pos = end + 1;
  }
}

}  // namespace
}  // namespace quorvex
