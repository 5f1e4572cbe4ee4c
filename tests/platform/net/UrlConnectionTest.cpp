#include "platform/net/UrlConnection.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/RunLoop.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/TempDir.h"
#include "testing/servers/HttpsTestServer.h"
#include "testing/servers/LoopbackServer.h"
#include "testing/servers/ProcessCertificates.h"

using platform::RunLoop;
using platform::UrlConnection;
using platform::UrlError;
using namespace std::chrono_literals;

namespace {

// Counts the completion's runs and where they ran.
struct Completion {
  int runs = 0;
  bool onMainThread = false;

  platform::Closure Make() {
    return [this] {
      ++runs;
      onMainThread = RunLoop::IsMainThread();
    };
  }
};

std::shared_ptr<UrlConnection> NewConnection(const std::string& url) {
  auto connection = std::make_shared<UrlConnection>();
  connection->request.url = url;
  return connection;
}

TEST(UrlConnectionTest, FailuresFoundBeforeAnyByteIsSentCompleteOnceOnTheMainThread) {
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(testing_support::LoopbackServer::FreePort()) + "/";
  struct Case {
    const char* name;
    std::function<void(UrlConnection&)> setUp;
    UrlError::Kind kind;
  };
  const Case cases[] = {
      {"unreadable anchor", [](UrlConnection& c) { c.caFile = "/nonexistent/ca.der"; }, UrlError::kSecurity},
      {"method with a space", [](UrlConnection& c) { c.request.method = "GET X"; }, UrlError::kFailed},
      {"nobody listening", [](UrlConnection&) {}, UrlError::kFailed},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::shared_ptr<UrlConnection> connection = NewConnection(closed);
    test.setUp(*connection);
    Completion completion;
    connection->SetCompletion(completion.Make());
    connection->AsyncStart();
    ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return completion.runs > 0; }, 30s));
    RunLoop::Main().RunUntilIdle();
    EXPECT_EQ(1, completion.runs);
    EXPECT_TRUE(completion.onMainThread);
    EXPECT_TRUE(connection->hasError);
    EXPECT_EQ(test.kind, connection->error.kind);
    EXPECT_FALSE(connection->error.description.empty());
    EXPECT_FALSE(connection->hasResponse);
  }
}

TEST(UrlConnectionTest, CancelBeforeTheStartRunsSendsNothingAndDropsTheCompletion) {
  std::shared_ptr<UrlConnection> connection = NewConnection("http://127.0.0.1:9/");
  Completion completion;
  connection->SetCompletion(completion.Make());
  const int posted = UrlConnection::GetPostedCompletionCountForTesting();
  // Both reach the main loop in this order: the start finds the connection
  // cancelled.
  connection->AsyncStart();
  connection->Cancel();
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(0, completion.runs);
  EXPECT_EQ(posted, UrlConnection::GetPostedCompletionCountForTesting());
  EXPECT_FALSE(connection->hasError);
}

TEST(UrlConnectionTest, CancelAllStopsEveryRunningTransferWithoutCompletingIt) {
  testing_support::HttpsTestServer server;
  ASSERT_TRUE(server.Start());
  // By name, as the session's queries go: curl resolves it on a thread.
  const std::string held = "http://localhost:" + std::to_string(server.httpPort()) + "/slow?ms=500";
  std::vector<std::shared_ptr<UrlConnection>> connections;
  std::vector<Completion> completions(3);
  for (Completion& completion : completions) {
    connections.push_back(NewConnection(held));
    connections.back()->SetCompletion(completion.Make());
    connections.back()->AsyncStart();
  }
  RunLoop::Main().RunUntilIdle();
  UrlConnection::CancelAll();
  // A transfer started afterwards runs as usual; the cancelled ones, which
  // the server would have answered before it, never complete.
  std::shared_ptr<UrlConnection> later = NewConnection(server.HttpUrl("/slow?ms=1500"));
  Completion done;
  later->SetCompletion(done.Make());
  later->AsyncStart();
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return done.runs > 0; }, 30s));
  RunLoop::Main().RunUntilIdle();
  EXPECT_FALSE(later->hasError) << later->error.description;
  for (const Completion& completion : completions) EXPECT_EQ(0, completion.runs);
  UrlConnection::CancelAll();  // nothing left: no effect
  EXPECT_EQ(1, done.runs);
}

