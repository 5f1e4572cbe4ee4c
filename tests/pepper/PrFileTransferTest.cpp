// Uploads to the plug-in host over a fake session: blocks paced by the
// host's received size, the end and the stored name, cancels and failing
// sources.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/encoding/PackValue.h"
#include "pepper/PrFileTransfer.h"
#include "testing/fakes/FakeRepContext.h"

namespace quorvex {
namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::FakeRepContext;

// 251 does not divide the 65536-byte block size, so blocks start at different points in the
// pattern: offset 65536 gives 25 and offset 131072 gives 50. A block that is repeated or read from
// the wrong offset therefore fails the comparison.
uint8_t PatternByte(long long offset) { return static_cast<uint8_t>(offset % 251); }

// Bytes 0 to size-1 of a pattern; a source can be told to stall (answer 0
// before its end) or overrun (claim more than asked) at a given read.
class PatternSource : public PrFileTransferDataSource {
 public:
  enum Fault { kNone, kStall, kOverrun };
  // faultyRead counts from 0, so 1 means the second call to ReadData. It has no effect with kNone.
  PatternSource(long long size, Fault fault = kNone, int faultyRead = 0)
      : m_size(size), m_fault(fault), m_faultyRead(faultyRead) {}

  long long GetTotalSize() override { return m_size; }
  unsigned long ReadData(unsigned long size, void* buffer) override {
    // Faulty calls are counted too, but they return before touching the buffer or the offset.
    // After a stall IsEnd is therefore still false, which distinguishes a stall from a real end.
    const int read = m_reads++;
    if (m_fault == kStall && read == m_faultyRead) return 0;
    if (m_fault == kOverrun && read == m_faultyRead) return size + 1;
    // The last read is cut to what remains: with 150000 bytes and an offset of 131072, a request
    // for 65536 returns 18928. The comparison is done in long long so that large sizes are not
    // narrowed first.
    unsigned long n = static_cast<unsigned long>(std::min<long long>(static_cast<long long>(size), m_size - m_offset));
    auto* out = static_cast<uint8_t*>(buffer);
    for (unsigned long i = 0; i < n; ++i) out[i] = PatternByte(m_offset + static_cast<long long>(i));
    m_offset += static_cast<long long>(n);
    return n;
  }
  bool IsEnd() override { return m_offset >= m_size; }

 private:
  const long long m_size;
  const Fault m_fault;
  const int m_faultyRead;
  long long m_offset = 0;
  int m_reads = 0;
};

// Turns each callback into one line of text, so a test can compare the whole sequence at once.
// Progress lines give total, sent and received, in that order.
class RecordingTransferDelegate : public PrFileTransferDelegate {
 public:
  void OnPrFileTransferUpdateProgress(PrFileTransfer*, long long total, long long sent, long long received) override {
    Add("progress " + std::to_string(total) + " " + std::to_string(sent) + " " + std::to_string(received));
  }
  void OnPrFileTransferCompleted(PrFileTransfer*, bool success) override {
    Add(success ? "completed true" : "completed false");
  }
  std::vector<std::string> Calls() {
    // Copied under the lock, so the caller's list does not change as further calls arrive.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }

 private:
  void Add(std::string call) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(std::move(call));
  }
  std::mutex m_mutex;
  std::vector<std::string> m_calls;
};

class PrFileTransferTest : public ::testing::Test {
 protected:
  void SetUp() override { m_context = FakeRepContext::Create(); }
  void TearDown() override { m_context->Shutdown(); }

