/*
 * Drives a loopback HTTP proxy the way a media player does and checks what comes out at both ends.
 * A test usually turns a remote URL into a local one with Local, requests it with Play, and then
 * compares the player's answer with the request that the echoing origin or the fallback peer
 * reports having seen. The servers must be started before their ports go into URLs or settings,
 * and the first prepared URL is what makes a proxy listen. Proxies share one thread, so their
 * internal state is read through WaitFor or after syncing that loop.
 */
#include "mellic/HttpLocalProxyServer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/UrlParser.h"
#include "mellic/HttpProxyXStkAuthRequestHandler.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Preferences.h"
#include "testing/fakes/TempDir.h"
#include "testing/process/SocketTestSupport.h"
#include "testing/servers/HttpProxyTestHandlers.h"
#include "testing/servers/HttpsTestServer.h"
#include "testing/servers/LoopbackHttp.h"
#include "testing/servers/MediaFallbackPeer.h"
#include "testing/servers/ProcessCertificates.h"
#include "testing/servers/Tinyproxy.h"

namespace {

using quorvex::HttpLocalProxyServer;
using quorvex::HttpProxy;
using quorvex::HttpProxyXStkAuthRequestHandler;
using quorvex::HttpRequestHeader;
using quorvex::ProxySocketStream;
using quorvex::SmartPointer;
using quorvex::SockAddr;
using quorvex::UrlEncode;
using testing_support::BodyOfAnswer;
using testing_support::FetchLoopback;
using testing_support::HeadOfAnswer;
using testing_support::LogRecordingDelegate;
using testing_support::SplitLoopbackUrl;

constexpr int kWaitMs = 60000;

// Waits for predicate over the proxies' state, which changes on their
// shared thread (the predicate runs there).
template <class Predicate>
bool WaitFor(Predicate predicate) {
  return testing_support::WaitOnLoop(HttpProxy::GetThread(), predicate, kWaitMs);
}

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa". An empty needle matches at every position and at the end, which gives the text's
// length plus one.
size_t CountOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// A JSON pair as Python's json.dumps writes it.
std::string Pair(const std::string& name, const std::string& value) {
  // The closing quote and bracket pin the whole value: the pair for "sid=1" does not match a
  // header whose value is "sid=12". Nothing is escaped, so names and values must be free of quotes
  // and backslashes.
  return "[\"" + name + "\", \"" + value + "\"]";
}

// Sends the URLs that start with one of the given prefixes through an HTTP
// proxy and every other one directly; records each URL asked about and each
// prompt, which hands out the settings meant for after it.
class ProxyRoutingDelegate : public quorvex::HttpProxyDelegate {
 public:
  // m_afterPrompt copies m_proxy, not the parameter, which has been moved from by then. This
  // relies on m_proxy being declared before m_afterPrompt, since members are initialised in
  // declaration order. Until SetAfterPrompt is called, a prompt changes nothing.
  ProxyRoutingDelegate(ProxySocketStream::ProxySetting proxy, std::vector<std::string> proxiedPrefixes)
      : m_proxy(std::move(proxy)), m_afterPrompt(m_proxy), m_prefixes(std::move(proxiedPrefixes)) {}

  void SetAfterPrompt(const ProxySocketStream::ProxySetting& setting) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_afterPrompt = setting;
  }
  // The URL is recorded before the prefixes are tried, so direct requests show up in Urls() as
  // well. An empty list means no proxy.
  std::vector<ProxySocketStream::ProxySetting> OnHttpProxyQueryProxySettings(const std::string& url) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_urls.push_back(url);
    for (const std::string& prefix : m_prefixes) {
      // rfind with position 0 can match only at the very start, so this is a prefix test that does
      // not scan the rest of the URL.
      if (url.rfind(prefix, 0) == 0) return {m_proxy};
    }
    return {};
  }
  // The prompt is answered indirectly: it swaps the stored settings, and the next settings query
  // hands out the new ones.
  void OnHttpProxyNeedProxyAuthentication(const std::vector<ProxySocketStream::ProxyAuthRequest>&) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_prompts;
    m_proxy = m_afterPrompt;
  }
  void OnHttpProxyNeedLogMsg(const std::string&, const std::string&) override {}

  // Returns a copy made under the lock, so the caller's list stays as it is if another query
  // arrives meanwhile.
  std::vector<std::string> Urls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_urls;
  }
  int Prompts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_prompts;
  }

 private:
  // Guards the settings, the recorded URLs and the prompt count, which the proxy's callbacks
  // change while the test reads them. The prefixes are fixed at construction.
  std::mutex m_mutex;
  ProxySocketStream::ProxySetting m_proxy;
  ProxySocketStream::ProxySetting m_afterPrompt;
  std::vector<std::string> m_prefixes;
  std::vector<std::string> m_urls;
  int m_prompts = 0;
};

