/*
 * Tests how an upstream media URL is turned into a local proxy URL and back into an upstream
 * request. Build makes the local URL, TargetOf cuts off the proxy's address, LocalRequest wraps
 * the rest in a request head, and Decode runs that head through a new handler and returns what it
 * filled in. Short URLs carry the upstream address in their own text, while long ones go into a
 * store that outlives a single handler, so tests compare counts instead of expecting an empty
 * store. A result of 0 means the request was left alone, 1 that it now names the upstream server,
 * 2 that the response is already decided.
 */
#include "mellic/HttpProxyRewriteUrlRequestHandler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/net/UrlParser.h"
#include "mellic/HttpProxyRedirectResponseHandler.h"
#include "mellic/HttpProxySimpleContentHandler.h"

namespace {

using quorvex::HttpProxyContentHandler;
using quorvex::HttpProxyFallbackRedirectResponseHandler;
using quorvex::HttpProxyLocalRedirectResponseHandler;
using quorvex::HttpProxyResponseHandler;
using quorvex::HttpProxyRewriteUrlRequestHandler;
using quorvex::HttpProxySimpleContentHandler;
using quorvex::HttpRequestHeader;
using quorvex::HttpResponseHeader;
using quorvex::SmartPointer;
using quorvex::SockAddr;

// Fixes the proxy's address and port so that expected URLs can be written out in full. With the
// defaults no cookie, header or forced-fallback marker is added, and only an https URL gets a
// marker.
std::string Build(const std::string& url, const std::string& cookie = "", const std::string& extra = "",
                  bool force = false) {
  return HttpProxyRewriteUrlRequestHandler::BuildURL("127.0.0.1", 8080, url, cookie, extra, force);
}

// The head a player sends for a local URL.
std::string LocalRequest(const std::string& target, const std::string& extraLines = "") {
  // The blank line that ends the head is added right after extraLines, so a non-empty extraLines
  // must end in its own line break, or its last header would run into the end of the head.
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" + extraLines + "\r\n";
}

// The request target of a local URL built for port 8080.
std::string TargetOf(const std::string& localUrl) {
  const std::string prefix = "http://127.0.0.1:8080";
  // EXPECT is used because ASSERT cannot return from a function with a result. A wrong prefix is
  // recorded as a failure and the cut below still runs. The prefix has 21 characters, so the
  // target starts at the slash of "/watch".
  EXPECT_EQ(localUrl.compare(0, prefix.size(), prefix), 0) << localUrl;
  return localUrl.substr(prefix.size());
}

// Holds what one ProcessRequest call reads and fills. The result starts at -1, which no test
// expects, so a value that was not set cannot pass for a real one.
struct Decoded {
  int result = -1;
  HttpRequestHeader request;
  HttpResponseHeader response;
  SmartPointer<HttpProxyResponseHandler> responseHandler;
  SmartPointer<HttpProxyContentHandler> contentHandler;
};

// An empty fallback address, the default, makes the handler choose the plain redirect handler; a
// filled one makes it choose the fallback kind.
std::unique_ptr<Decoded> Decode(const std::string& head, const SockAddr& fallback = SockAddr()) {
  SmartPointer<HttpProxyRewriteUrlRequestHandler> handler = HttpProxyRewriteUrlRequestHandler::Create();
  // A new handler is made for each call, so a stored URL that is found again must come from a
  // store the handlers share.
  handler->SetFallbackServer(fallback);
  auto decoded = std::make_unique<Decoded>();
  EXPECT_TRUE(decoded->request.FromString(head));
  // The original is attached before the handler runs, because the rewrite has to reach it too: the
  // worked example below checks its path and Host afterwards.
  decoded->request.SetOriginal(decoded->request);
  decoded->result = handler->ProcessRequest(decoded->request, decoded->response, &decoded->responseHandler,
                                            &decoded->contentHandler);
  return decoded;
}

// Collects the values of repeated headers in the order they stand, which shows a player's Cookie
// line next to the page's. The comparison is exact, so the name must be spelled as StripName
// returns it.
std::vector<std::string> HeaderValues(const HttpRequestHeader& request, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& line : request.GetHeaders()) {
    if (quorvex::HttpCommonHeader::StripName(line.first) == name) {
      values.push_back(quorvex::HttpCommonHeader::StripValue(line.second));
    }
  }
  return values;
}