  // Creates a transfer that reports to the fixture's delegate. Tests that loop over cases create
  // their own with a fresh delegate, so that calls from one case do not mix with the next.
  SmartPointer<PrFileTransfer> Make(long long size, PatternSource::Fault fault = PatternSource::kNone,
                                    int faultyRead = 0) {
    SmartPointer<PrFileTransfer> transfer = PrFileTransfer::CreateFromDataSource(
        m_context.get(), "photo.jpg", SmartPointer<PrFileTransferDataSource>(new PatternSource(size, fault, faultyRead)),
        &m_delegate);
    EXPECT_TRUE(transfer);
    return transfer;
  }
  // Finds the first object created in the context, so it suits tests with a single transfer. Where
  // several are made, the tests scan for the last creation instead.
  uint32_t IdOf() {
    for (const auto& sent : m_context->SentEvents())
      if (sent.kind == FakeRepContext::Sent::kCreate) return sent.objectId;
    // Records a failure but lets the test go on with id 0.
    ADD_FAILURE() << "no object created";
    return 0;
  }
  std::vector<Bytes> Packages(uint32_t id) {
    std::vector<Bytes> out;
    for (const auto& sent : m_context->SentEvents())
      if (sent.kind == FakeRepContext::Sent::kPackage && sent.objectId == id) out.push_back(sent.bytes);
    return out;
  }
  size_t Deletes(uint32_t id) {
    size_t n = 0;
    // The comparison yields 0 or 1, so n counts the matching deletions.
    for (const auto& sent : m_context->SentEvents()) n += sent.kind == FakeRepContext::Sent::kDelete && sent.objectId == id;
    return n;
  }
  // Plays the host reporting how much it has received, which is what makes a sending transfer
  // produce its next block. ASSERT_TRUE only leaves this helper; the calling test carries on.
  void HostReceived(uint32_t id, long long size) {
    ASSERT_TRUE(m_context->SetRemoteAttribute(id, PrFileTransfer::kReceivedSizeAttribute, PackValue(size)));
  }
  void HostPackage(uint32_t id, const Bytes& bytes) { ASSERT_TRUE(m_context->DeliverPackage(id, bytes)); }

  SmartPointer<FakeRepContext> m_context;
  RecordingTransferDelegate m_delegate;
};

// Expected data package: kind 0, then the pattern bytes from the given offset.
Bytes Block(long long offset, size_t size) {
  Bytes out = {0};
  for (size_t i = 0; i < size; ++i) out.push_back(PatternByte(offset + static_cast<long long>(i)));
  return out;
}

// Kind 2 carries the stored name as a string: 0x0B, a one-byte length, then the characters. The
// length is cast to one byte, so names here must stay below 256 characters.
Bytes StoredPackage(const std::string& name) {
  Bytes out = {2, 0x0B, static_cast<uint8_t>(name.size())};
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

// Follows one upload from creation to completion. 150000 bytes make two blocks of 65536 and a last
// one of 18928, and each block after the first waits for the host's report.
TEST_F(PrFileTransferTest, UploadGoesInBlocksPacedByTheHostsReceivedSize) {
  SmartPointer<PrFileTransfer> transfer = Make(150000);
  const uint32_t id = IdOf();
  // The creation carries the type, the name and the size, at priority 16.
  const auto events = m_context->SentEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].kind, FakeRepContext::Sent::kCreate);
  EXPECT_EQ(events[0].priority, 16u);
  const RepObject::AttributeMap& attributes = events[0].attributes;
  ASSERT_EQ(attributes.count(RepObject::kTypeAttribute), 1u);
  EXPECT_EQ(attributes.at(RepObject::kTypeAttribute).GetString(), "PrFileTransfer");
  EXPECT_EQ(attributes.at(0).GetString(), "photo.jpg");
  // The size has to be sent as an int64 even though 150000 would fit in 32 bits.
  ASSERT_TRUE(attributes.at(1).IsInt64());
  EXPECT_EQ(attributes.at(1).GetInt64(), 150000);
  EXPECT_EQ(transfer->GetState(), PrFileTransfer::kStateReady);
  EXPECT_TRUE(Packages(id).empty());

  // Start sends the first block without waiting for a report. A second call returns false and must
  // not send another, so one package is expected.
  ASSERT_TRUE(transfer->Start());
  EXPECT_FALSE(transfer->Start()) << "only once";
  std::vector<Bytes> packages = Packages(id);
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_EQ(packages[0], Block(0, 65536));
  EXPECT_EQ(transfer->GetSentSize(), 65536);

  HostReceived(id, 65536);
  packages = Packages(id);
  ASSERT_EQ(packages.size(), 2u);
  EXPECT_EQ(packages[1], Block(65536, 65536));
  EXPECT_EQ(transfer->GetSentSize(), 131072);
  EXPECT_EQ(transfer->GetState(), PrFileTransfer::kStateSending);

  // The final block and the end package {1} go out in response to the same report. The state is
  // then Sent and not Completed, because the host has not yet answered with the stored name.
  HostReceived(id, 131072);
  packages = Packages(id);
  ASSERT_EQ(packages.size(), 4u);
  EXPECT_EQ(packages[2], Block(131072, 18928));
  EXPECT_EQ(packages[3], Bytes{1});
  EXPECT_EQ(transfer->GetSentSize(), 150000);
  EXPECT_EQ(transfer->GetState(), PrFileTransfer::kStateSent);

