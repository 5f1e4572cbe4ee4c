// The plug-in host handshake's record exchange over a scripted stream that
// accepts and delivers the bytes in the pieces a test chooses, at once or
// later through its callback.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "base/net/SocketStream.h"
#include "base/net/SocketThread.h"
#include "pepper/PrSession.h"
#include "testing/process/SocketTestSupport.h"

namespace quorvex {
namespace {

using testing_support::RunOnLoop;
using testing_support::WaitOnLoop;

// One step of the script: the result of one Send or Recv (a byte count or an
// error), given at once or through the callback in a later closure.
struct Step {
  // Zero stands for a closed peer and a negative value for an error; a positive count is an upper
  // limit, which Take cuts down to what the call offers.
  long result;
  bool later;
};

// Send and Recv each note the length they were offered, let Take pick the next step, move the
// bytes, and let Answer return the result or post it. The bytes move during the call itself, even
// when the result is reported later, so written and delivered are already up to date before the
// callback runs.
class ScriptedStream : public SocketStream {
 public:
  explicit ScriptedStream(SocketThread* thread) : SocketStream(thread) {}

  long Send(const void* data, unsigned long length, SocketStreamCallback callback) override {
    sendLengths.push_back(length);
    const long result = Take(sends, static_cast<long>(length));
    if (result > 0) written.append(static_cast<const char*>(data), static_cast<size_t>(result));
    return Answer(result, sendsLater, std::move(callback));
  }
  long Recv(void* buffer, unsigned long size, SocketStreamCallback callback) override {
    recvSizes.push_back(size);
    const long result = Take(recvs, static_cast<long>(size));
    if (result > 0) {
      // The test must put at least as many bytes in incoming as its recv steps hand out, since the
      // copy starts at delivered and goes by the step's count alone.
      std::memcpy(buffer, incoming.data() + delivered, static_cast<size_t>(result));
      delivered += static_cast<size_t>(result);
    }
    return Answer(result, recvsLater, std::move(callback));
  }

  std::deque<Step> sends;
  std::deque<Step> recvs;
  std::string written;
  std::string incoming;
  size_t delivered = 0;
  std::vector<unsigned long> sendLengths;
  std::vector<unsigned long> recvSizes;

 private:
  long Take(std::deque<Step>& steps, long room) {
    // A script that has run out fails the call at once instead of leaving it pending, so a session
    // that makes one call too many ends in a failed completion and not in a hang.
    if (steps.empty()) return SocketErrorCode::ERR_FAILED;
    const Step step = steps.front();
    steps.pop_front();
    (step.later ? m_later : m_now) = true;
    // Offered 88 bytes, a step of 50 takes 50 and the session has 38 left to offer. Zero and
    // errors pass through unchanged.
    return step.result > 0 ? std::min(step.result, room) : step.result;
  }
  long Answer(long result, int& counter, SocketStreamCallback callback) {
    const bool later = m_later;
    // Cleared on each answer because an exhausted script sets neither flag: without this, a later
    // step's flag would make the next failing call look pending.
    m_later = m_now = false;
    if (!later) return result;
    ++counter;
    // The closure holds its own reference, so the stream outlives the call until the callback has
    // run, even if the test has let it go.
    SmartPointer<ScriptedStream> self(this);
    GetThread()->PostClosure(FROM_HERE, [self, result, callback = std::move(callback)]() mutable {
      callback(self.get(), result);
    });
    return SocketErrorCode::ERR_IO_PENDING;
  }

 public:
  int sendsLater = 0;
  int recvsLater = 0;

 private:
  bool m_later = false;
  bool m_now = false;
};

class RecordingSession : public PrSession {
 public:
  void OnSendHandshakeRequestCompleted(SocketStream*, const RepSessionHandshakeRequest* request,
                                       bool success) override {
    events.push_back(success ? "sent" : "send failed");
    // Copied here so that a test can compare the bytes once the callback is over, without holding
    // on to the pointer.
    sentRequest.assign(reinterpret_cast<const char*>(request->bytes), kRequestSize);
  }
  void OnReceiveHandshakeResponseCompleted(SocketStream*, const RepSessionHandshakeRequest*,
                                           const RepSessionHandshakeAck* ack, bool success) override {
    events.push_back(success ? "received" : "receive failed");
    // On failure the acknowledgement is left unread and ack_ keeps its earlier value.
    if (success) ack_.assign(reinterpret_cast<const char*>(ack->bytes), kAckSize);
    // Sampled inside the callback, which lets a test tell an entry removed before the completion
    // from one removed after it.
    entriesAtCompletion = GetHandshakeEntryCountForTesting();
  }

