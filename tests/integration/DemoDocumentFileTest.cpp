// The demo client against the rendering peer playing a hostile server: a
// document element named after one of the client's own files is written to
// a file of its own in the document directory, and the client's file stays
// as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/fakes/TempDir.h"
#include "testing/fixtures/MediaFixtures.h"
#include "testing/peers/RenderPeerProcess.h"
#include "testing/process/ChildProcess.h"
#include "testing/render/RemoteElements.h"

namespace quorvex {
namespace {

using testing_support::ChildProcess;
using testing_support::RenderPeerProcess;
namespace packages = testing_support::element_packages;

constexpr int kWaitMs = 120000;  // only a hang reaches it

std::string HexOf(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(DemoDocumentFileTest, ADocumentNamedLikeTheClientsOwnFileNeverReplacesIt) {
  RenderPeerProcess peer;
  ASSERT_TRUE(peer.Start({"--handshake", "--pages"}));
  ChildProcess demo;
  testing_support::TempDir temp;
  ASSERT_TRUE(demo.Start({TALVO_DEMO_PATH, "--server", "127.0.0.1:" + std::to_string(peer.Port()), "--plain",
                          "--png", temp.path() + "/page.png", "--seconds", "120"},
                         ChildProcess::kStdoutAndStderr));
  // The page's own document tells where the run's caches are.
  const std::string wrote = "client: wrote ";
  ASSERT_TRUE(demo.ReadUntil([&] { return Count(demo.Output(), wrote) >= 1; }, kWaitMs)) << demo.Output();
  const std::string& output = demo.Output();
  const size_t to = output.find(" to ", output.find(wrote)) + 4;
  const std::string pageDocument = output.substr(to, output.find('\n', to) - to);
  std::string caches = pageDocument.substr(0, pageDocument.rfind('/'));
  if (caches.ends_with("/documents")) caches.resize(caches.size() - 10);
  ASSERT_TRUE(caches.ends_with("/Library/Caches")) << output;
  // The saved-login file of the client, as the user left it.
  const std::string logins = caches + "/password_forms";
  ASSERT_TRUE(testing_support::WriteTextFile(logins, "the user's saved logins")) << logins;

  // Two documents, both named "password_forms", one by a path to it.
  std::string script;
  const std::vector<std::pair<uint32_t, std::string>> documents = {{0x80000F01u, "password_forms"},
                                                                   {0x80000F02u, "../password_forms"}};
  for (const auto& [id, name] : documents) {
    script += "{\"cmd\":\"create\",\"id\":" + std::to_string(id) + ",\"priority\":20,\"type\":1012}\n";
    for (const std::vector<uint8_t>& package :
         {packages::FileName(name), packages::FileChunk("17 server bytes!"), std::vector<uint8_t>{1}}) {
      script += "{\"cmd\":\"package\",\"id\":" + std::to_string(id) + ",\"hex\":\"" + HexOf(package) + "\"}\n";
    }
  }
  ASSERT_TRUE(peer.Send(script.substr(0, script.size() - 1)));
  ASSERT_TRUE(demo.ReadUntil([&] { return Count(demo.Output(), wrote) >= 3; }, kWaitMs)) << demo.Output();
  // Checked while the run, and its directory, still stand.
  EXPECT_EQ(testing_support::ReadWholeFile(logins), "the user's saved logins") << demo.Output();
  EXPECT_EQ(testing_support::ReadWholeFile(caches + "/documents/password_forms"), "17 server bytes!") << demo.Output();
  EXPECT_EQ(testing_support::ReadWholeFile(caches + "/documents/password_forms-1"), "17 server bytes!") << demo.Output();

  ASSERT_TRUE(peer.Send("{\"cmd\":\"disconnect\",\"reason\":-1100,\"then\":\"close\"}"));
  ASSERT_TRUE(demo.ReadToEnd(kWaitMs));
  int status = -2;
  ASSERT_TRUE(demo.WaitForExit(kWaitMs, &status));
  EXPECT_EQ(status, 0) << demo.Output();
}

}  // namespace
}  // namespace quorvex