// The markers follow the upstream URL in a fixed order: cookie, extra headers, forced fallback,
// secure. The first one is joined with '?' when the URL has no query and with '&' otherwise. The
// scheme itself is dropped, so https survives only as __secure__=1.
TEST(HttpProxyRewriteUrlRequestHandlerTest, BuildsDirectFormsAsWritten) {
  struct Case {
    const char* name;
    std::string url, cookie, extra;
    bool force;
    std::string expected;
  };
  // In the worked example "lang=en gb" becomes lang%3Den%20gb, so a '=' or '&' inside a cookie
  // cannot be taken for query syntax. The upstream query is copied as it stands, since encoding
  // a%20b again would give a%2520b. The byte 0xE4 must come out as %E4, which needs it treated as
  // unsigned.
  const std::vector<Case> cases = {
      {"worked example", "https://192.0.2.10/v/clip.mp4?id=7", "lang=en gb", "", false,
       "http://127.0.0.1:8080/watch=192.0.2.10/v/clip.mp4?id=7&__cookie__=lang%3Den%20gb&__secure__=1"},
      {"plain, no parameters", "http://media.example:81/a/b.mp4", "", "", false,
       "http://127.0.0.1:8080/watch=media.example:81/a/b.mp4"},
      {"all markers in order", "https://h/p?x=1", "a=b", "Referer: http://s/\r\nX-A: 1", true,
       "http://127.0.0.1:8080/watch=h/p?x=1&__cookie__=a%3Db&__extraHeaders__=Referer%3A%20http%3A%2F%2Fs%2F%0D%0AX-A%3A%201"
       "&__forceFallback__=1&__secure__=1"},
      {"bare and empty parameters stay", "http://h/p?a=1&b&&c=", "", "", false,
       "http://127.0.0.1:8080/watch=h/p?a=1&b&&c="},
      {"bare parameter ahead of the markers", "http://h/p?a=1&b", "k", "", false,
       "http://127.0.0.1:8080/watch=h/p?a=1&b&__cookie__=k"},
      {"encoded upstream parameters are not encoded again", "http://h/p?q=a%20b+c", "", "", false,
       "http://127.0.0.1:8080/watch=h/p?q=a%20b+c"},
      {"fragment stays ahead of the markers", "https://h/p?a=1#t=5", "", "", false,
       "http://127.0.0.1:8080/watch=h/p?a=1#t=5&__secure__=1"},
      {"user information kept exactly", "http://u:pw@h:81/p", "", "", false,
       "http://127.0.0.1:8080/watch=u:pw@h:81/p"},
      {"no path after the authority", "http://h", "", "", false, "http://127.0.0.1:8080/watch=h"},
      {"unencoded bytes", "http://h/p", "\xe4=1;\t", "", false,
       "http://127.0.0.1:8080/watch=h/p?__cookie__=%E4%3D1%3B%09"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Build(c.url, c.cookie, c.extra, c.force), c.expected) << c.name;
  }
}

TEST(HttpProxyRewriteUrlRequestHandlerTest, OtherSchemesComeBackUnchanged) {
  for (const std::string url : {"ftp://h/p", "HTTP://h/p", "Https://h/p", "h/p?a=1", "", "rtsp://h/x"}) {
    EXPECT_EQ(Build(url, "c=1", "X: 1", true), url);
  }
}

