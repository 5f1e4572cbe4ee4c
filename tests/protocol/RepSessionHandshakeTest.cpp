/*
 * Checks the handshake's byte layout and its bookkeeping of partial transfers without a session or
 * a socket. Begin and PrepareRequest lay out an 88-byte request, which a caller sends piece by
 * piece through UnsentRequest and RequestWritten. After ExpectReply, UnreadReply and ReplyRead
 * collect the 24-byte reply the same way, and ParseReply splits it once it is complete.
 */
#include "protocol/RepSessionHandshake.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "protocol/RepSession.h"
#include "tests/protocol/ProtocolTestSupport.h"

namespace quorvex {
namespace {

using namespace protocol_test;

struct RequestCase {
  const char* name;
  std::string clientName;
  bool firstOption;
  bool secondOption;
  std::string resumeId;
  bool profiling;
  // The expected flags word is an OR of the switches: 0x2 for firstOption, 0x400 for secondOption
  // and 0x8 for profiling, so the first option with profiling gives 0xA.
  uint32_t flags;
  // The name as it lies in the request: a C string cut to 63 bytes.
  std::string sentName;
};

// The request's bytes for names, options, resumes and profiling, and that
// each handshake lays out its request afresh.
TEST(RepSessionHandshakeTest, TheRequestCarriesLevelFlagsResumedIdAndName) {
  const std::string longName(80, 'n');
  const std::string resume = "0123456789abcdef";
  const RequestCase cases[] = {
      {"plain", "device", false, false, "", false, 0, "device"},
      {"both options", "device", true, true, "", false, 0x402, "device"},
      {"profiling", "", true, false, "", true, 0xA, ""},
      {"resume", "d", false, true, resume, false, 0x400, "d"},
      {"long name", longName, false, false, "", false, 0, std::string(63, 'n')},
      {"name with a zero byte", std::string("ab\0cd", 5), false, false, "", false, 0, "ab"},
  };
  Lock lock;
  // One handshake serves all cases, so bytes left over from an earlier id or a longer name would
  // show up in the zero padding checked below.
  RepSessionHandshake handshake(lock);
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    handshake.Begin(c.clientName, c.firstOption, c.secondOption);
    handshake.PrepareRequest(c.resumeId, c.profiling, RepSession::GetDefaultThread(), [] {});
    handshake.CancelTimeout();
    uint32_t size = 0;
    const uint8_t* request = handshake.UnsentRequest(size);
    ASSERT_EQ(RepSessionHandshake::kRequestSize, size);
    EXPECT_EQ(RepSessionHandshake::kProtocolLevel, GetU32(request));
    EXPECT_EQ(c.flags, GetU32(request + 4));
    Bytes id(16, 0);
    std::memcpy(id.data(), c.resumeId.data(), c.resumeId.size());
    EXPECT_EQ(id, Bytes(request + 8, request + 24));
    Bytes name(64, 0);
    std::memcpy(name.data(), c.sentName.data(), c.sentName.size());
    EXPECT_EQ(name, Bytes(request + 24, request + 88));
  }
}

// The request goes out and the reply comes in in pieces; the reply's status,
// options and session id are read from their places.
TEST(RepSessionHandshakeTest, PiecesOfRequestAndReplyAddUp) {
  Lock lock;
  RepSessionHandshake handshake(lock);
  handshake.Begin("x", false, false);
  handshake.PrepareRequest("", false, RepSession::GetDefaultThread(), [] {});
  handshake.CancelTimeout();
  uint32_t size = 0;
  const uint8_t* start = handshake.UnsentRequest(size);
  handshake.RequestWritten(50);
  EXPECT_FALSE(handshake.IsRequestWritten());
  EXPECT_EQ(start + 50, handshake.UnsentRequest(size));
  // 88 bytes less the 50 reported as written; the returned pointer moves by the same 50.
  EXPECT_EQ(38u, size);
  handshake.RequestWritten(38);
  EXPECT_TRUE(handshake.IsRequestWritten());

  // Little-endian fields: FE FF FF FF is the signed status -2, then comes options 5, then 16 id
  // bytes of 0x5A, which is 'Z'.
  const Bytes reply = Concat({{0xFE, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0}, Bytes(16, 0x5A)});
  handshake.ExpectReply();
  for (size_t at = 0; at < reply.size(); at += 10) {
    EXPECT_FALSE(handshake.IsReplyRead());
    uint8_t* room = handshake.UnreadReply(size);
    ASSERT_EQ(reply.size() - at, size);
    // The 24 bytes arrive as 10, 10 and 4, so the last piece must be cut to the room that is left.
    const uint32_t piece = std::min<uint32_t>(10, size);
    std::memcpy(room, reply.data() + at, piece);
    handshake.ReplyRead(piece);
  }
  EXPECT_TRUE(handshake.IsReplyRead());
  const RepSessionHandshake::Reply parsed = handshake.ParseReply();
  EXPECT_EQ(-2, parsed.status);
  EXPECT_EQ(5, parsed.options);
  EXPECT_EQ(std::string(16, 'Z'), parsed.sessionId);
}

}  // namespace
}  // namespace quorvex
