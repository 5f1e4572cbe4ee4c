/*
 * Drives a decoder with the packages a server would send and checks its state, its load method,
 * the requests it sends back and what the cache holds afterwards. A signature package names the
 * bytes; they then come from the cache or, once requested, from a data package, and pass through
 * the decode thread's queue. Later tests pause that queue to look inside it, then release decoded
 * images and follow their restore. The on-demand switch and the decode thread are process-wide, so
 * tests that change them must put them back.
 */
#include "remote/images/RxImageDecoderRemote.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "remote/context/RxConfig.h"
#include "testing/fakes/FakeClock.h"
#include "tests/remote/RxImageTestSupport.h"

namespace quorvex {
namespace {

using namespace image_test;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kId = 61;
// Used as a base to which tests add an id or index, so that their cache entries stay apart. The
// compressed form has a base of its own because both forms can be cached side by side.
constexpr uint64_t kSignature = 0x1122334455667788ull;
constexpr uint64_t kCompressedSignature = 0x0102030405060708ull;

// One kind byte, four bytes of size and eight of signature, 13 in all, with the numbers in
// little-endian order. Tests append an expected width and height to this.
Bytes OriginalSignature(uint32_t size, uint64_t signature) {
  return Concat(Concat({RxImageDecoderRemote::kOriginalSignature}, Le32(size)), Le64(signature));
}
// The same 13-byte layout under another kind. The first number a test appends to it is the
// compression time.
Bytes CompressedSignature(uint32_t size, uint64_t signature) {
  return Concat(Concat({RxImageDecoderRemote::kCompressedSignature}, Le32(size)), Le64(signature));
}
// Kind 1 carries the original bytes and kind 9 the recompressed ones.
Bytes Data(uint8_t kind, const Bytes& bytes) { return Concat({kind}, bytes); }

// Restores the on-demand switch after each test.
class OnDemandScope {
 public:
  // The old value is saved in the initialiser, before the body overwrites it.
  explicit OnDemandScope(bool onDemand) : m_saved(RxConfig::Instance()->onDemandImageLoading) {
    RxConfig::Instance()->onDemandImageLoading = onDemand;
  }
  ~OnDemandScope() { RxConfig::Instance()->onDemandImageLoading = m_saved; }

 private:
  bool m_saved;
};

// Announces one decoder under kId and leaves the on-demand switch alone; tests that need a
// signature to start loading by itself turn it off with OnDemandScope.
class RxImageDecoderRemoteTest : public ImageFixture {
 protected:
  void SetUp() override {
    ImageFixture::SetUp();
    m_png = Png(3, 2, 10, 20, 30);
    m_small = Png(1, 1, 200, 0, 0);
    m_decoder = AnnounceDecoder(kId);
    ASSERT_TRUE(m_decoder);
  }
  void TearDown() override {
    m_decoder = nullptr;
    ImageFixture::TearDown();
  }

  // What the server side received for kId. Requests leave on the socket thread, so run an empty
  // task there first or the last ones may be missing.
  std::vector<Bytes> Sent() { return PackagesOf(*m_rep, kId); }