TEST(HttpProxyRewriteUrlRequestHandlerTest, LengthBoundaryAndKeysThatAreNeverReused) {
  // "http://127.0.0.1:8080/watch=" is 28 characters, "h/" two more.
  const std::string at200 = Build("http://h/" + std::string(170, 'a'));
  EXPECT_EQ(at200.size(), 200u);
  EXPECT_EQ(at200, "http://127.0.0.1:8080/watch=h/" + std::string(170, 'a'));

  // Other tests in this process may have stored URLs already, so the growth is measured from here.
  const size_t before = HttpProxyRewriteUrlRequestHandler::StoredUrlCountForTesting();
  // One character more gives 201, and the local URL now carries only a key into the store.
  const std::string first = Build("http://h/" + std::string(171, 'b'));
  ASSERT_EQ(first.rfind("http://127.0.0.1:8080/watch_encodedUrl?key=", 0), 0u) << first;
  // A full store drops an entry for the new one, so its count stays at the limit instead of
  // growing by one.
  EXPECT_EQ(HttpProxyRewriteUrlRequestHandler::StoredUrlCountForTesting(),
            std::min(before + 1, HttpProxyRewriteUrlRequestHandler::kStoredUrls));

  // The stored form leads back to its own upstream request.
  auto decoded = Decode(LocalRequest(TargetOf(first), "Range: bytes=5-\r\n"));
  ASSERT_EQ(decoded->result, 1);
  EXPECT_EQ(decoded->request.GetStartLine(), "GET /" + std::string(171, 'b') + " HTTP/1.1\r\n");
  EXPECT_EQ(decoded->request.QueryHeader("Host"), "h");
  EXPECT_EQ(decoded->request.QueryHeader("Range"), "bytes=5-");

  // 100 further long URLs: every key is new, and the first one is gone
  // rather than naming someone else's media.
  std::vector<std::string> keys = {first.substr(first.find("key=") + 4)};
  std::string last;
  // With the first URL this makes 101 stored entries. The checks after the loop hold only while
  // kStoredUrls is at most 100; a larger store would still have the first entry. The number in the
  // path and in the cookie makes each URL different.
  for (int i = 0; i < 100; ++i) {
    last = Build("https://h/" + std::to_string(i) + "/" + std::string(200, 'c'), "session=" + std::to_string(i));
    const std::string key = last.substr(last.find("key=") + 4);
    // Compares with all keys handed out before, dropped ones included. A key used twice would let
    // an old local URL open newer media.
    for (const std::string& seen : keys) ASSERT_NE(key, seen);
    keys.push_back(key);
  }
  EXPECT_EQ(HttpProxyRewriteUrlRequestHandler::StoredUrlCountForTesting(), HttpProxyRewriteUrlRequestHandler::kStoredUrls);
  decoded = Decode(LocalRequest(TargetOf(first)));
  EXPECT_EQ(decoded->result, 2);
  EXPECT_EQ(decoded->response.GetStartLine(), "HTTP/1.1 404 Not Found\r\n");
  EXPECT_EQ(decoded->response.QueryHeader("Content-Length"), "0");
  EXPECT_FALSE(decoded->responseHandler);

  // The last round had i = 99. Its cookie and its https scheme come back too, so the store keeps
  // the markers and not just the address.
  decoded = Decode(LocalRequest(TargetOf(last)));
  ASSERT_EQ(decoded->result, 1);
  EXPECT_EQ(decoded->request.GetStartLine(), "GET /99/" + std::string(200, 'c') + " HTTP/1.1\r\n");
  EXPECT_EQ(HeaderValues(decoded->request, "Cookie"), std::vector<std::string>{"session=99"});
  EXPECT_TRUE(decoded->request.IsSecure());
}

TEST(HttpProxyRewriteUrlRequestHandlerTest, DecodesTheWorkedExampleIntoTheUpstreamRequest) {
  const std::string target = TargetOf(Build("https://192.0.2.10/v/clip.mp4?id=7", "lang=en gb"));
  auto decoded = Decode(LocalRequest(target, "Range: bytes=0-\r\nUser-Agent: Player\r\n"));
  ASSERT_EQ(decoded->result, 1);
  // Comparing the whole head also fixes the order of its lines: Host is replaced where it stood,
  // the player's own headers follow, and the decoded cookie is added at the end.
  EXPECT_EQ(decoded->request.ToString(),
            "GET /v/clip.mp4?id=7 HTTP/1.1\r\nHost: 192.0.2.10\r\nRange: bytes=0-\r\nUser-Agent: Player\r\n"
            "Cookie: lang=en gb\r\n\r\n");
  EXPECT_TRUE(decoded->request.IsSecure());
  EXPECT_TRUE(dynamic_cast<HttpProxyLocalRedirectResponseHandler*>(decoded->responseHandler.get()));
  // A cast to a base class also succeeds for a derived object, so the check above alone would not
  // rule out the fallback kind.
  EXPECT_FALSE(dynamic_cast<HttpProxyFallbackRedirectResponseHandler*>(decoded->responseHandler.get()));
  EXPECT_TRUE(dynamic_cast<HttpProxySimpleContentHandler*>(decoded->contentHandler.get()));
  ASSERT_TRUE(decoded->request.GetOriginal());
  EXPECT_EQ(decoded->request.GetOriginal()->GetRequestPath(), "/v/clip.mp4?id=7");
  EXPECT_EQ(decoded->request.GetOriginal()->QueryHeader("Host"), "192.0.2.10");
}

