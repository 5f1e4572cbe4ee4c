/*
 * Checks how two response handlers decide what happens to a proxied request once its upstream has
 * answered or failed. Each test builds a parsed request and response head in memory, passes them
 * to ProcessResponse or ProcessResponseError, and then reads the outcome from the return code and
 * from the request, which the handler rewrites in place. The first group follows Location headers;
 * the second also turns a request towards a fallback server when the answer is an error, too
 * short, or never comes. Handlers carry state between calls, so tests about a sequence keep one
 * handler and feed it the answers in order, while table rows take a fresh one.
 */
#include "mellic/HttpProxyRedirectResponseHandler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mellic/HttpProxyXStkAuthRequestHandler.h"
#include "platform/foundation/Environment.h"

namespace {

using quorvex::HttpProxyFallbackRedirectResponseHandler;
using quorvex::HttpProxyLocalRedirectResponseHandler;
using quorvex::HttpProxyXStkAuthRequestHandler;
using quorvex::HttpRequestHeader;
using quorvex::HttpResponseHeader;
using quorvex::SmartPointer;
using quorvex::SockAddr;

// Must stay the text form of the address and port in Fallback(), because the Host checks compare a
// redirected request against this string.
constexpr char kFallbackText[] = "127.0.0.1:9000";

// Builds a parsed GET request. An empty host leaves the Host line out altogether, and each line in
// extraLines has to bring its own CRLF, since the final one here is the blank line that ends the
// head.
std::unique_ptr<HttpRequestHeader> Request(const std::string& path, const std::string& host, bool secure,
                                           const std::string& extraLines = "") {
  auto made = std::make_unique<HttpRequestHeader>();
  HttpRequestHeader& request = *made;
  EXPECT_TRUE(request.FromString("GET " + path + " HTTP/1.1\r\n" + (host.empty() ? "" : "Host: " + host + "\r\n") +
                                 extraLines + "\r\n"));
  request.SetSecure(secure);
  // Comes after parsing and SetSecure, so the request handed over as the original already has its
  // headers and scheme. The fallback tests depend on that when they expect the first path, host
  // and scheme back after a redirect.
  request.SetOriginal(request);
  return made;
}

// Takes a status line and headers that each end in CRLF, and adds the blank line that closes the
// head. There is no body, so the length checks work from the headers alone.
HttpResponseHeader Response(const std::string& head) {
  HttpResponseHeader response;
  EXPECT_TRUE(response.FromString(head + "\r\n"));
  return response;
}

SmartPointer<HttpProxyFallbackRedirectResponseHandler> Fallback(unsigned minimum = 0, bool force = false) {
  return HttpProxyFallbackRedirectResponseHandler::Create(SockAddr(0x7f000001, 9000), minimum, force);
}

// Fixture for the tests whose fallback requests carry a proof. The shared environment is reset on
// both sides of a test, so no test starts with, or leaves behind, settings from another.
class HttpProxyFallbackProofTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::Environment::Current().Reset(); }
  void TearDown() override { platform::Environment::Current().Reset(); }
};