// The host is the loopback address. An empty user stands for settings without usable credentials,
// which is how a test provokes a prompt.
ProxySocketStream::ProxySetting HttpProxySetting(unsigned short port, const std::string& user,
                                                 const std::string& password) {
  ProxySocketStream::ProxySetting setting;
  setting.kind = ProxySocketStream::KIND_HTTP_PROXY;
  setting.host = "127.0.0.1";
  setting.port = port;
  setting.userName = user;
  setting.password = password;
  return setting;
}

class HttpLocalProxyServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_certificates = testing_support::ProcessTestCertificates(); }

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so StartOrigin can use the
    // certificates without checking the pointer again.
    ASSERT_TRUE(s_certificates);
    platform::Environment::Current().Reset();
    m_server = HttpLocalProxyServer::Create();
  }
  void TearDown() override {
    for (const SmartPointer<HttpLocalProxyServer>& server : {m_server, m_second}) {
      // m_second is null in tests that use one server, and m_server is null when SetUp stopped at
      // its certificate check, because TearDown runs even then.
      if (!server) continue;
      // Taken before Shutdown, so the wait below watches the object that was serving and keeps it
      // alive, whatever the server holds afterwards.
      SmartPointer<HttpProxy> proxy = server->GetProxyForTesting();
      server->Shutdown();
      // The stop is complete only when the listener is down and no channel is left. Waiting for
      // both keeps connections of one test from running on into the next, which uses the same
      // proxy thread.
      EXPECT_TRUE(WaitFor([&] { return !proxy->IsStarted() && proxy->GetChannelStatsForTesting().empty(); }));
    }
    m_server = nullptr;
    m_second = nullptr;
    platform::Environment::Current().Reset();
  }

  // Hands over the path of the route file, not its content: tests call WriteRoutes after this, so
  // the origin has to pick up routes written once it is running.
  void StartOrigin() {
    ASSERT_TRUE(m_origin.Start(s_certificates->serverChain, s_certificates->serverKey, m_routes, 300));
  }
  // Replaces the whole route table, so one call must name every route the test needs. The stream
  // closes on return, which puts the complete file on disk before the next request is sent.
  void WriteRoutes(const std::string& json) {
    std::ofstream file(m_routes, std::ios::trunc);
    file << json;
  }
  // The peer checks proofs against this seed. It reports a proof as good only if the proxy
  // computes with the same one, taken from the preferences or from the default.
  void StartFallbackPeer(const std::string& seed) {
    ASSERT_TRUE(m_peer.Start(seed, m_dir.path() + "/seed.bin", 300));
  }
  // Call it after StartFallbackPeer, since the port belongs to the running peer. INADDR_LOOPBACK
  // is in host byte order.
  SockAddr PeerAddress() { return SockAddr(INADDR_LOOPBACK, m_peer.Port()); }

  // The player's request for a local URL, and the whole answer.
  std::string Play(const std::string& localUrl, const std::string& extraLines = "", bool* closed = nullptr) {
    // extraLines must be empty or consist of complete lines that each end in CRLF, because the
    // last CRLF appended below forms the blank line that ends the head. An empty result means that
    // the proxy sent no answer; closed then tells whether it also ended the connection.
    unsigned short port = 0;
    std::string target;
    EXPECT_TRUE(SplitLoopbackUrl(localUrl, &port, &target)) << localUrl;
    return FetchLoopback(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                                   extraLines + "\r\n",
                         closed);
  }
  // Uses m_server unless another server is given. It also starts a server that is not listening
  // yet, and some tests call it for that effect alone. Unlike Play's extraLines, the lines in
  // extra are joined by CRLF with none after the last.
  std::string Local(const std::string& remote, const std::string& cookie = "", const std::string& extra = "",
                    bool force = false, HttpLocalProxyServer* server = nullptr) {
    std::string local;
    EXPECT_TRUE((server ? server : m_server.get())->PrepareLocalProxyURL(remote, cookie, extra, local, force));
    return local;
  }

  static inline const testing_support::TestCertificates* s_certificates = nullptr;
  // Must stay ahead of m_routes, whose initialiser reads its path. Members are destroyed in
  // reverse order, so the folder also outlives the servers that use files in it.
  testing_support::TempDir m_dir;
  std::string m_routes = m_dir.path() + "/routes.json";
  testing_support::HttpsTestServer m_origin;
  testing_support::MediaFallbackPeer m_peer;
  SmartPointer<HttpLocalProxyServer> m_server;
  SmartPointer<HttpLocalProxyServer> m_second;
};

// ---------------------------------------------------------------------------
// Life cycle

