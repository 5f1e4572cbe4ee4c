/*
 * Checks the X-STK-Auth proof, an MD5 over a seed and the request head up to the proof line.
 * Filling the header writes the proof into a request, and validation recomputes it from the lines
 * in front of it, so the order of header lines matters. The seed comes from a preference with a
 * built-in default, and both directions must see the same one. The tests cover replacing old
 * proofs, what a proof covers, choosing the seed, and one fixed result.
 */
#include "mellic/HttpProxyXStkAuthRequestHandler.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <memory>
#include <string>

#include "base/encoding/MD5.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Preferences.h"

namespace {

using quorvex::HttpProxyXStkAuthRequestHandler;
using quorvex::HttpRequestHeader;

// Parses a full head, closing blank line included; a head that does not parse fails the test but
// is still returned.
std::unique_ptr<HttpRequestHeader> Request(const std::string& head) {
  auto request = std::make_unique<HttpRequestHeader>();
  EXPECT_TRUE(request->FromString(head));
  return request;
}

class HttpProxyXStkAuthRequestHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::Environment::Current().Reset(); }
  void TearDown() override { platform::Environment::Current().Reset(); }
};

TEST_F(HttpProxyXStkAuthRequestHandlerTest, ProofIsOneHeaderOverTheHeadBeforeIt) {
  // Proofs the player sent itself all go.
  auto request = Request("GET /v?x=1 HTTP/1.1\r\nx-stk-auth: forged\r\nHost: h\r\nX-STK-Auth: other\r\n"
                         "Range: bytes=0-\r\n\r\n");
  HttpProxyXStkAuthRequestHandler::FillXStkAuthHeader(*request);
  // Changing a covered line makes the first proof stale. The second fill must replace it rather
  // than add another, which the count below checks.
  request->SetHeader("Range", "bytes=1-");
  HttpProxyXStkAuthRequestHandler::FillXStkAuthHeader(*request);
  size_t proofs = 0;
  // The stored names keep their colon, hence "X-STK-Auth:" here but no colon in QueryHeader.
  // Ignoring case also catches the lower-case line sent at the start.
  for (const auto& line : request->GetHeaders()) proofs += strcasecmp(line.first.c_str(), "X-STK-Auth:") == 0;
  EXPECT_EQ(proofs, 1u);
  const std::string value = request->QueryHeader("X-STK-Auth");
  ASSERT_EQ(value.size(), 32u);
  EXPECT_EQ(value.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The proof is computed over the head as it stands without any proof line, closing blank line
  // included, and with the new Range value.
  EXPECT_EQ(value, HttpProxyXStkAuthRequestHandler::ComputeProof(
                       "GET /v?x=1 HTTP/1.1\r\nHost: h\r\nRange: bytes=1-\r\n\r\n"));
  EXPECT_TRUE(HttpProxyXStkAuthRequestHandler::HasValidXStkAuthHeader(*request));

  // The result is the index of the proof among the header lines: Host is 0, Range is 1, the proof
  // is 2.
  EXPECT_EQ(HttpProxyXStkAuthRequestHandler::FindValidProof(*request), 2);

  // Lines after the proof are not covered (FindValidProof tells where they
  // start); lines before it are.
  request->AddHeader("Connection", "close");
  EXPECT_TRUE(HttpProxyXStkAuthRequestHandler::HasValidXStkAuthHeader(*request));
  EXPECT_EQ(HttpProxyXStkAuthRequestHandler::FindValidProof(*request), 2);
  request->SetHeader("Host", "evil");
  EXPECT_FALSE(HttpProxyXStkAuthRequestHandler::HasValidXStkAuthHeader(*request));
  EXPECT_EQ(HttpProxyXStkAuthRequestHandler::FindValidProof(*request), -1);
  EXPECT_FALSE(HttpProxyXStkAuthRequestHandler::HasValidXStkAuthHeader(*Request("GET /v HTTP/1.1\r\nHost: h\r\n\r\n")));
}

TEST_F(HttpProxyXStkAuthRequestHandlerTest, SeedIsASettingWithItsDefault) {
  const std::string seed = HttpProxyXStkAuthRequestHandler::DefaultHashSeed();
  EXPECT_EQ(seed.size(), 255u);
  // Index 254 is the last byte, so the first newline in the seed, if there is one, must not be its
  // end.
  EXPECT_NE(seed.find('\n'), seed.size() - 1);
  EXPECT_EQ(HttpProxyXStkAuthRequestHandler::GetHashSeed(), seed);
  const std::string head = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string withDefault = HttpProxyXStkAuthRequestHandler::ComputeProof(head);
  // Seed and head are joined with nothing between them, so even one extra byte in the seed changes
  // every proof.
  EXPECT_EQ(withDefault, quorvex::MD5String(seed + head));

  // A new seed takes effect on the next call, with no object to rebuild, and proofs made under the
  // old one stop matching.
  platform::Preferences::Standard()->Set(HttpProxyXStkAuthRequestHandler::kHashSeedSettingKey, "deployment seed");
  EXPECT_EQ(HttpProxyXStkAuthRequestHandler::GetHashSeed(), "deployment seed");
  EXPECT_EQ(HttpProxyXStkAuthRequestHandler::ComputeProof(head), quorvex::MD5String("deployment seed" + head));
  platform::Preferences::Standard()->Set(HttpProxyXStkAuthRequestHandler::kHashSeedSettingKey, "");
  EXPECT_EQ(HttpProxyXStkAuthRequestHandler::ComputeProof(head), withDefault);
}

// The other tests work out the expected proof with the project's own code, so an error shared by
// both sides would pass there. This literal pins the result, including the newlines inside the
// seed.
TEST_F(HttpProxyXStkAuthRequestHandlerTest, GoldenProof) {
  // MD5 of the seed followed by the head before the proof, as hashlib gives it.
  ASSERT_TRUE(platform::Preferences::Standard()->Set(HttpProxyXStkAuthRequestHandler::kHashSeedSettingKey,
                                                     "golden seed\nline 2\n"));
  auto request = Request("GET /v/clip.mp4?id=7 HTTP/1.1\r\nHost: 127.0.0.1:9000\r\nRange: bytes=0-\r\n"
                         "X-Rewrite-Host: 192.0.2.10\r\n\r\n");
  HttpProxyXStkAuthRequestHandler::FillXStkAuthHeader(*request);
  EXPECT_EQ(request->ToString(),
            "GET /v/clip.mp4?id=7 HTTP/1.1\r\nHost: 127.0.0.1:9000\r\nRange: bytes=0-\r\n"
            "X-Rewrite-Host: 192.0.2.10\r\nX-STK-Auth: 0b2d67e84ec2ac4f54955a04a1b8bda1\r\n\r\n");
}

}  // namespace