// Covers which markers the handler takes out of the query and which it passes on. Only the first
// cookie marker is taken, the last secure marker decides, and a marker without '=' is an ordinary
// parameter of the upstream URL.
TEST(HttpProxyRewriteUrlRequestHandlerTest, MarkerRulesWhenDecoding) {
  struct Case {
    const char* name;
    std::string target;
    std::string startLine;
    std::vector<std::string> cookies;
    bool secure;
  };
  // In "%4g" the 4 counts as the high digit and the g as zero, giving 0x40, which is '@'. The
  // small letters in %3b are accepted as hex digits and give ';'.
  const std::vector<Case> cases = {
      {"no marker", "/watch=h:81/p?a=1", "GET /p?a=1 HTTP/1.1\r\n", {}, false},
      {"second cookie travels on", "/watch=h/p?__cookie__=a%3D1&__cookie__=b", "GET /p?__cookie__=b HTTP/1.1\r\n",
       {"a=1"}, false},
      {"last secure decides", "/watch=h/p?__secure__=1&__secure__=0", "GET /p HTTP/1.1\r\n", {}, false},
      {"last secure decides, on", "/watch=h/p?__secure__=0&__secure__=1", "GET /p HTTP/1.1\r\n", {}, true},
      {"bare markers are ordinary", "/watch=h/p?__secure__&__cookie__", "GET /p?__secure__&__cookie__ HTTP/1.1\r\n",
       {}, false},
      {"plus decodes to a blank", "/watch=h/p?x&__cookie__=a+b%3b", "GET /p?x HTTP/1.1\r\n", {"a b;"}, false},
      {"bad escape counts as zero", "/watch=h/p?__cookie__=%4g", "GET /p HTTP/1.1\r\n", {"@"}, false},
      {"no path after the marker's slash", "/watch=h/", "GET / HTTP/1.1\r\n", {}, false},
  };
  for (const Case& c : cases) {
    auto decoded = Decode(LocalRequest(c.target));
    ASSERT_EQ(decoded->result, 1) << c.name;
    EXPECT_EQ(decoded->request.GetStartLine(), c.startLine) << c.name;
    EXPECT_EQ(HeaderValues(decoded->request, "Cookie"), c.cookies) << c.name;
    EXPECT_EQ(decoded->request.IsSecure(), c.secure) << c.name;
  }
}

// The page's User-Agent takes the place of the player's, a header the player did not send is
// appended, and the line without a colon is dropped. The tab after "X-Extra:" is trimmed. Cookies
// are the exception to replacing: the page's is added as a second line after the player's.
TEST(HttpProxyRewriteUrlRequestHandlerTest, ExtraHeadersReplaceOrAddAndThePlayersCookieStays) {
  const std::string target =
      TargetOf(Build("http://h/p", "page=1", "User-Agent: PageAgent\r\nX-Extra:\tvalue one\r\nnot a header\r\nReferer: http://s/"));
  auto decoded = Decode(LocalRequest(target, "User-Agent: Player\r\nCookie: player=2\r\n"));
  ASSERT_EQ(decoded->result, 1);
  EXPECT_EQ(decoded->request.ToString(),
            "GET /p HTTP/1.1\r\nHost: h\r\nUser-Agent: PageAgent\r\nCookie: player=2\r\nCookie: page=1\r\n"
            "X-Extra: value one\r\nReferer: http://s/\r\n\r\n");
}

TEST(HttpProxyRewriteUrlRequestHandlerTest, DeclinesWhatIsNotALocalMediaUrl) {
  // "/watch=h" has no slash after the authority, "/watch=/p" has an empty authority, and in
  // "/watch=h?x=/p" the text before the slash contains a '?'. The request must stay as it was,
  // since a later handler in the chain may still take it.
  for (const std::string target : {"/", "/watch", "/watchx=h/p", "/watch=h", "/watch=/p", "/watch=h?x=/p"}) {
    const std::string before = LocalRequest(target);
    auto decoded = Decode(before);
    EXPECT_EQ(decoded->result, 0) << target;
    EXPECT_EQ(decoded->request.ToString(), before) << target;
    EXPECT_FALSE(decoded->responseHandler) << target;
    EXPECT_FALSE(decoded->contentHandler) << target;
  }
  // An upstream URL without a path whose query holds a '/': the text up to
  // that '/' is no authority.
  EXPECT_EQ(Decode(LocalRequest(TargetOf(Build("http://h?a=/b"))))->result, 0);
}

