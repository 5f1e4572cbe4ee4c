/*
 * Drives a client session through connect, handshake, resume, failure, time-out and disconnect
 * against a scripted peer, and checks what it reports. A fixture test takes a session from
 * NewSession and connects it over a Pair, whose peer reads the 88-byte request and may write a
 * 24-byte reply; the outcome is then read from the session's getters and from the event log of
 * m_observer. Session and stream work runs on one shared thread, so tests wait for a logged event
 * or drain that thread before they assert. ScriptedStream switches and a FakeClock produce short
 * transfers, stalls and time-outs on demand.
 */
#include "protocol/RepSession.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Clock.h"
#include "protocol/RepContextClientFactory.h"
#include "protocol/RepDebug.h"
#include "protocol/RepProfiler.h"
#include "protocol/RepSessionClient.h"
#include "protocol/RepSocketContext.h"
#include "testing/fakes/FakeClock.h"
#include "tests/protocol/SessionTestSupport.h"

namespace quorvex {
namespace {

using namespace protocol_test;
using namespace session_test;
using replication_test::Eventually;

// Holds what the session tests share and takes it down in a fixed order. Sessions and streams made
// through its helpers are kept in its vectors, so they live until TearDown even when the test's
// own variables have gone out of scope.
class RepSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RepContext::ResetFactoryForTesting();
    // The factory is static state of RepContext and points into this fixture, so TearDown has to
    // reset it before m_factory is destroyed.
    RepContext::SetFactory(&m_factory);
    m_thread = RepSession::GetDefaultThread();
  }

  void TearDown() override {
    // The observer is unregistered first, so the forced disconnect that follows is not logged to
    // it. A session that is already disconnected refuses the call, which does no harm here.
    for (auto& session : m_sessions) {
      session->UnregisterSessionCallback(&m_observer);
      session->UnregisterContextCallback(&m_observer);
      session->Disconnect(false, true);
    }
    m_sessions.clear();
    for (auto& stream : m_streams) stream->DropHeld();
    m_streams.clear();
    // Tasks that the disconnects left on the shared thread run now, while the factory and the
    // observer still exist and before the next test uses the same thread.
    EXPECT_TRUE(Drain(m_thread));
    RepContext::ResetFactoryForTesting();
  }

  // Registers m_observer on the session before any connect, so the log covers the first state
  // change. The reference put into m_sessions means that a test resetting its own pointer does not
  // release the session.
  SmartPointer<RepSessionClient> NewSession(bool autoStart = true, const std::string& deviceId = "dev") {
    SmartPointer<RepSessionClient> session = RepSessionClient::Create(nullptr, autoStart);
    session->SetDeviceId(deviceId);
    session->RegisterSessionCallback(&m_observer);
    session->RegisterContextCallback(&m_observer);
    m_sessions.push_back(session);
    return session;
  }

  // The stream is remembered so that TearDown can drop what it still holds. The Pair itself
  // belongs to the test and may be gone by then.
  bool MakePair(Pair& pair) {
    if (!pair.Make(m_thread)) return false;
    m_streams.push_back(pair.stream);
    return true;
  }

  // Connects over a fresh pair: the peer reads the request into *request and
  // answers with reply; returns once the connect completed.
  bool Connect(RepSessionClient* session, Pair& pair, const Bytes& reply, Bytes* request = nullptr,
               const std::string& sessionId = "", bool firstOption = false, bool secondOption = false) {
    // Counted before the connect, as the log may hold completions of earlier connects: with one
    // already logged, the wait at the end is for the second.
    size_t completes = m_observer.With("complete").size();
    if (!MakePair(pair)) return false;
    if (!session->ConnectWithSocketStream(SmartPointer<SocketStream>(pair.stream.get()), sessionId, firstOption,
                                          secondOption)) {
      return false;
    }
    Bytes received;
    if (!pair.peer->ReadExact(RepSession::kRequestSize, received)) return false;
    if (request) *request = received;
    if (!pair.peer->Write(reply)) return false;
    // True means that a completion arrived, not that the connect succeeded: a refused handshake
    // logs "complete -1" and still returns true, so callers check LastComplete as well.
    return m_observer.WaitForCount("complete", completes + 1);
  }

  // The logged result is 0 for a new session, 1 for a resumed one and -1 for a failure; the string
  // is empty when no connect has completed yet.
  std::string LastComplete() {
    std::vector<std::string> completes = m_observer.With("complete");
    return completes.empty() ? "" : completes.back();
  }

  RepContextClientFactory m_factory;
  SessionObserver m_observer;
  // The thread that pairs are made on and sessions work on; RunOn and Drain are given this one to
  // get in step with them.
  SocketThread* m_thread = nullptr;
  std::vector<SmartPointer<RepSessionClient>> m_sessions;
  std::vector<SmartPointer<ScriptedStream>> m_streams;
};

TEST(RepSessionNamesTest, EveryStateAndErrorStateHasItsName) {
  // Listed in the order of the enum's values, since the loop casts the index to a State. A state
  // inserted in the middle moves the expected names after it.
  const char* states[] = {"STATE_DISCONNECTED", "STATE_CONNECTING",   "STATE_SEND_REQUEST",
                          "STATE_WAIT_ACK",     "STATE_WAIT_REQUEST", "STATE_WAIT_REQUEST_REMOTE_ADDR",
                          "STATE_PREPARE_ACK",  "STATE_SEND_ACK",     "STATE_CONNECTED",
                          "STATE_DISCONNECTING"};
  for (int i = 0; i < 10; ++i) {
    EXPECT_STREQ(states[i], RepSession::StateToText(static_cast<RepSession::State>(i)));
  }
  const char* errors[] = {"ERROR_STATE_INIT",
                          "ERROR_STATE_CONNECT_SERVER",
                          "ERROR_STATE_CONNECT_SERVER_TIMEOUT",
                          "ERROR_STATE_CONNECT_SERVER_SSL_TIMEOUT",
                          "ERROR_STATE_CONNECT_SERVER_ERROR",
                          "ERROR_STATE_SERVER_CERTIFICATE_ERROR",
                          "ERORR_STATE_SEND_REQUEST",
                          "ERROR_STATE_SEND_REQUEST_ERROR",
                          "ERROR_STATE_READ_RESPONSE",
                          "ERROR_STATE_READ_RESPONSE_ERROR",
                          "ERROR_STATE_HANDSHAKE_TIMEOUT",
                          "ERROR_STATE_RESPONSE_FORMAT_ERROR",
                          "ERROR_STATE_RESPONSE_PROTOCOL_LEVEL_ERROR",
                          "ERROR_STATE_RESPONSE_SESSION_ID_ERROR",
                          "ERROR_STATE_RESPONSE_TIMEOUT_ERROR",
                          "ERROR_STATE_RESPONSE_GENERIC_ERROR",
                          "ERROR_STATE_OK"};
  for (int i = 0; i < 17; ++i) {
    EXPECT_STREQ(errors[i], RepSession::ErrorStateToText(static_cast<RepSession::ErrorState>(i)));
  }
  // Values just outside the two ranges, one past the last state at 10 and one below the first
  // error state at -1, give null instead of a name.
  EXPECT_EQ(nullptr, RepSession::StateToText(static_cast<RepSession::State>(10)));
  EXPECT_EQ(nullptr, RepSession::ErrorStateToText(static_cast<RepSession::ErrorState>(-1)));
}