  HostReceived(id, 150000);
  EXPECT_EQ(Packages(id).size(), 4u) << "nothing left to send";
  EXPECT_EQ(transfer->GetTransferredFileName(), "");

  // The host's name package is what completes the transfer. The device then deletes the replicated
  // object itself, hence the one deletion.
  HostPackage(id, StoredPackage("upload-17.jpg"));
  EXPECT_EQ(transfer->GetState(), PrFileTransfer::kStateCompleted);
  EXPECT_EQ(transfer->GetTransferredFileName(), "upload-17.jpg");
  EXPECT_EQ(Deletes(id), 1u);
  // Deleting after completion must not add a "completed false" to the calls checked next.
  transfer->Delete();
  // Progress is reported after the next block has gone out, so the first line already shows 131072
  // sent against 65536 received. Start itself reports no progress.
  EXPECT_EQ(m_delegate.Calls(), (std::vector<std::string>{"progress 150000 131072 65536",
                                                          "progress 150000 150000 131072",
                                                          "progress 150000 150000 150000", "completed true"}));
  for (const auto& sent : m_context->SentEvents()) {
    if (sent.kind == FakeRepContext::Sent::kPackage) {
      EXPECT_EQ(sent.priority, 16u);
    }
  }
}

TEST_F(PrFileTransferTest, EmptySourceSendsTheEndAtStart) {
  SmartPointer<PrFileTransfer> transfer = Make(0);
  const uint32_t id = IdOf();
  ASSERT_TRUE(transfer->Start());
  // With nothing to read, Start skips data blocks and sends just the end package. No received size
  // is reported, so completion is the only callback.
  EXPECT_EQ(Packages(id), (std::vector<Bytes>{{1}}));
  EXPECT_EQ(transfer->GetState(), PrFileTransfer::kStateSent);
  HostPackage(id, StoredPackage("empty"));
  EXPECT_EQ(m_delegate.Calls(), (std::vector<std::string>{"completed true"}));
}

