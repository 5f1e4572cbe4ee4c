// A media player and an external object replicated by the independent
// rendering peer over a real client session: the remote rendering context
// makes the elements, recording delegates hear them on the main thread, and
// the peer decodes the position reports the device sends back.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/RepFrame.h"
#include "remote/elements/RxExternalObject.h"
#include "remote/elements/RxMediaPlayer.h"
#include "testing/Hex.h"
#include "testing/render/RemoteElements.h"
#include "tests/integration/IntegrationTestSupport.h"

namespace quorvex {
namespace {

using replication_test::Eventually;
using testing_support::RecordingExternalObjectFactory;
using testing_support::RecordingMediaPlayerFactory;
namespace packages = testing_support::element_packages;
using Names = std::vector<std::string>;

constexpr uint32_t kPlayerId = 0x80000040u;
constexpr uint32_t kDocumentId = 0x80000041u;
constexpr uint32_t kFrameId = 0x80000020u;

std::string HexOf(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

class MediaElementsPeerTest : public integration_test::RemotePeerSessionTest {
 protected:
  MediaElementsPeerTest() : RemotePeerSessionTest("talvo-device") {}

  void SetUp() override {
    // The frame id this test uses may be one an earlier test's peer made and
    // deleted: the process-wide registry would take the player's parent for
    // a deleted frame.
    RepFrame::ForgetDeletedFramesForTesting();
    RemotePeerSessionTest::SetUp();
    RxMediaPlayerRemote::SetDelegateFactory(&m_players);
    RxExternalObjectRemote::SetDelegateFactory(&m_documents);
  }
  void TearDown() override {
    m_player = nullptr;
    RemotePeerSessionTest::TearDown();
    RxMediaPlayerRemote::SetDelegateFactory(nullptr);
    RxExternalObjectRemote::SetDelegateFactory(nullptr);
  }

  bool Package(uint32_t id, const std::vector<uint8_t>& bytes) {
    return Command("{\"cmd\":\"package\",\"id\":" + std::to_string(id) + ",\"hex\":\"" + HexOf(bytes) + "\"}");
  }
  Names PlayerCalls() const { return m_players.Count() ? m_players.At(0)->log.Names() : Names{}; }
  Names DocumentCalls() const { return m_documents.Count() ? m_documents.At(0)->log.Names() : Names{}; }
  bool PlayerHeard(const std::string& call) {
    return Eventually([&] {
      const Names calls = PlayerCalls();
      return std::find(calls.begin(), calls.end(), call) != calls.end();
    });
  }
  // The position reports the peer decoded so far.
  size_t Reports() const {
    return m_peer.LinesWith({"\"event\":\"element_package\"", "\"name\":\"current_time\""}).size();
  }

  RecordingMediaPlayerFactory m_players;
  RecordingExternalObjectFactory m_documents;
  SmartPointer<RxMediaPlayerRemote> m_player;
};

TEST_F(MediaElementsPeerTest, APlayerAndADocumentThroughARealSession) {
  ASSERT_NO_FATAL_FAILURE(Connect());

  // The player: created with its attributes, then placed, given a source
  // and played by the server.
  ASSERT_TRUE(Command("{\"cmd\":\"create\",\"id\":" + std::to_string(kPlayerId) +
                      ",\"priority\":20,\"type\":1015,\"attributes\":{\"3\":1,\"5\":0.5}}"));
  std::vector<uint8_t> parent{0};
  packages::PutU32(parent, kFrameId);
  ASSERT_TRUE(Package(kPlayerId, parent));
  std::vector<uint8_t> rect{5};
  packages::PutRect(rect, RxIntRect(24, 40, 320, 180));
  ASSERT_TRUE(Package(kPlayerId, rect));
  ASSERT_TRUE(Package(kPlayerId, packages::MediaSource("https://media.example/clip.mp4", "X-Demo: 1", "session=abc")));
  ASSERT_TRUE(Package(kPlayerId, packages::MediaSource("file:///etc/passwd", "", "")));
  ASSERT_TRUE(Package(kPlayerId, packages::MediaFlag(3, true)));
  ASSERT_TRUE(PlayerHeard("play:1"));
  EXPECT_EQ((Names{"create", "controls:1", "volume:0.5", "parent:" + std::to_string(kFrameId),
                   "frame:24,40,320,180", "source:https://media.example/clip.mp4|X-Demo: 1|session=abc", "source:||",
                   "play:1"}),
            PlayerCalls());
  EXPECT_TRUE(m_players.At(0)->log.AllOnMain());
  m_player = RxContext::Instance()->GetObject<RxMediaPlayerRemote>(kPlayerId);
  ASSERT_TRUE(m_player);
  EXPECT_EQ(RxIntRect(24, 40, 320, 180), m_player->GetFrameRect());

  // The local player's position updates: one report after the server's
  // play, one after the user's pause, none in between.
  m_player->SetCurrentTime(4.0f);
  m_player->SetCurrentTime(4.5f);
  m_player->SetPlayState(false);
  m_player->SetCurrentTime(6.0f);
  m_player->SetCurrentTime(6.5f);
  ASSERT_TRUE(WaitForEvent({"\"name\":\"current_time\"", "\"value\":6.0"}));
  ASSERT_TRUE(WaitForEvent({"\"name\":\"play_state\"", "\"value\":false"}));
  const std::vector<std::string> reports =
      m_peer.LinesWith({"\"event\":\"element_package\"", "\"name\":\"current_time\""});
  ASSERT_EQ(2u, reports.size());
  EXPECT_NE(std::string::npos, reports[0].find("\"value\":4.0"));
  EXPECT_NE(std::string::npos, reports[0].find("\"type\":\"media_player\""));

  // The document: named, sent in three chunks, completed.
  ASSERT_TRUE(Command("{\"cmd\":\"create\",\"id\":" + std::to_string(kDocumentId) +
                      ",\"priority\":20,\"type\":1012,\"attributes\":{\"5\":1,\"3\":{\"t\":\"blob\",\"hex\":\"" +
                      HexOf({10, 0, 0, 0, 20, 0, 0, 0, 30, 0, 0, 0, 40, 0, 0, 0}) + "\"}}}"));
  ASSERT_TRUE(Package(kDocumentId, packages::FileName("../notes.txt")));
  const std::vector<std::string> chunks = {"Talvo ", std::string(3000, 'n'), "the end\n"};
  for (const std::string& chunk : chunks) ASSERT_TRUE(Package(kDocumentId, packages::FileChunk(chunk)));
  ASSERT_TRUE(Package(kDocumentId, {1}));
  ASSERT_TRUE(Eventually([&] { return DocumentCalls().size() >= 5 && DocumentCalls().back() == "complete"; }));
  EXPECT_EQ((Names{"create", "frame:10,20,30,40", "visible:1", "data:6 ../notes.txt", "data:3000 ../notes.txt",
                   "data:8 ../notes.txt", "complete"}),
            DocumentCalls());
  EXPECT_EQ(chunks, m_documents.At(0)->Chunks());
  SmartPointer<RxExternalObjectRemote> document =
      RxContext::Instance()->GetObject<RxExternalObjectRemote>(kDocumentId);
  ASSERT_TRUE(document);
  EXPECT_EQ("notes.txt", document->GetSafeFilename());
  document = nullptr;

  // The server deletes both: will-delete comes last.
  ASSERT_TRUE(Command("{\"cmd\":\"delete\",\"id\":" + std::to_string(kPlayerId) + "}"));
  ASSERT_TRUE(Command("{\"cmd\":\"delete\",\"id\":" + std::to_string(kDocumentId) + "}"));
  ASSERT_TRUE(Eventually([&] { return PlayerCalls().back() == "delete" && DocumentCalls().back() == "delete"; }));
  m_player->SetCurrentTime(7.0f);
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_EQ("delete", PlayerCalls().back());
  EXPECT_EQ(1u, m_players.Count());
  EXPECT_EQ(1u, m_documents.Count());
  ASSERT_TRUE(Command("{\"cmd\":\"report\"}"));
  EXPECT_EQ(1u, m_peer.LinesWith({"\"event\":\"report\"", "\"protocol_errors\":[]"}).size());
  EXPECT_EQ(2u, Reports());
}

}  // namespace
}  // namespace quorvex