TEST_F(HttpLocalProxyServerTest, StartsOnTheFirstUrlKeepsItsPortAndStartsAgainAfterShutdown) {
  // A created server does not listen yet, and Restart cannot stand in for the first URL: it fails
  // and leaves the address empty.
  EXPECT_TRUE(m_server->GetServerAddr().IsEmpty());
  EXPECT_FALSE(m_server->Restart());
  EXPECT_TRUE(m_server->GetServerAddr().IsEmpty());

  std::string first;
  std::string second;
  ASSERT_TRUE(m_server->PrepareLocalProxyURL("http://media.example/a.mp4", first));
  // The second URL must come out on the same port, or the URLs a player already holds would stop
  // working.
  ASSERT_TRUE(m_server->PrepareLocalProxyURL("http://media.example/b.mp4", second));
  const unsigned short port = m_server->GetServerAddr().Port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(first, "http://127.0.0.1:" + std::to_string(port) + "/watch=media.example/a.mp4");
  EXPECT_EQ(second, "http://127.0.0.1:" + std::to_string(port) + "/watch=media.example/b.mp4");

  // Each created server listens on its own port, so the same remote URL gets a different local one
  // from each.
  m_second = HttpLocalProxyServer::Create();
  std::string other;
  ASSERT_TRUE(m_second->PrepareLocalProxyURL("http://media.example/a.mp4", other));
  EXPECT_NE(m_second->GetServerAddr().Port(), port);
  EXPECT_NE(other, first);

  EXPECT_TRUE(m_server->Shutdown());
  std::string again;
  ASSERT_TRUE(m_server->PrepareLocalProxyURL("http://media.example/a.mp4", again));
  ASSERT_TRUE(m_server->GetProxyForTesting()->IsStarted());
  // The port is read anew here because a start after Shutdown need not get the earlier one back.
  EXPECT_EQ(again, "http://127.0.0.1:" + std::to_string(m_server->GetServerAddr().Port()) + "/watch=media.example/a.mp4");

  EXPECT_TRUE(m_server->Restart());
  // The proxy's state changes on the shared thread, so that loop is synced before IsStarted is
  // read.
  EXPECT_TRUE(testing_support::SyncLoop(HttpProxy::GetThread()));
  EXPECT_TRUE(m_server->GetProxyForTesting()->IsStarted());

  EXPECT_EQ(HttpLocalProxyServer::Instance().get(), HttpLocalProxyServer::Instance().get());
  EXPECT_NE(HttpLocalProxyServer::Instance().get(), m_server.get());
}