TEST(HttpProxyLocalRedirectResponseHandlerTest, FollowsWhatItCanAndPassesTheRest) {
  struct Case {
    const char* name;
    std::string response;
    bool secureBefore;
    // 2 means the request was rewritten and should be sent again, 1 means the answer is passed on
    // with the request untouched, and 0 means the redirect is refused, also with the request
    // untouched.
    int result;
    std::string path;
    std::string host;
    bool secureAfter;
  };
  // Relative targets resolve against /v/a.mp4?s=1: "b.mp4?t=2" replaces the last segment and gives
  // /v/b.mp4?t=2, while "?s=2" keeps the path and swaps the query. An absolute target with nothing
  // after the host becomes "/", but one with a query and no path is passed on. Going from http to
  // https is followed; the reverse yields 0.
  const std::vector<Case> cases = {
      {"https target", "HTTP/1.1 302 Found\r\nLocation: https://192.0.2.10/x?y=1\r\n", false, 2, "/x?y=1",
       "192.0.2.10", true},
      {"absolute path", "HTTP/1.1 301 Moved\r\nLocation: /other\r\n", false, 2, "/other", "media:81", false},
      {"absolute path, secure stays", "HTTP/1.1 301 Moved\r\nLocation: /other\r\n", true, 2, "/other", "media:81",
       true},
      {"query but no path", "HTTP/1.1 302 Found\r\nLocation: http://cdn.example?y=1\r\n", false, 1, "/v/a.mp4?s=1",
       "media:81", false},
      {"no path at all", "HTTP/1.1 302 Found\r\nLocation: http://cdn.example:8080\r\n", false, 2, "/",
       "cdn.example:8080", false},
      {"other scheme", "HTTP/1.1 303 See Other\r\nLocation: ftp://cdn.example/x\r\n", false, 1, "/v/a.mp4?s=1",
       "media:81", false},
      {"scheme case matters", "HTTP/1.1 302 Found\r\nLocation: HTTP://cdn.example/x\r\n", false, 1, "/v/a.mp4?s=1",
       "media:81", false},
      {"no location", "HTTP/1.1 307 Temporary\r\n", false, 1, "/v/a.mp4?s=1", "media:81", false},
      {"empty location", "HTTP/1.1 307 Temporary\r\nLocation: \r\n", false, 1, "/v/a.mp4?s=1", "media:81", false},
      {"not a redirect", "HTTP/1.1 200 OK\r\nLocation: /x\r\n", false, 1, "/v/a.mp4?s=1", "media:81", false},
      {"relative path", "HTTP/1.1 302 Found\r\nLocation: b.mp4?t=2\r\n", false, 2, "/v/b.mp4?t=2", "media:81", false},
      {"relative query", "HTTP/1.1 302 Found\r\nLocation: ?s=2\r\n", false, 2, "/v/a.mp4?s=2", "media:81", false},
      {"same scheme, other host", "HTTP/1.1 302 Found\r\nLocation: //cdn.example/c\r\n", true, 2, "/c",
       "cdn.example", true},
      {"blank in the target", "HTTP/1.1 302 Found\r\nLocation: /a b\r\n", false, 2, "/a%20b", "media:81", false},
      {"downgrade refused", "HTTP/1.1 302 Found\r\nLocation: http://cdn.example/x\r\n", true, 0, "/v/a.mp4?s=1",
       "media:81", true},
  };
  for (const Case& c : cases) {
    auto request = Request("/v/a.mp4?s=1", "media:81", c.secureBefore);
    HttpResponseHeader response = Response(c.response);
    // Kept so the last check of the row can show that the handler alters the request at most,
    // never the response, even when it follows the redirect.
    const std::string responseBefore = response.ToString();
    EXPECT_EQ(HttpProxyLocalRedirectResponseHandler::Create()->ProcessResponse(*request, response), c.result)
        << c.name;
    EXPECT_EQ(request->GetRequestPath(), c.path) << c.name;
    EXPECT_EQ(request->QueryHeader("Host"), c.host) << c.name;
    EXPECT_EQ(request->IsSecure(), c.secureAfter) << c.name;
    EXPECT_EQ(request->GetRequestMethod(), "GET") << c.name;
    EXPECT_EQ(request->GetRequestVersion(), "HTTP/1.1") << c.name;
    EXPECT_EQ(response.ToString(), responseBefore) << c.name;
  }
}

// Without a Host header the request has no origin to compare an absolute target with, so that
// redirect gives 0. A path-only target needs no such comparison and is still followed, on the same
// request.
TEST(HttpProxyLocalRedirectResponseHandlerTest, AbsoluteTargetWithoutHostClosesRelativeOneIsFollowed) {
  auto request = Request("/a", "", false);
  HttpResponseHeader absolute = Response("HTTP/1.1 302 Found\r\nLocation: http://h/b\r\n");
  EXPECT_EQ(HttpProxyLocalRedirectResponseHandler::Create()->ProcessResponse(*request, absolute), 0);
  HttpResponseHeader relative = Response("HTTP/1.1 302 Found\r\nLocation: /b\r\n");
  EXPECT_EQ(HttpProxyLocalRedirectResponseHandler::Create()->ProcessResponse(*request, relative), 2);
  EXPECT_EQ(request->GetRequestPath(), "/b");
}

