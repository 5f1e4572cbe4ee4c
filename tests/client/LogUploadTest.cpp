#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/net/ServerAddressManager.h"
#include "base/system/FileSystem.h"
#include "base/task/CompletionEvent.h"
#include "client/session/CorvelClient.h"
#include "client/session/LogManager.h"
#include "client/session/LogUploader.h"
#include "client/session/NetworkDetector.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/FakeReachabilityNetwork.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/TempDir.h"
#include "testing/peers/PythonOracle.h"
#include "testing/peers/ServicePeer.h"
#include "testing/servers/ProcessCertificates.h"

namespace quorvex {
namespace {

using platform::RunLoop;
using namespace std::chrono_literals;

constexpr uint32_t kWiFi = 0x2;

// One request the collector got: its path and form fields.
struct Request {
  std::string path;
  std::map<std::string, std::string> form;
};

// The fields of the peer's request lines, read by Python's json module.
std::vector<Request> ParseRequests(const std::vector<std::string>& lines) {
  std::string input;
  for (const std::string& line : lines) input += line + "\n";
  std::string output;
  EXPECT_TRUE(testing_support::RunPython(
      "import json, sys\n"
      "for line in sys.stdin:\n"
      "    r = json.loads(line)\n"
      "    if 'path' not in r: continue\n"
      "    print('P' + r['path'])\n"
      "    for k, v in sorted(r.get('form', {}).items()):\n"
      "        print('F' + k + '=' + v.encode('unicode_escape').decode('ascii'))\n",
      input, output));
  std::vector<Request> requests;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    std::string line = output.substr(start, end - start);
    start = end + 1;
    if (line[0] == 'P') requests.push_back({line.substr(1), {}});
    if (line[0] == 'F' && !requests.empty()) {
      size_t eq = line.find('=');
      requests.back().form[line.substr(1, eq - 1)] = line.substr(eq + 1);
    }
  }
  return requests;
}

// What the "data" field holds, decoded as the collector would: URL-safe
// Base64, then gzip.
std::string Decode(const std::string& data) {
  std::string output;
  EXPECT_TRUE(testing_support::RunPython(
      "import base64, gzip, sys\n"
      "text = sys.stdin.read().strip()\n"
      "sys.stdout.buffer.write(gzip.decompress(base64.urlsafe_b64decode(text + '=' * (-len(text) % 4))))\n",
      data, output));
  return output;
}

std::string Lines(size_t bytes, char fill) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) {
    std::string line = "line " + std::to_string(i) + " " + std::string(57, fill) + "\n";
    text += line;
  }
  text.resize(bytes);
  text.back() = '\n';
  return text;
}

class LogUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAll();
    network.SetFlags(kWiFi);
    LogUploader::SetPauseMsForTesting(0);
    // The backup request's 10 s are too short for a loaded machine (its
    // chunks have 60 s): as long as the test waits.
    LogUploader::SetBackupTimeoutMsForTesting(60000);
    ASSERT_TRUE(testing_support::MakeTestCa(dir.path(), certs, {"localhost"}, {"127.0.0.1"}));
    script = dir.path() + "/script.json";
    ASSERT_TRUE(testing_support::WriteTextFile(script, "{}"));
    ASSERT_TRUE(peer.Start({"collector=127.0.0.1/collector/tls"}, certs.serverCert, certs.serverKey, script));
    ServerAddressDefaults::Get().builtIn[0] = {{ServerAddressManager::kPointerServer, {"pointer.invalid"}},
                                               {ServerAddressManager::kCollectorServer, {peer.HostPort("collector")}}};
    ServerAddressDefaults::Get().helpHost = peer.HostPort("collector");
    ServerAddressManager::ResetForTesting();
    LogManager::Instance()->SetCACertFile(certs.caCertDer);
    FileSystem::Instance()->ForceCreateDirectory(LogManager::LogDirectory(), 0700);
    FileSystem::Instance()->RemoveAllFilesInDirectory(LogManager::LogDirectory());
  }
  void TearDown() override {
    LogUploader::SetPauseMsForTesting(LogUploader::kPauseMs);
    LogUploader::SetBackupTimeoutMsForTesting(LogUploader::kBackupTimeoutMs);
    ResetAll();
    ServerAddressDefaults::RestoreForTesting();
    ServerAddressManager::ResetForTesting();
  }
  static void ResetAll() {
    LogManager::ResetForTesting();
    CorvelClient::ResetForTesting();
    ServerAddressManager::ResetForTesting();
  }
  FileSystem::PathString SavedFile(const std::string& name, const std::string& text) {
    FileSystem::PathString path = LogManager::LogDirectory().Append(name);
    EXPECT_TRUE(testing_support::WriteTextFile(path.GetString(), text));
    return path;
  }
  bool Exists(const FileSystem::PathString& path) { return FileSystem::Instance()->IsFileExist(path); }
  // Waits until the uploads queued so far have ended (each ends with a log
  // line, and a deletion follows its last request).
  bool WaitUntil(const std::function<bool()>& done) { return RunLoop::Main().RunUntil(done, 60s); }
  std::vector<Request> Received() { return ParseRequests(peer.Requests()); }

  testing_support::FakeReachabilityNetwork network;
  testing_support::TempDir dir;
  testing_support::TestCertificates certs;
  std::string script;
  testing_support::ServicePeer peer;
};

