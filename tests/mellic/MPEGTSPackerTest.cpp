#include "mellic/MPEGTSPacker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mellic/HttpLiveStreamStorage.h"
#include "testing/fakes/TempDir.h"
#include "testing/fixtures/LiveStreamFixtures.h"
#include "testing/fixtures/MediaFixtures.h"

namespace {

using quorvex::HttpLiveStreamResource;
using quorvex::HttpLiveStreamSegment;
using quorvex::HttpLiveStreamStorage;
using quorvex::MPEGTSPacker;
using quorvex::SmartPointer;
using testing_support::MakeMedia;
using testing_support::MediaSpec;
using testing_support::ReadWholeFile;
using testing_support::RunTool;

constexpr uint32_t kWaitMs = 180000;

// Sources are made once per process, outside the per-test data root.
const std::string& Source(const std::string& key, const MediaSpec& spec) {
  static testing_support::TempDir* dir = new testing_support::TempDir();
  static std::map<std::string, std::string> made;
  auto found = made.find(key);
  if (found != made.end()) return found->second;
  const std::string path = dir->path() + "/" + key + "." + spec.container;
  const testing_support::ToolResult result = MakeMedia(path, spec);
  EXPECT_TRUE(result.ok) << result.output;
  return made[key] = path;
}

// Presentation times of the video packets of a file or playlist, in order.
std::vector<double> VideoPacketTimes(const std::string& path) {
  const testing_support::ToolResult result =
      RunTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time", "-of",
               "csv=p=0", path},
              120000, testing_support::ChildProcess::kStdout);
  std::vector<double> times;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) times.push_back(std::atof(line.c_str()));
  }
  return times;
}

class MPEGTSPackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_storage = HttpLiveStreamStorage::Instance();
    ASSERT_TRUE(testing_support::ResetLiveStreamStorage());
  }
  void TearDown() override {
    m_storage->ClearAll();
  }

  // Runs a whole conversion of bytes, fed in chunks of chunk bytes.
  SmartPointer<MPEGTSPacker> Convert(const std::string& bytes, int64_t seekMs = 0, size_t chunk = 65536) {
    m_resource = m_storage->CreateResource("stream-" + std::to_string(m_next), "u" + std::to_string(m_next));
    ++m_next;
    SmartPointer<MPEGTSPacker> packer(new MPEGTSPacker(m_resource));
    packer->SetSeekStart(seekMs);
    EXPECT_TRUE(packer->Start());
    for (size_t at = 0; at < bytes.size(); at += chunk) {
      packer->AddInputData(reinterpret_cast<const uint8_t*>(bytes.data()) + at, std::min(chunk, bytes.size() - at));
    }
    packer->EndInputData();
    EXPECT_TRUE(packer->GetWaitableThread()->WaitForTimeout(kWaitMs));
    return packer;
  }

  // The listed segments' paths, and the playlist written beside them.
  std::vector<std::string> ListedSegments(std::string* playlistPath) {
    std::vector<std::string> paths;
    const std::string text = m_resource->GetIndexList();
    *playlistPath = m_resource->GetDirectory() + "/index.m3u8";
    std::ofstream(*playlistPath) << text;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] != '#') paths.push_back(m_resource->GetDirectory() + "/" + line);
    }
    return paths;
  }

  SmartPointer<HttpLiveStreamStorage> m_storage;
  SmartPointer<HttpLiveStreamResource> m_resource;
  int m_next = 0;
};