// Transfers to the local HTTPS server (certificate of the process's test CA)
// that trust only the anchor in a CA file the test writes.
class UrlConnectionCaFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_certs = testing_support::ProcessTestCertificates();
    s_dir = new testing_support::TempDir;
    std::string log;
    s_ready = s_certs &&
              testing_support::MakeTestCa(s_dir->path() + "/other", s_other, {"localhost"},
                                          {"127.0.0.1"}, &log);
    if (!s_ready) {
      fprintf(stderr, "test CA failed: %s\n", log.c_str());
      return;
    }
    s_server = new testing_support::HttpsTestServer;
    s_ready = s_server->Start(s_certs->serverCert, s_certs->serverKey, "", 600);
  }
  static void TearDownTestSuite() {
    delete s_server;
    s_server = nullptr;
    delete s_dir;
    s_dir = nullptr;
  }

  void SetUp() override { ASSERT_TRUE(s_ready) << "test server or CA missing"; }

  // A CA file of this test's own (the engine keeps anchors per path across
  // tests): a copy of from, made by renaming a new file over the path.
  static std::string Place(const std::string& name, const std::string& from) {
    const std::string path = s_dir->path() + "/" + name;
    std::filesystem::copy_file(from, path + ".new",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(path + ".new", path);
    return path;
  }

  // One transfer of /echo trusting only caFile, run to its completion.
  static std::shared_ptr<UrlConnection> Fetch(const std::string& caFile) {
    std::shared_ptr<UrlConnection> connection = NewConnection(s_server->HttpsUrl("/echo"));
    connection->caFile = caFile;
    Completion completion;
    connection->SetCompletion(completion.Make());
    connection->AsyncStart();
    EXPECT_TRUE(RunLoop::Main().RunUntil([&] { return completion.runs > 0; }, 120s));
    return connection;
  }

  static const testing_support::TestCertificates* s_certs;
  static testing_support::TestCertificates s_other;
  static testing_support::TempDir* s_dir;
  static testing_support::HttpsTestServer* s_server;
  static bool s_ready;
};

const testing_support::TestCertificates* UrlConnectionCaFileTest::s_certs = nullptr;
testing_support::TestCertificates UrlConnectionCaFileTest::s_other;
testing_support::TempDir* UrlConnectionCaFileTest::s_dir = nullptr;
testing_support::HttpsTestServer* UrlConnectionCaFileTest::s_server = nullptr;
bool UrlConnectionCaFileTest::s_ready = false;

void ExpectAnswered(const UrlConnection& connection) {
  EXPECT_FALSE(connection.hasError) << connection.error.description;
  EXPECT_EQ(200, connection.response.statusCode);
}

void ExpectUntrusted(const UrlConnection& connection) {
  EXPECT_TRUE(connection.hasError);
  EXPECT_EQ(UrlError::kSecurity, connection.error.kind);
  EXPECT_FALSE(connection.hasResponse);
}

TEST_F(UrlConnectionCaFileTest, TransfersNamingTheSameFileReadItOnce) {
  const std::string path = Place("same.der", s_certs->caCertDer);
  const int loads = UrlConnection::GetAnchorLoadCountForTesting();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ExpectAnswered(*Fetch(path));
    EXPECT_EQ(loads + 1, UrlConnection::GetAnchorLoadCountForTesting());
  }
}

