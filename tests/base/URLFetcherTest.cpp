/*
 * Runs the fetcher against a local test server over HTTP and HTTPS and checks what it sends, which
 * certificates it accepts, how it treats redirects, large bodies, character sets and time-outs,
 * and how runs start, end and get cancelled. Suite set-up makes two certificate authorities and
 * starts the server with a certificate from the first. A typical test builds a fetcher, configures
 * it, runs it through RunAsync or RunSync and compares the results. Completions arrive on the main
 * run loop, so nothing is delivered until a test pumps it. The server and certificates are static
 * and shared by the tests.
 */
#include "base/net/URLFetcher.h"
#include "base/net/UrlParser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/net/SocketErrorCode.h"
#include "platform/foundation/RunLoop.h"
#include "platform/net/UrlConnection.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/TempDir.h"
#include "testing/servers/HttpsTestServer.h"
#include "testing/servers/ProcessCertificates.h"

namespace quorvex {
namespace {

using namespace std::chrono_literals;
using testing_support::HttpsTestServer;
using testing_support::LogCapture;
using testing_support::TestCertificates;

// Bounds a wait for the real server's answer: generous, for a busy machine.
constexpr auto kWait = 120s;

// Stores the latest completion and counts how many came, so a test can tell an empty body from a
// callback that did not happen. The fetcher gets a raw pointer to it, so it has to stay alive
// until the run has ended or been cancelled.
struct Recorder : URLFetcherCallback {
  void OnURLFetchCompleted(SmartPointer<URLFetcher> fetcher, const std::string& content) override {
    ++calls;
    // The parameters hide the members of the same name, so this-> is required on the left.
    this->fetcher = fetcher;
    this->content = content;
  }
  // RunAsync waits for this to exceed zero and does not reset it. A recorder that has already been
  // called would end the next wait at once.
  int calls = 0;
  // Holding this reference keeps the fetcher alive after the run has let go of it.
  SmartPointer<URLFetcher> fetcher;
  std::string content;
};

// "[name, value]" as the echo endpoint lists a request header.
std::string HeaderPair(const std::string& name, const std::string& value) {
  return "[\"" + name + "\", \"" + value + "\"]";
}

// The closing quote and comma are part of the search, so a longer name that merely begins with
// this one does not match. The comparison is case-sensitive.
bool HasHeaderNamed(const std::string& echo, const std::string& name) {
  return echo.find("[\"" + name + "\", ") != std::string::npos;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int CountOf(const std::string& text, const std::string& piece) {
  int count = 0;
  for (size_t pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + 1)) {
    ++count;
  }
  return count;
}

class URLFetcherTest : public ::testing::Test {
 protected:
  // Both authorities issue for the same names, localhost and 127.0.0.1. A failure with the second
  // one is therefore caused by the trust anchor and not by a name mismatch.
  static void SetUpTestSuite() {
    s_dir = new testing_support::TempDir;
    std::string log;
    s_ready = testing_support::MakeTestCa(s_dir->path() + "/ca", s_certs, {"localhost"},
                                          {"127.0.0.1"}, &log) &&
              testing_support::MakeTestCa(s_dir->path() + "/other", s_other, {"localhost"},
                                          {"127.0.0.1"}, &log);
    // Returning here leaves s_server null; SetUp then fails each test before its body can use the
    // server.
    if (!s_ready) {
      fprintf(stderr, "test CA failed: %s\n", log.c_str());
      return;
    }
    s_server = new HttpsTestServer;
    s_ready = s_server->Start(s_certs.serverCert, s_certs.serverKey, "", 600);
  }
  static void TearDownTestSuite() {
    // The server goes first, because its certificate files were made under the directory removed
    // next. Deleting null is harmless, so this also works after a failed set-up.
    delete s_server;
    s_server = nullptr;
    delete s_dir;
    s_dir = nullptr;
  }

  // A fatal failure in SetUp makes gtest skip the test body, so bodies may use s_server without
  // checking it.
  void SetUp() override { ASSERT_TRUE(s_ready) << "test server or CA missing"; }

  static std::string Https(const std::string& path, const std::string& host = "localhost") {
    return s_server->HttpsUrl(path, host);
  }
  static std::string Http(const std::string& path) { return s_server->HttpUrl(path); }

  // A fetcher for an HTTPS URL that trusts only the test CA.
  static SmartPointer<URLFetcher> Pinned(const std::string& url) {
    SmartPointer<URLFetcher> fetcher = URLFetcher::Create(url);
    fetcher->SetCACertificateFile(s_certs.caCertDer);
    return fetcher;
  }

  // Runs the fetch asynchronously and pumps the main loop until it answered.
  static bool RunAsync(const SmartPointer<URLFetcher>& fetcher, Recorder& recorder) {
    // A false result covers both a refused start and a wait that ran out. Failures of the request
    // itself still arrive through the callback, so those runs return true and the test reads the
    // error from the fetcher.
    if (!fetcher->AsyncStart(&recorder)) return false;
    return platform::RunLoop::Main().RunUntil([&] { return recorder.calls > 0; }, kWait);
  }

  // Runs the blocking Start on a worker thread while the main loop runs.
  static std::string RunSync(const SmartPointer<URLFetcher>& fetcher) {
    // Start is refused on the main thread, hence the worker. The main loop has to keep running
    // meanwhile, since the run depends on it. The flag is atomic because the worker sets it while
    // the main thread polls it.
    std::atomic<bool> done{false};
    std::string content;
    std::thread worker([&] {
      content = fetcher->Start();
      done = true;
    });
    platform::RunLoop::Main().RunUntil([&] { return done.load(); }, kWait);
    // The join makes reading content safe from a data race: the worker's write is complete and
    // visible once it returns.
    worker.join();
    return content;
  }

  // Runs every main-loop task posted so far.
  static void Drain() {
    // The marker is posted last, so once it has run, the tasks queued before it have run too. A
    // plain bool is enough because it is set and read on the main thread.
    bool marker = false;
    platform::RunLoop::Main().Post([&] { marker = true; });
    platform::RunLoop::Main().RunUntil([&] { return marker; }, kWait);
  }