TEST_F(HttpLocalProxyServerTest, ReportsFailureWhenItCannotListen) {
  // One start and stop first: the sanitizers' checks need descriptors of
  // their own the first time they meet a type.
  std::string local;
  ASSERT_TRUE(m_server->PrepareLocalProxyURL("http://media.example/a.mp4", local));
  m_server->Shutdown();
  // The old listener's descriptors have to be closed before the lowest free number is looked up.
  // One released later could lie below the limit and let the start succeed after all.
  ASSERT_TRUE(WaitFor([&] { return !m_server->GetProxyForTesting()->IsStarted(); }));

  // No descriptor can be made while the limit sits at the lowest free one.
  const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  // open returns the lowest free number, and closing it makes that number free again, so it marks
  // where the next descriptor would go.
  close(lowest);
  rlimit saved = {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  // The limit is one more than the highest number allowed. If the lowest free descriptor is 7, a
  // limit of 7 permits 0 to 6, which are all taken, so the next socket fails. Only the soft limit
  // is lowered, so it can be raised again without privileges.
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  // A non-empty value shows that a failed call clears the output and does not merely leave it
  // alone.
  local = "untouched";
  const bool prepared = m_server->PrepareLocalProxyURL("http://media.example/a.mp4", local);
  // Restored before the result is checked, so that a failing check neither has to report without
  // descriptors nor leaves the process with the tight limit.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(prepared);
  EXPECT_EQ(local, "");
  EXPECT_TRUE(m_server->GetServerAddr().IsEmpty());

  // The failed start must not stick: once descriptors are available, the same server starts on the
  // next URL.
  ASSERT_TRUE(m_server->PrepareLocalProxyURL("http://media.example/a.mp4", local));
  EXPECT_NE(m_server->GetServerAddr().Port(), 0);
}

// ---------------------------------------------------------------------------
// Round trips

TEST_F(HttpLocalProxyServerTest, RoundTripCarriesPathQueryCookieAndExtraHeaders) {
  StartOrigin();
  // The query holds a name without a value and an escaped space, so parsing and rebuilding it
  // would show up as a change in the echoed path.
  const std::string local = Local(m_origin.HttpUrl("/echo?a=1&b&c=%20x"), "sid=42; lang=en gb",
                                  "X-Page: talvo\r\nUser-Agent: PageAgent/1.0");
  // The cookie travels as a query marker in the local URL. It is percent-encoded, with the space
  // as %20 and the semicolon as %3B, so that it cannot be mistaken for further parameters.
  EXPECT_NE(local.find("__cookie__=sid%3D42%3B%20lang%3Den%20gb&__extraHeaders__="), std::string::npos) << local;
  const std::string answer = Play(local, "User-Agent: SystemPlayer\r\nRange: bytes=0-\r\n");
  ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  EXPECT_EQ(CountOf(HeadOfAnswer(answer), "Connection: close"), 1u);
  const std::string body = BodyOfAnswer(answer);
  EXPECT_NE(body.find("\"path\": \"/echo?a=1&b&c=%20x\""), std::string::npos) << body;
  for (const std::string& pair :
       {Pair("Host", "127.0.0.1:" + std::to_string(m_origin.httpPort())), Pair("Cookie", "sid=42; lang=en gb"),
        Pair("X-Page", "talvo"), Pair("User-Agent", "PageAgent/1.0"), Pair("Range", "bytes=0-")}) {
    EXPECT_NE(body.find(pair), std::string::npos) << pair << " in " << body;
  }
  // Both the player and the page name a User-Agent, and the page's replaces the player's. The
  // player's Range has no rival and passes through.
  EXPECT_EQ(body.find("SystemPlayer"), std::string::npos) << body;
  // No marker name may reach the origin; each of them starts with two underscores.
  EXPECT_EQ(body.find("__"), std::string::npos) << body;
}

TEST_F(HttpLocalProxyServerTest, RoundTripGoesOverTlsWhenTheMarkerSaysSo) {
  StartOrigin();
  const std::string local = Local(m_origin.HttpsUrl("/echo?x=1"), "sid=7");
  // A local URL is plain http and its /watch= part has no scheme, so this marker is what tells the
  // proxy to use TLS upstream.
  EXPECT_NE(local.find("&__secure__=1"), std::string::npos) << local;
  const std::string answer = Play(local);
  ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  const std::string body = BodyOfAnswer(answer);
  EXPECT_NE(body.find("\"path\": \"/echo?x=1\""), std::string::npos) << body;
  EXPECT_NE(body.find(Pair("Host", "localhost:" + std::to_string(m_origin.httpsPort()))), std::string::npos) << body;
  EXPECT_NE(body.find(Pair("Cookie", "sid=7")), std::string::npos) << body;
}

TEST_F(HttpLocalProxyServerTest, LongUrlsTravelByKeyAndUnknownKeysAreNotFound) {
  StartOrigin();
  const std::string query = "/echo?pad=" + std::string(300, 'p');
  const std::string local = Local(m_origin.HttpUrl(query), "sid=9");
  // The padding makes the URL too long to be embedded, so the local URL carries a key under which
  // the server keeps the remote URL and its cookie.
  ASSERT_NE(local.find("/watch_encodedUrl?key="), std::string::npos) << local;
  const std::string answer = Play(local);
  ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  EXPECT_NE(BodyOfAnswer(answer).find("\"path\": \"" + query + "\""), std::string::npos);
  EXPECT_NE(BodyOfAnswer(answer).find(Pair("Cookie", "sid=9")), std::string::npos);

  // The 4 is the length of "key=", so everything up to the equals sign stays and only the number
  // is replaced.
  const std::string stale = local.substr(0, local.find("key=") + 4) + "999999999";
  EXPECT_EQ(Play(stale), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// ---------------------------------------------------------------------------
// Redirects

TEST_F(HttpLocalProxyServerTest, RedirectChainsAreFollowedInsideTheProxy) {
  StartOrigin();
  WriteRoutes(R"({"/loop": {"status": 302, "headers": [["Location", "/loop"]], "body": "again"}})");
  // The chain is built from its end, and each step encodes the one after it once more. The
  // player's request goes through 302, 301 and 307 before it reaches /echo, with every hop
  // decoding one layer.
  const std::string third = "/redirect?code=307&to=" + UrlEncode("/echo?done=1");
  const std::string second = "/redirect?code=301&to=" + UrlEncode(third);
  const std::string first = "/redirect?code=302&to=" + UrlEncode(second);
  std::string answer = Play(Local(m_origin.HttpUrl(first), "sid=1"));
  ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  // A single status line in the whole answer shows that none of the three redirects leaked to the
  // player.
  EXPECT_EQ(CountOf(answer, "HTTP/1."), 1u);
  EXPECT_NE(BodyOfAnswer(answer).find("\"path\": \"/echo?done=1\""), std::string::npos) << answer;
  EXPECT_NE(BodyOfAnswer(answer).find(Pair("Cookie", "sid=1")), std::string::npos) << answer;

  // To another origin the cookie does not follow.
  const std::string away = "/redirect?to=" + UrlEncode("http://localhost:" + std::to_string(m_origin.httpPort()) + "/echo");
  answer = Play(Local(m_origin.HttpUrl(away), "sid=1", "Authorization: Basic eDp5"));
  ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  EXPECT_NE(BodyOfAnswer(answer).find(Pair("Host", "localhost:" + std::to_string(m_origin.httpPort()))),
            std::string::npos);
  EXPECT_EQ(BodyOfAnswer(answer).find("Cookie"), std::string::npos) << answer;
  EXPECT_EQ(BodyOfAnswer(answer).find("Authorization"), std::string::npos) << answer;

  // From https to http is refused, and an endless chain ends.
  bool closed = false;
  const std::string down = "/redirect?to=" + UrlEncode(m_origin.HttpUrl("/echo"));
  EXPECT_EQ(Play(Local(m_origin.HttpsUrl(down), "sid=1"), "", &closed), "");
  EXPECT_TRUE(closed);
  // Reset so that the value left by the previous request cannot satisfy the check below.
  closed = false;
  EXPECT_EQ(Play(Local(m_origin.HttpUrl("/loop")), "", &closed), "");
  EXPECT_TRUE(closed);
}

// ---------------------------------------------------------------------------
// Fallback

TEST_F(HttpLocalProxyServerTest, FailedOriginFallsBackWithAProofThePeerVerifies) {
  StartOrigin();
  const std::string seed = "fallback seed\nsecond line\n";
  // The proxy takes its seed from this preference and the peer gets its own copy. The line breaks
  // are part of the seed and must be the same on both sides.
  ASSERT_TRUE(platform::Preferences::Standard()->Set(HttpProxyXStkAuthRequestHandler::kHashSeedSettingKey, seed));
  StartFallbackPeer(seed);
  LogRecordingDelegate delegate;
  m_server->SetProxyDelegate(&delegate);
  m_server->SetFallbackServer(PeerAddress(), 0);
  const std::string origin = "127.0.0.1:" + std::to_string(m_origin.httpPort());

  std::string answer = Play(Local(m_origin.HttpUrl("/status?code=404&body=gone"), "sid=1",
                                  "Authorization: Basic eDp5\r\nX-Page: talvo"),
                            "Range: bytes=0-\r\n");
  ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  std::vector<std::string> requests = m_peer.Requests(1);
  ASSERT_EQ(requests.size(), 1u);
  const std::string& seen = requests[0];
  EXPECT_NE(seen.find("\"path\": \"/status?code=404&body=gone\""), std::string::npos) << seen;
  // The peer sees its own address as Host, while the origin the player wanted moves to
  // X-Rewrite-Host.
  EXPECT_NE(seen.find(Pair("Host", "127.0.0.1:" + std::to_string(m_peer.Port()))), std::string::npos) << seen;
  EXPECT_NE(seen.find(Pair("X-Rewrite-Host", origin)), std::string::npos) << seen;
  EXPECT_NE(seen.find(Pair("X-Page", "talvo")), std::string::npos) << seen;
  EXPECT_NE(seen.find(Pair("Range", "bytes=0-")), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"proof_ok\": true"), std::string::npos) << seen;
  // The cookie and Authorization belong to the origin and are withheld from the fallback server,
  // though ordinary lines such as X-Page and Range go along. A plain http origin gets no scheme
  // line.
  EXPECT_EQ(seen.find("Cookie"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Authorization"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("X-Rewrite-Schema"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"after_proof\": []"), std::string::npos) << seen;
  // The peer answers with its record of the request, so equality here means that the answer
  // reached the player unchanged.
  EXPECT_EQ(BodyOfAnswer(answer), seen);
  EXPECT_EQ(delegate.Lines(),
            std::vector<std::string>{"fallback to mellic http://" + origin + "/status?code=404&body=gone"});

  // The fallback server's own 404 reaches the player; nothing loops.
  answer = Play(Local(m_origin.HttpUrl("/missing/clip.mp4")));
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 404") << answer;
  EXPECT_EQ(BodyOfAnswer(answer), "fallback missing");
  requests = m_peer.Requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].find("\"proof_ok\": true"), std::string::npos) << requests[1];
  EXPECT_EQ(m_peer.Requests().size(), 2u);
}

