/*
 * Checks how the handler turns a request that another proxy sent to its fallback server back into
 * the request the player made. A test builds the incoming head as text, signs it with the request
 * handler that owns the X-STK-Auth proof, parses it again and passes it to ProcessRequest. A
 * result of 1 means the request was taken and rewritten in place, 0 that it was refused and left
 * as it came. Both sides read the same seed setting, so a proof holds only while that setting
 * stays unchanged between building and processing.
 */
#include "mellic/HttpProxyXRewriteHostRequestHandler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mellic/HttpProxyRedirectResponseHandler.h"
#include "mellic/HttpProxySimpleContentHandler.h"
#include "mellic/HttpProxyXStkAuthRequestHandler.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Preferences.h"

namespace {

using quorvex::HttpProxyContentHandler;
using quorvex::HttpProxyFallbackRedirectResponseHandler;
using quorvex::HttpProxyLocalRedirectResponseHandler;
using quorvex::HttpProxyResponseHandler;
using quorvex::HttpProxySimpleContentHandler;
using quorvex::HttpProxyXRewriteHostRequestHandler;
using quorvex::HttpProxyXStkAuthRequestHandler;
using quorvex::HttpRequestHeader;
using quorvex::HttpResponseHeader;
using quorvex::SmartPointer;
using quorvex::SockAddr;

// The proof depends on a stored setting that one test replaces, so the environment is reset both
// before and after each test. Each test also gets its own handler, which keeps a fallback server
// set in one from showing up in another.
class HttpProxyXRewriteHostRequestHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::Environment::Current().Reset(); }
  void TearDown() override { platform::Environment::Current().Reset(); }

  // A request as another proxy sends it to its fallback server.
  // Its head text as it arrives here.
  static std::string FromProxy(const std::string& lines, bool proof = true, const std::string& after = "") {
    // Lines must end in CRLF, because the blank line that closes the head is added right behind
    // them.
    HttpRequestHeader request;
    EXPECT_TRUE(request.FromString("GET /v/a.mp4?s=1 HTTP/1.1\r\n" + lines + "\r\n"));
    // The proof is added last since it covers the lines before it; lines passed in after it stay
    // outside its cover.
    if (proof) HttpProxyXStkAuthRequestHandler::FillXStkAuthHeader(request);
    const std::string text = request.ToString();
    // Cuts the final CRLF, the blank line, so that the extra lines follow the proof directly, and
    // then closes the head again. With nothing extra the text comes out unchanged.
    return text.substr(0, text.size() - 2) + after + "\r\n";
  }
  static std::unique_ptr<HttpRequestHeader> Received(const std::string& text) {
    auto request = std::make_unique<HttpRequestHeader>();
    EXPECT_TRUE(request->FromString(text));
    request->SetOriginal(*request);
    return request;
  }

  int Process(HttpRequestHeader& request) {
    // Clears what an earlier call left behind, so a handler found afterwards was set by this call.
    // The loops over cases depend on it.
    m_responseHandler = nullptr;
    m_contentHandler = nullptr;
    return m_handler->ProcessRequest(request, m_response, &m_responseHandler, &m_contentHandler);
  }

  SmartPointer<HttpProxyXRewriteHostRequestHandler> m_handler = HttpProxyXRewriteHostRequestHandler::Create();
  HttpResponseHeader m_response;
  SmartPointer<HttpProxyResponseHandler> m_responseHandler;
  SmartPointer<HttpProxyContentHandler> m_contentHandler;
};

TEST_F(HttpProxyXRewriteHostRequestHandlerTest, RestoresTheRealHostAndScheme) {
  auto received = Received(FromProxy(
      "Host: 127.0.0.1:9000\r\nRange: bytes=0-\r\nX-Rewrite-Host: media.example:81\r\n", true,
      "X-Rewrite-Schema: https\r\n"));
  HttpRequestHeader& request = *received;
  ASSERT_EQ(Process(request), 1);
  // The real host takes the place of the proxy's address in the Host line, port 81 included, while
  // X-Rewrite-Host, the proof and the scheme line are gone. Range passes through untouched.
  EXPECT_EQ(request.ToString(), "GET /v/a.mp4?s=1 HTTP/1.1\r\nHost: media.example:81\r\nRange: bytes=0-\r\n\r\n");
  EXPECT_TRUE(request.IsSecure());
  EXPECT_TRUE(dynamic_cast<HttpProxyLocalRedirectResponseHandler*>(m_responseHandler.get()));
  // A cast to the local type would also succeed for a type derived from it, so the fallback type
  // is ruled out separately.
  EXPECT_FALSE(dynamic_cast<HttpProxyFallbackRedirectResponseHandler*>(m_responseHandler.get()));
  EXPECT_TRUE(dynamic_cast<HttpProxySimpleContentHandler*>(m_contentHandler.get()));
  // A fallback from here names the real host.
  ASSERT_TRUE(request.GetOriginal());
  EXPECT_EQ(request.GetOriginal()->QueryHeader("Host"), "media.example:81");

  auto receivedPlain = Received(FromProxy("Host: 127.0.0.1:9000\r\nX-Rewrite-Host: media\r\n", true,
                                          "X-Rewrite-Schema: http\r\n"));
  HttpRequestHeader& plain = *receivedPlain;
  ASSERT_EQ(Process(plain), 1);
  EXPECT_FALSE(plain.IsSecure());
  EXPECT_EQ(plain.ToString(), "GET /v/a.mp4?s=1 HTTP/1.1\r\nHost: media\r\n\r\n");
}