  static testing_support::TempDir* s_dir;
  // The authority that Pinned trusts and whose certificate the server presents.
  static TestCertificates s_certs;
  // An authority the server does not use; its CA file serves as the wrong trust anchor.
  static TestCertificates s_other;
  static HttpsTestServer* s_server;
  // True once both authorities exist and the server has started.
  static bool s_ready;
};

testing_support::TempDir* URLFetcherTest::s_dir = nullptr;
TestCertificates URLFetcherTest::s_certs;
TestCertificates URLFetcherTest::s_other;
HttpsTestServer* URLFetcherTest::s_server = nullptr;
bool URLFetcherTest::s_ready = false;

// The body comes out sorted by key, not in the order added, and the second "b" replaces the first.
// Encoding applies to names and values alike: a space becomes %20 and not a plus sign, the &
// inside a name becomes %26, each byte of the UTF-8 letter is escaped separately, and ~ stays as
// it is.
TEST_F(URLFetcherTest, FormPostSendsEncodedFieldsInKeyOrderWithFormHeaders) {
  SmartPointer<URLFetcher> fetcher = Pinned(Https("/echo"));
  EXPECT_TRUE(fetcher->AddHttpPostForm("b", "1"));
  EXPECT_TRUE(fetcher->AddHttpPostForm("b", "2"));  // replaces: sent once
  EXPECT_TRUE(fetcher->AddHttpPostForm("a", "x y"));
  EXPECT_TRUE(fetcher->AddHttpPostForm("c&d", "\xC3\xA9~"));
  Recorder recorder;
  ASSERT_TRUE(RunAsync(fetcher, recorder));

  const std::string body = "a=x%20y&b=2&c%26d=%C3%A9~";
  const std::string& echo = recorder.content;
  EXPECT_EQ(0, fetcher->GetErrorCode()) << fetcher->GetErrorText();
  EXPECT_EQ(200, fetcher->GetLastHTTPStatuCode());
  EXPECT_NE(std::string::npos, echo.find("\"method\": \"POST\"")) << echo;
  EXPECT_NE(std::string::npos, echo.find("\"body\": \"" + body + "\"")) << echo;
  // The length counts the encoded bytes, 25 for this body, and not the raw field text.
  EXPECT_NE(std::string::npos, echo.find(HeaderPair("Content-Length", std::to_string(body.size()))))
      << echo;
  EXPECT_NE(std::string::npos,
            echo.find(HeaderPair("Content-Type", "application/x-www-form-urlencoded")))
      << echo;
  EXPECT_EQ(1, CountOf(echo, "\"Content-Length\""));
  // With an Expect header the client could hold back the body until the server agrees, which would
  // cost an extra round trip.
  EXPECT_FALSE(HasHeaderNamed(echo, "Expect")) << echo;
  EXPECT_EQ(recorder.fetcher.get(), fetcher.get());
}

// Without form fields the method defaults to GET and no form content type is added. The query
// string has to reach the server unchanged and stay part of the reported request URL.
TEST_F(URLFetcherTest, PlainGetWithoutFormFields) {
  SmartPointer<URLFetcher> fetcher = Pinned(Https("/echo?q=1"));
  Recorder recorder;
  ASSERT_TRUE(RunAsync(fetcher, recorder));
  EXPECT_NE(std::string::npos, recorder.content.find("\"method\": \"GET\""));
  EXPECT_NE(std::string::npos, recorder.content.find("\"path\": \"/echo?q=1\""));
  EXPECT_NE(std::string::npos, recorder.content.find("\"body\": \"\""));
  EXPECT_FALSE(HasHeaderNamed(recorder.content, "Content-Type"));
  EXPECT_EQ(Https("/echo?q=1"), fetcher->GetRequestURL());
}

TEST_F(URLFetcherTest, MethodOverrideKeepsFormBodyAndHeaders) {
  struct Case {
    const char* method;
    const char* expected;
  };
  // An empty method means no override, so the form field makes the request a POST again. With PUT
  // and DELETE the form body is still sent.
  for (const Case& c : {Case{"PUT", "PUT"}, Case{"DELETE", "DELETE"}, Case{"", "POST"}}) {
    SCOPED_TRACE(c.method);
    SmartPointer<URLFetcher> fetcher = Pinned(Https("/echo"));
    fetcher->AddHttpPostForm("k", "v");
    fetcher->SetMethod(c.method);
    Recorder recorder;
    ASSERT_TRUE(RunAsync(fetcher, recorder));
    const std::string& echo = recorder.content;
    EXPECT_NE(std::string::npos, echo.find(std::string("\"method\": \"") + c.expected + "\""))
        << echo;
    EXPECT_NE(std::string::npos, echo.find("\"body\": \"k=v\"")) << echo;
    EXPECT_NE(std::string::npos, echo.find(HeaderPair("Content-Length", "3"))) << echo;
    EXPECT_NE(std::string::npos,
              echo.find(HeaderPair("Content-Type", "application/x-www-form-urlencoded")));
  }
}

// Field names match without regard to case: "x-test" overrides "X-Test", and a single field with
// the value 2 arrives. The caller's Content-Type likewise takes the place of the form default
// instead of being sent beside it. An empty value is sent as an empty field and does not remove
// it.
TEST_F(URLFetcherTest, ExtraHeadersReplaceEarlierValuesOfTheSameField) {
  SmartPointer<URLFetcher> fetcher = Pinned(Https("/echo"));
  fetcher->AddHttpPostForm("k", "v");
  fetcher->SetExtraHttpHeaders({{"Content-Type", "text/plain"},
                                {"X-Test", "1"},
                                {"x-test", "2"},
                                {"X-Empty", ""}});
  Recorder recorder;
  ASSERT_TRUE(RunAsync(fetcher, recorder));
  const std::string& echo = recorder.content;
  EXPECT_NE(std::string::npos, echo.find(HeaderPair("Content-Type", "text/plain"))) << echo;
  EXPECT_EQ(1, CountOf(echo, "\"Content-Type\""));
  EXPECT_NE(std::string::npos, echo.find(HeaderPair("X-Test", "2"))) << echo;
  EXPECT_EQ(1, CountOf(echo, "\"X-Test\"")) << echo;
  EXPECT_NE(std::string::npos, echo.find(HeaderPair("X-Empty", ""))) << echo;
}

TEST_F(URLFetcherTest, HeadersThatWouldBreakTheRequestAreDropped) {
  SmartPointer<URLFetcher> fetcher = Pinned(Https("/echo"));
  fetcher->AddHttpPostForm("k", "v");
  // The line break would start a header line of its own, a space is not allowed in a field name,
  // and a Content-Length of 1 would cut the body "k=v" to "k". Fields are judged one by one, so
  // X-Good still goes out.
  fetcher->SetExtraHttpHeaders({{"X-Bad", "a\r\nInjected: 1"},
                                {"Bad Name", "x"},
                                {"Content-Length", "1"},
                                {"X-Good", "ok"}});
  // The capture begins after the headers were set, so the warning is expected from the run and not
  // from SetExtraHttpHeaders.
  LogCapture capture;
  Recorder recorder;
  ASSERT_TRUE(RunAsync(fetcher, recorder));
  const std::string& echo = recorder.content;
  EXPECT_FALSE(HasHeaderNamed(echo, "Injected")) << echo;
  EXPECT_FALSE(HasHeaderNamed(echo, "X-Bad")) << echo;
  EXPECT_NE(std::string::npos, echo.find(HeaderPair("X-Good", "ok")));
  // The real body length is sent whatever a caller put in the header.
  EXPECT_NE(std::string::npos, echo.find(HeaderPair("Content-Length", "3"))) << echo;
  EXPECT_NE(std::string::npos, echo.find("\"body\": \"k=v\""));
  EXPECT_TRUE(capture.Contains("WARNING: URLFetcher dropped an invalid header field \"X-Bad\"."));
}

TEST_F(URLFetcherTest, InvalidMethodFailsWithoutSending) {
  SmartPointer<URLFetcher> fetcher = Pinned(Https("/echo"));
  // Put into the request line as it stands, this text would change the request target and add a
  // header line.
  fetcher->SetMethod("GET /other HTTP/1.1\r\nX:");
  LogCapture capture;
  Recorder recorder;
  // AsyncStart still accepts the run; the bad method shows up as the run's result.
  ASSERT_TRUE(RunAsync(fetcher, recorder));
  EXPECT_EQ(SocketErrorCode::ERR_FAILED, fetcher->GetErrorCode());
  // Status 0 means that no HTTP answer was received.
  EXPECT_EQ(0, fetcher->GetLastHTTPStatuCode());
  EXPECT_TRUE(capture.Contains("ERROR: URLFetcher refused an invalid HTTP method."));
}

// SetHostname has two meanings depending on the scheme. On plain HTTP it replaces the Host header;
// on HTTPS it selects the name the certificate must carry.
TEST_F(URLFetcherTest, HostNameIsSentAsHostOnPlainHttpOnly) {
  SmartPointer<URLFetcher> plain = URLFetcher::Create(Http("/echo"));
  plain->SetHostname("svc.example.com");
  Recorder plainRecorder;
  ASSERT_TRUE(RunAsync(plain, plainRecorder));
  EXPECT_NE(std::string::npos, plainRecorder.content.find(HeaderPair("Host", "svc.example.com")))
      << plainRecorder.content;

  // On HTTPS the name is for the certificate; the URL's host stays in Host.
  SmartPointer<URLFetcher> secure = Pinned(Https("/echo", "127.0.0.1"));
  secure->SetHostname("localhost");
  Recorder secureRecorder;
  ASSERT_TRUE(RunAsync(secure, secureRecorder));
  EXPECT_EQ(0, secure->GetErrorCode()) << secure->GetErrorText();
  // The port is part of the expected Host value because the test server does not use the default
  // HTTPS port.
  EXPECT_NE(std::string::npos,
            secureRecorder.content.find(HeaderPair(
                "Host", "127.0.0.1:" + std::to_string(s_server->httpsPort()))))
      << secureRecorder.content;
}

TEST_F(URLFetcherTest, CertificateMustMatchTheHostNameOrAnAddedName) {
  struct Case {
    const char* hostname;
    // Further names the certificate may carry, accepted as alternatives to hostname.
    std::vector<std::string> more;
    long code;
    const char* text;
  };
  // One matching name is enough: in the second row neither wrong.example nor other.example fits,
  // but localhost does. An empty added name matches nothing and does not switch the check off. The
  // last row shows that an IP address listed in the certificate can serve as the host name.
  const Case cases[] = {
      {"localhost", {}, 0, ""},
      {"wrong.example", {"other.example", "localhost"}, 0, ""},
      {"wrong.example", {"other.example"}, SocketErrorCode::ERR_SECURITY, "Bad Certificate"},
      {"wrong.example", {""}, SocketErrorCode::ERR_SECURITY, "Bad Certificate"},
      {"127.0.0.1", {}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostname);
    SmartPointer<URLFetcher> fetcher = Pinned(Https("/status?code=200&body=hi", "127.0.0.1"));
    fetcher->SetHostname(c.hostname);
    for (const std::string& name : c.more) fetcher->AddValidCertificateHostname(name);
    Recorder recorder;
    ASSERT_TRUE(RunAsync(fetcher, recorder));
    EXPECT_EQ(c.code, fetcher->GetErrorCode()) << fetcher->GetErrorText();
    EXPECT_EQ(c.text, fetcher->GetErrorText());
    // A request that fails the certificate check hands no body to the callback.
    EXPECT_EQ(c.code == 0 ? "hi" : "", recorder.content);
  }
}

TEST_F(URLFetcherTest, AddedNamesAreIgnoredWithoutAHostName) {
  // Without SetHostname the URL's host is checked; the added name is unused.
  SmartPointer<URLFetcher> fetcher = Pinned(Https("/status?code=200&body=hi", "127.0.0.1"));
  // The certificate does not carry this name, so the fetch could not succeed if it were checked in
  // place of the URL's host.
  fetcher->AddValidCertificateHostname("wrong.example");
  Recorder recorder;
  ASSERT_TRUE(RunAsync(fetcher, recorder));
  EXPECT_EQ(0, fetcher->GetErrorCode()) << fetcher->GetErrorText();
  EXPECT_EQ("hi", recorder.content);
}

// The error code is the same in both modes, but the text differs. With a host name set the fetcher
// reports its fixed "Bad Certificate"; without one the library's own description comes through.
TEST_F(URLFetcherTest, UntrustedChainsFailWithSecurityError) {
  struct Case {
    const char* name;
    std::string caFile;  // empty: system anchors
    const char* hostname;
    const char* text;    // null: the library's description
  };
  const Case cases[] = {
      {"other CA, host-name mode", s_other.caCertDer, "localhost", "Bad Certificate"},
      {"other CA, URL host", s_other.caCertDer, "", nullptr},
      {"system anchors only", "", "", nullptr},
      {"system anchors, host-name mode", "", "localhost", "Bad Certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmartPointer<URLFetcher> fetcher = URLFetcher::Create(Https("/echo"));
    // Leaving the CA file unset selects the system anchors, which do not include the test
    // authority.
    if (!c.caFile.empty()) fetcher->SetCACertificateFile(c.caFile);
    // An empty name counts as not set, so those rows are checked against the URL's host.
    fetcher->SetHostname(c.hostname);
    Recorder recorder;
    ASSERT_TRUE(RunAsync(fetcher, recorder));
    EXPECT_EQ(SocketErrorCode::ERR_SECURITY, fetcher->GetErrorCode()) << fetcher->GetErrorText();
    if (c.text) {
      EXPECT_EQ(c.text, fetcher->GetErrorText());
    } else {
      EXPECT_FALSE(fetcher->GetErrorText().empty());
      // Guards the boundary between the two modes: the fixed text must not appear when no host
      // name was set.
      EXPECT_NE("Bad Certificate", fetcher->GetErrorText());
    }
    EXPECT_EQ(0, fetcher->GetLastHTTPStatuCode());
    EXPECT_EQ("", recorder.content);
  }
}

TEST_F(URLFetcherTest, UnusableCaFileFailsInsteadOfFallingBackToSystemAnchors) {
  const std::string missing = s_dir->path() + "/missing.der";
  struct Case {
    const char* name;
    std::string path;
  };
  // A PEM file is not the DER the fetcher takes.
  for (const Case& c : {Case{"missing", missing}, Case{"PEM", s_certs.caCert},
                        Case{"key", s_certs.caKey}}) {
    SCOPED_TRACE(c.name);
    SmartPointer<URLFetcher> fetcher = URLFetcher::Create(Https("/echo"));
    fetcher->SetCACertificateFile(c.path);
    LogCapture capture;
    Recorder recorder;
    ASSERT_TRUE(RunAsync(fetcher, recorder));
    EXPECT_EQ(SocketErrorCode::ERR_SECURITY, fetcher->GetErrorCode());
    // This log line is the real proof of refusal. Falling back to the system anchors would also
    // end in ERR_SECURITY here, since they do not know the test authority, so the error code alone
    // could not tell the two apart.
    EXPECT_TRUE(capture.Contains("ERROR: URLFetcher cannot load CA certificate file " + c.path +
                                 ". Request refused."));
  }
}

TEST_F(URLFetcherTest, RedirectIsTheResultWhenVetoedAndFollowedOtherwise) {
  SmartPointer<URLFetcher> vetoed = Pinned(Https("/redirect?code=302&to=/echo"));
  // With redirects off, the 302 answer itself is the result, including its body, and counts as
  // success. A caller has to look at the status to notice it.
  vetoed->EnableRedirect(false);
  Recorder vetoedRecorder;
  ASSERT_TRUE(RunAsync(vetoed, vetoedRecorder));
  EXPECT_EQ(302, vetoed->GetLastHTTPStatuCode());
  EXPECT_EQ("moved", vetoedRecorder.content);
  EXPECT_EQ(0, vetoed->GetErrorCode());

  SmartPointer<URLFetcher> followed = Pinned(Https("/redirect?code=302&to=/echo"));
  Recorder followedRecorder;
  ASSERT_TRUE(RunAsync(followed, followedRecorder));
  EXPECT_EQ(200, followed->GetLastHTTPStatuCode());
  EXPECT_NE(std::string::npos, followedRecorder.content.find("\"path\": \"/echo\""))
      << followedRecorder.content;
}

// Only the step from https down to plain http is refused; moving up to https or staying on http is
// allowed. A refused redirect keeps the status of the redirect answer, 302 or 301, next to the
// security error.
TEST_F(URLFetcherTest, RedirectFromHttpsToHttpIsRefused) {
  struct Case {
    const char* name;
    std::string url;
    long error;
    long status;
  };
  const Case cases[] = {
      {"https to http", Https("/redirect?code=302&to=" + UrlEncode(Http("/echo"))),
       SocketErrorCode::ERR_SECURITY, 302},
      {"https to http, 301", Https("/redirect?code=301&to=" + UrlEncode(Http("/echo"))),
       SocketErrorCode::ERR_SECURITY, 301},
      {"http to https", Http("/redirect?code=302&to=" + UrlEncode(Https("/echo"))), 0, 200},
      {"http to http", Http("/redirect?code=302&to=/echo"), 0, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The CA is pinned for the plain URLs too, because the "http to https" row ends on the HTTPS
    // server and needs the anchor there.
    SmartPointer<URLFetcher> fetcher = Pinned(c.url);
    Recorder recorder;
    ASSERT_TRUE(RunAsync(fetcher, recorder));
    EXPECT_EQ(c.error, fetcher->GetErrorCode()) << fetcher->GetErrorText();
    EXPECT_EQ(c.status, fetcher->GetLastHTTPStatuCode());
    if (c.error != 0) {
      EXPECT_EQ("Redirect from https to a URL that is not https refused.", fetcher->GetErrorText());
      // Nothing of the plain answer is handed on.
      EXPECT_EQ(std::string::npos, recorder.content.find("/echo")) << recorder.content;
    } else {
      EXPECT_NE(std::string::npos, recorder.content.find("\"path\": \"/echo\"")) << recorder.content;
    }
  }
}

TEST_F(URLFetcherTest, ResponseBodyIsBounded) {
  std::string hex;
  // Each "61" is the hex form of the letter a, so 4000 hex digits yield a body of 2000 bytes, the
  // same as the body requested from /bare.
  for (int i = 0; i < 2000; ++i) hex += "61";
  const std::string withLength = Https("/charset?hex=" + hex);
  const std::string withoutLength = Https("/bare?body=" + std::string(2000, 'a'));
  struct Case {
    const char* name;
    std::string url;
    // The limit in bytes is inclusive: 2000 admits a body of 2000 and 1999 does not. Zero in this
    // table means that SetMaxResponseSize is not called and the default applies.
    uint64_t limit;
    bool fits;
  };
  const Case cases[] = {
      {"declared length past the limit", withLength, 1999, false},
      {"declared length at the limit", withLength, 2000, true},
      {"undeclared length past the limit", withoutLength, 1999, false},
      {"undeclared length at the limit", withoutLength, 2000, true},
      {"default limit", withoutLength, 0, true},
  };
  // 16 << 20 is 16777216 bytes, the least the default limit may be.
  EXPECT_GE(URLFetcher::kDefaultMaxResponseSize, 16ull << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmartPointer<URLFetcher> fetcher = Pinned(c.url);
    if (c.limit) fetcher->SetMaxResponseSize(c.limit);
    Recorder recorder;
    ASSERT_TRUE(RunAsync(fetcher, recorder));
    if (c.fits) {
      EXPECT_EQ(0, fetcher->GetErrorCode()) << fetcher->GetErrorText();
      EXPECT_EQ(std::string(2000, 'a'), recorder.content);
    } else {
      EXPECT_EQ(SocketErrorCode::ERR_FAILED, fetcher->GetErrorCode());
      EXPECT_EQ("The response body is larger than 1999 bytes.", fetcher->GetErrorText());
      // An oversized body is discarded as a whole; the part that would have fitted is not handed
      // on.
      EXPECT_EQ("", recorder.content);
    }
  }
}

// An error status is still a complete answer, so the error code stays clear and the body is kept.
// Callers must check the status separately from IsError.
TEST_F(URLFetcherTest, HttpErrorStatusIsNoFailure) {
  SmartPointer<URLFetcher> fetcher = Pinned(Https("/status?code=404&body=nope"));
  Recorder recorder;
  ASSERT_TRUE(RunAsync(fetcher, recorder));
  EXPECT_FALSE(fetcher->IsError());
  EXPECT_EQ(404, fetcher->GetLastHTTPStatuCode());
  EXPECT_EQ("nope", fetcher->GetResponseContent());
}

TEST_F(URLFetcherTest, CharacterSetConversion) {
  struct Case {
    const char* name;
    std::string query;
    bool convert;
    std::string content;
    // Expected from GetResponseMIMEType, which here yields a character set name: "UTF-8" after a
    // successful conversion, the declared name when conversion is off or failed, and empty when
    // none was declared.
    std::string encoding;
    long code;
    const char* text;
  };
  const Case cases[] = {
      {"latin-1 converted", "hex=636166e9&cs=ISO-8859-1", true, "caf\xC3\xA9", "UTF-8", 0, ""},
      {"quoted name", "hex=e9&cs=%22iso-8859-1%22", true, "\xC3\xA9", "UTF-8", 0, ""},
      {"conversion off", "hex=636166e9&cs=ISO-8859-1", false, "caf\xE9", "ISO-8859-1", 0, ""},
      {"no charset declared", "hex=e9", true, "\xE9", "", 0, ""},
      {"UTF-16LE", "hex=41004200&cs=UTF-16LE", true, "AB", "UTF-8", 0, ""},
      {"unknown charset", "hex=6869&cs=x-no-such-charset", true, "", "x-no-such-charset",
       SocketErrorCode::ERR_FAILED, "Convert text encoding failed."},
      {"bytes invalid in charset", "hex=61ff62&cs=utf-8", true, "", "utf-8",
       SocketErrorCode::ERR_FAILED, "Convert text encoding failed."},
      {"converter flags refused", "hex=61ff62&cs=utf-8%2F%2FIGNORE", true, "", "utf-8//IGNORE",
       SocketErrorCode::ERR_FAILED, "Convert text encoding failed."},
      {"empty body", "hex=&cs=ISO-8859-1", true, "", "UTF-8", 0, ""},
      {"empty body, conversion off", "hex=&cs=ISO-8859-1", false, "", "ISO-8859-1", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmartPointer<URLFetcher> fetcher = Pinned(Https("/charset?" + c.query));
    // The call reports success both for switching conversion on and for switching it off.
    EXPECT_TRUE(fetcher->EnableUTF8TextConvertsion(c.convert));
    Recorder recorder;
    ASSERT_TRUE(RunAsync(fetcher, recorder));
    EXPECT_EQ(c.content, recorder.content);
    EXPECT_EQ(c.content, fetcher->GetResponseContent());
    EXPECT_EQ(c.encoding, fetcher->GetResponseMIMEType());
    EXPECT_EQ(c.code, fetcher->GetErrorCode());
    EXPECT_EQ(c.text, fetcher->GetErrorText());
    EXPECT_EQ(200, fetcher->GetLastHTTPStatuCode());  // reported even when decoding failed
  }
}

TEST_F(URLFetcherTest, AsyncTimeOutUsesTheSmallerTimeOut) {
  struct Case {
    // Zero means no connect time-out. Otherwise the smaller of the two values governs the run,
    // even once the connection is made: 300 against 30000 gives 300, and 5000 against 400 gives
    // 400.
    long connectMs;
    long timeoutMs;
    const char* text;
  };
  // The server answers only after 200 s, far beyond any wait here: each run
  // ends with its own time-out.
  const Case cases[] = {
      {0, 300, "The request timed out after 300 ms without progress."},
      {300, 30000, "The request timed out after 300 ms without progress."},
      {5000, 400, "The request timed out after 400 ms without progress."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connectMs);
    SmartPointer<URLFetcher> fetcher = Pinned(Https("/slow?ms=200000"));
    fetcher->SetConnectTimeoutMS(c.connectMs);
    fetcher->SetTimeoutMS(c.timeoutMs);
    Recorder recorder;
    ASSERT_TRUE(fetcher->AsyncStart(&recorder));
    ASSERT_TRUE(platform::RunLoop::Main().RunUntil([&] { return recorder.calls > 0; }, kWait));
    EXPECT_TRUE(fetcher->IsTimeout());
    EXPECT_EQ(SocketErrorCode::ERR_TIMEOUT, fetcher->GetErrorCode());
    EXPECT_EQ(c.text, fetcher->GetErrorText());
    EXPECT_EQ(0, fetcher->GetLastHTTPStatuCode());
    EXPECT_EQ("", recorder.content);
  }
}

// The blocking call returns the same content that the fetcher keeps for GetResponseContent.
TEST_F(URLFetcherTest, SyncStartReturnsTheContent) {
  SmartPointer<URLFetcher> fetcher = Pinned(Https("/status?code=201&body=made"));
  EXPECT_EQ("made", RunSync(fetcher));
  EXPECT_EQ(0, fetcher->GetErrorCode()) << fetcher->GetErrorText();
  EXPECT_EQ(201, fetcher->GetLastHTTPStatuCode());
  EXPECT_EQ("made", fetcher->GetResponseContent());
}

TEST_F(URLFetcherTest, SyncTimeOutReportsTimeout) {
  SmartPointer<URLFetcher> fetcher = Pinned(Https("/slow?ms=200000"));
  fetcher->SetTimeoutMS(300);
  fetcher->EnableUTF8TextConvertsion(true);
  EXPECT_EQ("", RunSync(fetcher));
  EXPECT_TRUE(fetcher->IsTimeout());
  // Whichever of the wait and the request's own time-out ends first.
  EXPECT_TRUE(fetcher->GetErrorText() == "Timeout" ||
              fetcher->GetErrorText() == "The request timed out after 300 ms without progress.")
      << fetcher->GetErrorText();
  // The label is UTF-8 although nothing was received, because conversion was switched on.
  EXPECT_EQ("UTF-8", fetcher->GetResponseMIMEType());
  EXPECT_EQ(0, fetcher->GetLastHTTPStatuCode());
}

// A blocking run treats an answer without header fields as a lost connection, yet still returns
// the body. Content and error code therefore have to be read together, and the status stays 0 even
// though the server answered.
TEST_F(URLFetcherTest, SyncAnswerWithoutHeaderFieldsIsDisconnected) {
  SmartPointer<URLFetcher> sync = URLFetcher::Create(Http("/bare?body=raw"));
  EXPECT_EQ("raw", RunSync(sync));
  EXPECT_EQ(SocketErrorCode::ERR_DISCONNECTED, sync->GetErrorCode());
  EXPECT_EQ("ERR_DISCONNECTED", sync->GetErrorText());
  EXPECT_EQ(0, sync->GetLastHTTPStatuCode());  // not touched

  // An asynchronous run has no header rule.
  SmartPointer<URLFetcher> async = URLFetcher::Create(Http("/bare?body=raw"));
  Recorder recorder;
  ASSERT_TRUE(RunAsync(async, recorder));
  EXPECT_EQ(0, async->GetErrorCode());
  EXPECT_EQ(200, async->GetLastHTTPStatuCode());
  EXPECT_EQ("raw", recorder.content);
}

// A blocking run reports a refused connection as ERR_DISCONNECTED, where
// ConnectionFailureIsReportedWithoutStatus expects ERR_FAILED from an asynchronous run. Security
// errors are kept, so a caller can still tell a rejected certificate from a lost connection.
TEST_F(URLFetcherTest, SyncFailuresWithoutAnswer) {
  struct Case {
    const char* name;
    std::string url;
    std::string caFile;
    const char* hostname;
    long code;
    const char* text;  // null: the library's description
  };
  const Case cases[] = {
      // No answer: the connection's error gives way to "disconnected"...
      {"refused connection", "http://127.0.0.1:1/", "", "", SocketErrorCode::ERR_DISCONNECTED,
       "ERR_DISCONNECTED"},
      // ...but a refused certificate stays a security error.
      {"bad certificate", Https("/echo"), s_other.caCertDer, "localhost",
       SocketErrorCode::ERR_SECURITY, "Bad Certificate"},
      {"untrusted chain", Https("/echo"), s_other.caCertDer, "", SocketErrorCode::ERR_SECURITY,
       nullptr},
      {"unreadable CA file", Https("/echo"), s_dir->path() + "/missing.der", "",
       SocketErrorCode::ERR_SECURITY, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmartPointer<URLFetcher> fetcher = URLFetcher::Create(c.url);
    if (!c.caFile.empty()) fetcher->SetCACertificateFile(c.caFile);
    fetcher->SetHostname(c.hostname);
    EXPECT_EQ("", RunSync(fetcher));
    EXPECT_EQ(c.code, fetcher->GetErrorCode()) << fetcher->GetErrorText();
    if (c.text) {
      EXPECT_EQ(c.text, fetcher->GetErrorText());
    }
    EXPECT_EQ(0, fetcher->GetLastHTTPStatuCode());
  }
}

// Calls Start directly on the test's own thread, which is the one that pumps the main loop. The
// refusal is immediate: empty content, an error code and a log line naming the URL.
TEST_F(URLFetcherTest, SyncStartIsRefusedOnTheMainThread) {
  SmartPointer<URLFetcher> fetcher = Pinned(Https("/echo"));
  LogCapture capture;
  EXPECT_EQ("", fetcher->Start());
  EXPECT_EQ(SocketErrorCode::ERR_FAILED, fetcher->GetErrorCode());
  EXPECT_TRUE(capture.Contains("ERROR: URLFetcher::Start refused on the main thread (" +
                               Https("/echo") + ")."));
}

TEST_F(URLFetcherTest, ConnectionFailureIsReportedWithoutStatus) {
  // Port 1 on the loopback refuses connections.
  SmartPointer<URLFetcher> fetcher = URLFetcher::Create("http://127.0.0.1:1/");
  Recorder recorder;
  ASSERT_TRUE(RunAsync(fetcher, recorder));
  EXPECT_EQ(SocketErrorCode::ERR_FAILED, fetcher->GetErrorCode());
  EXPECT_FALSE(fetcher->GetErrorText().empty());
  EXPECT_EQ(0, fetcher->GetLastHTTPStatuCode());

  // The file scheme is not supported, and as with an invalid method the run is accepted first and
  // then fails through the callback.
  SmartPointer<URLFetcher> unsupported = URLFetcher::Create("file:///etc/hostname");
  Recorder unsupportedRecorder;
  ASSERT_TRUE(RunAsync(unsupported, unsupportedRecorder));
  EXPECT_EQ(SocketErrorCode::ERR_FAILED, unsupported->GetErrorCode());
  EXPECT_EQ("", unsupportedRecorder.content);
}

TEST_F(URLFetcherTest, SecondAsyncStartWhileRunningIsRefused) {
  SmartPointer<URLFetcher> fetcher = Pinned(Https("/slow?ms=300"));
  Recorder first, second;
  ASSERT_TRUE(fetcher->AsyncStart(&first));
  // The refused start must not replace the callback of the running fetch: the first recorder still
  // gets its answer and the second stays at zero calls.
  EXPECT_FALSE(fetcher->AsyncStart(&second));
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil([&] { return first.calls > 0; }, kWait));
  EXPECT_EQ("slow", first.content);
  EXPECT_EQ(0, second.calls);
  // Once the run has ended the fetcher may start again.
  ASSERT_TRUE(RunAsync(fetcher, second));
  EXPECT_EQ("slow", second.content);
  // The second run reports only to its own callback, so the first recorder's count does not move.
  EXPECT_EQ(1, first.calls);
}

TEST_F(URLFetcherTest, CancelGivesNoCallback) {
  // Cancelled before the start reached the main thread, and while running.
  for (bool started : {false, true}) {
    SCOPED_TRACE(started);
    SmartPointer<URLFetcher> fetcher = Pinned(Https("/slow?ms=400"));
    Recorder recorder;
    ASSERT_TRUE(fetcher->AsyncStart(&recorder));
    // Draining lets the posted start reach the main thread, so the cancel meets a running request.
    // Without it the cancel comes while the start is still queued.
    if (started) Drain();
    fetcher->AsyncCancel();
    // A fetch that ends later than the cancelled one would have.
    SmartPointer<URLFetcher> later = Pinned(Https("/slow?ms=800"));
    Recorder laterRecorder;
    ASSERT_TRUE(RunAsync(later, laterRecorder));
    Drain();
    EXPECT_EQ(0, recorder.calls);
    // The cancelled fetcher can run again.
    ASSERT_TRUE(RunAsync(fetcher, recorder));
    EXPECT_EQ("slow", recorder.content);
  }
}

// The callback runs without the fetcher's lock: another thread may take it
// (here through AsyncStart) while the callback waits for that thread, as a
// caller holding its own lock around AsyncStart would.
TEST_F(URLFetcherTest, CallbackRunsWithoutTheFetchersLock) {
  struct Starter : URLFetcherCallback {
    void OnURLFetchCompleted(SmartPointer<URLFetcher> fetcher, const std::string&) override {
      // The result is shared and not a local reference, because the detached thread may outlive
      // this callback if it hangs on the lock.
      auto started = std::make_shared<std::atomic<int>>(-1);
      // The fetcher is captured by value so that the thread holds its own reference. A result of 1
      // also shows that the run already counts as ended when its callback is entered, since a
      // start during a run is refused.
      std::thread([fetcher, started] { *started = fetcher->AsyncStart(nullptr) ? 1 : 0; }).detach();
      // The wait is bounded so that a lock held during the callback shows up as a failed check and
      // not as a test that hangs.
      for (auto until = std::chrono::steady_clock::now() + kWait;
           *started < 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::yield();
      }
      result = *started;
      ++calls;
    }
    int result = -1;
    int calls = 0;
  } starter;
  SmartPointer<URLFetcher> fetcher = Pinned(Https("/status?code=200&body=done"));
  ASSERT_TRUE(fetcher->AsyncStart(&starter));
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil([&] { return starter.calls > 0; }, kWait));
  EXPECT_EQ(1, starter.result);  // -1: the other thread hung on the lock
  // The start made from the other thread is a real second run without a callback. The test waits
  // for its completion to be posted, then drains it, so that no work is left over for the next
  // test.
  int posted = platform::UrlConnection::GetPostedCompletionCountForTesting();
  platform::RunLoop::Main().RunUntil(
      [&] { return platform::UrlConnection::GetPostedCompletionCountForTesting() > posted; }, kWait);
  Drain();
}

// A cancel from another thread returns only after a callback that was
// already running has returned, so the callback may be freed right after.
TEST_F(URLFetcherTest, CancelFromAnotherThreadWaitsForTheRunningCallback) {
  // The flags order the two threads: entered tells the canceller that the callback is running,
  // cancelling lets the callback go on, and finished is set as its last step.
  struct Slow : URLFetcherCallback {
    void OnURLFetchCompleted(SmartPointer<URLFetcher>, const std::string&) override {
      entered = true;
      while (!cancelling) std::this_thread::yield();
      // Still busy for a while after the cancel began.
      for (int i = 0; i < 20000; ++i) std::this_thread::yield();
      finished = true;
    }
    std::atomic<bool> entered{false};
    std::atomic<bool> cancelling{false};
    std::atomic<bool> finished{false};
  } slow;
  SmartPointer<URLFetcher> fetcher = Pinned(Https("/status?code=200&body=done"));
  // A plain bool suffices, as the canceller writes it and the main thread reads it after the join.
  bool finishedAtCancelReturn = false;
  std::thread canceller([&] {
    while (!slow.entered) std::this_thread::yield();
    // This has to be set before AsyncCancel. The callback spins until it sees the flag and the
    // cancel waits for the callback, so the opposite order would deadlock.
    slow.cancelling = true;
    fetcher->AsyncCancel();
    // Sampled right after the cancel returns. If the cancel did not wait, the callback would still
    // be in its yield loop and this would read false.
    finishedAtCancelReturn = slow.finished;
  });
  ASSERT_TRUE(fetcher->AsyncStart(&slow));
  platform::RunLoop::Main().RunUntil([&] { return slow.finished.load(); }, kWait);
  canceller.join();
  EXPECT_TRUE(slow.finished);
  EXPECT_TRUE(finishedAtCancelReturn);
}

TEST_F(URLFetcherTest, CancelAfterCompletionWasPostedGivesNoCallback) {
  SmartPointer<URLFetcher> fetcher = Pinned(Https("/status?code=200&body=done"));
  Recorder recorder;
  // The counter may already include completions of earlier tests, so the wait looks for a rise
  // above this starting value.
  int posted = platform::UrlConnection::GetPostedCompletionCountForTesting();
  ASSERT_TRUE(fetcher->AsyncStart(&recorder));
  // Stops right after the pass that finished the transfer, before the
  // completion task it posted has run.
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil(
      [&] { return platform::UrlConnection::GetPostedCompletionCountForTesting() > posted; }, kWait));
  // Confirms that the test really stopped in the gap between posting and running the completion;
  // otherwise the cancel below would come too late to prove anything.
  EXPECT_EQ(0, recorder.calls);
  fetcher->AsyncCancel();
  Drain();
  EXPECT_EQ(0, recorder.calls);
}

// A completion already queued for a cancelled run must be recognised as stale. Otherwise it would
// end the new run early with the old time-out.
TEST_F(URLFetcherTest, PostedCompletionOfACancelledRunDoesNotEndTheNextRun) {
  SmartPointer<URLFetcher> fetcher = Pinned(Https("/slow?ms=400"));
  Recorder recorder;
  int posted = platform::UrlConnection::GetPostedCompletionCountForTesting();
  // The server takes 400 ms to answer, so 50 ms reliably gives the first run a time-out, while the
  // 30000 ms set later leaves the second run ample room.
  fetcher->SetTimeoutMS(50);  // the first run ends quickly with a time-out
  ASSERT_TRUE(fetcher->AsyncStart(&recorder));
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil(
      [&] { return platform::UrlConnection::GetPostedCompletionCountForTesting() > posted; }, kWait));
  fetcher->AsyncCancel();
  fetcher->SetTimeoutMS(30000);
  ASSERT_TRUE(fetcher->AsyncStart(&recorder));
  // The first run's posted completion runs here and must leave the second
  // run alone.
  Drain();
  EXPECT_EQ(0, recorder.calls);
  // The refused start is the check here: had the stale completion ended the second run, this call
  // would have been accepted.
  EXPECT_FALSE(fetcher->AsyncStart(&recorder));  // still running
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil([&] { return recorder.calls > 0; }, kWait));
  EXPECT_EQ(1, recorder.calls);
  EXPECT_EQ("slow", recorder.content);
  EXPECT_EQ(0, fetcher->GetErrorCode());
}

TEST_F(URLFetcherTest, RunningFetchKeepsTheFetcherAlive) {
  Recorder recorder;
  {
    SmartPointer<URLFetcher> fetcher = Pinned(Https("/status?code=200&body=kept"));
    // The only reference held by the test goes away at the end of this block, so the run has to
    // hold one itself until it hands the fetcher to the callback.
    ASSERT_TRUE(fetcher->AsyncStart(&recorder));
  }
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil([&] { return recorder.calls > 0; }, kWait));
  ASSERT_TRUE(recorder.fetcher);
  EXPECT_EQ("kept", recorder.fetcher->GetResponseContent());
  recorder.fetcher = nullptr;
}