TEST_F(HttpLocalProxyServerTest, UnreachableAndSecureOriginsFallBackWithTheDefaultSeed) {
  StartOrigin();
  StartFallbackPeer(HttpProxyXStkAuthRequestHandler::DefaultHashSeed());
  m_server->SetFallbackServer(PeerAddress(), 0);

  // A refused connection gives no status at all, unlike the 503 below, so the two requests cover
  // both ways for an origin to fail.
  testing_support::RefusingPort refusing;
  const std::string unreachable = "127.0.0.1:" + std::to_string(refusing.Port());
  std::string answer = Play(Local("http://" + unreachable + "/v.mp4?q=1", "sid=1"));
  ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  std::vector<std::string> requests = m_peer.Requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("\"path\": \"/v.mp4?q=1\""), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find(Pair("X-Rewrite-Host", unreachable)), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("\"proof_ok\": true"), std::string::npos) << requests[0];
  EXPECT_EQ(requests[0].find("Cookie"), std::string::npos) << requests[0];

  // A TLS origin's failure goes to the fallback over a plain connection,
  // naming the scheme.
  answer = Play(Local(m_origin.HttpsUrl("/status?code=503"), "sid=1"));
  ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  requests = m_peer.Requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].find(Pair("X-Rewrite-Host", "localhost:" + std::to_string(m_origin.httpsPort()))),
            std::string::npos)
      << requests[1];
  EXPECT_NE(requests[1].find(Pair("X-Rewrite-Schema", "https")), std::string::npos) << requests[1];
  EXPECT_NE(requests[1].find("\"proof_ok\": true"), std::string::npos) << requests[1];
  // The scheme is the one line a sender writes after the proof.
  EXPECT_NE(requests[1].find("\"after_proof\": [\"X-Rewrite-Schema\"]"), std::string::npos) << requests[1];
}