// After a transfer that trusted the test CA's file, the file changes: the
// next transfer reads it again and trusts what it holds now, or fails as an
// unreadable file does.
TEST_F(UrlConnectionCaFileTest, AFileChangedBetweenTransfersIsReadAgain) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
    bool readable;
  };
  const Case cases[] = {
      {"another CA renamed over it", [](const std::string& path) {
         std::filesystem::rename(Place("other.der", s_other.caCertDer), path);
       }, true},
      // Same inode; the time stamp set apart from now, whatever the clock's
      // granularity.
      {"another CA written in place", [](const std::string& path) {
         std::ifstream in(s_other.caCertDer, std::ios::binary);
         std::ofstream(path, std::ios::binary | std::ios::trunc) << in.rdbuf();
         const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
         ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
       }, true},
      {"removed", [](const std::string& path) { std::filesystem::remove(path); }, false},
      {"truncated", [](const std::string& path) {
         std::ofstream(path, std::ios::binary | std::ios::trunc).flush();
       }, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string path = Place(std::string("changed-") + test.name + ".der", s_certs->caCertDer);
    ExpectAnswered(*Fetch(path));
    const int loads = UrlConnection::GetAnchorLoadCountForTesting();
    test.change(path);
    testing_support::LogCapture capture;
    std::shared_ptr<UrlConnection> connection = Fetch(path);
    ExpectUntrusted(*connection);
    EXPECT_EQ(loads + 1, UrlConnection::GetAnchorLoadCountForTesting());
    EXPECT_EQ(!test.readable, capture.Contains("ERROR: URLFetcher cannot load CA certificate file " +
                                               path + ". Request refused."));
  }
}

TEST_F(UrlConnectionCaFileTest, AnUnusableFileFailsEveryTimeWithTheSameError) {
  struct Case {
    const char* name;
    std::string path;
  };
  // A PEM file is not the DER the engine takes.
  const Case cases[] = {
      {"missing", s_dir->path() + "/missing.der"},
      {"PEM", Place("ca.pem", s_certs->caCert)},
      {"key", Place("ca.key", s_certs->caKey)},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<std::string> descriptions;
    for (int i = 0; i < 2; ++i) {
      testing_support::LogCapture capture;
      std::shared_ptr<UrlConnection> connection = Fetch(test.path);
      ExpectUntrusted(*connection);
      EXPECT_TRUE(capture.Contains("ERROR: URLFetcher cannot load CA certificate file " +
                                   test.path + ". Request refused."));
      descriptions.push_back(connection->error.description);
    }
    EXPECT_EQ("The CA certificate file cannot be read: " + test.path, descriptions[0]);
    EXPECT_EQ(descriptions[0], descriptions[1]);
  }
}

// More files than the engine keeps: it never keeps more than its bound, the
// least recently used file is the one read again, and the most recent is
// still kept.
TEST_F(UrlConnectionCaFileTest, ManyFilesStayWithinTheBound) {
  const size_t bound = UrlConnection::kMaxCachedAnchorFiles;
  std::vector<std::string> paths;
  for (size_t i = 0; i < bound + 3; ++i) {
    paths.push_back(Place("many-" + std::to_string(i) + ".der", s_certs->caCertDer));
    ExpectAnswered(*Fetch(paths.back()));
    EXPECT_LE(UrlConnection::GetCachedAnchorCountForTesting(), bound);
  }
  EXPECT_EQ(bound, UrlConnection::GetCachedAnchorCountForTesting());
  const int loads = UrlConnection::GetAnchorLoadCountForTesting();
  ExpectAnswered(*Fetch(paths.back()));
  EXPECT_EQ(loads, UrlConnection::GetAnchorLoadCountForTesting());
  ExpectAnswered(*Fetch(paths.front()));
  EXPECT_EQ(loads + 1, UrlConnection::GetAnchorLoadCountForTesting());
  EXPECT_EQ(bound, UrlConnection::GetCachedAnchorCountForTesting());
}

}  // namespace