TEST(HttpProxyLocalRedirectResponseHandlerTest, CredentialsStayWithTheirOriginOnly) {
  struct Case {
    const char* location;
    bool kept;
  };
  // Origin here is scheme, host and port together. Host names compare without regard to case, and
  // a missing port equals the default, so media and media:80 match for http. Port 8080, another
  // host, or https on the same host each count as a different origin and cost the request its
  // credentials.
  const std::vector<Case> cases = {
      {"/next", true},
      {"http://MEDIA/next", true},
      {"http://media:80/next", true},
      {"http://media:8080/next", false},
      {"http://cdn.example/next", false},
      {"https://media/next", false},
  };
  for (const Case& c : cases) {
    // Cookie appears twice on purpose: removing just the first would leave one for FindHeader to
    // find. Range is no credential and has to survive every redirect, or the player would get a
    // different part of the file.
    auto request = Request("/a", "media", false,
                           "Cookie: sid=1\r\nAuthorization: Basic eDp5\r\nCookie: b=2\r\nRange: bytes=0-\r\n"
                           "Proxy-Authorization: Basic eDp5\r\n");
    HttpResponseHeader response = Response(std::string("HTTP/1.1 302 Found\r\nLocation: ") + c.location + "\r\n");
    ASSERT_EQ(HttpProxyLocalRedirectResponseHandler::Create()->ProcessResponse(*request, response), 2) << c.location;
    for (const char* name : {"Cookie", "Authorization", "Proxy-Authorization"}) {
      EXPECT_EQ(request->FindHeader(name) != request->GetHeaders().end(), c.kept) << c.location << " " << name;
    }
    EXPECT_EQ(request->QueryHeader("Range"), "bytes=0-") << c.location;
  }
}

// The count lives in the handler, so one handler is held across the loop. Exactly kMaxRedirects
// redirects return 2 and the next returns 0, although the request and response are the same each
// time.
TEST(HttpProxyLocalRedirectResponseHandlerTest, RedirectsAreCappedPerRequest) {
  SmartPointer<HttpProxyLocalRedirectResponseHandler> handler = HttpProxyLocalRedirectResponseHandler::Create();
  auto request = Request("/loop", "media", false);
  HttpResponseHeader response = Response("HTTP/1.1 302 Found\r\nLocation: /loop\r\n");
  for (int i = 0; i < HttpProxyLocalRedirectResponseHandler::kMaxRedirects; ++i) {
    ASSERT_EQ(handler->ProcessResponse(*request, response), 2) << i;
  }
  EXPECT_EQ(handler->ProcessResponse(*request, response), 0);
  // A fresh exchange starts counting again.
  EXPECT_EQ(HttpProxyLocalRedirectResponseHandler::Create()->ProcessResponse(*request, response), 2);
}