// Starts the same fetcher again from its own callback.
struct Restarter : URLFetcherCallback {
  void OnURLFetchCompleted(SmartPointer<URLFetcher> fetcher, const std::string& content) override {
    contents.push_back(content);
    // Restarts after the first completion only; without the size check each completion would start
    // another run and the fetcher would go on without end. The start is made inside the callback,
    // so the finished run must already have been cleared by then.
    if (contents.size() == 1) restarted = fetcher->AsyncStart(this);
  }
  std::vector<std::string> contents;
  bool restarted = false;
};

TEST_F(URLFetcherTest, CallbackMayStartTheSameFetcherAgain) {
  SmartPointer<URLFetcher> fetcher = Pinned(Https("/status?code=200&body=again"));
  Restarter restarter;
  ASSERT_TRUE(fetcher->AsyncStart(&restarter));
  ASSERT_TRUE(
      platform::RunLoop::Main().RunUntil([&] { return restarter.contents.size() == 2; }, kWait));
  EXPECT_TRUE(restarter.restarted);
  EXPECT_EQ(std::vector<std::string>({"again", "again"}), restarter.contents);
}

TEST_F(URLFetcherTest, NullCallbackRunsToTheEnd) {
  SmartPointer<URLFetcher> fetcher = Pinned(Https("/status?code=200&body=x"));
  ASSERT_TRUE(fetcher->AsyncStart(nullptr));
  // With no callback to count, the test polls the status, which turns to 200 when the run
  // completes.
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil(
      [&] { return fetcher->GetLastHTTPStatuCode() == 200; }, kWait));
  // The run has ended: a new one may start.
  Recorder recorder;
  ASSERT_TRUE(RunAsync(fetcher, recorder));
  EXPECT_EQ("x", recorder.content);
}

}  // namespace
}  // namespace quorvex