// The client's life is the only way through the states: connecting steps
// forward or fails, a connection ends directly or through a disconnect, and
// the server's states are never entered.
TEST(RepSessionStateTest, TransitionsFollowTheClientsLifeOnly) {
  using S = RepSession;
  const RepSession::State life[] = {S::STATE_DISCONNECTED, S::STATE_CONNECTING, S::STATE_SEND_REQUEST,
                                    S::STATE_WAIT_ACK,     S::STATE_CONNECTED,  S::STATE_DISCONNECTING,
                                    S::STATE_DISCONNECTED};
  // Seven entries make six steps, each checked from one entry to the next; the last one is the
  // return from disconnecting to disconnected.
  for (size_t i = 0; i + 1 < std::size(life); ++i) {
    EXPECT_TRUE(RepSession::IsLegalTransition(life[i], life[i + 1])) << RepSession::StateToText(life[i]);
  }
  // A failure or a loss may end any of these four directly. STATE_DISCONNECTING is missing here
  // because the walk above has already checked its way to disconnected.
  for (RepSession::State from : {S::STATE_CONNECTING, S::STATE_SEND_REQUEST, S::STATE_WAIT_ACK, S::STATE_CONNECTED}) {
    EXPECT_TRUE(RepSession::IsLegalTransition(from, S::STATE_DISCONNECTED)) << RepSession::StateToText(from);
  }
  // The pairs skip a step of the handshake, start a disconnect without a connection, go back from
  // a later state, or enter a state of the server's side.
  const std::pair<RepSession::State, RepSession::State> illegal[] = {
      {S::STATE_DISCONNECTED, S::STATE_CONNECTED},  {S::STATE_CONNECTING, S::STATE_WAIT_ACK},
      {S::STATE_SEND_REQUEST, S::STATE_CONNECTED},  {S::STATE_DISCONNECTING, S::STATE_CONNECTED},
      {S::STATE_DISCONNECTED, S::STATE_DISCONNECTING}, {S::STATE_CONNECTED, S::STATE_CONNECTING},
      {S::STATE_CONNECTING, S::STATE_WAIT_REQUEST}, {S::STATE_DISCONNECTED, S::STATE_SEND_ACK},
  };
  for (const auto& [from, to] : illegal) {
    EXPECT_FALSE(RepSession::IsLegalTransition(from, to))
        << RepSession::StateToText(from) << " -> " << RepSession::StateToText(to);
  }
}

#if QV_THREAD_CHECKS_ENABLED
// Opens the inherited SetState to the test, so that a transition can be forced which the public
// calls would not make. It takes m_lock around the change.
class StateSettingSession : public RepSession {
 public:
  StateSettingSession() : RepSession(nullptr) {}
  void Set(State state) {
    ScopeLocker locker(m_lock);
    SetState(state);
  }
};

TEST(RepSessionStateDeathTest, AnIllegalTransitionTripsTheCheck) {
  // The threadsafe style runs the test binary again for the dying statement instead of carrying on
  // in a forked copy, which matters in a process that may already have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SmartPointer<StateSettingSession> session(new StateSettingSession);
        session->Set(RepSession::STATE_CONNECTED);
      },
      "Illegal state transition at .*RepSession.cpp:[0-9]+: RepSession from STATE_DISCONNECTED to STATE_CONNECTED");
}
#endif