TEST_F(MPEGTSPackerTest, RemuxesAFortySecondSourceIntoPlayableSegments) {
  const std::string source = Source("mp4", MediaSpec());
  SmartPointer<MPEGTSPacker> packer = Convert(ReadWholeFile(source));
  EXPECT_FALSE(packer->IsFailed());
  ASSERT_TRUE(m_resource->IsComplete());
  std::string playlist;
  const std::vector<std::string> segments = ListedSegments(&playlist);
  EXPECT_GE(segments.size(), 4u);
  EXPECT_LE(segments.size(), 5u);
  EXPECT_NE(m_resource->GetIndexList().find("#EXT-X-ENDLIST\n"), std::string::npos);
  for (const std::string& segment : segments) {
    const testing_support::ToolResult probe = RunTool({"ffprobe", "-v", "error", "-show_streams", segment});
    EXPECT_TRUE(probe.ok) << segment << "\n" << probe.output;
    EXPECT_NE(probe.output.find("codec_name=h264"), std::string::npos) << segment;
    EXPECT_NE(probe.output.find("codec_name=aac"), std::string::npos) << segment;
  }
  const testing_support::ToolResult decode =
      RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", playlist, "-f", "null", "-"});
  EXPECT_TRUE(decode.ok) << decode.output;
  EXPECT_EQ(decode.output, "");
  const double duration = testing_support::ProbeDuration(playlist);
  EXPECT_NEAR(duration, 40.0, 10.0);
  std::string flags;
  double first = -1;
  ASSERT_TRUE(testing_support::ProbeFirstVideoPacket(segments.front(), &flags, &first));
  EXPECT_EQ(flags.substr(0, 1), "K");

  // The demuxer's key frames went to the resource's seek table in whole
  // seconds; an MP4 cannot be demuxed from a key frame's range, so no head
  // is kept.
  const SmartPointer<quorvex::VideoSeekTable>& seek = m_resource->GetSeekTable();
  EXPECT_EQ(seek->QueryFilePosition(0), seek->QueryFilePosition(-5));
  EXPECT_GT(seek->QueryFilePosition(39), seek->QueryFilePosition(0));
  std::vector<unsigned char> head;
  EXPECT_FALSE(seek->CopyProbeData(&head));
}

TEST_F(MPEGTSPackerTest, AnFlvHeadAndKeyFramesGoToTheSeekTable) {
  MediaSpec spec;
  spec.container = "flv";
  const std::string bytes = ReadWholeFile(Source("flv", spec));
  SmartPointer<MPEGTSPacker> packer = Convert(bytes);
  EXPECT_FALSE(packer->IsFailed());
  const SmartPointer<quorvex::VideoSeekTable>& seek = m_resource->GetSeekTable();
  std::vector<unsigned char> head;
  ASSERT_TRUE(seek->CopyProbeData(&head));
  ASSERT_FALSE(head.empty());
  EXPECT_LE(head.size(), MPEGTSPacker::kProbeBytes);
  EXPECT_EQ(std::string(head.begin(), head.end()), bytes.substr(0, head.size()));
  // Key frames every two seconds: 25 s lies halfway, the earlier one wins.
  const long long at24 = seek->QueryFilePosition(24);
  EXPECT_GT(at24, static_cast<long long>(head.size()));
  EXPECT_EQ(seek->QueryFilePosition(25), at24);
  EXPECT_GT(seek->QueryFilePosition(26), at24);
  // Each position is the start of a video tag (type 9) holding a key frame.
  ASSERT_LT(static_cast<size_t>(at24) + 12, bytes.size());
  EXPECT_EQ(bytes[at24], 9);
  EXPECT_EQ((static_cast<unsigned char>(bytes[at24 + 11]) >> 4), 1);
}