// Whoever ends the transfer, and whether or not it has started, the delegate hears "completed
// false" exactly once.
TEST_F(PrFileTransferTest, CancelsReportFailureOnce) {
  struct Case {
    const char* name;
    bool start;
    bool hostDeletes;  // else the user cancels
    // Deletions sent by the device: 1 when the user cancels, 0 when the host has already removed
    // the object.
    size_t deviceDeletes;
  } cases[] = {
      {"user cancel before start", false, false, 1},
      {"user cancel while sending", true, false, 1},
      {"host deletion before start", false, true, 0},
      {"host deletion while sending", true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingTransferDelegate delegate;
    SmartPointer<PrFileTransfer> transfer = PrFileTransfer::CreateFromDataSource(
        m_context.get(), "f", SmartPointer<PrFileTransferDataSource>(new PatternSource(200000)), &delegate);
    uint32_t id = 0;
    // There is no break, so the last creation wins. The context is shared by all cases, and its
    // log still holds the objects of earlier rounds.
    for (const auto& sent : m_context->SentEvents())
      if (sent.kind == FakeRepContext::Sent::kCreate) id = sent.objectId;
    if (c.start) {
      ASSERT_TRUE(transfer->Start());
    }
    // This is 0 before a start and 1 after it, since Start sends one block. Comparing against it
    // later shows that nothing was sent after the cancel.
    const size_t packagesBefore = Packages(id).size();
    if (c.hostDeletes) {
      ASSERT_TRUE(m_context->DeleteRemote(id));
    } else {
      transfer->Delete();
    }
    EXPECT_EQ(transfer->GetState(), PrFileTransfer::kStateCancelled);
    // Later cancels, deletions and reports do nothing.
    transfer->Delete();
    // The result is not checked because the object is already gone by now.
    m_context->DeleteRemote(id);
    // HostReceived asserts that the attribute was accepted, so the fake has to take a value even
    // for a deleted object. For a running upload this report would release the next block.
    HostReceived(id, 65536);
    EXPECT_FALSE(transfer->Start());
    EXPECT_EQ(delegate.Calls(), (std::vector<std::string>{"completed false"}));
    EXPECT_EQ(Packages(id).size(), packagesBefore);
    EXPECT_EQ(Deletes(id), c.deviceDeletes);
  }
}

// A source that returns 0 before its end, or more than it was asked for, must cancel the upload.
// An end package must not follow, as it would present a partial file as whole.
TEST_F(PrFileTransferTest, BrokenSourcesCancel) {
  struct Case {
    const char* name;
    PatternSource::Fault fault;
    int faultyRead;
    size_t blocksSent;
  } cases[] = {
      {"stalls at the first read", PatternSource::kStall, 0, 0},
      {"stalls at the second read", PatternSource::kStall, 1, 1},
      {"overruns the buffer", PatternSource::kOverrun, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingTransferDelegate delegate;
    SmartPointer<PrFileTransfer> transfer = PrFileTransfer::CreateFromDataSource(
        m_context.get(), "f",
        SmartPointer<PrFileTransferDataSource>(new PatternSource(100000, c.fault, c.faultyRead)), &delegate);
    uint32_t id = 0;
    for (const auto& sent : m_context->SentEvents())
      if (sent.kind == FakeRepContext::Sent::kCreate) id = sent.objectId;
    // Start returns true even when the first read fails inside it; the failure shows in the state
    // and the delegate call.
    ASSERT_TRUE(transfer->Start());
    // The second read happens only once the host reports the first block, so a fault there needs
    // this report.
    if (c.faultyRead > 0) HostReceived(id, 65536);
    EXPECT_EQ(transfer->GetState(), PrFileTransfer::kStateCancelled);
    EXPECT_EQ(Packages(id).size(), c.blocksSent) << "no end package";
    EXPECT_EQ(Deletes(id), 1u);
    // Only the last call is compared, which leaves room for progress reports before it.
    EXPECT_EQ(delegate.Calls().back(), "completed false");
  }
}

// Neither transfer here is started, so the packages arrive while the state is still Ready.
TEST_F(PrFileTransferTest, HostToDeviceDirection) {
  // A data block cannot be stored (no file is attached): the transfer ends.
  {
    SmartPointer<PrFileTransfer> transfer = Make(10);
    const uint32_t id = IdOf();
    HostPackage(id, Bytes{0, 'a', 'b'});
    EXPECT_EQ(transfer->GetState(), PrFileTransfer::kStateCancelled);
    EXPECT_EQ(m_delegate.Calls(), (std::vector<std::string>{"completed false"}));
  }
  // The host's end is answered with the transferred name; unknown kinds and
  // an empty package change nothing.
  RecordingTransferDelegate delegate;
  SmartPointer<PrFileTransfer> transfer = PrFileTransfer::CreateFromDataSource(
      m_context.get(), "g", SmartPointer<PrFileTransferDataSource>(new PatternSource(10)), &delegate);
  uint32_t id = 0;
  // IdOf would return the object from the block above, so the last creation is picked here.
  for (const auto& sent : m_context->SentEvents())
    if (sent.kind == FakeRepContext::Sent::kCreate) id = sent.objectId;
  HostPackage(id, Bytes{9});
  HostPackage(id, Bytes{});
  EXPECT_EQ(transfer->GetState(), PrFileTransfer::kStateReady);
  // The end from the host completes the transfer at once. No file was stored, so the answer is
  // kind 2 with a string of length 0.
  HostPackage(id, Bytes{1});
  EXPECT_EQ(transfer->GetState(), PrFileTransfer::kStateCompleted);
  EXPECT_EQ(Packages(id), (std::vector<Bytes>{{2, 0x0B, 0}}));
  EXPECT_EQ(delegate.Calls(), (std::vector<std::string>{"completed true"}));
}

// The host may store the received size as any numeric type. An int64 keeps its full range, -5
// passes through unclamped, and 1234.9 loses its fraction. A double too large for long long gives
// 0, and so does text, since "12" is not parsed.
TEST_F(PrFileTransferTest, SizesReadFromAnyNumberKind) {
  SmartPointer<PrFileTransfer> transfer = Make(10);
  const uint32_t id = IdOf();
  struct Case {
    PackValue value;
    long long expected;
  } cases[] = {
      {PackValue(static_cast<long long>(1) << 40), 1LL << 40},
      {PackValue(-5), -5},
      {PackValue(1234.9), 1234},
      {PackValue(1e300), 0},
      {PackValue("12"), 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(m_context->SetRemoteAttribute(id, PrFileTransfer::kReceivedSizeAttribute, c.value));
    EXPECT_EQ(transfer->GetReceivedSize(), c.expected);
  }
  transfer->Delete();
}

}  // namespace
}  // namespace quorvex