TEST(HttpProxyFallbackRedirectResponseHandlerTest, ShortBodies) {
  struct Case {
    const char* name;
    unsigned minimum;
    std::string response;
    int result;
  };
  // A length counts as short when it is above zero and below the minimum: with 256, a length of
  // 255 falls back and 256 passes. A missing, zero or unparsable length passes too. A short 206 is
  // accepted if its range explains the size: bytes 0-99 is 99 - 0 + 1 = 100, equal to
  // Content-Length, whereas 0-49 is 50 and falls back, as does a range that cannot be read. Error
  // statuses fall back even with the check off.
  const std::vector<Case> cases = {
      {"short 200", 256, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n", 2},
      {"partial that agrees", 256, "HTTP/1.1 206 Partial\r\nContent-Length: 100\r\nContent-Range: bytes 0-99/5000\r\n", 1},
      {"partial that disagrees", 256, "HTTP/1.1 206 Partial\r\nContent-Length: 100\r\nContent-Range: bytes 0-49/5000\r\n",
       2},
      {"unreadable range", 256, "HTTP/1.1 206 Partial\r\nContent-Length: 100\r\nContent-Range: bytes */5000\r\n", 2},
      {"no length", 256, "HTTP/1.1 200 OK\r\n", 1},
      {"length not a number", 256, "HTTP/1.1 200 OK\r\nContent-Length: x100\r\n", 1},
      {"zero length", 256, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", 1},
      {"at the minimum", 256, "HTTP/1.1 200 OK\r\nContent-Length: 256\r\n", 1},
      {"just below", 256, "HTTP/1.1 200 OK\r\nContent-Length: 255\r\n", 2},
      {"check off", 0, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n", 1},
      {"error status", 0, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n", 2},
      {"server error", 0, "HTTP/1.1 503 Busy\r\n", 2},
  };
  for (const Case& c : cases) {
    auto request = Request("/v.mp4", "media", false);
    HttpResponseHeader response = Response(c.response);
    EXPECT_EQ(Fallback(c.minimum)->ProcessResponse(*request, response), c.result) << c.name;
    EXPECT_EQ(request->QueryHeader("Host"), c.result == 2 ? kFallbackText : "media") << c.name;
  }
}

TEST(HttpProxyFallbackRedirectResponseHandlerTest, ProxyAuthenticationAndForcedFallback) {
  // A 407 is passed on whether or not fallback is forced, and the request keeps its own host, so
  // the proxy challenge reaches the client.
  for (bool force : {false, true}) {
    auto request = Request("/v.mp4", "media", false);
    HttpResponseHeader challenge = Response("HTTP/1.1 407 Proxy Authentication Required\r\n");
    EXPECT_EQ(Fallback(256, force)->ProcessResponse(*request, challenge), 1);
    EXPECT_EQ(request->QueryHeader("Host"), "media");
  }
  auto request = Request("/v.mp4", "media", false);
  HttpResponseHeader redirect = Response("HTTP/1.1 302 Found\r\nLocation: /w.mp4\r\n");
  // With force set, a redirect is not followed but sent to the fallback: the path stays /v.mp4
  // instead of becoming /w.mp4. A successful 206 is still passed on, as the last check shows.
  EXPECT_EQ(Fallback(0, true)->ProcessResponse(*request, redirect), 2);
  EXPECT_EQ(request->QueryHeader("Host"), kFallbackText);
  EXPECT_EQ(request->GetRequestPath(), "/v.mp4");
  auto ok = Request("/v.mp4", "media", false);
  HttpResponseHeader partial = Response("HTTP/1.1 206 Partial\r\nContent-Length: 10\r\n");
  EXPECT_EQ(Fallback(0, true)->ProcessResponse(*ok, partial), 1);
}

TEST_F(HttpProxyFallbackProofTest, FallbackRequestCarriesTheRealHostAProofAndNoCredentials) {
  SmartPointer<HttpProxyFallbackRedirectResponseHandler> handler = Fallback();
  auto request = Request("/v/a.mp4?s=1", "media:81", true,
                                      "Cookie: sid=1\r\nAuthorization: Bearer t\r\nRange: bytes=0-\r\n"
                                      "Proxy-Authorization: Basic eDp5\r\nX-Rewrite-Schema: http\r\n");
  // A followed redirect first, then an error answer.
  HttpResponseHeader redirect = Response("HTTP/1.1 302 Found\r\nLocation: https://cdn.example/b.mp4\r\n");
  // Moves the request to another host and path first, so that the original and the current target
  // differ. The 404 that follows must bring back /v/a.mp4?s=1 and media:81, not the cdn.example
  // address.
  ASSERT_EQ(handler->ProcessResponse(*request, redirect), 2);
  HttpResponseHeader missing = Response("HTTP/1.1 404 Not Found\r\n");
  ASSERT_EQ(handler->ProcessResponse(*request, missing), 2);
  EXPECT_TRUE(request->IsFallback());
  // The fallback server is asked over plain HTTP; the scheme of the real upstream travels in
  // X-Rewrite-Schema instead.
  EXPECT_FALSE(request->IsSecure());
  // The proof covers everything before it; the scheme header follows it.
  const std::string head = request->ToString();
  const size_t proofAt = head.find("X-STK-Auth: ");
  ASSERT_NE(proofAt, std::string::npos);
  // Cuts the head just before the proof line and adds the blank line back, giving a complete head
  // to compute the proof over. Header order therefore matters: anything placed ahead of X-STK-Auth
  // is part of the proof.
  const std::string covered = head.substr(0, proofAt) + "\r\n";
  EXPECT_EQ(covered, "GET /v/a.mp4?s=1 HTTP/1.1\r\nHost: 127.0.0.1:9000\r\nRange: bytes=0-\r\n"
                     "X-Rewrite-Host: media:81\r\n\r\n");
  // The client sent X-Rewrite-Schema: http, yet the one value left is https, so the incoming
  // header is replaced rather than kept or doubled.
  EXPECT_EQ(head.substr(proofAt), "X-STK-Auth: " + HttpProxyXStkAuthRequestHandler::ComputeProof(covered) +
                                      "\r\nX-Rewrite-Schema: https\r\n\r\n");
  EXPECT_TRUE(HttpProxyXStkAuthRequestHandler::HasValidXStkAuthHeader(*request));

  // The fallback server's own answers go to the player.
  HttpResponseHeader again = Response("HTTP/1.1 404 Not Found\r\n");
  EXPECT_EQ(handler->ProcessResponse(*request, again), 1);
  EXPECT_EQ(handler->ProcessResponseError(*request), 1);
}

TEST_F(HttpProxyFallbackProofTest, OriginalSchemeIsRestoredWithTheOriginalPath) {
  // A plain request upgraded by a redirect falls back as the plain one.
  SmartPointer<HttpProxyFallbackRedirectResponseHandler> handler = Fallback();
  auto request = Request("/a", "media", false);
  HttpResponseHeader redirect = Response("HTTP/1.1 301 Moved\r\nLocation: https://media/a\r\n");
  ASSERT_EQ(handler->ProcessResponse(*request, redirect), 2);
  // Confirms the redirect really switched the request to https; otherwise the missing
  // X-Rewrite-Schema below would prove nothing about restoring the original scheme.
  ASSERT_TRUE(request->IsSecure());
  HttpResponseHeader error = Response("HTTP/1.1 500 Oops\r\n");
  ASSERT_EQ(handler->ProcessResponse(*request, error), 2);
  EXPECT_EQ(request->FindHeader("X-Rewrite-Schema"), request->GetHeaders().end());
  EXPECT_EQ(request->QueryHeader("X-Rewrite-Host"), "media");
}

TEST_F(HttpProxyFallbackProofTest, DowngradeFallsBackAndARequestFallsBackOnce) {
  SmartPointer<HttpProxyFallbackRedirectResponseHandler> handler = Fallback();
  auto request = Request("/a", "media", true);
  HttpResponseHeader downgrade = Response("HTTP/1.1 302 Found\r\nLocation: http://media/a\r\n");
  // The local-redirect handler answers 0 to the same kind of downgrade; this handler turns that
  // refusal into a fallback and returns 2.
  ASSERT_EQ(handler->ProcessResponse(*request, downgrade), 2);
  EXPECT_EQ(request->QueryHeader("Host"), kFallbackText);
  EXPECT_EQ(request->QueryHeader("X-Rewrite-Schema"), "https");
  // The fallback server sends it elsewhere, which fails: no second fallback.
  HttpResponseHeader elsewhere = Response("HTTP/1.1 302 Found\r\nLocation: http://cdn.example/b\r\n");
  // The request to the fallback server is plain, so an http target is no downgrade now and is
  // followed. The once-only rule outlasts this change of host, which is why the 404 afterwards is
  // passed on.
  ASSERT_EQ(handler->ProcessResponse(*request, elsewhere), 2);
  EXPECT_EQ(request->QueryHeader("Host"), "cdn.example");
  HttpResponseHeader missing = Response("HTTP/1.1 404 Not Found\r\n");
  EXPECT_EQ(handler->ProcessResponse(*request, missing), 1);
  EXPECT_EQ(handler->ProcessResponseError(*request), 1);
}

TEST_F(HttpProxyFallbackProofTest, UnreachableUpstreamGoesToTheFallbackWithItsCurrentPath) {
  SmartPointer<HttpProxyFallbackRedirectResponseHandler> handler = Fallback();
  auto request = Request("/a", "media", false, "Cookie: sid=1\r\n");
  HttpResponseHeader redirect = Response("HTTP/1.1 302 Found\r\nLocation: https://cdn.example/b\r\n");
  ASSERT_EQ(handler->ProcessResponse(*request, redirect), 2);
  // A failed connection is treated differently from an error answer: the fallback request keeps
  // the current target, /b on cdn.example over https, rather than the original /a on media, and
  // IsFallback stays false even though Host names the fallback server.
  ASSERT_EQ(handler->ProcessResponseError(*request), 2);
  EXPECT_FALSE(request->IsFallback());
  EXPECT_FALSE(request->IsSecure());
  EXPECT_EQ(request->GetRequestPath(), "/b");
  EXPECT_EQ(request->QueryHeader("Host"), kFallbackText);
  EXPECT_EQ(request->QueryHeader("X-Rewrite-Host"), "cdn.example");
  EXPECT_EQ(request->QueryHeader("X-Rewrite-Schema"), "https");
  EXPECT_EQ(request->FindHeader("Cookie"), request->GetHeaders().end());
  EXPECT_TRUE(HttpProxyXStkAuthRequestHandler::HasValidXStkAuthHeader(*request));
  // The fallback server cannot be reached either: the channel closes.
  EXPECT_EQ(handler->ProcessResponseError(*request), 1);
  // The local-redirect handler alone never retries.
  auto plain = Request("/a", "media", false);
  EXPECT_EQ(HttpProxyLocalRedirectResponseHandler::Create()->ProcessResponseError(*plain), 1);
}

}  // namespace