// The output begins at the first video key frame at or after the seek
// point, for either container (their time bases differ: 1/1000 for FLV,
// 1/12800 for this MP4).
TEST_F(MPEGTSPackerTest, ASeekStartsAtTheFirstKeyFrameAtOrAfterIt) {
  struct Case {
    const char* container;
    int64_t seekMs;
    double expectedKeyFrame;  // seconds in the source; key frames every 2 s
  } cases[] = {{"mp4", 25000, 26.0}, {"flv", 25000, 26.0}, {"mp4", 999, 0.0}, {"flv", 24000, 24.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.container) + " " + std::to_string(c.seekMs));
    MediaSpec spec;
    spec.container = c.container;
    const std::string source = Source(c.container, spec);
    const std::vector<double> keys = testing_support::ProbeKeyFrameTimes(source);
    ASSERT_FALSE(keys.empty());
    SmartPointer<MPEGTSPacker> packer = Convert(ReadWholeFile(source), c.seekMs);
    EXPECT_FALSE(packer->IsFailed());
    std::string playlist;
    const std::vector<std::string> segments = ListedSegments(&playlist);
    ASSERT_FALSE(segments.empty());
    std::string flags;
    double first = -1;
    ASSERT_TRUE(testing_support::ProbeFirstVideoPacket(segments.front(), &flags, &first));
    EXPECT_EQ(flags.substr(0, 1), "K");
    // Time stamps run from the seek point: the first key frame sits at its
    // distance from it, plus the muxer's constant start delay.
    const double startSeconds = static_cast<double>(c.seekMs / 1000);
    const double expected = c.expectedKeyFrame - startSeconds;
    EXPECT_NEAR(first - 1.4, expected, 0.2) << "first video packet at " << first;
    const double duration = testing_support::ProbeDuration(playlist);
    EXPECT_NEAR(duration, 40.0 - c.expectedKeyFrame, 10.0);
  }
}