// A file of 250000 bytes goes as three chunks numbered from its name, the
// first two of 102400 bytes and the rest of their last line; the collector
// gets the whole file back; then the file is deleted.
TEST_F(LogUploadTest, AFileGoesInChunksNumberedFromItsNameThenIsDeleted) {
  const std::string text = Lines(250000, 'a');
  FileSystem::PathString path = SavedFile("1700000000", text);
  LogManager::Instance()->SendSavedLogs(false, "dev 1&x", Dastrel::CLIENT_TYPE_TABLET, "5.1 beta");
  ASSERT_TRUE(WaitUntil([&] { return !Exists(path); }));
  std::vector<Request> requests = Received();
  ASSERT_EQ(requests.size(), 3u);
  std::string joined;
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& form = requests[i].form;
    EXPECT_EQ(requests[i].path, "/collect2/");
    EXPECT_EQ(form.at("cst"), std::to_string(1700000000 + i));
    EXPECT_EQ(form.at("z"), "yes");
    EXPECT_EQ(form.at("did"), "dev 1&x");
    EXPECT_EQ(form.at("rev"), "5.1 beta");
    EXPECT_EQ(form.at("ct"), Dastrel::ClientTypeToString(Dastrel::CLIENT_TYPE_TABLET));
    EXPECT_EQ(form.at("pl"), "33");
    EXPECT_EQ(form.at("wifi"), "1");
    EXPECT_EQ(form.count("pid"), 1u);
    const std::string chunk = Decode(form.at("data"));
    if (i < 2) {
      EXPECT_GE(chunk.size(), LogUploader::kChunkBytes);
      EXPECT_LT(chunk.size(), LogUploader::kChunkBytes + 1023);
      EXPECT_EQ(chunk.back(), '\n');
    }
    joined += chunk;
  }
  EXPECT_EQ(joined, text);
}

// A reset ends an upload paused between its chunks: nothing more is sent
// (the pause would otherwise run into whatever comes next) and the file
// stays for a later upload.
TEST_F(LogUploadTest, AResetEndsAnUploadPausedBetweenItsChunks) {
  LogUploader::SetPauseMsForTesting(200);
  FileSystem::PathString path = SavedFile("1700000000", Lines(250000, 'b'));
  LogManager::Instance()->SendSavedLogs(false, "d", Dastrel::CLIENT_TYPE_PHONE, "1");
  ASSERT_TRUE(WaitUntil([&] { return Received().size() >= 1; }));
  LogManager::ResetForTesting();
  // Past several pauses: the next chunk would have gone by now.
  SmartPointer<CompletionEvent> later(new CompletionEvent);
  LogManager::GetTaskRunner()->PostDelayedClosure(FROM_HERE, [later] { later->Set(); }, 1000);
  ASSERT_TRUE(later->WaitForTimeout(60000));
  EXPECT_EQ(Received().size(), 1u);
  EXPECT_TRUE(Exists(path));
}