TEST_F(HttpProxyXRewriteHostRequestHandlerTest, NotTakenWithoutBothHostsOrWithoutAValidProof) {
  struct Case {
    const char* name;
    std::string request;
  };
  std::string tampered = FromProxy("Host: 127.0.0.1:9000\r\nX-Rewrite-Host: media\r\n");
  // Replaces exactly the 21 characters of "X-Rewrite-Host: media" and leaves the proof as computed
  // for the old value. The line sits before the proof, so the two no longer match.
  tampered.replace(tampered.find("X-Rewrite-Host: media"), 21, "X-Rewrite-Host: intranet.example");
  // Signed here under the default seed, but processed only after the seed has changed at the end
  // of the test.
  const std::string otherSeed = FromProxy("Host: 127.0.0.1:9000\r\nX-Rewrite-Host: media\r\n");
  const Case cases[] = {
      {"no Host", FromProxy("X-Rewrite-Host: media\r\n")},
      {"no X-Rewrite-Host", FromProxy("Host: 127.0.0.1:9000\r\n")},
      {"no proof", FromProxy("Host: 127.0.0.1:9000\r\nX-Rewrite-Host: media\r\n", false)},
      {"tampered", tampered},
  };
  for (const Case& c : cases) {
    auto received = Received(c.request);
    HttpRequestHeader& request = *received;
    EXPECT_EQ(Process(request), 0) << c.name;
    // Refusal must leave no trace: the text equals the input byte for byte, proof line included,
    // so whatever handles the request next sees it whole.
    EXPECT_EQ(request.ToString(), c.request) << c.name;
    EXPECT_FALSE(request.IsSecure()) << c.name;
    EXPECT_FALSE(m_responseHandler) << c.name;
  }
  // The same text would be taken under the default seed; only the seed used for checking differs
  // now.
  platform::Preferences::Standard()->Set(HttpProxyXStkAuthRequestHandler::kHashSeedSettingKey, "another seed");
  EXPECT_EQ(Process(*Received(otherSeed)), 0);
}

TEST_F(HttpProxyXRewriteHostRequestHandlerTest, AfterTheProofOnlyACheckedSchemeLineIsKept) {
  const std::string covered = "Host: 127.0.0.1:9000\r\nRange: bytes=0-\r\nX-Rewrite-Host: media\r\n";
  // The one result for every taken case, whatever followed the proof: both hosts come from the
  // covered lines alone.
  const std::string restored = "GET /v/a.mp4?s=1 HTTP/1.1\r\nHost: media\r\nRange: bytes=0-\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    bool taken;
    bool secure;
  };
  // Unknown lines behind the proof are dropped and the request is still taken, but a scheme line
  // there must be right or the whole request is refused. "https " with a trailing space passes,
  // while "HTTPS", "https, http", an empty value and a second scheme line do not. The last two
  // cases move one of the two hosts behind the proof, where it does not count, so they end like a
  // request without it.
  const Case cases[] = {
      {"appended lines go",
       FromProxy(covered, true,
                 "Cookie: a=1\r\nX-Rewrite-Host: intranet.example\r\nX-STK-Auth: forged\r\nHost: evil\r\n"),
       true, false},
      {"the scheme stays", FromProxy(covered, true, "Connection: close\r\nX-Rewrite-Schema: https \r\n"), true, true},
      {"a scheme in another case", FromProxy(covered, true, "X-Rewrite-Schema: HTTPS\r\n"), false, false},
      {"a list of schemes", FromProxy(covered, true, "X-Rewrite-Schema: https, http\r\n"), false, false},
      {"an empty scheme", FromProxy(covered, true, "X-Rewrite-Schema:\r\n"), false, false},
      {"a repeated scheme", FromProxy(covered, true, "X-Rewrite-Schema: https\r\nx-rewrite-schema: https\r\n"),
       false, false},
      {"the real host only after the proof",
       FromProxy("Host: 127.0.0.1:9000\r\nRange: bytes=0-\r\n", true, "X-Rewrite-Host: media\r\n"), false, false},
      {"the host only after the proof", FromProxy("X-Rewrite-Host: media\r\n", true, "Host: 127.0.0.1:9000\r\n"),
       false, false},
  };
  for (const Case& c : cases) {
    auto received = Received(c.request);
    HttpRequestHeader& request = *received;
    EXPECT_EQ(Process(request), c.taken ? 1 : 0) << c.name;
    EXPECT_EQ(request.ToString(), c.taken ? restored : c.request) << c.name;
    EXPECT_EQ(request.IsSecure(), c.secure) << c.name;
  }
}

TEST_F(HttpProxyXRewriteHostRequestHandlerTest, FallbackServerChoosesTheResponseHandler) {
  m_handler->SetFallbackServer(SockAddr(0x7f000001, 9100));
  m_handler->SetMinContentLength(256);
  auto received = Received(FromProxy("Host: 127.0.0.1:9000\r\nX-Rewrite-Host: media\r\n"));
  HttpRequestHeader& request = *received;
  ASSERT_EQ(Process(request), 1);
  ASSERT_TRUE(dynamic_cast<HttpProxyFallbackRedirectResponseHandler*>(m_responseHandler.get()));
  // Its minimum applies: a short body goes on to this proxy's own fallback.
  HttpResponseHeader shortBody;
  ASSERT_TRUE(shortBody.FromString("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"));
  EXPECT_EQ(m_responseHandler->ProcessResponse(request, shortBody), 2);
  EXPECT_EQ(request.QueryHeader("Host"), "127.0.0.1:9100");
  EXPECT_EQ(request.QueryHeader("X-Rewrite-Host"), "media");
}

}  // namespace