// The stored path belongs to this handler even when the key is useless, so the answer is 404 and
// not a pass to other handlers. The key has to be a number from end to end: "1x" must not be read
// as 1, and 99999999999, which needs more than 32 bits, must not wrap round to some other entry.
TEST(HttpProxyRewriteUrlRequestHandlerTest, StoredFormsWithoutAUsableKeyAnswerNotFound) {
  for (const std::string target : {"/watch_encodedUrl", "/watch_encodedUrl?key", "/watch_encodedUrl?key=abc",
                                   "/watch_encodedUrl?key=-1", "/watch_encodedUrl?key=99999999999",
                                   "/watch_encodedUrl?id=0", "/watch_encodedUrl?key=1x"}) {
    auto decoded = Decode(LocalRequest(target));
    EXPECT_EQ(decoded->result, 2) << target;
    EXPECT_EQ(decoded->response.ToString(), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        << target;
    EXPECT_EQ(decoded->request.GetRequestPath(), target);
  }
}

TEST(HttpProxyRewriteUrlRequestHandlerTest, FallbackServerChoosesTheResponseHandlerAndForcedFallbackReachesIt) {
  // The address is given in host byte order: 0x7f000001 is 127.0.0.1.
  const SockAddr fallback(0x7f000001, 9000);
  auto decoded = Decode(LocalRequest(TargetOf(Build("http://h/p", "", "", true))), fallback);
  ASSERT_EQ(decoded->result, 1);
  ASSERT_TRUE(dynamic_cast<HttpProxyFallbackRedirectResponseHandler*>(decoded->responseHandler.get()));
  // Forced: a redirect is not followed but sent to the fallback server.
  HttpResponseHeader redirect;
  ASSERT_TRUE(redirect.FromString("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n\r\n"));
  // The result 2 asks for the changed request to be sent again. Only the Host moves to the
  // fallback server, the path stays "/p", and the Location of the redirect plays no part.
  EXPECT_EQ(decoded->responseHandler->ProcessResponse(decoded->request, redirect), 2);
  EXPECT_EQ(decoded->request.QueryHeader("Host"), "127.0.0.1:9000");
  EXPECT_EQ(decoded->request.GetRequestPath(), "/p");

  // Without the marker the same redirect is followed.
  decoded = Decode(LocalRequest(TargetOf(Build("http://h/p"))), fallback);
  // "/elsewhere" names no server, so it is taken relative to the current one: Host stays "h" and
  // just the path changes.
  EXPECT_EQ(decoded->responseHandler->ProcessResponse(decoded->request, redirect), 2);
  EXPECT_EQ(decoded->request.QueryHeader("Host"), "h");
  EXPECT_EQ(decoded->request.GetRequestPath(), "/elsewhere");
}

// The value up to the next '&' is replaced at each occurrence of the two markers, while their
// names and the other parameters stay readable. A marker without '=' has no value to hide and is
// left as it is.
TEST(HttpProxyRewriteUrlRequestHandlerTest, RedactsCookieAndHeaderMarkersForLogs) {
  EXPECT_EQ(HttpProxyRewriteUrlRequestHandler::RedactURL(
                "http://127.0.0.1:1/watch=h/p?a=1&__cookie__=sid%3D1&__extraHeaders__=Authorization%3A%20x&b&"
                "__cookie__=2&__secure__=1"),
            "http://127.0.0.1:1/watch=h/p?a=1&__cookie__=redacted&__extraHeaders__=redacted&b&__cookie__=redacted"
            "&__secure__=1");
  EXPECT_EQ(HttpProxyRewriteUrlRequestHandler::RedactURL("http://h/p?__cookie__"), "http://h/p?__cookie__");
  EXPECT_EQ(HttpProxyRewriteUrlRequestHandler::RedactURL("http://h/p"), "http://h/p");
}

}  // namespace