// "ok" with a line end is success; any other answer, another case included,
// ends the upload: that file and the later ones stay.
TEST_F(LogUploadTest, AnswersOtherThanOkEndTheUploadAndKeepTheFiles) {
  struct Case {
    const char* jsonBody;  // as written into the script
    bool ok;
  } cases[] = {{"ok\\n", true}, {" ok ", true}, {"OK", false}, {"no", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jsonBody);
    FileSystem::Instance()->RemoveAllFilesInDirectory(LogManager::LogDirectory());
    ASSERT_TRUE(testing_support::WriteTextFile(
        script, std::string("{\"collector\": {\"body\": \"") + c.jsonBody + "\"}}"));
    const size_t before = peer.Requests().size();
    FileSystem::PathString first = SavedFile("1700000001", "one\n");
    FileSystem::PathString second = SavedFile("1700000002", "two\n");
    testing_support::LogCapture log;
    LogManager::Instance()->SendSavedLogs(false, "d", Dastrel::CLIENT_TYPE_PHONE, "1");
    if (c.ok) {
      ASSERT_TRUE(WaitUntil([&] { return !Exists(first) && !Exists(second); }));
      EXPECT_EQ(peer.Requests().size(), before + 2);
    } else {
      ASSERT_TRUE(WaitUntil([&] {
        for (const std::string& line : log.Lines())
          if (line.find("DoSendSavedLog send data") != std::string::npos && line.find("failed") != std::string::npos)
            return true;
        return false;
      }));
      LogManager::FlushForTesting();
      EXPECT_EQ(peer.Requests().size(), before + 1);
      EXPECT_TRUE(Exists(first) && Exists(second));
    }
  }
}

// An empty file still goes once; with the current file included, the file
// in use goes too and the next save begins another.
TEST_F(LogUploadTest, EmptyFilesGoOnceAndTheCurrentFileOnlyWhenAsked) {
  FileSystem::PathString empty = SavedFile("1700000003", "");
  LogManager* manager = LogManager::Instance();
  manager->Print("log", "a line");
  manager->SaveLog(true);
  const FileSystem::PathString current = manager->GetCurrentLogFileForTesting();
  ASSERT_TRUE(Exists(current));
  manager->SendSavedLogs(false, "d", Dastrel::CLIENT_TYPE_PHONE, "1");
  ASSERT_TRUE(WaitUntil([&] { return !Exists(empty); }));
  LogManager::FlushForTesting();
  EXPECT_TRUE(Exists(current));
  std::vector<Request> requests = Received();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Decode(requests[0].form.at("data")), "");

  manager->SendSavedLogs(true, "d", Dastrel::CLIENT_TYPE_PHONE, "1");
  ASSERT_TRUE(WaitUntil([&] { return !Exists(current); }));
  requests = Received();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(Decode(requests[1].form.at("data")).find("a line"), std::string::npos);
  // Writing goes on in a fresh file (its name may equal the sent one's when
  // both fall in one second): the sent lines are not in it.
  manager->Print("log", "another line");
  manager->SaveLog(true);
  std::string text;
  ASSERT_TRUE(FileSystem::Instance()->ReadWholeFile(manager->GetCurrentLogFileForTesting(), 1 << 20, text));
  EXPECT_NE(text.find("another line"), std::string::npos);
  EXPECT_EQ(text.find("a line\n"), std::string::npos) << text;
}

// The backup log goes once to the report endpoint, compressed, without a
// chunk number.
TEST_F(LogUploadTest, TheBackupLogGoesToTheReportEndpoint) {
  LogManager* manager = LogManager::Instance();
  manager->Print("log", "backup marker line");
  testing_support::LogCapture log;
  manager->SendBackupLog("d", Dastrel::CLIENT_TYPE_PHONE, "1");
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& line : log.Lines())
      if (line.find("LogManager::DoSendBackupLog (end)") != std::string::npos) return true;
    return false;
  }));
  std::vector<Request> requests = Received();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/info/report.php");
  EXPECT_EQ(requests[0].form.count("cst"), 0u);
  EXPECT_EQ(requests[0].form.count("z"), 0u);
  EXPECT_NE(Decode(requests[0].form.at("data")).find("backup marker line"), std::string::npos);
}

}  // namespace
}  // namespace quorvex