  Bytes m_png;
  Bytes m_small;
  SmartPointer<RxImageDecoderCG> m_decoder;
};

// One row per path through the package table: what arrives, what the cache
// holds, where the decoder ends and what it asked the server for. Each row
// has a decoder and signatures of its own.
TEST_F(RxImageDecoderRemoteTest, PackagesMoveTheDecoderThroughItsStates) {
  using State = RxImageDecoderRemote::State;
  using Method = RxImageDecoderRemote::DataLoadMethod;
  // The lambdas in the rows capture these by reference, so they must outlive the loop below.
  const Bytes png = Png(3, 2, 10, 20, 30);
  const Bytes small = Png(1, 1, 200, 0, 0);
  const uint32_t size = static_cast<uint32_t>(png.size());
  struct Row {
    const char* name;
    bool onDemand;
    bool cached;            // the original bytes are in the cache
    bool cachedCompressed;  // the recompressed bytes are
    // A function rather than a list, because the signatures depend on the id that the loop hands
    // out.
    std::function<std::vector<Bytes>(uint64_t original, uint64_t compressed)> packages;
    State state;
    Method method;
    std::vector<Bytes> sent;
  };
  // In the expected requests, 4 asks for the data in either form and 8 for the recompressed form.
  // With on-demand loading the decoder waits even though the cache holds the bytes, and an
  // announced size of 262144 makes it wait with the switch off. Size 0 or signature 0 means there
  // is nothing to look up or request.
  const std::vector<Row> rows = {
      {"cache hit decodes at once", false, true, false,
       [&](uint64_t o, uint64_t) { return std::vector<Bytes>{OriginalSignature(size, o)}; },
       RxImageDecoderRemote::kDecoded, RxImageDecoderRemote::kLoadOriginalFromCache, {}},
      {"cache miss asks for the data", false, false, false,
       [&](uint64_t o, uint64_t) { return std::vector<Bytes>{OriginalSignature(size, o)}; },
       RxImageDecoderRemote::kDataRequested, RxImageDecoderRemote::kLoadNone, {{4}}},
      {"on demand waits for a draw", true, true, false,
       [&](uint64_t o, uint64_t) { return std::vector<Bytes>{OriginalSignature(size, o)}; },
       RxImageDecoderRemote::kNoData, RxImageDecoderRemote::kLoadNone, {}},
      {"large images wait for a draw", false, false, false,
       [&](uint64_t o, uint64_t) { return std::vector<Bytes>{OriginalSignature(262144, o)}; },
       RxImageDecoderRemote::kNoData, RxImageDecoderRemote::kLoadNone, {}},
      {"requested original bytes are decoded", false, false, false,
       [&](uint64_t o, uint64_t) { return std::vector<Bytes>{OriginalSignature(size, o), Data(1, png)}; },
       RxImageDecoderRemote::kDecoded, RxImageDecoderRemote::kLoadOriginalFromServer, {{4}}},
      {"unrequested bytes are discarded", false, false, false,
       [&](uint64_t, uint64_t) { return std::vector<Bytes>{Data(1, png)}; }, RxImageDecoderRemote::kNoData,
       RxImageDecoderRemote::kLoadNone, {}},
      {"unrequested recompressed bytes are discarded", false, false, false,
       [&](uint64_t, uint64_t) { return std::vector<Bytes>{Data(9, png)}; }, RxImageDecoderRemote::kNoData,
       RxImageDecoderRemote::kLoadNone, {}},
      {"requested recompressed bytes are kept", false, false, false,
       [&](uint64_t, uint64_t c) { return std::vector<Bytes>{CompressedSignature(size, c), Data(9, png)}; },
       RxImageDecoderRemote::kDecoded, RxImageDecoderRemote::kLoadCompressedFromServer, {{8}}},
      {"recompressed bytes from the cache", false, false, true,
       [&](uint64_t, uint64_t c) { return std::vector<Bytes>{CompressedSignature(size, c)}; },
       RxImageDecoderRemote::kDecoded, RxImageDecoderRemote::kLoadCompressedFromCache, {}},
      {"either answer to package 4 is taken", false, false, false,
       [&](uint64_t o, uint64_t) { return std::vector<Bytes>{OriginalSignature(size, o), Data(9, png)}; },
       RxImageDecoderRemote::kDecoded, RxImageDecoderRemote::kLoadCompressedFromServer, {{4}}},
      {"new data after decoding decodes again", false, false, false,
       [&](uint64_t o, uint64_t) {
         // The second image arrives when the first is already decoded. It is taken without a new
         // request, which is why a single 4 is expected.
         return std::vector<Bytes>{OriginalSignature(size, o), Data(1, png), Data(1, small)};
       },
       RxImageDecoderRemote::kDecoded, RxImageDecoderRemote::kLoadOriginalFromServer, {{4}}},
      {"a signature of size 0 is never looked up", false, true, false,
       [&](uint64_t o, uint64_t) { return std::vector<Bytes>{OriginalSignature(0, o)}; },
       RxImageDecoderRemote::kNoData, RxImageDecoderRemote::kLoadNone, {}},
      {"a size without signature is never requested", false, false, false,
       [&](uint64_t, uint64_t) { return std::vector<Bytes>{OriginalSignature(size, 0)}; },
       RxImageDecoderRemote::kNoData, RxImageDecoderRemote::kLoadNone, {}},
      {"other kinds are ignored", false, false, false,
       [&](uint64_t, uint64_t) { return std::vector<Bytes>{{2}, {4, 1}, {5}, {6, 6}, {8}, {77}, {}}; },
       RxImageDecoderRemote::kNoData, RxImageDecoderRemote::kLoadNone, {}},
      {"a cut signature applies nothing", false, false, false,
       [&](uint64_t, uint64_t) { return std::vector<Bytes>{{3, 1, 0, 0, 0, 9}}; }, RxImageDecoderRemote::kNoData,
       RxImageDecoderRemote::kLoadNone, {}},
  };
  uint32_t id = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Must be in place before the signature arrives, since the switch decides whether the
    // signature starts a load.
    OnDemandScope onDemand(row.onDemand);
    ++id;
    const uint64_t original = kSignature + id;
    const uint64_t compressed = kCompressedSignature + id;
    // The cache is filled before the signature is delivered, because that is when it is searched.
    if (row.cached) PutCache(original, png);
    if (row.cachedCompressed) PutCache(compressed, png);
    SmartPointer<RxImageDecoderCG> decoder = AnnounceDecoder(id);
    ASSERT_TRUE(decoder);
    // Waiting after each package lets one decode finish before the next package arrives; the row
    // that decodes twice depends on it. Some packages are empty or cut short: the last row's
    // signature ends after one of its eight bytes, and its size is not applied either.
    for (const Bytes& package : row.packages(original, compressed)) {
      ASSERT_TRUE(Deliver(id, package));
      ASSERT_TRUE(WaitDecoded());
    }
    EXPECT_EQ(row.state, decoder->GetState());
    EXPECT_EQ(row.method, decoder->GetDataLoadMethod());
    // An empty task run on the socket thread comes back after the requests queued there before it,
    // so the list read next is complete.
    ASSERT_TRUE(m_rep->RunOnSocketThread([] {}));
    EXPECT_EQ(row.sent, PackagesOf(*m_rep, id));
    if (row.state == RxImageDecoderRemote::kDecoded) {
      EXPECT_EQ(1u, decoder->GetFrameCountForTesting());
    }
  }
}

TEST_F(RxImageDecoderRemoteTest, RequestsGoOutAsSingleBytesAndOnlyOnce) {
  EXPECT_FALSE(m_decoder->RequestData());  // nothing announced yet
  // The scope that turns on-demand loading off is left out here: the signature would then send the
  // first request itself, and RequestData below would return false.
  ASSERT_TRUE(Deliver(kId, OriginalSignature(1000, kSignature)));
  EXPECT_TRUE(m_decoder->RequestData());
  EXPECT_FALSE(m_decoder->RequestData());
  // The three kinds of request are tracked separately, so one that is outstanding does not block
  // another kind, while a repeat of the same kind returns false and sends nothing.
  EXPECT_TRUE(m_decoder->RequestCompressedData());
  EXPECT_FALSE(m_decoder->RequestCompressedData());
  EXPECT_TRUE(m_decoder->RequestOriginalData());
  EXPECT_FALSE(m_decoder->RequestOriginalData());
  EXPECT_TRUE(m_decoder->IsWaitingOriginalData());
  ASSERT_TRUE(m_rep->RunOnSocketThread([] {}));
  // The bytes are 4 for either form, 8 for the recompressed form and 10 for the original, in the
  // order of the calls.
  EXPECT_EQ((std::vector<Bytes>{{0x04}, {0x08}, {0x0A}}), Sent());
}

TEST_F(RxImageDecoderRemoteTest, ExpectedSizeIsReadOnlyWhenPresent) {
  ASSERT_TRUE(Deliver(kId, OriginalSignature(1000, kSignature)));
  EXPECT_EQ(RxIntSize(), m_decoder->GetExpectedSize());
  // Two more numbers after the 13 bytes give width and height; without them the expected size
  // keeps its default.
  ASSERT_TRUE(Deliver(kId, Concat(Concat(OriginalSignature(1000, kSignature), Le32(40)), Le32(30))));
  EXPECT_EQ(RxIntSize(40, 30), m_decoder->GetExpectedSize());
}

TEST_F(RxImageDecoderRemoteTest, ExpectedSizeReplacesTheDecodedSize) {
  // With the switch off, the signature requests the data by itself; otherwise the data package
  // would be unrequested and discarded.
  OnDemandScope onDemand(false);
  const uint32_t size = static_cast<uint32_t>(m_png.size());
  ASSERT_TRUE(Deliver(kId, Concat(Concat(OriginalSignature(size, kSignature), Le32(6)), Le32(4))));
  ASSERT_TRUE(Deliver(kId, Data(1, m_png)));
  ASSERT_TRUE(WaitDecoded());
  // The PNG itself is 3 x 2, so 6 x 4 can only have come from the signature package.
  EXPECT_EQ(RxIntSize(6, 4), m_decoder->GetSize());
}

TEST_F(RxImageDecoderRemoteTest, CompressionTimeKeepsTheFirstNonZeroValue) {
  ASSERT_TRUE(Deliver(kId, CompressedSignature(500, kCompressedSignature)));
  // A time of 0 counts as not given, so the 33 that follows is still taken; the 44 after it is
  // not.
  ASSERT_TRUE(Deliver(kId, Concat(Concat(CompressedSignature(500, kCompressedSignature), Le32(0)), Le32(9))));
  EXPECT_EQ(0u, m_decoder->GetCompressionTime());
  ASSERT_TRUE(Deliver(kId, Concat(Concat(CompressedSignature(500, kCompressedSignature), Le32(33)), Le32(9))));
  ASSERT_TRUE(Deliver(kId, Concat(CompressedSignature(500, kCompressedSignature), Le32(44))));
  EXPECT_EQ(33u, m_decoder->GetCompressionTime());
  int time = 0;
  unsigned long transmitted = 0;
  // Null skips a figure the caller does not want. The expected byte count adds 13 for the bare
  // signature, 21 twice for two extra numbers and 17 for one, 72 in all.
  RxImageDecoderRemote::GetImageCompressionProfile(nullptr, &transmitted, nullptr, nullptr, &time);
  EXPECT_EQ(33, time);
  // Every package counts whole, kind byte included.
  EXPECT_EQ(13u + 21u + 21u + 17u, transmitted);
}

TEST_F(RxImageDecoderRemoteTest, LoadMethodsMoveTheSavingsCounters) {
  ASSERT_TRUE(Deliver(kId, OriginalSignature(50000, kSignature)));
  ASSERT_TRUE(Deliver(kId, CompressedSignature(10000, kCompressedSignature)));
  struct Step {
    RxImageDecoderRemote::DataLoadMethod method;
    unsigned long total, cacheSaved, compressionSaved;
  };
  // With 50,000 original and 10,000 recompressed bytes, a recompressed download saves 40,000. A
  // cache hit saves the size of the form that was cached and counts nothing as saved by
  // compression. Each row stands alone: setting a new method withdraws what the one before had
  // added, and kLoadNone brings all three back to 0.
  const Step steps[] = {
      {RxImageDecoderRemote::kLoadCompressedFromServer, 50000, 0, 40000},
      {RxImageDecoderRemote::kLoadOriginalFromServer, 50000, 0, 0},
      {RxImageDecoderRemote::kLoadOriginalFromCache, 50000, 50000, 0},
      {RxImageDecoderRemote::kLoadCompressedFromCache, 50000, 10000, 0},
      {RxImageDecoderRemote::kLoadNone, 0, 0, 0},
  };
  for (const Step& step : steps) {
    m_decoder->SetDataLoadMethod(step.method);
    // Starting from 1 shows that a 0 was really written.
    unsigned long total = 1, cacheSaved = 1, compressionSaved = 1;
    RxImageDecoderRemote::GetImageCompressionProfile(&total, nullptr, &cacheSaved, &compressionSaved, nullptr);
    EXPECT_EQ(step.total, total) << step.method;
    EXPECT_EQ(step.cacheSaved, cacheSaved) << step.method;
    EXPECT_EQ(step.compressionSaved, compressionSaved) << step.method;
  }
  RxImageDecoderRemote::GetImageCompressionProfile(nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST_F(RxImageDecoderRemoteTest, NetworkBytesAreCachedUnderTheAnnouncedSignature) {
  // Off, so that the signature requests the bytes and the data package is accepted.
  OnDemandScope onDemand(false);
  const uint32_t size = static_cast<uint32_t>(m_png.size());
  ASSERT_TRUE(Deliver(kId, OriginalSignature(size, kSignature)));
  ASSERT_TRUE(Deliver(kId, Data(1, m_png)));
  ASSERT_TRUE(WaitDecoded());
  EXPECT_TRUE(CacheHas(kSignature, size));
  // The key is scoped: the bare signature names nothing.
  void* data = nullptr;
  EXPECT_FALSE(m_context->GetImageCache()->GetDataMalloc(kSignature, &data, size));
}

TEST_F(RxImageDecoderRemoteTest, CachedBytesThatFailToDecodeAreRemoved) {
  OnDemandScope onDemand(false);
  // Filler that is no image, with the same length as the signature announces, because size and
  // signature together name a cache entry.
  const Bytes garbage(300, 0x5A);
  PutCache(kSignature, garbage);
  ASSERT_TRUE(Deliver(kId, OriginalSignature(300, kSignature)));
  ASSERT_TRUE(WaitDecoded());
  // kDecoded says that decoding has ended, not that it succeeded; the missing frames and image
  // show the failure.
  EXPECT_EQ(RxImageDecoderRemote::kDecoded, m_decoder->GetState());
  EXPECT_EQ(0u, m_decoder->GetFrameCountForTesting());
  EXPECT_FALSE(m_decoder->GetCGImage());
  EXPECT_FALSE(CacheHas(kSignature, 300));
}

// 600 of 1000 MiB in use is more than half, and with 1 MiB free the 8 MiB that must remain are
// missing, so even a tiny image is refused.
MemoryStatus LowMemory() {
  MemoryStatus status;
  status.physical = 1000u << 20;
  status.processResident = 600u << 20;
  status.free = 1u << 20;
  return status;
}

TEST_F(RxImageDecoderRemoteTest, BytesRefusedForMemoryStayInTheCache) {
  OnDemandScope onDemand(false);
  RxImageDecoderCG::SetMemoryStatusSourceForTesting(&LowMemory);
  const uint32_t size = static_cast<uint32_t>(m_png.size());
  PutCache(kSignature, m_png);
  ASSERT_TRUE(Deliver(kId, OriginalSignature(size, kSignature)));
  ASSERT_TRUE(WaitDecoded());
  EXPECT_EQ(0u, m_decoder->GetFrameCountForTesting());
  // A refusal for memory says nothing against the bytes, so they stay, unlike bytes that cannot be
  // decoded.
  EXPECT_TRUE(CacheHas(kSignature, size));
}

TEST_F(RxImageDecoderRemoteTest, OneQueuedRequestPerDecoderTouchAndCancel) {
  OnDemandScope onDemand(false);
  ImageDecodeThread* thread = ImageDecodeThread::Instance();
  // Pausing keeps the requests in the queue, where their number and order can be read without
  // racing the decode thread.
  thread->SetPausedForTesting(true);
  std::vector<SmartPointer<RxImageDecoderCG>> decoders;
  for (uint32_t i = 0; i < 3; ++i) {
    SmartPointer<RxImageDecoderCG> decoder = AnnounceDecoder(200 + i);
    ASSERT_TRUE(decoder);
    // Widths of 1, 2 and 3 make the images tell apart by size.
    const Bytes png = Png(static_cast<int>(i) + 1, 1, 1, 2, 3);
    ASSERT_TRUE(Deliver(200 + i, OriginalSignature(static_cast<uint32_t>(png.size()), kSignature + i)));
    ASSERT_TRUE(Deliver(200 + i, Data(1, png)));
    decoders.push_back(decoder);
  }
  ASSERT_EQ(3u, thread->GetQueueSizeForTesting());
  // A second request for a queued decoder is dropped; the first stays.
  thread->AddDecodeRequest(decoders[0].get(), StreamOf(Png(9, 9, 0, 0, 0)).release());
  EXPECT_EQ(3u, thread->GetQueueSizeForTesting());
  // Moves the last decoder to the front and keeps the others in order: 0, 1, 2 becomes 2, 0, 1.
  EXPECT_TRUE(decoders[2]->PrioritizeImageDecoding());
  EXPECT_EQ((std::vector<RxImageDecoderRemote*>{decoders[2].get(), decoders[0].get(), decoders[1].get()}),
            thread->GetQueueForTesting());
  thread->CancelDecodeRequest(decoders[1].get());
  EXPECT_EQ((std::vector<RxImageDecoderRemote*>{decoders[2].get(), decoders[0].get()}), thread->GetQueueForTesting());
  // Has to come before the wait, since a paused thread would not work the queue off.
  thread->SetPausedForTesting(false);
  ASSERT_TRUE(WaitDecoded());
  // 1 x 1 is the first request's image, not the 9 x 9 of the dropped one.
  EXPECT_EQ(RxIntSize(1, 1), decoders[0]->GetSize());
  EXPECT_EQ(RxImageDecoderRemote::kDecoded, decoders[2]->GetState());
  // Cancelling takes the request out of the queue but does not change the decoder's state.
  EXPECT_EQ(RxImageDecoderRemote::kDecodeQueued, decoders[1]->GetState());
  EXPECT_EQ(0u, decoders[1]->GetFrameCountForTesting());
}

TEST_F(RxImageDecoderRemoteTest, DeletionCancelsTheQueuedDecode) {
  OnDemandScope onDemand(false);
  ImageDecodeThread::Instance()->SetPausedForTesting(true);
  const uint32_t size = static_cast<uint32_t>(m_png.size());
  ASSERT_TRUE(Deliver(kId, OriginalSignature(size, kSignature)));
  ASSERT_TRUE(Deliver(kId, Data(1, m_png)));
  ASSERT_EQ(1u, ImageDecodeThread::Instance()->GetQueueSizeForTesting());
  ASSERT_TRUE(m_rep->DeleteRemote(kId));
  // Lets work already handed to the shared runner finish before the queue is read.
  ASSERT_TRUE(DrainSharedRunner());
  EXPECT_EQ(0u, ImageDecodeThread::Instance()->GetQueueSizeForTesting());
  // The thread is shared by the whole process, so it must not stay paused for later tests. The
  // fixture's own reference keeps the deleted decoder available for the last check.
  ImageDecodeThread::Instance()->SetPausedForTesting(false);
  ASSERT_TRUE(WaitDecoded());
  EXPECT_EQ(0u, m_decoder->GetFrameCountForTesting());
}

TEST_F(RxImageDecoderRemoteTest, ReleaseRequestedWhileQueuedReleasesInsteadOfDecoding) {
  OnDemandScope onDemand(false);
  ImageDecodeThread::Instance()->SetPausedForTesting(true);
  ASSERT_TRUE(Deliver(kId, OriginalSignature(static_cast<uint32_t>(m_png.size()), kSignature)));
  ASSERT_TRUE(Deliver(kId, Data(1, m_png)));
  // While a decode is queued the release is only noted, so the state does not change yet.
  m_decoder->FreeImageResource(0);
  EXPECT_EQ(RxImageDecoderRemote::kDecodeQueued, m_decoder->GetState());
  ImageDecodeThread::Instance()->SetPausedForTesting(false);
  ASSERT_TRUE(WaitDecoded());
  EXPECT_EQ(RxImageDecoderRemote::kReleased, m_decoder->GetState());
  // Once the queue runs, the noted request is carried out instead of the decode and then cleared,
  // so it cannot release a later image.
  EXPECT_FALSE(m_decoder->IsReleaseRequested());
  EXPECT_EQ(0u, m_decoder->GetFrameCountForTesting());
}

class RxImageDecoderRestoreTest : public RxImageDecoderRemoteTest {
 protected:
  void Decode() {
    // The scope ends with this method, so the release and restore that follow run under the
    // switch's earlier value.
    OnDemandScope onDemand(false);
    ASSERT_TRUE(Deliver(kId, OriginalSignature(static_cast<uint32_t>(m_png.size()), kSignature)));
    ASSERT_TRUE(Deliver(kId, Data(1, m_png)));
    ASSERT_TRUE(WaitDecoded());
    ASSERT_EQ(RxImageDecoderRemote::kDecoded, m_decoder->GetState());
    // One successful draw shows that the image was there before the test releases it.
    ASSERT_TRUE(m_decoder->GetCGImage());
  }

  testing_support::FakeClock m_clock;
};

TEST_F(RxImageDecoderRestoreTest, ADrawBeforeTheRestoreTimeWaitsForTheRemainder) {
  Decode();
  // The argument is the time in milliseconds before which a draw may not restore the image. No
  // decode is queued here, so the release takes effect at once.
  m_decoder->FreeImageResource(3000);
  EXPECT_EQ(RxImageDecoderRemote::kReleased, m_decoder->GetState());
  EXPECT_EQ(0u, m_decoder->GetFrameCountForTesting());
  m_clock.AdvanceMillis(1000);
  // At 1000 ms the draw finds no image and schedules the restore for the 2000 ms that remain.
  EXPECT_FALSE(m_decoder->GetCGImage());
  EXPECT_EQ(RxImageDecoderRemote::kRestoreScheduled, m_decoder->GetState());
  // Makes sure the socket thread has dealt with what the draw posted before the clock moves on.
  ASSERT_TRUE(m_rep->RunOnSocketThread([] {}));
  // 2999 ms after the release, one short of the restore time, nothing may have happened yet.
  m_clock.AdvanceMillis(1999);
  ASSERT_TRUE(m_rep->RunOnSocketThread([] {}));
  EXPECT_EQ(RxImageDecoderRemote::kRestoreScheduled, m_decoder->GetState());
  // From here the state may run on quickly, so the check below accepts anything from kDataReady to
  // kDecoded.
  m_clock.AdvanceMillis(1);
  // The delayed restore runs on the session's socket thread and takes the
  // bytes from the cache.
  ASSERT_TRUE(RunMainUntil([&] { return m_decoder->GetState() >= RxImageDecoderRemote::kDataReady &&
                                        m_decoder->GetState() <= RxImageDecoderRemote::kDecoded; }));
  ASSERT_TRUE(WaitDecoded());
  EXPECT_EQ(RxImageDecoderRemote::kDecoded, m_decoder->GetState());
  EXPECT_TRUE(m_decoder->GetCGImage());
}

TEST_F(RxImageDecoderRestoreTest, ADrawAfterTheRestoreTimeRestoresAtOnce) {
  Decode();
  m_decoder->FreeImageResource(3000);
  // Exactly 3000 ms counts as past the restore time.
  m_clock.AdvanceMillis(3000);
  // This draw still returns nothing: it starts the restore, and the decode ends later on its own
  // thread.
  EXPECT_FALSE(m_decoder->GetCGImage());
  ASSERT_TRUE(WaitDecoded());
  EXPECT_EQ(RxImageDecoderRemote::kDecoded, m_decoder->GetState());
  // No package arrives after the release, so the bytes come from the cache, yet the method still
  // names the server that delivered them first.
  EXPECT_EQ(RxImageDecoderRemote::kLoadOriginalFromServer, m_decoder->GetDataLoadMethod());
}

TEST_F(RxImageDecoderRestoreTest, ARestoreWithoutCachedBytesAsksTheServerAgain) {
  Decode();
  // The entry has to be removed under the scoped key; the bare signature would not find it.
  ASSERT_TRUE(m_context->GetImageCache()->RemoveData(CacheKey(kSignature), static_cast<uint32_t>(m_png.size())));
  m_decoder->FreeImageResource(0);
  // With a restore time of 0 the draw restores at once, finds the cache empty and turns to the
  // server.
  EXPECT_FALSE(m_decoder->GetCGImage());
  EXPECT_EQ(RxImageDecoderRemote::kDataRequestedAgain, m_decoder->GetState());
  // The earlier method is cleared because no bytes are loaded any more; it is set again when the
  // answer arrives.
  EXPECT_EQ(RxImageDecoderRemote::kLoadNone, m_decoder->GetDataLoadMethod());
  ASSERT_TRUE(m_rep->RunOnSocketThread([] {}));
  // 4 is left from the first load; the repeated request is 10, which asks for the original bytes.
  EXPECT_EQ((std::vector<Bytes>{{0x04}, {0x0A}}), Sent());
  // The answer is taken in the state of the repeated request.
  ASSERT_TRUE(Deliver(kId, Data(1, m_png)));
  ASSERT_TRUE(WaitDecoded());
  EXPECT_EQ(RxImageDecoderRemote::kDecoded, m_decoder->GetState());
  EXPECT_EQ(RxImageDecoderRemote::kLoadOriginalFromServer, m_decoder->GetDataLoadMethod());
}

TEST_F(RxImageDecoderRestoreTest, ARestoreWhileDisconnectedWaitsForALaterDraw) {
  Decode();
  m_decoder->FreeImageResource(3000);
  // With the session closed, the early draw does not schedule a restore as it would while
  // connected. The state stays kReleased, from which a later draw can try again.
  m_context->Uninit();
  EXPECT_FALSE(m_decoder->GetCGImage());
  EXPECT_EQ(RxImageDecoderRemote::kReleased, m_decoder->GetState());
}

}  // namespace
}  // namespace quorvex