  std::vector<std::string> events;
  std::string sentRequest;
  std::string ack_;
  // A count that no test expects, so reading 0 later proves that the callback ran and wrote it.
  size_t entriesAtCompletion = 99;
};

// The bytes run 1, 2, 3 and so on, all different over the 88 of a request, so a piece that is
// lost, repeated or out of place changes the result.
RepSessionHandshakeRequest NumberedRequest() {
  RepSessionHandshakeRequest request;
  for (size_t i = 0; i < sizeof request.bytes; ++i) request.bytes[i] = static_cast<uint8_t>(i + 1);
  return request;
}

// A socket thread with a scripted stream and a recording session on it.
class Rig {
 public:
  // The thread has to be running before Run or the destructor can hand it work, so it is started
  // first, and the stream is then tied to it.
  Rig() {
    m_thread = SocketThread::Create("PrSessionTest");
    EXPECT_TRUE(m_thread->Start());
    stream = new ScriptedStream(m_thread.get());
    session = new RecordingSession;
  }
  ~Rig() {
    // Both references are dropped on the socket thread, and before Stop, because afterwards the
    // loop would no longer run the closure.
    RunOnLoop(m_thread.get(), [this] {
      stream = nullptr;
      session = nullptr;
    });
    m_thread->Stop(false);
  }

  // Runs start on the socket thread and waits until the session heard
  // count completions and the loop is idle.
  void Run(std::function<void()> start, size_t count) {
    ASSERT_TRUE(RunOnLoop(m_thread.get(), std::move(start)));
    // The predicate reads events on the loop, the same thread that appends to it. The count is the
    // total since the rig was made, not the number added by this call.
    ASSERT_TRUE(WaitOnLoop(m_thread.get(), [&] { return session->events.size() >= count; }));
    // One more pass over the loop gives a surplus completion time to arrive, so the tests that
    // expect exactly one would see a second.
    ASSERT_TRUE(testing_support::SyncLoop(m_thread.get()));
  }
  SocketThread* Thread() const { return m_thread.get(); }

  SmartPointer<ScriptedStream> stream;
  SmartPointer<RecordingSession> session;