TEST_F(HttpLocalProxyServerTest, ShortBodyFallsBackAndAnAgreeingPartialDoesNot) {
  StartOrigin();
  StartFallbackPeer(HttpProxyXStkAuthRequestHandler::DefaultHashSeed());
  const std::string hundred(100, 'x');
  WriteRoutes(R"({"/short": {"status": 200, "body": ")" + hundred + R"("},
                  "/part": {"status": 206, "headers": [["Content-Range", "bytes 0-99/5000"]], "body": ")" +
              hundred + R"("}})");
  // With 256 as the minimum, the 200 answer of 100 bytes is too short and falls back. The 206
  // answer has 100 bytes too, but they agree with its Content-Range: 0-99 is 100 bytes of a
  // 5000-byte file, so it goes to the player as it is.
  m_server->SetFallbackServer(PeerAddress(), 256);
  std::string answer = Play(Local(m_origin.HttpUrl("/short")));
  ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  EXPECT_NE(BodyOfAnswer(answer).find("\"path\": \"/short\""), std::string::npos) << answer;
  answer = Play(Local(m_origin.HttpUrl("/part")));
  ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 206") << answer;
  EXPECT_EQ(BodyOfAnswer(answer), hundred);
  // Two requests were played but the peer saw one, which is the fallback for /short.
  EXPECT_EQ(m_peer.Requests(1).size(), 1u);
}

TEST_F(HttpLocalProxyServerTest, SecondProxyActsAsTheFallbackAndRestoresTheRealHost) {
  StartOrigin();
  m_second = HttpLocalProxyServer::Create();
  // The URL is thrown away. Preparing it makes the second server listen, and only then does it
  // have an address to give to SetFallbackServer.
  Local("http://media.example/start", "", "", false, m_second.get());
  m_server->SetFallbackServer(m_second->GetServerAddr(), 0);

  // Forced: the first proxy hands the redirect to the second, which follows it.
  const std::string path = "/redirect?code=302&to=" + UrlEncode("/echo?via=second");
  const std::string answer = Play(Local(m_origin.HttpUrl(path), "sid=1", "X-Page: talvo", true));
  ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  const std::string body = BodyOfAnswer(answer);
  EXPECT_NE(body.find("\"path\": \"/echo?via=second\""), std::string::npos) << body;
  // The second proxy was addressed by its own port, so this Host can only have been restored from
  // X-Rewrite-Host. The rewrite and proof lines are used up there and go no further.
  EXPECT_NE(body.find(Pair("Host", "127.0.0.1:" + std::to_string(m_origin.httpPort()))), std::string::npos) << body;
  EXPECT_NE(body.find(Pair("X-Page", "talvo")), std::string::npos) << body;
  EXPECT_EQ(body.find("X-Rewrite"), std::string::npos) << body;
  EXPECT_EQ(body.find("X-STK-Auth"), std::string::npos) << body;
  EXPECT_EQ(body.find("Cookie"), std::string::npos) << body;

  // Rewrite headers without a valid proof do not turn it into an open proxy.
  testing_support::CountingListener target;
  ASSERT_TRUE(target.Ok());
  bool closed = false;
  const unsigned short secondPort = m_second->GetServerAddr().Port();
  EXPECT_EQ(FetchLoopback(secondPort, "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(secondPort) +
                                          "\r\nX-Rewrite-Host: 127.0.0.1:" + std::to_string(target.Port()) +
                                          "\r\nX-STK-Auth: 0123456789abcdef0123456789abcdef\r\n\r\n",
                          &closed),
            "");
  EXPECT_TRUE(closed);
  // Our own connection comes after any the proxy made.
  FetchLoopback(target.Port(), "", nullptr, 1);
  ASSERT_TRUE(target.WaitForConnections(1));
  // The one connection is the test's own. Had the proxy followed the X-Rewrite-Host line, the
  // count would be 2.
  EXPECT_EQ(target.Connections(), 1);
}