TEST_F(MPEGTSPackerTest, UnsupportedSourcesEndTheResourceWithoutSegments) {
  struct Case {
    const char* name;
    MediaSpec spec;
  } cases[] = {
      {"mp3", {6, "libx264", "libmp3lame", "flv", 50, "320x180"}},
      {"silent", {6, "libx264", "", "mp4", 50, "320x180"}},
      {"mpeg4", {6, "mpeg4", "aac", "mp4", 50, "320x180"}},
      {"empty", {}},
      {"garbage", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    if (std::string(c.name) == "garbage") bytes = std::string(300000, '\x5a');
    if (!c.spec.videoCodec.empty() && std::string(c.name) != "empty" && std::string(c.name) != "garbage") {
      bytes = ReadWholeFile(Source(c.name, c.spec));
      ASSERT_FALSE(bytes.empty());
    }
    SmartPointer<MPEGTSPacker> packer = Convert(bytes);
    EXPECT_TRUE(packer->IsFailed());
    EXPECT_TRUE(m_resource->IsComplete());
    EXPECT_FALSE(m_resource->WaitIndexReady(0));
    EXPECT_EQ(m_resource->GetIndexList(), "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-ENDLIST\n");
    // Nothing playable: no folder stays behind.
    EXPECT_FALSE(std::filesystem::exists(m_resource->GetDirectory()));
  }
}

TEST_F(MPEGTSPackerTest, AShortSourceIsProbedWhenItsBodyEnds) {
  MediaSpec spec;
  spec.seconds = 3;
  const std::string bytes = ReadWholeFile(Source("short", spec));
  ASSERT_LT(bytes.size(), MPEGTSPacker::kProbeBytes);
  SmartPointer<MPEGTSPacker> packer = Convert(bytes, 0, 1000);
  EXPECT_FALSE(packer->IsFailed());
  EXPECT_EQ(m_resource->GetIndexList(), "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\ns-0.ts\n#EXT-X-ENDLIST\n");
}

// Time stamps that jump (a splice of two recordings, or a source whose clock
// starts far from zero) move the segment clock with them: the segments
// follow the real duration instead of one being cut per packet until the
// clock catches up, and the output's time line runs on across the jump.
TEST_F(MPEGTSPackerTest, TimeStampJumpsKeepSegmentsToTheRealDuration) {
  MediaSpec spec;
  spec.seconds = 10;
  spec.container = "mpegts";
  const std::string clip = Source("ts-clip", spec);
  const std::string late = clip + ".late.ts";
  const testing_support::ToolResult shifted = RunTool(
      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", clip, "-c", "copy", "-output_ts_offset", "10000", late});
  ASSERT_TRUE(shifted.ok) << shifted.output;
  const std::string early = ReadWholeFile(clip);
  const std::string later = ReadWholeFile(late);
  struct Case {
    const char* name;
    std::string bytes;
    double seconds;
  } cases[] = {
      {"clock starting far from zero", later, 10},
      {"forward jump", early + later, 20},
      {"backward jump", later + early, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmartPointer<MPEGTSPacker> packer = Convert(c.bytes);
    EXPECT_FALSE(packer->IsFailed());
    std::string playlist;
    const std::vector<std::string> segments = ListedSegments(&playlist);
    EXPECT_GE(segments.size(), 1u);
    EXPECT_LE(segments.size(), static_cast<size_t>(c.seconds / MPEGTSPacker::kSegmentDuration) + 1);
    const std::vector<double> times = VideoPacketTimes(playlist);
    ASSERT_FALSE(times.empty());
    double largestStep = 0;
    for (size_t i = 1; i < times.size(); ++i) largestStep = std::max(largestStep, std::fabs(times[i] - times[i - 1]));
    EXPECT_LT(largestStep, 1.0);
    EXPECT_NEAR(times.back() - times.front(), c.seconds, 1.0);
  }
}

TEST_F(MPEGTSPackerTest, StopEndsTheConversionWhileWaitingOrWithDataQueued) {
  const std::string bytes = ReadWholeFile(Source("mp4", MediaSpec()));
  for (size_t fed : {size_t{0}, size_t{200000}, bytes.size() / 2}) {
    SCOPED_TRACE(fed);
    m_resource = m_storage->CreateResource("stop-" + std::to_string(fed), "stop" + std::to_string(fed));
    SmartPointer<MPEGTSPacker> packer(new MPEGTSPacker(m_resource));
    ASSERT_TRUE(packer->Start());
    packer->AddInputData(reinterpret_cast<const uint8_t*>(bytes.data()), fed);
    // The input never ends: only the stop can end the conversion.
    EXPECT_TRUE(packer->Stop(false));
    EXPECT_TRUE(packer->IsFailed());
    EXPECT_TRUE(m_resource->IsComplete());
    EXPECT_EQ(m_resource->GetIndexList().find("s-"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(m_resource->GetDirectory()));
  }
}

// A stop that lands while the packer is between its stop check and re-arming
// its data event must still end the conversion. Small pieces keep the packer
// going round its probing loop while the stop comes in; a lost stop would
// leave Stop waiting for ever, so it is waited for with a bound.
TEST_F(MPEGTSPackerTest, AStopAmongArrivingDataIsNeverLost) {
  const uint8_t piece[16] = {};
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    m_resource = m_storage->CreateResource("race-" + std::to_string(round), "race" + std::to_string(round));
    SmartPointer<MPEGTSPacker> packer(new MPEGTSPacker(m_resource));
    ASSERT_TRUE(packer->Start());
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
      // Well below the probe size, so that only the stop ends the wait.
      for (int i = 0; i < 4096 && feeding.load(); ++i) packer->AddInputData(piece, sizeof piece);
    });
    while (packer->GetQueuedBytes() < 64 * sizeof piece) std::this_thread::yield();
    std::promise<bool> stopped;
    std::future<bool> result = stopped.get_future();
    std::thread stopper([&] { stopped.set_value(packer->Stop(false)); });
    const bool ended = result.wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready;
    feeding = false;
    feeder.join();
    if (!ended) {
      // The stopper still uses this frame: nothing can be unwound safely.
      std::fprintf(stderr, "round %d: the stop was lost, the packer still waits for data\n", round);
      std::abort();
    }
    stopper.join();
    EXPECT_TRUE(result.get());
    EXPECT_TRUE(packer->IsFailed());
  }
}

}  // namespace
