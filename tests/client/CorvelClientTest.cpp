/*
 * Runs CorvelClient against a local TLS peer and files on disk to check how it obtains its
 * identifier, fetches and caches settings, and times its next request. Without a stored identifier
 * it asks /api/pid_gen.php first and /auto_gears.php after that; with one it goes straight to the
 * settings. The client is a single process-wide instance, so the fixture resets it around each
 * test, and a test that wants stored files writes them before it calls Client(). Progress is
 * followed by counts of requests started and in flight, and the tests of delays move a fake clock
 * by hand.
 */
#include "client/session/CorvelClient.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/net/ServerAddressManager.h"
#include "base/system/FileSystem.h"
#include "client/session/LogManager.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/FakeReachabilityNetwork.h"
#include "testing/fakes/TempDir.h"
#include "testing/peers/PythonOracle.h"
#include "testing/peers/ServicePeer.h"
#include "testing/servers/ProcessCertificates.h"

namespace quorvex {
namespace {

using platform::RunLoop;
using namespace std::chrono_literals;

constexpr uint32_t kWiFi = 0x2;
// The peer's default identifier and settings.
constexpr const char* kPeerId = "talvo-test-id-1";
// One record per line, key and value parted by a TAB. The recorder looks up this refresh key, so a
// successful fetch shows as "60".
constexpr const char* kPeerSettings = "refresh\t60\n";

// Notes the value of refresh at the moment of each change. Query leaves its output alone when the
// key is missing, so a list without that key is recorded as an empty string.
struct Recorder : CorvelClientDelegate {
  void OnCorvelClientTalvoIdChanged(CorvelClient*, const std::string& talvoId) override {
    ids.push_back(talvoId);
  }
  void OnCorvelClientResultChanged(CorvelClient* client) override {
    std::string value;
    client->Query("refresh", value);
    results.push_back(value);
  }
  std::vector<std::string> ids;
  std::vector<std::string> results;
};

// The outcome of the read is not passed on, so an empty text alone does not prove that the file
// exists; the test of the emptied cache asks for that separately.
std::string Read(const FileSystem::PathString& path) {
  std::string text;
  FileSystem::Instance()->ReadWholeFile(path, 1 << 20, text);
  return text;
}

unsigned Mode(const FileSystem::PathString& path) {
  // Zeroed first, so a failed stat gives mode 0, which cannot pass for the expected 0600.
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// The first 16 hex digits of each text's MD5, as Python's hashlib gives them.
std::vector<std::string> PythonDigests(const std::vector<std::string>& texts) {
  std::string input;
  for (const std::string& text : texts) {
    // Hex keeps the TABs and line ends inside a text from breaking the rule of one input line per
    // text; a CR LF becomes 0d0a, and an empty text becomes an empty line. The unsigned char keeps
    // bytes above 127 from turning into negative indexes.
    for (unsigned char c : text) input += "0123456789abcdef"[c >> 4], input += "0123456789abcdef"[c & 15];
    input += '\n';
  }
  std::string output;
  // The script drops the empty piece after the last line end, so it prints exactly one digest per
  // text, empty texts included.
  EXPECT_TRUE(testing_support::RunPython(
      "import hashlib, sys\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    print(hashlib.md5(bytes.fromhex(line)).hexdigest()[:16])\n",
      input, output));
  std::vector<std::string> digests;
  size_t position = 0;
  while (position < output.size()) {
    size_t end = output.find('\n', position);
    digests.push_back(output.substr(position, end - position));
    position = end + 1;
  }
  return digests;
}

// A line is split at its first TAB and loses one CR before its LF; lines without a TAB are
// skipped, while empty keys, blanks and repeated keys are kept in order. So "x", TAB, CR, CR, LF
// gives the key x with a single CR as its value.
TEST(CorvelSettingsTest, ParseVectorAndDigests) {
  struct Case {
    std::string text;
    std::vector<CorvelClient::Capability> records;
  };
  const std::vector<Case> cases = {
      // Four lines: a CR LF line whose value holds a TAB, a line without a
      // TAB, an empty key, and a last line without a line end or a TAB.
      {"a\tb\tc\r\nd\n\te\nf", {{"a", "b\tc"}, {"", "e"}}},
      {"k\t1\nk\t2\n", {{"k", "1"}, {"k", "2"}}},
      {"", {}},
      {"\n\n", {}},
      {"x\t\r\r\n y \tz", {{"x", "\r"}, {" y ", "z"}}},
  };
  std::vector<std::string> texts;
  for (const Case& c : cases) {
    // Starting with a stale record shows that ParseSettings replaces the list and does not append
    // to it.
    std::vector<CorvelClient::Capability> records = {{"stale", "record"}};
    CorvelClient::ParseSettings(c.text, records);
    EXPECT_EQ(records, c.records) << c.text;
    texts.push_back(c.text);
  }
  // Python supplies the digests independently of the client's own code. They cover the raw text
  // and not the parsed records, so texts that parse to the same empty list still have different
  // digests.
  std::vector<std::string> expected = PythonDigests(texts);
  ASSERT_EQ(expected.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(CorvelClient::ComputeDigest(texts[i]), expected[i]) << texts[i];
    EXPECT_EQ(expected[i].size(), 16u);
  }
}

class CorvelClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAll();
    network.SetFlags(kWiFi);
    ASSERT_TRUE(testing_support::MakeTestCa(dir.path(), certs, {"localhost"}, {"127.0.0.1"}));
    script = dir.path() + "/script.json";
  }
  // The client goes first, while the recorder it calls is still alive. The address manager is
  // reset once more at the end, after the defaults are restored, so that nothing of this test's
  // peer stays in it.
  void TearDown() override {
    ResetAll();
    ServerAddressDefaults::RestoreForTesting();
    ServerAddressManager::ResetForTesting();
  }
  static void ResetAll() {
    CorvelClient::ResetForTesting();
    ServerAddressManager::ResetForTesting();
    LogManager::ResetForTesting();
  }
  void StartPeer(const std::string& scriptText) {
    SetScript(scriptText);
    ASSERT_TRUE(peer.Start({"corvel=127.0.0.1/corvel/tls"}, certs.serverCert, certs.serverKey,
                           script));
    // Names under .invalid are reserved and never resolve, so a request meant for either of the
    // other two servers would fail and could not be mistaken for one to the peer. The table is set
    // after Start because it needs the peer's host and port.
    ServerAddressDefaults::Get().builtIn[0] = {
        {ServerAddressManager::kPointerServer, {"pointer.invalid"}},
        {ServerAddressManager::kCorvel2Server, {"corvel2.invalid"}},
        {ServerAddressManager::kCorvelHaServer, {peer.HostPort("corvel")}}};
    ServerAddressManager::ResetForTesting();
  }
  // Also called while the peer runs, to choose its answer to the next request.
  void SetScript(const std::string& text) {
    ASSERT_TRUE(testing_support::WriteTextFile(script, text));
  }
  // The blank, ampersand and equals sign in the device id are there to test encoding: "dev 1&x=y"
  // must reach the peer as dev%201%26x%3Dy. Everything is set before a test calls Start, so the
  // first request already carries it.
  CorvelClient* Client() {
    CorvelClient* client = CorvelClient::Instance();
    client->SetDelegate(&recorder);
    client->SetCACertFile(certs.caCertDer);
    client->SetDeviceId("dev 1&x=y");
    client->SetClientType(Dastrel::CLIENT_TYPE_TABLET);
    client->SetClientVersion("5.1 beta");
    return client;
  }
  // Waits until `count` requests were started and have been judged.
  void WaitJudged(CorvelClient* client, size_t count) {
    // The count is a total since the client was last reset, not an increase. It is compared for
    // equality, so a test has to name the totals in turn; one that has already been passed would
    // wait until the time limit.
    ASSERT_TRUE(RunLoop::Main().RunUntil(
        [&] {
          return client->RequestsStartedForTesting() == count &&
                 client->RequestsInFlightForTesting() == 0;
        },
        60s));
    // Lets work posted by the judged request run before the test looks at files, delegate calls or
    // the next request.
    RunLoop::Main().RunUntilIdle();
  }
  // The next request follows exactly delayMs after the last was judged.
  void ExpectNextAfter(testing_support::FakeClock& clock, CorvelClient* client, uint32_t delayMs) {
    size_t started = client->RequestsStartedForTesting();
    // Both sides of the moment are checked: for 5000 ms the clock moves 4999 and no request may
    // start, then 1 more and exactly one must. Call it after WaitJudged, when the delay has begun
    // and nothing is in flight.
    clock.AdvanceMillis(delayMs - 1);
    RunLoop::Main().RunUntilIdle();
    EXPECT_EQ(client->RequestsStartedForTesting(), started) << "before " << delayMs << " ms";
    clock.AdvanceMillis(1);
    RunLoop::Main().RunUntilIdle();
    EXPECT_EQ(client->RequestsStartedForTesting(), started + 1) << "at " << delayMs << " ms";
  }
  // The closing quote is part of the search, so the path must match whole and not just at its
  // beginning.
  std::vector<std::string> RequestsTo(const std::string& path) {
    std::vector<std::string> lines;
    for (const std::string& line : peer.Requests()) {
      if (line.find("\"path\": \"" + path + "\"") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  testing_support::FakeReachabilityNetwork network;
  testing_support::TempDir dir;
  testing_support::TestCertificates certs;
  std::string script;
  testing_support::ServicePeer peer;
  Recorder recorder;
};

TEST_F(CorvelClientTest, NewInstallationGetsAnIdThenSettingsThenKeepsThemOn304) {
  testing_support::FakeClock clock;
  StartPeer("{}");
  CorvelClient* client = Client();
  EXPECT_FALSE(client->Update());
  EXPECT_TRUE(client->Start());
  // A second Start also returns true but begins no second chain of requests, as the totals below
  // show.
  EXPECT_TRUE(client->Start());
  WaitJudged(client, 1);
  EXPECT_EQ(client->GetTalvoId(), kPeerId);
  EXPECT_EQ(Read(CorvelClient::TalvoIdFilePath()), kPeerId);
  EXPECT_EQ(Mode(CorvelClient::TalvoIdFilePath()), 0600u);
  // The clock has not been moved, so the settings request follows the identifier without any
  // delay.
  WaitJudged(client, 2);
  EXPECT_EQ(recorder.ids, std::vector<std::string>{kPeerId});
  EXPECT_EQ(recorder.results, std::vector<std::string>{"60"});
  EXPECT_EQ(Read(CorvelClient::CacheFilePath()), kPeerSettings);
  EXPECT_EQ(Mode(CorvelClient::CacheFilePath()), 0600u);
  const std::string digest = PythonDigests({kPeerSettings})[0];
  EXPECT_EQ(client->GetSettingsDigest(), digest);

  // Without a cache the request names no digest; every value is encoded.
  std::vector<std::string> settings = RequestsTo("/auto_gears.php");
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].find("sig="), std::string::npos) << settings[0];
  EXPECT_NE(settings[0].find("\"query\": \"did=dev%201%26x%3Dy&ct=tablet&v=5.1%20beta\""),
            std::string::npos)
      << settings[0];

  // An hour later the request carries the digest; the peer answers 304 and
  // everything stays.
  ExpectNextAfter(clock, client, CorvelClient::kRefreshMs);
  WaitJudged(client, 3);
  settings = RequestsTo("/auto_gears.php");
  ASSERT_EQ(settings.size(), 2u);
  EXPECT_NE(settings[1].find("&sig=" + digest + "\""), std::string::npos) << settings[1];
  EXPECT_EQ(client->GetSettingsDigest(), digest);
  EXPECT_EQ(Read(CorvelClient::CacheFilePath()), kPeerSettings);
  // A 304 does not call the delegate again; the single entry is still the one from the first
  // fetch.
  EXPECT_EQ(recorder.results.size(), 1u);
  // The next one follows an hour after the 304; Update cuts that short.
  ExpectNextAfter(clock, client, CorvelClient::kRefreshMs);
  WaitJudged(client, 4);
  EXPECT_TRUE(client->Update());
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(client->RequestsStartedForTesting(), 5u);
  WaitJudged(client, 5);
  // Of the five requests just one asked for an identifier; the other four were for settings.
  EXPECT_EQ(RequestsTo("/api/pid_gen.php").size(), 1u);
}

TEST_F(CorvelClientTest, CachedSettingsLoadAndAnEmpty200EmptiesThem) {
  // The repeated key and the CR LF are deliberate: the first serves both forms of Query, and the
  // second must count in the digest, which is taken over the file's raw text.
  const std::string cached = "k\t1\nk\t2\nrefresh\t30\r\n";
  ASSERT_TRUE(FileSystem::Instance()->SaveToFile(CorvelClient::TalvoIdFilePath(), "stored-id"));
  ASSERT_TRUE(FileSystem::Instance()->SaveToFile(CorvelClient::CacheFilePath(), cached));
  StartPeer(R"({"corvel": {"body": ""}})");
  CorvelClient* client = Client();
  EXPECT_EQ(client->GetTalvoId(), "stored-id");
  std::string value = "untouched";
  // The string form gives the first match, the list form gives all matches in file order and
  // replaces what the list held. Keys are case-sensitive, and a miss leaves the string as it was.
  EXPECT_TRUE(client->Query("k", value));
  EXPECT_EQ(value, "1");
  std::vector<std::string> values = {"stale"};
  client->Query("k", values);
  EXPECT_EQ(values, (std::vector<std::string>{"1", "2"}));
  value = "untouched";
  EXPECT_FALSE(client->Query("K", value));
  EXPECT_EQ(value, "untouched");
  const std::vector<std::string> digests = PythonDigests({cached, ""});
  EXPECT_EQ(client->GetSettingsDigest(), digests[0]);

  // Starting tells the delegate of the cached list, then asks with its digest.
  ASSERT_TRUE(client->Start());
  WaitJudged(client, 1);
  std::vector<std::string> settings = RequestsTo("/auto_gears.php");
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_NE(settings[0].find("did=dev%201%26x%3Dy&ct=tablet&v=5.1%20beta&sig=" + digests[0] + "\""),
            std::string::npos)
      << settings[0];
  EXPECT_TRUE(RequestsTo("/api/pid_gen.php").empty());
  // The empty 200 empties the list, the file and the digest's text.
  EXPECT_EQ(recorder.results, (std::vector<std::string>{"30", ""}));
  client->Query("k", values);
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(Read(CorvelClient::CacheFilePath()), "");
  EXPECT_TRUE(FileSystem::Instance()->IsFileExist(CorvelClient::CacheFilePath()));
  // An emptied cache has the digest of an empty text, unlike a client without usable settings,
  // whose digest is itself empty.
  EXPECT_EQ(client->GetSettingsDigest(), digests[1]);
  // An identifier read from its file is not announced as a change.
  EXPECT_TRUE(recorder.ids.empty());
}

// Each file is one byte over its limit and is ignored as a whole, not cut to fit, so both getters
// answer with an empty string.
TEST_F(CorvelClientTest, CorruptOrOversizedFilesLoadAsEmpty) {
  ASSERT_TRUE(FileSystem::Instance()->SaveToFile(CorvelClient::TalvoIdFilePath(),
                                                 std::string(CorvelClient::kMaxTalvoIdBytes + 1, 'i')));
  ASSERT_TRUE(FileSystem::Instance()->SaveToFile(CorvelClient::CacheFilePath(),
                                                 std::string(CorvelClient::kDefaultMaxSettingsBytes + 1, 'x')));
  CorvelClient* client = Client();
  EXPECT_EQ(client->GetTalvoId(), "");
  EXPECT_EQ(client->GetSettingsDigest(), "");
  // Without this reset the next Client() call would return the instance that has already loaded
  // the oversized files.
  CorvelClient::ResetForTesting();
  // An identifier file keeps its first line, line end included.
  ASSERT_TRUE(FileSystem::Instance()->SaveToFile(CorvelClient::TalvoIdFilePath(), "id\nrest"));
  ASSERT_TRUE(FileSystem::Instance()->SaveToFile(CorvelClient::CacheFilePath(), "a\tb"));
  client = Client();
  EXPECT_EQ(client->GetTalvoId(), "id\n");
  EXPECT_EQ(client->GetSettingsDigest(), PythonDigests({"a\tb"})[0]);
}

TEST_F(CorvelClientTest, FailuresRetryOnTheGrowingIntervalAnd407WaitsThreeSeconds) {
  testing_support::FakeClock clock;
  StartPeer(R"({"corvel": {"status": 500, "body": "down"}})");
  CorvelClient* client = Client();
  ASSERT_TRUE(client->Start());
  // Identifier requests: 500s lengthen the interval, a 407 waits 3 s and
  // leaves it where it was. The peer reads its script as a request arrives,
  // so the next answer is set before the retry goes out.
  struct Step {
    int status;
    uint32_t delayMs;
  };
  // Each 500 doubles the delay: 5, 10, 20, 40, 80, 160 seconds, and then 300 where doubling would
  // give 320, after which it stays there. The 407 in third place waits 3 seconds, and the 500
  // after it goes on with 20.
  const std::vector<Step> steps = {{500, 5000},  {500, 10000},  {407, 3000},   {500, 20000},
                                   {500, 40000}, {500, 80000},  {500, 160000}, {500, 300000},
                                   {500, 300000}};
  size_t judged = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    WaitJudged(client, ++judged);
    if (i + 1 < steps.size()) {
      SetScript(R"({"corvel": {"status": )" + std::to_string(steps[i + 1].status) + "}}");
    } else {
      // After the last listed failure the identifier request gets the peer's default answer, and
      // the settings request that follows it meets a 407.
      SetScript(R"({"corvel": {"paths": {"/auto_gears.php": {"status": 407}}}})");
    }
    ExpectNextAfter(clock, client, steps[i].delayMs);
  }
  // The identifier arrives; a settings 407 waits 3 s, a settings 503 takes
  // the next step of the shared sequence (at its cap).
  WaitJudged(client, ++judged);
  EXPECT_EQ(client->GetTalvoId(), kPeerId);
  EXPECT_EQ(recorder.ids, std::vector<std::string>{kPeerId});
  WaitJudged(client, ++judged);
  EXPECT_TRUE(recorder.results.empty());
  SetScript(R"({"corvel": {"paths": {"/auto_gears.php": {"status": 503}}}})");
  ExpectNextAfter(clock, client, CorvelClient::kProxyAuthRetryMs);
  WaitJudged(client, ++judged);
  SetScript("{}");
  // The identifier's success did not set the interval back to its start, so the 503 waits the
  // longest delay.
  ExpectNextAfter(clock, client, CorvelClient::kMaxRetryMs);
  WaitJudged(client, ++judged);
  EXPECT_EQ(recorder.results, std::vector<std::string>{"60"});
  // Nine listed failures and the final success make ten identifier requests; the later settings
  // failures added none.
  EXPECT_EQ(RequestsTo("/api/pid_gen.php").size(), steps.size() + 1);
}

// Start returns true without a network but sends nothing, and a notice that still reports no
// network changes nothing. The first reachable notice sets off the usual pair of requests,
// identifier and then settings.
TEST_F(CorvelClientTest, StartWithoutNetworkWaitsForAReachableStatusOnce) {
  network.SetFlags(0);
  StartPeer("{}");
  CorvelClient* client = Client();
  ASSERT_TRUE(client->Start());
  RunLoop::Main().RunUntilIdle();
  network.Notify();
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(client->RequestsStartedForTesting(), 0u);
  network.SetFlags(kWiFi);
  network.Notify();
  WaitJudged(client, 1);
  EXPECT_EQ(client->GetTalvoId(), kPeerId);
  WaitJudged(client, 2);
  // Detached: further notices ask nothing.
  network.Notify();
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(client->RequestsStartedForTesting(), 2u);
  // Once it has its reachable status, the client leaves no watch scheduled on the network.
  EXPECT_EQ(network.ScheduledCount(), 0);
}

}  // namespace
}  // namespace quorvex