TEST_F(HttpLocalProxyServerTest, ReplayedFallbackHeadIsHonouredOnlyAsFarAsItsProofCovers) {
  StartOrigin();
  m_second = HttpLocalProxyServer::Create();
  Local("http://media.example/start", "", "", false, m_second.get());
  const unsigned short secondPort = m_second->GetServerAddr().Port();
  const std::string plainOrigin = "127.0.0.1:" + std::to_string(m_origin.httpPort());
  const std::string tlsOrigin = "localhost:" + std::to_string(m_origin.httpsPort());
  // A head as a proxy sends it to its fallback server, with lines added
  // after its proof.
  auto replayed = [&](const std::string& realHost, const std::string& after) {
    HttpRequestHeader head;
    EXPECT_TRUE(head.FromString("GET /echo?replayed=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(secondPort) +
                                "\r\nX-Page: talvo\r\nConnection: close\r\nX-Rewrite-Host: " + realHost +
                                "\r\n\r\n"));
    HttpProxyXStkAuthRequestHandler::FillXStkAuthHeader(head);
    const std::string text = head.ToString();
    // The serialised head ends with the proof line and a blank line. Cutting the last two
    // characters removes the blank line's CRLF, so the added lines sit directly behind the proof,
    // and the final CRLF closes the head again. Each addition must therefore be empty or end in
    // CRLF.
    return text.substr(0, text.size() - 2) + after + "\r\n";
  };
  struct Case {
    const char* name;
    std::string realHost;
    std::string after;
    // Empty: not honoured, the connection closes without an answer.
    std::string reachedHost;
  };
  // Lines after the proof are dropped, including a second X-Rewrite-Host that would divert the
  // request to port 1. The scheme line is the exception, since a sender writes it there: it is
  // obeyed when it appears once with a known value, and otherwise the whole request is refused.
  // The TLS origin in the third case answers only if the scheme was honoured.
  const Case cases[] = {
      {"nothing after the proof", plainOrigin, "", plainOrigin},
      {"appended lines", plainOrigin,
       "Cookie: replayed=1\r\nAuthorization: Basic eDp5\r\nX-Rewrite-Host: 127.0.0.1:1\r\nX-Page: appended\r\n"
       "X-STK-Auth: 0123456789abcdef0123456789abcdef\r\n",
       plainOrigin},
      {"the scheme line", tlsOrigin, "X-Rewrite-Schema: https\r\nX-Extra: 1\r\n", tlsOrigin},
      {"a scheme of another form", tlsOrigin, "X-Rewrite-Schema: https, http\r\n", ""},
      {"an unknown scheme", plainOrigin, "X-Rewrite-Schema: ftp\r\n", ""},
      {"a repeated scheme", tlsOrigin, "X-Rewrite-Schema: https\r\nX-Rewrite-Schema: https\r\n", ""},
  };
  for (const Case& c : cases) {
    bool closed = false;
    const std::string answer = FetchLoopback(secondPort, replayed(c.realHost, c.after), &closed);
    EXPECT_TRUE(closed) << c.name;
    if (c.reachedHost.empty()) {
      EXPECT_EQ(answer, "") << c.name;
      continue;
    }
    ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << c.name << ": " << answer;
    const std::string body = BodyOfAnswer(answer);
    EXPECT_NE(body.find("\"path\": \"/echo?replayed=1\""), std::string::npos) << c.name << ": " << body;
    EXPECT_NE(body.find(Pair("Host", c.reachedHost)), std::string::npos) << c.name << ": " << body;
    EXPECT_EQ(CountOf(body, "\"Host\""), 1u) << c.name << ": " << body;
    EXPECT_NE(body.find(Pair("X-Page", "talvo")), std::string::npos) << c.name << ": " << body;
    // "appended" would betray the second X-Page line, and "X-Rewrite" covers both the host and the
    // scheme line.
    for (const char* absent : {"appended", "Cookie", "Authorization", "X-Rewrite", "X-STK-Auth", "X-Extra"}) {
      EXPECT_EQ(body.find(absent), std::string::npos) << c.name << ": " << absent << " in " << body;
    }
  }
}

// ---------------------------------------------------------------------------
// Upstream proxy credentials

TEST_F(HttpLocalProxyServerTest, ProxyCredentialsGoOnlyToTheProxyThatAskedAndNotAcrossARedirect) {
  StartOrigin();
  testing_support::Tinyproxy tinyproxy;
  ASSERT_TRUE(tinyproxy.Start(m_origin.httpsPort(), "media", "s3cret"));
  // The first origin is reached through the proxy, which asks for
  // credentials; it sends the request on to another origin reached directly.
  const std::string direct = "http://localhost:" + std::to_string(m_origin.httpPort()) + "/echo?landed=1";
  const std::string start = m_origin.HttpUrl("/redirect?to=" + UrlEncode(direct));
  struct Case {
    const char* name;
    // Without a user name the proxy's challenge prompts for one.
    std::string userBeforePrompt;
    std::vector<std::string> urls;
    int prompts;
  };
  // With a user name in the settings, the proxied URL is asked about twice. Without one it takes a
  // third query and one prompt. The redirect target is then asked about once in either case.
  const Case cases[] = {
      {"credentials in the settings", "media", {start, start, direct}, 0},
      {"credentials from a prompt", "", {start, start, start, direct}, 1},
  };
  for (const Case& c : cases) {
    ProxyRoutingDelegate delegate(HttpProxySetting(tinyproxy.Port(), c.userBeforePrompt, "s3cret"),
                                  {"http://127.0.0.1:"});
    delegate.SetAfterPrompt(HttpProxySetting(tinyproxy.Port(), "media", "s3cret"));
    m_server->SetProxyDelegate(&delegate);
    const std::string answer = Play(Local(start, "sid=1"));
    // The delegate lives for one iteration only. It is withdrawn before the checks because a
    // failed ASSERT leaves the function at once.
    m_server->SetProxyDelegate(nullptr);
    ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << c.name << ": " << answer;
    const std::string body = BodyOfAnswer(answer);
    EXPECT_NE(body.find(Pair("Host", "localhost:" + std::to_string(m_origin.httpPort()))), std::string::npos)
        << c.name << ": " << body;
    // This also matches Proxy-Authorization, so one search rules out both kinds of credentials.
    EXPECT_EQ(body.find("Authorization"), std::string::npos) << c.name << ": " << body;
    // Every URL asked about is one the request named, each once per attempt.
    EXPECT_EQ(delegate.Urls(), c.urls) << c.name;
    EXPECT_EQ(delegate.Prompts(), c.prompts) << c.name;
  }
}