 private:
  SmartPointer<SocketThread> m_thread;
};

TEST(PrSessionTest, RequestCutIntoPiecesCompletesOnceWithEveryByte) {
  const RepSessionHandshakeRequest request = NumberedRequest();
  const std::string expected(reinterpret_cast<const char*>(request.bytes), 88);
  // The lengths are what each Send was offered, not what it took. For steps 1, 86 and 1 the offers
  // are 88, then 88 - 1 = 87, then 87 - 86 = 1. The cases mix immediate and later results in both
  // orders.
  struct Case {
    std::vector<Step> steps;
    std::vector<unsigned long> lengths;
  } cases[] = {
      {{{50, false}, {38, true}}, {88, 38}},
      {{{50, true}, {38, false}}, {88, 38}},
      {{{88, false}}, {88}},
      {{{1, true}, {86, false}, {1, true}}, {88, 87, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps.size());
    Rig rig;
    rig.stream->sends.assign(c.steps.begin(), c.steps.end());
    rig.Run([&] { rig.session->SendHandshakeRequest(rig.stream.get(), &request); }, 1);
    EXPECT_EQ(std::vector<std::string>{"sent"}, rig.session->events);
    EXPECT_EQ(expected, rig.stream->written);
    EXPECT_EQ(c.lengths, rig.stream->sendLengths);
    EXPECT_EQ(expected, rig.session->sentRequest);
    // Kept for the acknowledgement.
    EXPECT_EQ(1u, rig.session->GetHandshakeEntryCountForTesting());
  }
}

TEST(PrSessionTest, AcknowledgementCutIntoPiecesCompletesOnceAndTheEntryGoes) {
  const RepSessionHandshakeRequest request = NumberedRequest();
  std::string ack;
  for (int i = 0; i < 24; ++i) ack.push_back(static_cast<char>(0xA0 + i));
  struct Case {
    std::vector<Step> steps;
    std::vector<unsigned long> sizes;
  } cases[] = {
      {{{10, true}, {14, false}}, {24, 14}},
      {{{10, false}, {14, true}}, {24, 14}},
      {{{24, true}}, {24}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps.size());
    Rig rig;
    rig.stream->sends = {{88, false}};
    rig.stream->incoming = ack;
    rig.stream->recvs.assign(c.steps.begin(), c.steps.end());
    rig.Run([&] { rig.session->SendHandshakeRequest(rig.stream.get(), &request); }, 1);
    // Waits for 2 because the "sent" event of the first Run is still in the list.
    rig.Run([&] { rig.session->ReceiveHandshakeResponse(rig.stream.get()); }, 2);
    EXPECT_EQ((std::vector<std::string>{"sent", "received"}), rig.session->events);
    EXPECT_EQ(ack, rig.session->ack_);
    EXPECT_EQ(c.sizes, rig.stream->recvSizes);
    EXPECT_EQ(0u, rig.session->entriesAtCompletion);
    EXPECT_EQ(0u, rig.session->GetHandshakeEntryCountForTesting());
  }
}

// A closed peer (0) or an error ends the exchange with one failed
// completion, at once or later, and the entry goes with it.
TEST(PrSessionTest, ClosedOrFailingStreamsFailOnceAndForgetTheEntry) {
  const RepSessionHandshakeRequest request = NumberedRequest();
  const Step failures[] = {
      {0, false},
      {SocketErrorCode::ERR_FAILED, false},
      {SocketErrorCode::ERR_DISCONNECTED, true},
  };
  for (const Step& failure : failures) {
    SCOPED_TRACE(failure.result);
    {
    // The send half: 40 of 88 bytes go out and the next step fails. The braces end this rig and
    // its thread before the receive half builds its own.
    Rig rig;
    rig.stream->sends = {{40, false}, failure};
    rig.Run([&] { rig.session->SendHandshakeRequest(rig.stream.get(), &request); }, 1);
    EXPECT_EQ(std::vector<std::string>{"send failed"}, rig.session->events);
    EXPECT_EQ(0u, rig.session->GetHandshakeEntryCountForTesting());
    }
    Rig rig;
    rig.stream->sends = {{88, false}};
    rig.stream->incoming = std::string(24, 'x');
    // Ten of the 24 bytes arrive before the failure, so the session fails with a partly filled
    // acknowledgement.
    rig.stream->recvs = {{10, true}, failure};
    rig.Run([&] { rig.session->SendHandshakeRequest(rig.stream.get(), &request); }, 1);
    rig.Run([&] { rig.session->ReceiveHandshakeResponse(rig.stream.get()); }, 2);
    EXPECT_EQ((std::vector<std::string>{"sent", "receive failed"}), rig.session->events);
    EXPECT_EQ(0u, rig.session->GetHandshakeEntryCountForTesting());
  }
}

TEST(PrSessionTest, ReceivingWithoutASentRequestFails) {
  Rig rig;
  rig.Run([&] { rig.session->ReceiveHandshakeResponse(rig.stream.get()); }, 1);
  EXPECT_EQ(std::vector<std::string>{"receive failed"}, rig.session->events);
  // The empty script would fail a Recv as well, so the event alone proves little; the empty size
  // list shows that the stream was not read at all.
  EXPECT_TRUE(rig.stream->recvSizes.empty());
}

// A cancelled exchange's late callback completes nothing.
TEST(PrSessionTest, CancelledExchangeIgnoresItsPendingCallback) {
  Rig rig;
  const RepSessionHandshakeRequest request = NumberedRequest();
  rig.stream->sends = {{50, true}};
  // Both calls share one closure, so the callback that Send posts cannot run before
  // CancelHandshake has finished.
  ASSERT_TRUE(RunOnLoop(rig.Thread(), [&] {
    rig.session->SendHandshakeRequest(rig.stream.get(), &request);
    rig.session->CancelHandshake(rig.stream.get());
  }));
  ASSERT_TRUE(testing_support::SyncLoop(rig.Thread()));
  EXPECT_TRUE(rig.session->events.empty());
  // Shows that a callback really was posted, without which the empty event list would prove
  // nothing.
  EXPECT_EQ(1, rig.stream->sendsLater);
  EXPECT_EQ(0u, rig.session->GetHandshakeEntryCountForTesting());
}

}  // namespace
}  // namespace quorvex