// The request of a first connect, byte by byte, for option and device-id
// combinations; the peer then hangs up, which fails the reply's receive.
TEST_F(RepSessionTest, FirstRequestCarriesLevelFlagsZeroSessionIdAndDeviceId) {
  struct Case {
    bool first;
    bool second;
    std::string deviceId;
    std::string sessionId;
    // The flags as they lie in the request, low byte first: 0x400 for the second option is 00 04
    // 00 00, and with 0x2 for the first it becomes 02 04 00 00.
    Bytes flags;
    Bytes name;
  };
  // The name field is 64 bytes and keeps a closing zero: "abc" is followed by 61 zeros, and a name
  // of 100 characters is cut to 63 plus one zero.
  const Case cases[] = {
      {false, false, "abc", "", Hex("00000000"), protocol_test::Concat({Text("abc"), Zeros(61)})},
      {false, true, "abc", "", Hex("00040000"), protocol_test::Concat({Text("abc"), Zeros(61)})},
      {true, true, "abc", "", Hex("02040000"), protocol_test::Concat({Text("abc"), Zeros(61)})},
      {true, false, "abc", "", Hex("02000000"), protocol_test::Concat({Text("abc"), Zeros(61)})},
      {false, false, std::string(100, 'd'), "", Hex("00000000"),
       protocol_test::Concat({Text(std::string(63, 'd')), Zeros(1)})},
      {false, false, "", "", Hex("00000000"), Zeros(64)},
      // No context is held yet: a given id, even a long one, is not sent.
      {false, false, "abc", "0123456789abcdefEXTRA", Hex("00000000"),
       protocol_test::Concat({Text("abc"), Zeros(61)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deviceId.substr(0, 8) + " " + std::to_string(c.first) + std::to_string(c.second));
    // The cases share one observer, so without the clear the wait for one completion would be met
    // at once by that of the case before.
    m_observer.log.Clear();
    SmartPointer<RepSessionClient> session = NewSession(true, c.deviceId);
    Pair pair;
    ASSERT_TRUE(MakePair(pair));
    ASSERT_TRUE(session->ConnectWithSocketStream(SmartPointer<SocketStream>(pair.stream.get()), c.sessionId, c.first,
                                                 c.second));
    Bytes request;
    ASSERT_TRUE(pair.peer->ReadExact(88, request));
    // Comparing the whole request also pins the order of its fields: 4 bytes of level, 4 of flags,
    // 16 of session id and 64 of name, 88 in all.
    EXPECT_EQ(protocol_test::Concat({Hex("21000000"), c.flags, Zeros(16), c.name}), request);
    // Hanging up instead of answering ends the pending receive with an error. The exact code is
    // left open below; it has to be negative.
    pair.peer->Close();
    ASSERT_TRUE(m_observer.WaitForCount("complete", 1));
    EXPECT_EQ("complete -1", LastComplete());
    EXPECT_EQ(RepSession::ERROR_STATE_READ_RESPONSE_ERROR, session->GetLastErrorState());
    EXPECT_LT(session->GetLastErrorCode(), 0);
    EXPECT_EQ(RepSession::STATE_DISCONNECTED, session->GetSessionState());
  }
}

TEST_F(RepSessionTest, ProfilingSwitchAddsFlag8) {
  RepDebug::Instance()->SetProfilingForTesting(true);
  SmartPointer<RepSessionClient> session = NewSession(true, "abc");
  Pair pair;
  Bytes request;
  bool connected = Connect(session.get(), pair, Reply(0, 0, SessionId(1)), &request, "", true, false);
  // Switched off before the assertion, since a failed ASSERT_TRUE leaves the test at once and
  // would leave profiling on for the tests that follow.
  RepDebug::Instance()->SetProfilingForTesting(false);
  ASSERT_TRUE(connected);
  // Bytes 4 to 7 are the flags: 0x2 for the first option and 0x8 for profiling make 0x0a.
  EXPECT_EQ(Hex("0a000000"), Bytes(request.begin() + 4, request.begin() + 8));
}

// A successful first handshake: the progress marks, the states, the
// connected session id and a fresh context with the observers registered.
TEST_F(RepSessionTest, NewSessionAttachesAFreshContext) {
  SmartPointer<RepSessionClient> session = NewSession();
  EXPECT_EQ("", session->GetConnectedSessionId());
  Pair pair;
  ASSERT_TRUE(Connect(session.get(), pair, Reply(0, 0, SessionId(0x40))));
  EXPECT_EQ("complete 0", LastComplete());
  // Progress comes through the same callback as errors, with code 0. ERROR_STATE_INIT is not in
  // the list because a new session already starts in it and an unchanged state is not reported.
  EXPECT_EQ((std::vector<std::string>{"error ERORR_STATE_SEND_REQUEST 0", "error ERROR_STATE_READ_RESPONSE 0",
                                      "error ERROR_STATE_OK 0"}),
            m_observer.With("error"));
  EXPECT_EQ((std::vector<std::string>{"state STATE_CONNECTING", "state STATE_SEND_REQUEST", "state STATE_WAIT_ACK",
                                      "state STATE_CONNECTED"}),
            m_observer.With("state"));
  EXPECT_EQ(SessionId(0x40), session->GetConnectedSessionId());
  EXPECT_EQ(RepSessionCallback::CONNECT_RESULT_NEW, session->GetConnectResult());
  EXPECT_FALSE(session->GetConnectedTime().IsNull());
  SmartPointer<RepContext> context = session->GetContext();
  ASSERT_TRUE(context);
  EXPECT_EQ(SmartPointer<SocketStream>(pair.stream.get()), context->GetSocketStream());

  // The observers hear the context: the peer suspends the connection.
  ASSERT_TRUE(pair.peer->Write(MakePacket(0, true, 1, 0, SuspendMessage(true))));
  // The observer was registered on the session before a context existed, so hearing the suspension
  // shows that the session passes its context callbacks on to the context it creates.
  EXPECT_TRUE(m_observer.contextLog.WaitFor("suspended"));
}

// Each refusal maps to its error state with the status as code; the stream
// is released, not shut down; nothing is attached.
TEST_F(RepSessionTest, NegativeStatusesFailTheConnectWithTheirErrorState) {
  struct Case {
    int32_t status;
    const char* errorState;
  };
  // The statuses -1 to -4 have an error state of their own. Other negative ones, here -7 and the
  // smallest 32-bit value, fall back to the format error but keep their status as the code.
  const Case cases[] = {
      {-1, "ERROR_STATE_RESPONSE_PROTOCOL_LEVEL_ERROR"}, {-2, "ERROR_STATE_RESPONSE_GENERIC_ERROR"},
      {-3, "ERROR_STATE_RESPONSE_TIMEOUT_ERROR"},        {-4, "ERROR_STATE_RESPONSE_SESSION_ID_ERROR"},
      {-7, "ERROR_STATE_RESPONSE_FORMAT_ERROR"},         {INT32_MIN, "ERROR_STATE_RESPONSE_FORMAT_ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    m_observer.log.Clear();
    SmartPointer<RepSessionClient> session = NewSession();
    Pair pair;
    ASSERT_TRUE(Connect(session.get(), pair, Reply(c.status, 0, SessionId(1))));
    EXPECT_EQ("complete -1", LastComplete());
    EXPECT_EQ(std::string("error ") + c.errorState + " " + std::to_string(c.status), m_observer.With("error").back());
    EXPECT_STREQ(c.errorState, RepSession::ErrorStateToText(session->GetLastErrorState()));
    EXPECT_EQ(c.status, session->GetLastErrorCode());
    EXPECT_EQ(RepSession::STATE_DISCONNECTED, session->GetSessionState());
    EXPECT_FALSE(session->GetContext());
    EXPECT_EQ("", session->GetConnectedSessionId());
    // The thread is drained before the count is read, so a shutdown still waiting there as a task
    // would be seen and could not slip past the check for zero.
    ASSERT_TRUE(Drain(m_thread));
    EXPECT_EQ(0, pair.stream->shutdowns.load());
  }
}

TEST_F(RepSessionTest, PositiveStatusOtherThanOneIsANewSession) {
  SmartPointer<RepSessionClient> session = NewSession();
  Pair pair;
  // Status 1 alone stands for a resume. The 5 is taken like 0, and the completion reports 0 rather
  // than the status received.
  ASSERT_TRUE(Connect(session.get(), pair, Reply(5, 0, SessionId(9))));
  EXPECT_EQ("complete 0", LastComplete());
  EXPECT_TRUE(session->GetContext());
}

// A server cannot resume what this side never had: status 1 with no context
// held is a malformed reply.
TEST_F(RepSessionTest, ResumeWithoutAHeldContextIsAFormatError) {
  SmartPointer<RepSessionClient> session = NewSession();
  Pair pair;
  // The caller passes an id, but with no context held that does not make the session resumable, so
  // the status 1 contradicts what this side knows.
  ASSERT_TRUE(Connect(session.get(), pair, Reply(1, 0, SessionId(9)), nullptr, SessionId(3)));
  EXPECT_EQ("complete -1", LastComplete());
  EXPECT_EQ(RepSession::ERROR_STATE_RESPONSE_FORMAT_ERROR, session->GetLastErrorState());
  // The code stays 0, unlike after a negative status: the status itself is valid, and what fails
  // is its meaning for this session.
  EXPECT_EQ(0, session->GetLastErrorCode());
  EXPECT_FALSE(session->GetContext());
  EXPECT_EQ(RepSession::STATE_DISCONNECTED, session->GetSessionState());
}

// A stream that takes 40 bytes per send and a reply arriving as 10 and then
// 14 bytes complete the handshake.
TEST_F(RepSessionTest, PartialTransfersResumeWhereTheyStopped) {
  SmartPointer<RepSessionClient> session = NewSession(true, "abc");
  Pair pair;
  ASSERT_TRUE(MakePair(pair));
  pair.stream->sendChunk = 40;
  // Receives are now held until the test completes them, which lets it choose how many bytes
  // arrive at a time.
  pair.stream->manualRecv = true;
  ASSERT_TRUE(session->ConnectWithSocketStream(SmartPointer<SocketStream>(pair.stream.get()), "", false, false));
  Bytes request;
  ASSERT_TRUE(pair.peer->ReadExact(88, request));
  EXPECT_EQ(protocol_test::Concat({Hex("21000000 00000000"), Zeros(16), Text("abc"), Zeros(61)}), request);

  const Bytes reply = Reply(0, 0, SessionId(0x70));
  // The reply is asked for after the whole request has gone out, so once a receive is held the
  // list of sends is final: 40, 40 and the remaining 8 of 88 bytes.
  ASSERT_TRUE(Eventually([&] { return pair.stream->HasHeldRecv(); }));
  EXPECT_EQ((std::vector<long>{40, 40, 8}), pair.stream->Sends());
  EXPECT_EQ(24u, pair.stream->HeldRecvSize());
  // The completion is run on the session's thread, and RunOn returns after it, so the state can be
  // read right away. With 10 of 24 bytes in, the session must still wait.
  ASSERT_TRUE(RunOn(m_thread, [&] {
    pair.stream->CompleteHeldRecv(Bytes(reply.begin(), reply.begin() + 10));
  }));
  EXPECT_EQ(RepSession::STATE_WAIT_ACK, session->GetSessionState());
  ASSERT_TRUE(Eventually([&] { return pair.stream->HasHeldRecv(); }));
  EXPECT_EQ(14u, pair.stream->HeldRecvSize());
  // Turned off before the last 14 bytes are delivered, because they finish the handshake and the
  // context attached then starts to receive on its own.
  pair.stream->manualRecv = false;
  ASSERT_TRUE(RunOn(m_thread, [&] { pair.stream->CompleteHeldRecv(Bytes(reply.begin() + 10, reply.end())); }));
  ASSERT_TRUE(m_observer.WaitForCount("complete", 1));
  EXPECT_EQ("complete 0", LastComplete());
  EXPECT_EQ(SessionId(0x70), session->GetConnectedSessionId());
}

TEST_F(RepSessionTest, SendAndReceiveFailuresEndTheConnectWithTheStreamError) {
  {
    SmartPointer<RepSessionClient> session = NewSession();
    Pair pair;
    ASSERT_TRUE(MakePair(pair));
    // The send of the request fails, so the session does not get as far as waiting for a reply.
    // The stream's error, -1004, is reported as the code.
    pair.stream->sendResult = SocketErrorCode::ERR_DISCONNECTED;
    ASSERT_TRUE(session->ConnectWithSocketStream(SmartPointer<SocketStream>(pair.stream.get()), "", false, false));
    ASSERT_TRUE(m_observer.WaitForCount("complete", 1));
    EXPECT_EQ("complete -1", LastComplete());
    EXPECT_EQ("error ERROR_STATE_SEND_REQUEST_ERROR -1004", m_observer.With("error").back());
    ASSERT_TRUE(Drain(m_thread));
    EXPECT_EQ(0, pair.stream->shutdowns.load());
  }
  {
    // The second half starts with an empty log, so that the completion waited for is that of the
    // failed receive and not of the failed send above.
    m_observer.log.Clear();
    SmartPointer<RepSessionClient> session = NewSession();
    Pair pair;
    ASSERT_TRUE(MakePair(pair));
    pair.stream->manualRecv = true;
    ASSERT_TRUE(session->ConnectWithSocketStream(SmartPointer<SocketStream>(pair.stream.get()), "", false, false));
    ASSERT_TRUE(Eventually([&] { return pair.stream->HasHeldRecv(); }));
    // The held receive ends with an error and no bytes, which must not be taken for a short piece
    // of the reply.
    ASSERT_TRUE(RunOn(m_thread, [&] { pair.stream->CompleteHeldRecv({}, SocketErrorCode::ERR_FAILED); }));
    ASSERT_TRUE(m_observer.WaitForCount("complete", 1));
    EXPECT_EQ("complete -1", LastComplete());
    EXPECT_EQ("error ERROR_STATE_READ_RESPONSE_ERROR -1002", m_observer.With("error").back());
  }
}

// No reply within 32000 ms of the clock: the stream is shut down and the
// connect fails; the receive that completes afterwards changes nothing; the
// next connect reports its fresh start.
TEST_F(RepSessionTest, HandshakeTimesOutAndLateCompletionsAreIgnored) {
  // Made before the session connects, so that the handshake's time-out is measured on the fake
  // clock and expires when the test advances it.
  testing_support::FakeClock clock;
  SmartPointer<RepSessionClient> session = NewSession();
  Pair pair;
  ASSERT_TRUE(MakePair(pair));
  pair.stream->manualRecv = true;
  ASSERT_TRUE(session->ConnectWithSocketStream(SmartPointer<SocketStream>(pair.stream.get()), "", false, false));
  ASSERT_TRUE(Eventually([&] { return pair.stream->HasHeldRecv(); }));

  // One millisecond short of the limit. The drain gives a time-out that is due too early the
  // chance to run and be noticed.
  clock.AdvanceMillis(31999);
  ASSERT_TRUE(Drain(m_thread));
  EXPECT_EQ(RepSession::STATE_WAIT_ACK, session->GetSessionState());
  EXPECT_TRUE(m_observer.With("complete").empty());

  clock.AdvanceMillis(1);
  ASSERT_TRUE(m_observer.WaitForCount("complete", 1));
  EXPECT_EQ("complete -1", LastComplete());
  EXPECT_EQ(RepSession::ERROR_STATE_HANDSHAKE_TIMEOUT, session->GetLastErrorState());
  // A time-out shuts the stream down itself, as a receive is still pending on it; a refusal or a
  // failed transfer ends with no shutdown.
  EXPECT_EQ(1, pair.stream->shutdowns.load());
  EXPECT_TRUE(pair.peer->WaitForEnd());

  // A well-formed reply that would have connected the session in time. It must be dropped now,
  // without a second completion, a change of the error state or a context.
  const Bytes reply = Reply(0, 0, SessionId(1));
  ASSERT_TRUE(RunOn(m_thread, [&] { pair.stream->CompleteHeldRecv(reply); }));
  ASSERT_TRUE(Drain(m_thread));
  EXPECT_EQ(1u, m_observer.With("complete").size());
  EXPECT_EQ(RepSession::STATE_DISCONNECTED, session->GetSessionState());
  EXPECT_EQ("error ERROR_STATE_HANDSHAKE_TIMEOUT 0", m_observer.With("error").back());
  EXPECT_FALSE(session->GetContext());

  Pair next;
  ASSERT_TRUE(Connect(session.get(), next, Reply(0, 0, SessionId(2))));
  EXPECT_EQ("complete 0", LastComplete());
  std::vector<std::string> errors = m_observer.With("error");
  // The error state goes from the time-out back to INIT when the next connect starts, and as that
  // is a change the observer hears of it.
  EXPECT_NE(std::find(errors.begin(), errors.end(), "error ERROR_STATE_INIT 0"), errors.end());
}

TEST_F(RepSessionTest, ConnectIsRefusedUnlessDisconnectedWithAConnectedStream) {
  SmartPointer<RepSessionClient> session = NewSession();
  // Created but not connected, which is refused just like the null stream after it. Neither
  // attempt may move the session out of the disconnected state.
  SmartPointer<SocketStream> closed = SocketStream::Create(m_thread);
  EXPECT_FALSE(session->ConnectWithSocketStream(closed, "", false, false));
  EXPECT_FALSE(session->ConnectWithSocketStream(SmartPointer<SocketStream>(), "", false, false));
  EXPECT_EQ(RepSession::STATE_DISCONNECTED, session->GetSessionState());
  // The error state was already INIT: nothing to notify.
  EXPECT_TRUE(m_observer.With("error").empty());

  Pair pair;
  ASSERT_TRUE(MakePair(pair));
  pair.stream->manualRecv = true;
  ASSERT_TRUE(session->ConnectWithSocketStream(SmartPointer<SocketStream>(pair.stream.get()), "", false, false));
  Pair other;
  ASSERT_TRUE(MakePair(other));
  // The first connect is still in its handshake, so a second one is refused even though its stream
  // is connected.
  EXPECT_FALSE(session->ConnectWithSocketStream(SmartPointer<SocketStream>(other.stream.get()), "", false, false));
  // Disconnect during the handshake is refused and the handshake goes on.
  ASSERT_TRUE(Eventually([&] { return pair.stream->HasHeldRecv(); }));
  // Both the graceful and the forced kind are refused while connecting. The reply delivered
  // afterwards still completes the connect, so the refusals have left the handshake untouched.
  EXPECT_FALSE(session->Disconnect(true, false));
  EXPECT_FALSE(session->Disconnect(false, true));
  pair.stream->manualRecv = false;
  const Bytes reply = Reply(0, 0, SessionId(5));
  ASSERT_TRUE(RunOn(m_thread, [&] { pair.stream->CompleteHeldRecv(reply); }));
  ASSERT_TRUE(m_observer.WaitForCount("complete", 1));
  EXPECT_EQ("complete 0", LastComplete());
}

// Resume after a loss keeps the context and its objects; a new session
// replaces them; the peer's orderly close leaves nothing to resume.
TEST_F(RepSessionTest, ResumeKeepsTheContextNewSessionReplacesItOrderlyCloseEndsIt) {
  SmartPointer<RepSessionClient> session = NewSession();
  Pair first;
  ASSERT_TRUE(Connect(session.get(), first, Reply(0, 0, SessionId(0x10))));
  SmartPointer<RepContext> context = session->GetContext();
  ASSERT_TRUE(context);
  SmartPointer<RepObject> object = context->NewObject(25);
  object->SetAttribute(RepObject::Attribute("name"), PackValue(std::string("kept")));
  Bytes created;
  // Waits until the object's creation has reached the peer, so that the loss which follows does
  // not hit a message still on its way.
  ASSERT_TRUE(first.peer->ReadMessage(created));

  // The peer goes without a disconnect message. That counts as a loss and not as an orderly end,
  // so the reported reason must differ from -1100.
  first.peer->Close();
  ASSERT_TRUE(m_observer.WaitForCount("lost", 1));
  EXPECT_NE("lost -1100", m_observer.With("lost").back());
  EXPECT_EQ(RepSession::STATE_DISCONNECTED, session->GetSessionState());
  // The context survives the loss without its stream. This is what makes the session resumable:
  // the next connect sends the id because a context is still held.
  EXPECT_EQ(context, session->GetContext());
  EXPECT_FALSE(context->GetSocketStream());

  // Resumed: the id is sent, the same context and object come back, the
  // observers hear the context again.
  Pair second;
  Bytes request;
  ASSERT_TRUE(Connect(session.get(), second, Reply(1, 0, SessionId(0x10)), &request,
                      session->GetConnectedSessionId()));
  // The session id takes bytes 8 to 23 of the request, behind the level and the flags.
  EXPECT_EQ(Text(SessionId(0x10)), Bytes(request.begin() + 8, request.begin() + 24));
  EXPECT_EQ("complete 1", LastComplete());
  EXPECT_EQ(RepSessionCallback::CONNECT_RESULT_RESUMED, session->GetConnectResult());
  EXPECT_EQ(context, session->GetContext());
  EXPECT_EQ(object, context->GetObject(object->GetObjectId()));
  EXPECT_FALSE(object->IsDeleted());
  ASSERT_TRUE(second.peer->Write(MakePacket(0, true, 1, 0, SuspendMessage(true))));
  EXPECT_TRUE(m_observer.contextLog.WaitFor("suspended"));

  // A new session: another context; the old one's object is gone with it.
  second.peer->Close();
  ASSERT_TRUE(m_observer.WaitForCount("lost", 2));
  Pair third;
  // The id is sent again, but the peer answers with status 0. The peer's reply decides, so the
  // held context is given up for a new one.
  ASSERT_TRUE(Connect(session.get(), third, Reply(0, 0, SessionId(0x20)), &request,
                      session->GetConnectedSessionId()));
  EXPECT_EQ(Text(SessionId(0x10)), Bytes(request.begin() + 8, request.begin() + 24));
  EXPECT_EQ("complete 0", LastComplete());
  SmartPointer<RepContext> replaced = session->GetContext();
  EXPECT_NE(context, replaced);
  // Objects belong to their context: the id of the old object finds nothing in the new one.
  EXPECT_FALSE(replaced->GetObject(object->GetObjectId()));
  EXPECT_EQ(SessionId(0x20), session->GetConnectedSessionId());

  // The peer closes in order: the context is dropped and the next request
  // asks for nothing.
  ASSERT_TRUE(third.peer->Write(MakePacket(0, true, 1, 0, DisconnectMessage(-1100))));
  ASSERT_TRUE(m_observer.WaitForCount("lost", 3));
  EXPECT_EQ("lost -1100", m_observer.With("lost").back());
  EXPECT_FALSE(session->GetContext());
  Pair fourth;
  ASSERT_TRUE(Connect(session.get(), fourth, Reply(0, 0, SessionId(0x30)), &request,
                      session->GetConnectedSessionId()));
  // With no context held the id field goes out as zeros, whatever id the caller passes to the
  // connect.
  EXPECT_EQ(Zeros(16), Bytes(request.begin() + 8, request.begin() + 24));
  EXPECT_EQ("complete 0", LastComplete());
}

// Without auto start the context is attached but idle until Start.
TEST_F(RepSessionTest, WithoutAutoStartTheContextWaitsForStart) {
  SmartPointer<RepSessionClient> automatic = NewSession(true);
  // A session with auto start has nothing to start by hand, and one without it has no context to
  // start before it is connected, so both calls return false.
  EXPECT_FALSE(automatic->Start());

  SmartPointer<RepSessionClient> session = NewSession(false);
  EXPECT_FALSE(session->Start());
  Pair pair;
  ASSERT_TRUE(Connect(session.get(), pair, Reply(0, 0, SessionId(1))));
  SmartPointer<RepContext> context = session->GetContext();
  ASSERT_TRUE(context);
  EXPECT_TRUE(context->GetSocketStream());
  // The counters read below belong to RepSocketContext, so the cast relies on the fixture's
  // factory creating contexts of that type.
  auto* socketContext = static_cast<RepSocketContext*>(context.get());
  context->NewObject(25);
  ASSERT_TRUE(Drain(m_thread));
  // The creation is queued but no sync is scheduled to carry it. Start has to send what was queued
  // before it, not just what comes later.
  EXPECT_EQ(1u, socketContext->GetPendingMessageCountForTesting());
  EXPECT_FALSE(socketContext->IsSyncScheduledForTesting());

  EXPECT_TRUE(session->Start());
  Bytes message;
  ASSERT_TRUE(pair.peer->ReadMessage(message));
  EXPECT_EQ(3, message[4]);  // the create
}

// Reply option bit 0 asks for a TLS restart; over a plain stream it is
// ignored and the context runs at once.
TEST_F(RepSessionTest, TlsRestartOptionIsIgnoredOverAPlainStream) {
  SmartPointer<RepSessionClient> session = NewSession();
  Pair pair;
  ASSERT_TRUE(Connect(session.get(), pair, Reply(0, 1, SessionId(1))));
  EXPECT_EQ("complete 0", LastComplete());
  // A creation that arrives at the peer proves that the context is running and is not held back by
  // the restart that was asked for.
  session->GetContext()->NewObject(25);
  Bytes message;
  ASSERT_TRUE(pair.peer->ReadMessage(message));
  EXPECT_EQ(3, message[4]);
}

// A graceful disconnect sends the orderly disconnect message, then closes;
// observers see only state changes; the client context stays held.
TEST_F(RepSessionTest, GracefulDisconnectSendsTheDisconnectMessageFirst) {
  SmartPointer<RepSessionClient> session = NewSession();
  Pair pair;
  ASSERT_TRUE(Connect(session.get(), pair, Reply(0, 0, SessionId(1))));
  SmartPointer<RepContext> context = session->GetContext();
  // Cleared after the connect, so the whole log can be compared below: any loss or completion
  // reported during the disconnect would make it differ.
  m_observer.log.Clear();
  EXPECT_TRUE(session->Disconnect(true, true));
  EXPECT_EQ(RepSession::STATE_DISCONNECTED, session->GetSessionState());
  Bytes message;
  ASSERT_TRUE(pair.peer->ReadMessage(message));
  // The reason -1100 is the one a peer sends for its own orderly close, so the other side can tell
  // this end from a loss.
  EXPECT_EQ(DisconnectMessage(-1100), message);
  EXPECT_TRUE(pair.peer->WaitForEnd());
  EXPECT_EQ((std::vector<std::string>{"state STATE_DISCONNECTING", "state STATE_DISCONNECTED"}), m_observer.log.Events());
  EXPECT_EQ(context, session->GetContext());
  EXPECT_FALSE(context->GetSocketStream());
  // There is no connection left to end, so a repeated disconnect is refused instead of waiting for
  // anything.
  EXPECT_FALSE(session->Disconnect(true, true));
}

// The done task of a forced disconnect runs on the session's thread.
TEST_F(RepSessionTest, ForcedDisconnectPostsItsDoneTask) {
  SmartPointer<RepSessionClient> session = NewSession();
  Pair pair;
  ASSERT_TRUE(Connect(session.get(), pair, Reply(0, 0, SessionId(1))));
  auto done = std::make_shared<WaitableEvent>(true);
  bool onThread = false;
  ASSERT_TRUE(session->Disconnect(false, [&, done] {
    // Stored before the event is set and read after the wait for it, so the event also orders the
    // access from the two threads.
    onThread = m_thread->IsCurrentThread();
    done->Set();
  }));
  ASSERT_TRUE(done->WaitForTimeout(kTimeoutMs));
  EXPECT_TRUE(onThread);
  EXPECT_EQ(RepSession::STATE_DISCONNECTED, session->GetSessionState());
  EXPECT_TRUE(pair.peer->WaitForEnd());
  // Refused: the closure is destroyed unrun.
  auto refusedRan = std::make_shared<bool>(false);
  EXPECT_FALSE(session->Disconnect(false, [refusedRan] { *refusedRan = true; }));
  EXPECT_FALSE(*refusedRan);
  // The test's pointer is the last one left, so the refused closure has been destroyed and is not
  // parked for a later disconnect.
  EXPECT_EQ(1, refusedRan.use_count());
}

// The connection fails while the disconnect message waits: the disconnect
// finishes as a forced one and a waiting caller is released; no loss is
// reported.
TEST_F(RepSessionTest, ConnectionLostDuringGracefulDisconnectFinishesIt) {
  SmartPointer<RepSessionClient> session = NewSession();
  Pair pair;
  ASSERT_TRUE(Connect(session.get(), pair, Reply(0, 0, SessionId(1))));
  // Set after the handshake, so that the first send to fail is one made on the established
  // connection while the disconnect is under way.
  pair.stream->sendResult = SocketErrorCode::ERR_DISCONNECTED;
  // The call waits, so its return already shows that the failed send released the caller. The
  // context stays held as after other disconnects from this side.
  EXPECT_TRUE(session->Disconnect(true, true));
  EXPECT_EQ(RepSession::STATE_DISCONNECTED, session->GetSessionState());
  EXPECT_TRUE(m_observer.With("lost").empty());
  EXPECT_TRUE(session->GetContext());
}

// A disconnect message that never leaves (the peer stops reading) is given
// up after the graceful time-out.
TEST_F(RepSessionTest, StuckGracefulDisconnectEndsAfterItsTimeout) {
  // In place before the session is used, so that both the batch delay and the graceful time-out
  // run on the fake clock.
  testing_support::FakeClock clock;
  SmartPointer<RepSessionClient> session = NewSession();
  Pair pair;
  ASSERT_TRUE(Connect(session.get(), pair, Reply(0, 0, SessionId(1))));
  // Sends neither complete nor fail from here on, which leaves the time-out as the way out of the
  // disconnect.
  pair.stream->stallSends = true;
  auto done = std::make_shared<WaitableEvent>(true);
  ASSERT_TRUE(session->Disconnect(true, [done] { done->Set(); }));
  // The replication batch that carries the message.
  clock.AdvanceMillis(10);
  ASSERT_TRUE(Drain(m_thread));
  // The message has been handed to a send that is stuck, so the session is still between the two
  // states and the done task has not run.
  EXPECT_EQ(RepSession::STATE_DISCONNECTING, session->GetSessionState());
  EXPECT_FALSE(done->IsSignaled());
  clock.AdvanceMillis(RepSession::kGracefulDisconnectTimeoutMs);
  ASSERT_TRUE(done->WaitForTimeout(kTimeoutMs));
  EXPECT_EQ(RepSession::STATE_DISCONNECTED, session->GetSessionState());
}

// Without a running context nothing could carry the message: a graceful
// disconnect with wait returns at once, disconnected.
TEST_F(RepSessionTest, GracefulDisconnectOfAnUnstartedContextDoesNotWait) {
  SmartPointer<RepSessionClient> session = NewSession(false);
  Pair pair;
  ASSERT_TRUE(Connect(session.get(), pair, Reply(0, 0, SessionId(1))));
  // The context was not started, so its queue is not being sent. Waiting for the disconnect
  // message to leave would hold the caller for no result.
  EXPECT_TRUE(session->Disconnect(true, true));
  EXPECT_EQ(RepSession::STATE_DISCONNECTED, session->GetSessionState());
  EXPECT_TRUE(pair.peer->WaitForEnd());
}

// A disconnect asked for on the session's own thread does not block.
TEST_F(RepSessionTest, DisconnectWithWaitOnTheSessionThreadRunsAtOnce) {
  SmartPointer<RepSessionClient> session = NewSession();
  Pair pair;
  ASSERT_TRUE(Connect(session.get(), pair, Reply(0, 0, SessionId(1))));
  // Both variables start with the opposite of what is expected, so the checks fail if the lambda
  // does not run.
  bool accepted = false;
  RepSession::State state = RepSession::STATE_CONNECTED;
  ASSERT_TRUE(RunOn(m_thread, [&] {
    // Waiting here for a task posted to this same thread would block for good. The disconnect is
    // therefore carried out within the call, and the state is final on the next line.
    accepted = session->Disconnect(false, true);
    state = session->GetSessionState();
  }));
  EXPECT_TRUE(accepted);
  EXPECT_EQ(RepSession::STATE_DISCONNECTED, state);
}

TEST_F(RepSessionTest, SameErrorStateTwiceNotifiesOnce) {
  SmartPointer<RepSessionClient> session = NewSession();
  Pair pair;
  ASSERT_TRUE(Connect(session.get(), pair, Reply(-2, 0, SessionId(1))));
  Pair again;
  ASSERT_TRUE(Connect(session.get(), again, Reply(-2, 0, SessionId(1))));
  std::vector<std::string> errors = m_observer.With("error ERROR_STATE_RESPONSE_GENERIC_ERROR");
  // The second connect first sets the error state back to INIT, so the same error is a change
  // again and is reported a second time.
  EXPECT_EQ(2u, errors.size());  // INIT came between the two
  m_observer.log.Clear();
  SmartPointer<SocketStream> closed = SocketStream::Create(m_thread);
  EXPECT_FALSE(session->ConnectWithSocketStream(closed, "", false, false));
  // The first refused connect moves the state from the generic error to INIT and is heard. This
  // one finds INIT already set, which leaves a single event in the log.
  EXPECT_FALSE(session->ConnectWithSocketStream(closed, "", false, false));
  EXPECT_EQ((std::vector<std::string>{"error ERROR_STATE_INIT 0"}), m_observer.log.Events());
}

// Adds up what the session reports to its profiler. The counters are atomic because the test reads
// them while the session's thread may be reporting.
class CountingProfiler : public RepProfiler {
 public:
  void OnSessionConnect(RepSession*) override { connects.fetch_add(1); }
  void OnSessionSend(RepSession*, unsigned long bytes) override { sent.fetch_add(bytes); }
  void OnSessionRecv(RepSession*, unsigned long bytes) override { received.fetch_add(bytes); }
  std::atomic<int> connects{0};
  std::atomic<unsigned long> sent{0};
  std::atomic<unsigned long> received{0};
};

// The owner's profiler hears of the connect and of the connection's traffic
// (not the handshake's).
TEST_F(RepSessionTest, ProfilerSeesTheConnectAndTheTraffic) {
  CountingProfiler profiler;
  SmartPointer<RepSessionClient> session = NewSession();
  session->SetRepProfiler(&profiler);
  Pair pair;
  ASSERT_TRUE(Connect(session.get(), pair, Reply(0, 0, SessionId(1))));
  EXPECT_EQ(1, profiler.connects.load());
  const Bytes suspend = MakePacket(0, true, 1, 0, SuspendMessage(true));
  const Bytes resume = MakePacket(0, true, 2, 0, SuspendMessage(false));
  ASSERT_TRUE(pair.peer->Write(Concat({suspend, resume})));
  // The second message is waited for, so the bytes of both packets have been received by the time
  // they are compared.
  ASSERT_TRUE(m_observer.contextLog.WaitFor("resumed"));
  // An exact match: the 24 bytes of the handshake's reply would show here if they were counted.
  EXPECT_EQ(suspend.size() + resume.size(), profiler.received.load());
  session->GetContext()->NewObject(25);
  Bytes message;
  ASSERT_TRUE(pair.peer->ReadMessage(message));
  // A lower bound, as the connection may have sent other packets too. It is polled because the
  // peer can read the packet before the sender has counted it.
  ASSERT_TRUE(Eventually([&] { return profiler.sent.load() >= pair.peer->packets.back().raw.size(); }));
  ASSERT_TRUE(session->Disconnect(false, true));
  // The profiler lives on the test's stack while m_sessions keeps the session until TearDown, so
  // the pointer is taken back after the connection has ended.
  session->SetRepProfiler(nullptr);
}

// A connected session whose owner lets go ends its connection on its own
// thread.
TEST_F(RepSessionTest, ReleasingAConnectedSessionClosesItsConnection) {
  // Created directly and not through NewSession, whose list would keep a second reference, so that
  // the assignment of null below really gives up the owner's hold.
  SmartPointer<RepSessionClient> session = RepSessionClient::Create(nullptr, true);
  Pair pair;
  ASSERT_TRUE(MakePair(pair));
  ASSERT_TRUE(session->ConnectWithSocketStream(SmartPointer<SocketStream>(pair.stream.get()), "", false, false));
  Bytes request;
  ASSERT_TRUE(pair.peer->ReadExact(88, request));
  ASSERT_TRUE(pair.peer->Write(Reply(0, 0, SessionId(1))));
  // No observer is registered on this session, so the end of the handshake is found by polling the
  // state.
  ASSERT_TRUE(Eventually([&] { return session->GetSessionState() == RepSession::STATE_CONNECTED; }));
  // Held past the session's release, so that the test can see the context lose its stream.
  SmartPointer<RepContext> context = session->GetContext();
  session = nullptr;
  EXPECT_TRUE(pair.peer->WaitForEnd());
  ASSERT_TRUE(Drain(m_thread));
  EXPECT_FALSE(context->GetSocketStream());
}

TEST_F(RepSessionTest, NoFactoryMeansNoSession) {
  // Undoes what SetUp installed. The handshake itself still succeeds with status 0, but no context
  // can be created for it, so the connect ends as a failure.
  RepContext::ResetFactoryForTesting();
  SmartPointer<RepSessionClient> session = NewSession();
  Pair pair;
  ASSERT_TRUE(Connect(session.get(), pair, Reply(0, 0, SessionId(1))));
  EXPECT_EQ("complete -1", LastComplete());
  EXPECT_EQ(RepSession::STATE_DISCONNECTED, session->GetSessionState());
  EXPECT_FALSE(session->GetContext());
}

}  // namespace
}  // namespace quorvex