TEST_F(HttpLocalProxyServerTest, OriginChallengeInsideATunnelIsPassedOnUnanswered) {
  StartOrigin();
  // A hostile origin asks for proxy credentials and shows what it got.
  WriteRoutes(R"({"/challenge": {"status": 407, "headers": [["Proxy-Authenticate", "Basic realm=\"origin\""]],
                                 "echo": true}})");
  testing_support::Tinyproxy tinyproxy;
  ASSERT_TRUE(tinyproxy.Start(m_origin.httpsPort(), "media", "s3cret"));
  // An https origin is reached by a tunnel through the proxy, so the 407 that arrives inside it is
  // the origin's and not the proxy's.
  ProxyRoutingDelegate delegate(HttpProxySetting(tinyproxy.Port(), "media", "s3cret"), {"https://"});
  m_server->SetProxyDelegate(&delegate);
  const std::string answer = Play(Local(m_origin.HttpsUrl("/challenge")));
  m_server->SetProxyDelegate(nullptr);
  ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 407") << answer;
  EXPECT_NE(HeadOfAnswer(answer).find("Proxy-Authenticate: Basic realm=\"origin\""), std::string::npos) << answer;
  const std::string body = BodyOfAnswer(answer);
  EXPECT_NE(body.find("\"path\": \"/challenge\""), std::string::npos) << body;
  EXPECT_EQ(body.find("Authorization"), std::string::npos) << body;
  // A single query means there was no second attempt, whereas a challenge from the proxy itself
  // makes the request start over.
  EXPECT_EQ(delegate.Urls(), std::vector<std::string>{m_origin.HttpsUrl("/challenge")});
  EXPECT_EQ(delegate.Prompts(), 0);
}

TEST_F(HttpLocalProxyServerTest, MalformedLocalUrlsAreDeclinedWithoutUpstreamTraffic) {
  testing_support::CountingListener upstream;
  ASSERT_TRUE(upstream.Ok());
  const std::string authority = "127.0.0.1:" + std::to_string(upstream.Port());
  const std::string base = "http://127.0.0.1:" + std::to_string([&] {
                             // Must run before the port is read, since preparing this URL is what
                             // starts the server. It sends nothing to the upstream listener.
                             Local("http://" + authority + "/start");
                             return m_server->GetServerAddr().Port();
                           }());
  struct Case {
    std::string target;
    std::string answer;
  };
  const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // Targets that are not a well-formed /watch= URL get no answer, only a closed connection: no
  // path, no host, a slash that occurs only in the query, or a wrong prefix. Key lookups that fail
  // get a 404, whether the key is not a number, unknown or absent.
  const std::vector<Case> cases = {
      {"/watch=" + authority, ""},
      {"/watch=/x.mp4", ""},
      {"/watch=" + authority + "?a=/x", ""},
      {"/watchX=" + authority + "/x", ""},
      {"/x.mp4", ""},
      {"/watch_encodedUrl?key=abc", notFound},
      {"/watch_encodedUrl?key=99999999", notFound},
      {"/watch_encodedUrl", notFound},
  };
  for (const Case& c : cases) {
    bool closed = false;
    EXPECT_EQ(Play(base + c.target, "", &closed), c.answer) << c.target;
    EXPECT_TRUE(closed) << c.target;
  }
  // Decoded markers that would split the head are refused before anything
  // goes upstream.
  const std::string injected = Play(base + "/watch=" + authority + "/x?__cookie__=a%0D%0AX-Evil:%201");
  // %0D%0A decodes to a line break, which would end the Cookie line and turn the rest into a
  // header of its own. The player gets a 400 here, not a silent close.
  EXPECT_EQ(injected.substr(0, 12), "HTTP/1.1 400") << injected;

  FetchLoopback(upstream.Port(), "", nullptr, 1);
  ASSERT_TRUE(upstream.WaitForConnections(1));
  // As the test's own connection is counted, 1 means that none of the requests above reached the
  // upstream.
  EXPECT_EQ(upstream.Connections(), 1);
}

}  // namespace
