// The host's audio streams: Opus packets made by opusenc, decoded per stream
// and acknowledged.

#include <opus/opus.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fakes/LogCapture.h"
#include "tests/graphics/GxTestSupport.h"
#include "tests/pepper/PrDisplayTestSupport.h"

namespace quorvex {
namespace {

using pepper_test::Bytes;
using pepper_test::DisplayFixture;
using pepper_test::SentPackages;

// 20 ms packets of a 440 Hz stereo tone, cut from the Ogg stream opusenc
// writes.
const std::vector<std::string>& TonePackets() {
  // The static makes opusenc and Python run once per process; later calls hand out the same
  // vector, so the reference returned stays good for every test here.
  static const std::vector<std::string> packets = [] {
    // The tone is 9600 frames, a fifth of a second, so it fills ten packets of 960 frames. An Ogg
    // page has 27 header bytes, the last one counting the lacing values, then those values, then
    // the data. A lacing value of 255 means the packet goes on: 600 bytes are laced as 255, 255,
    // 90. Since current is not cleared at a page's end, a packet may span two pages.
    gx_test::Blobs blobs = gx_test::MakeFixtures(R"PY(
import math, wave
with tempfile.TemporaryDirectory() as d:
    wav, ogg = os.path.join(d, 'tone.wav'), os.path.join(d, 'tone.opus')
    with wave.open(wav, 'wb') as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(48000)
        frames = bytearray()
        for i in range(48000 // 5):
            v = int(8000 * math.sin(2 * math.pi * 440 * i / 48000))
            frames += struct.pack('<hh', v, v)
        w.writeframes(bytes(frames))
    subprocess.run(['opusenc', '--quiet', '--framesize', '20', '--bitrate', '64', wav, ogg],
                   check=True, timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    data = open(ogg, 'rb').read()
packets, current, pos = [], b'', 0
while pos < len(data):
    assert data[pos:pos + 4] == b'OggS'
    count = data[pos + 26]
    lacing = data[pos + 27:pos + 27 + count]
    pos += 27 + count
    for size in lacing:
        current += data[pos:pos + size]
        pos += size
        if size < 255:
            packets.append(current)
            current = b''
# The first two are the stream's headers.
for i, packet in enumerate(packets[2:]):
    emit('%03d' % i, packet)
)PY");
    std::vector<std::string> out;
    // The names are zero-padded numbers, so their text order is the packets' order, which a
    // decoder depends on.
    for (auto& [name, packet] : blobs) out.push_back(packet);
    return out;
  }();
  return packets;
}

// What a fresh decoder makes of the packets, 960 stereo frames each.
std::vector<std::string> ReferencePcm(const std::vector<std::string>& packets) {
  // An Opus decoder carries state from one packet to the next. Entry i therefore matches only a
  // stream that was fed packets 0 to i in this order, which is why the tests start each stream at
  // packet 0.
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
  std::vector<std::string> out;
  for (const std::string& packet : packets) {
    std::vector<int16_t> pcm(960 * 2);
    // The 960 is the room per channel, not the count of samples in the vector, which is twice
    // that.
    const int frames = opus_decode(decoder, reinterpret_cast<const unsigned char*>(packet.data()),
                                   static_cast<opus_int32>(packet.size()), pcm.data(), 960, 0);
    // A stereo frame of 16-bit samples takes 4 bytes, so 960 frames give 3840. A packet that fails
    // to decode still adds an empty entry, which keeps the indices in step with the packets.
    out.emplace_back(reinterpret_cast<const char*>(pcm.data()), frames > 0 ? frames * 4 : 0);
  }
  opus_decoder_destroy(decoder);
  return out;
}

// Lowest byte first: 48000 is 0xBB80 and goes out as 80 BB 00 00.
void PutU32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Builds a package as it travels: the kind byte, each field as 32 bits, then the tail unchanged.
// Package(5, {10}) is the five bytes 05 0A 00 00 00.
Bytes Package(uint8_t kind, std::initializer_list<uint32_t> fields, const std::string& tail = std::string()) {
  Bytes out{kind};
  for (uint32_t v : fields) PutU32(out, v);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Records what the display reports. Both callbacks write under the mutex, and the tests take it to
// read, after draining the audio runner so that the records are complete.
class AudioDelegate : public PrDisplayRemoteDelegate {
 public:
  struct Block {
    unsigned stream;
    unsigned timestamp;
    std::string pcm;
  };
  void OnPrDisplaySetAudioFormat(PrDisplayRemote*, unsigned streamId, unsigned sampleRate,
                                 unsigned blockSize) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    formats.push_back({streamId, sampleRate, blockSize});
  }
  void OnPrDisplayReceiveAudio(PrDisplayRemote*, unsigned streamId, unsigned timestamp, BlockStream* block) override {
    std::string pcm(block->GetSize(), '\0');
    block->GetIterator().PeekData(pcm.data(), block->GetSize());
    // The receiver owns the block, so the samples are copied out before it is deleted.
    delete block;
    std::lock_guard<std::mutex> lock(m_mutex);
    blocks.push_back({streamId, timestamp, std::move(pcm)});
  }
  std::mutex m_mutex;
  // One entry per report: stream id, sample rate, block size.
  std::vector<std::vector<unsigned>> formats;
  std::vector<Block> blocks;
};

// Posts a closure behind the work already queued and waits for it, so what was delivered before
// the call has been handled when it returns true. The event is shared because the closure may
// still run after a wait that gave up.
bool DrainAudioRunner() {
  auto done = std::make_shared<testing_support::Event>();
  PrDisplayRemote::AudioTaskRunner()->PostClosure(FROM_HERE, [done] { done->Signal(); });
  return done->Wait();
}

// The acknowledgements (kinds 5 and 13) among the sent packages, as they
// went out.
std::vector<Bytes> Acks(testing_support::FakeRepContext& context, uint32_t id) {
  std::vector<Bytes> acks;
  for (const Bytes& p : SentPackages(context, id)) {
    if (!p.empty() && (p[0] == 5 || p[0] == 13)) acks.push_back(p);
  }
  return acks;
}

class PrDisplayAudioTest : public DisplayFixture {
 protected:
  // The base comes first, as the display is connected through what it sets up. The id must not be
  // 0, since Deliver addresses the display by it.
  void SetUp() override {
    DisplayFixture::SetUp();
    m_display = Connected(&m_audio);
    m_id = IdOf(m_display);
    ASSERT_NE(m_id, 0u);
  }
  // A failed ASSERT leaves only this helper: the test is marked as failed but runs on.
  void Deliver(const Bytes& package) { ASSERT_TRUE(m_context->DeliverPackage(m_id, package)); }

  AudioDelegate m_audio;
  SmartPointer<PrDisplayRemote> m_display;
  uint32_t m_id = 0;
};

TEST_F(PrDisplayAudioTest, StreamZeroPacketsAreDecodedDeliveredAndAcknowledgedWithKind5) {
  const std::vector<std::string>& packets = TonePackets();
  ASSERT_GE(packets.size(), 8u);
  const std::vector<std::string> reference = ReferencePcm(packets);
  // Kind 2 sets stream 0's rate and block size; 3840 bytes are one 20 ms packet, 960 frames of 4
  // bytes. Kind 3 then carries a sequence number, a timestamp and a block size before the Opus
  // data.
  Deliver(Package(2, {48000, 3840}));
  for (uint32_t i = 0; i < 4; ++i) Deliver(Package(3, {10 + i, 1000 + 20 * i, 3840}, packets[i]));
  ASSERT_TRUE(DrainAudioRunner());

  std::lock_guard<std::mutex> lock(m_audio.m_mutex);
  EXPECT_EQ(m_audio.formats, (std::vector<std::vector<unsigned>>{{0, 48000, 3840}}));
  ASSERT_EQ(m_audio.blocks.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(m_audio.blocks[i].stream, 0u);
    EXPECT_EQ(m_audio.blocks[i].timestamp, 1000 + 20 * i);
    EXPECT_EQ(m_audio.blocks[i].pcm, reference[i]);
  }
  std::vector<Bytes> expected;
  // Stream 0's acknowledgement holds the sequence number alone, so 10 to 13 must come back in the
  // order sent.
  for (uint32_t i = 0; i < 4; ++i) expected.push_back(Package(5, {10 + i}));
  EXPECT_EQ(Acks(*m_context, m_id), expected);
  EXPECT_GE(m_context->Flushes(), 4);
}

TEST_F(PrDisplayAudioTest, NumberedStreamsDecodeIntoTheirBlockSizeAndAreAcknowledgedWithKind13) {
  const std::vector<std::string>& packets = TonePackets();
  const std::vector<std::string> reference = ReferencePcm(packets);
  // A block longer than a packet decodes to: the rest stays silent.
  Deliver(Package(11, {7, 48000, 7680}));
  // Kind 12 names the stream, the sequence number and the timestamp but no block size; that comes
  // from the stream's kind 11 format. Its acknowledgement, kind 13, repeats the stream and the
  // sequence number and leaves the timestamp out.
  Deliver(Package(12, {7, 40, 555}, packets[0]));
  Deliver(Package(12, {7, 41, 575}, packets[1]));
  ASSERT_TRUE(DrainAudioRunner());
  {
    std::lock_guard<std::mutex> lock(m_audio.m_mutex);
    ASSERT_EQ(m_audio.blocks.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(m_audio.blocks[i].stream, 7u);
      ASSERT_EQ(m_audio.blocks[i].pcm.size(), 7680u);
      EXPECT_EQ(m_audio.blocks[i].pcm.substr(0, 3840), reference[i]);
      EXPECT_EQ(m_audio.blocks[i].pcm.substr(3840), std::string(3840, '\0'));
    }
  }
  EXPECT_EQ(Acks(*m_context, m_id), (std::vector<Bytes>{Package(13, {7, 40}), Package(13, {7, 41})}));
}

TEST_F(PrDisplayAudioTest, StreamsWithoutABlockSizeAndUndecodablePacketsAreNotAcknowledged) {
  const std::vector<std::string>& packets = TonePackets();
  // Unknown stream: created without a block size, nothing decodes.
  Deliver(Package(12, {9, 1, 0}, packets[0]));
  // Rate 0 closes stream 7; its next packet finds a new stream without a
  // block size. Closing a stream that never existed is still reported.
  Deliver(Package(11, {7, 48000, 3840}));
  // The one packet here that meets an open stream with a block size and valid data, hence the
  // single acknowledgement expected below.
  Deliver(Package(12, {7, 2, 0}, packets[0]));
  Deliver(Package(11, {7, 0, 0}));
  Deliver(Package(12, {7, 3, 0}, packets[1]));
  Deliver(Package(11, {8, 0, 0}));
  // No Opus packet, and a block too small for a 20 ms packet.
  Deliver(Package(11, {4, 48000, 3840}));
  Deliver(Package(12, {4, 4, 0}, std::string("\xFF\xFF\xFF\xFF\xFF", 5)));
  // 400 bytes hold 100 stereo frames, while the packet decodes to 960.
  Deliver(Package(3, {5, 0, 400}, packets[2]));
  ASSERT_TRUE(DrainAudioRunner());

  EXPECT_EQ(Acks(*m_context, m_id), (std::vector<Bytes>{Package(13, {7, 2})}));
  std::lock_guard<std::mutex> lock(m_audio.m_mutex);
  // Streams opened by a bare packet, 9 and the second 7, report no format. A close is reported as
  // rate 0 and size 0.
  EXPECT_EQ(m_audio.formats,
            (std::vector<std::vector<unsigned>>{{7, 48000, 3840}, {7, 0, 0}, {8, 0, 0}, {4, 48000, 3840}}));
  EXPECT_EQ(m_audio.blocks.size(), 1u);
}

TEST_F(PrDisplayAudioTest, AStreamZeroPacketCarriesItsOwnBlockSize) {
  const std::vector<std::string>& packets = TonePackets();
  const std::vector<std::string> reference = ReferencePcm(packets);
  // The third field gives the block size, so stream 0 plays without any format package and the
  // delegate hears of no format.
  Deliver(Package(3, {77, 9, 3840}, packets[0]));
  ASSERT_TRUE(DrainAudioRunner());
  EXPECT_EQ(Acks(*m_context, m_id), (std::vector<Bytes>{Package(5, {77})}));
  std::lock_guard<std::mutex> lock(m_audio.m_mutex);
  EXPECT_TRUE(m_audio.formats.empty());
  ASSERT_EQ(m_audio.blocks.size(), 1u);
  EXPECT_EQ(m_audio.blocks[0].pcm, reference[0]);
}

TEST_F(PrDisplayAudioTest, OversizedBlockSizesAreRefusedBeforeAnyAllocation) {
  const std::vector<std::string>& packets = TonePackets();
  // Far beyond what the allocator would give: a try would end the test.
  Deliver(Package(2, {48000, 0xFFFFFFF0u}));
  Deliver(Package(11, {3, 48000, 0x7FFFFFFFu}));
  Deliver(Package(3, {1, 0, 0xFFFFFFFFu}, packets[0]));
  // Stream 3's format was refused above, so this packet finds no block size to decode into.
  Deliver(Package(12, {3, 2, 0}, packets[0]));
  // The bound itself is allowed.
  Deliver(Package(3, {3, 0, PrDisplayRemote::kDefaultMaxAudioBlockBytes}, packets[0]));
  // One byte past the bound is refused, which fixes the limit as inclusive.
  Deliver(Package(3, {4, 0, PrDisplayRemote::kDefaultMaxAudioBlockBytes + 1}, packets[0]));
  ASSERT_TRUE(DrainAudioRunner());
  EXPECT_EQ(Acks(*m_context, m_id), (std::vector<Bytes>{Package(5, {3})}));
  std::lock_guard<std::mutex> lock(m_audio.m_mutex);
  EXPECT_TRUE(m_audio.formats.empty());
  ASSERT_EQ(m_audio.blocks.size(), 1u);
  // The block has the full size asked for, although the packet fills only its first 3840 bytes.
  EXPECT_EQ(m_audio.blocks[0].pcm.size(), PrDisplayRemote::kDefaultMaxAudioBlockBytes);
}

// A line counts once, however often the fragment occurs in it.
size_t CountLines(const testing_support::LogCapture& log, const std::string& fragment) {
  size_t count = 0;
  for (const std::string& line : log.Lines()) count += line.find(fragment) != std::string::npos ? 1 : 0;
  return count;
}

TEST_F(PrDisplayAudioTest, AHostOpensAtMostSixteenStreamsAndTheRestAreRefusedWithOneLogLine) {
  const std::vector<std::string>& packets = TonePackets();
  testing_support::LogCapture log;
  const uint32_t limit = PrDisplayRemote::kDefaultMaxAudioStreamsPerDisplay;
  // Formats and bare packets alike open streams; the ones past the limit
  // are refused, whatever opened the others.
  for (uint32_t id = 100; id < 100 + limit + 4; ++id) Deliver(Package(11, {id, 48000, 3840}));
  // With a limit of 16, streams 100 to 115 are open by now and 116 to 119 were refused. These
  // forty packets and the one for 116 find no room either, while stream 100 still decodes.
  for (uint32_t id = 500; id < 540; ++id) Deliver(Package(12, {id, 1, 0}, packets[0]));
  Deliver(Package(12, {100 + limit, 2, 0}, packets[0]));
  Deliver(Package(12, {100, 3, 0}, packets[0]));
  // Closing one makes room for one.
  Deliver(Package(11, {101, 0, 0}));
  Deliver(Package(11, {900, 48000, 3840}));
  Deliver(Package(12, {900, 4, 0}, packets[1]));
  ASSERT_TRUE(DrainAudioRunner());

  size_t streams = 0;
  auto counted = std::make_shared<testing_support::Event>();
  // The count is taken on the audio runner, behind the deliveries, and the signal comes after the
  // write, so the test reads a finished value.
  PrDisplayRemote::AudioTaskRunner()->PostClosure(FROM_HERE, [&, counted] {
    streams = m_display->AudioInputStreamCountForTesting();
    counted->Signal();
  });
  ASSERT_TRUE(counted->Wait());
  EXPECT_EQ(streams, size_t{limit});
  EXPECT_EQ(Acks(*m_context, m_id), (std::vector<Bytes>{Package(13, {100, 3}), Package(13, {900, 4})}));
  {
    std::lock_guard<std::mutex> lock(m_audio.m_mutex);
    // The limit's worth of accepted formats, then the close of 101, then the format of 900;
    // refused streams report nothing.
    ASSERT_EQ(m_audio.formats.size(), size_t{limit} + 2);
    EXPECT_EQ(m_audio.formats[limit - 1], (std::vector<unsigned>{100 + limit - 1, 48000, 3840}));
    EXPECT_EQ(m_audio.formats[limit], (std::vector<unsigned>{101, 0, 0}));
  }
  // 4 formats and 41 packets were refused, yet the log has one line for them.
  EXPECT_EQ(CountLines(log, "audio streams"), 1u);
}

TEST_F(PrDisplayAudioTest, CutShortFormatPackagesAreDroppedWithOneLogLineEach) {
  testing_support::LogCapture log;
  // 13 bytes: the kind, then id, rate and block size of 4 bytes each. The cuts leave 5, 7 and 12
  // of them.
  const Bytes whole = Package(11, {7, 48000, 3840});
  // Cut after the stream id, inside the rate, inside the block size.
  for (size_t size : {size_t{5}, size_t{7}, whole.size() - 1}) Deliver(Bytes(whole.begin(), whole.begin() + size));
  // Stream 0's format has no id and is 9 bytes long; without its last two it ends inside the block
  // size.
  const Bytes zero = Package(2, {48000, 3840});
  Deliver(Bytes(zero.begin(), zero.end() - 2));
  ASSERT_TRUE(DrainAudioRunner());
  std::lock_guard<std::mutex> lock(m_audio.m_mutex);
  EXPECT_TRUE(m_audio.formats.empty());
  EXPECT_EQ(CountLines(log, "cut-short audio format package"), 4u);
}

}  // namespace
}  // namespace quorvex
