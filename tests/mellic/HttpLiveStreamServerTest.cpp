#include "mellic/HttpLiveStreamServer.h"

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/FileSystem.h"
#include "mellic/HttpLiveStreamStorage.h"
#include "mellic/HttpProxySeekStream.h"
#include "testing/LoopbackHttp.h"
#include "testing/MediaFixtures.h"
#include "testing/Nginx.h"
#include "testing/TempDir.h"

namespace {

using quorvex::FileSystem;
using quorvex::HttpLiveStreamContentHandler;
using quorvex::HttpLiveStreamResource;
using quorvex::HttpLiveStreamSegment;
using quorvex::HttpLiveStreamServer;
using quorvex::HttpLiveStreamStorage;
using quorvex::HttpProxyLiveStreamContentHandler;
using quorvex::HttpProxySeekStream;
using quorvex::HttpProxySeekStreamRequestHandler;
using quorvex::HttpRequestHeader;
using quorvex::HttpResponseHeader;
using quorvex::HttpServerContentHandler;
using quorvex::SmartPointer;
using testing_support::BodyOfAnswer;
using testing_support::FetchLoopback;
using testing_support::HeadOfAnswer;
using testing_support::MediaSpec;
using testing_support::RunTool;

constexpr int kWaitMs = 180000;

std::string Caches() { return FileSystem::Instance()->GetSystemDirectory(FileSystem::kCachesDirectory).GetString(); }

// The port and request target of a local URL.
bool SplitLocalUrl(const std::string& url, unsigned short* port, std::string* target) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.compare(0, prefix.size(), prefix) != 0) return false;
  const size_t slash = url.find('/', prefix.size());
  if (slash == std::string::npos) return false;
  *port = static_cast<unsigned short>(std::stoi(url.substr(prefix.size(), slash - prefix.size())));
  *target = url.substr(slash);
  return true;
}

std::string Get(const std::string& url, const std::string& extraHeaders = "") {
  unsigned short port = 0;
  std::string target;
  if (!SplitLocalUrl(url, &port, &target)) return "";
  return FetchLoopback(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n", nullptr,
                       kWaitMs);
}

std::string LocationOf(const std::string& answer) {
  HttpResponseHeader head;
  head.FromString(HeadOfAnswer(answer));
  return head.QueryHeader("Location");
}

// ---------------------------------------------------------------------------
// Answers of the playlist and segment handler, without sockets.

class LiveStreamContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_storage = HttpLiveStreamStorage::Instance();
    m_storage->ClearAll();
    ASSERT_TRUE(m_storage->InitStoragePath(Caches() + "/video_temp"));
    m_resource = m_storage->CreateResource("stream-0", "u0");
    ASSERT_TRUE(m_resource);
    m_segment = m_resource->CreateNewSegment();
    std::string bytes(1000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    std::ofstream(m_segment->GetPath(), std::ios::binary) << bytes;
    m_bytes = bytes;
  }
  void TearDown() override { m_storage->ClearAll(); }

  struct Answer {
    int result = -1;
    std::string head;
    std::string body;
  };
  static Answer Ask(const std::string& path, const std::string& range) {
    HttpRequestHeader request;
    request.FromString("GET " + path + " HTTP/1.1\r\n" + (range.empty() ? "" : "Range: " + range + "\r\n") + "\r\n");
    SmartPointer<HttpLiveStreamContentHandler> handler(new HttpLiveStreamContentHandler());
    HttpResponseHeader response;
    Answer answer;
    answer.result = handler->WriteRequestHeader(request, response);
    answer.head = response.ToString();
    if (answer.result != HttpServerContentHandler::kResponseReady) return answer;
    for (int calls = 0; calls < 1000; ++calls) {
      char buffer[300];
      unsigned long length = 0;
      HttpServerContentHandler::ResponseResultType result = HttpServerContentHandler::kResponseFailure;
      handler->ReadResponseContent(buffer, sizeof buffer, &length, &result, nullptr);
      if (result != HttpServerContentHandler::kResponseData) break;
      answer.body.append(buffer, length);
    }
    return answer;
  }

  SmartPointer<HttpLiveStreamStorage> m_storage;
  SmartPointer<HttpLiveStreamResource> m_resource;
  SmartPointer<HttpLiveStreamSegment> m_segment;
  std::string m_bytes;
};

TEST_F(LiveStreamContentTest, SegmentsWholeAndInRanges) {
  // Not complete yet: not served.
  EXPECT_EQ(Ask("/stream-0/s-0.ts", "").head, "HTTP/1.1 404 Not found\r\n\r\n");
  m_segment->SetDataComplete();
  struct Case {
    const char* range;
    int result;
    const char* head;
    size_t first;
    size_t count;
  } cases[] = {
      {"", 2, "HTTP/1.1 200 OK\r\nContent-Type: video/mpegts\r\nContent-Length: 1000\r\n\r\n", 0, 1000},
      {"bytes=0-", 2,
       "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mpegts\r\nContent-Length: 1000\r\n"
       "Content-Range: bytes 0-999/1000\r\n\r\n",
       0, 1000},
      {"bytes=10-19", 2,
       "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mpegts\r\nContent-Length: 10\r\n"
       "Content-Range: bytes 10-19/1000\r\n\r\n",
       10, 10},
      {"bytes=-100", 2,
       "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mpegts\r\nContent-Length: 100\r\n"
       "Content-Range: bytes 900-999/1000\r\n\r\n",
       900, 100},
      {"bytes=-5000", 2,
       "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mpegts\r\nContent-Length: 1000\r\n"
       "Content-Range: bytes 0-999/1000\r\n\r\n",
       0, 1000},
      {"bytes=990-5000", 2,
       "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mpegts\r\nContent-Length: 10\r\n"
       "Content-Range: bytes 990-999/1000\r\n\r\n",
       990, 10},
      {"bytes=1000-", 2, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\nContent-Length: 0\r\n\r\n",
       0, 0},
      {"items=0-1", 0, "", 0, 0},
      {"bytes=20-10", 0, "", 0, 0},
      {"bytes=-", 0, "", 0, 0},
      {"bytes=x-", 0, "", 0, 0},
  };
  for (const Case& c : cases) {
    const Answer answer = Ask("/stream-0/s-0.ts", c.range);
    EXPECT_EQ(answer.result, c.result) << c.range;
    if (c.result != 2) continue;
    EXPECT_EQ(answer.head, c.head) << c.range;
    EXPECT_EQ(answer.body, m_bytes.substr(c.first, c.count)) << c.range;
  }
  EXPECT_EQ(Ask("/stream-0/s-9.ts", "").head, "HTTP/1.1 404 Not found\r\n\r\n");
  EXPECT_EQ(Ask("/stream-7/s-0.ts", "").head, "HTTP/1.1 400 Bad request\r\n\r\n");
}

TEST_F(LiveStreamContentTest, PlaylistWaitsForItsFirstSegmentAndServesRanges) {
  Answer answer;
  std::thread request([&] { answer = Ask("/stream-0/index.m3u8", ""); });
  m_segment->SetDataComplete();
  m_resource->CreateNewSegment();
  request.join();
  const std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\ns-0.ts\n";
  EXPECT_EQ(answer.head,
            "HTTP/1.1 200 OK\r\nCache-Control: private, max-age=0\r\nContent-Type: application/vnd.apple.mpegurl\r\n"
            "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n");
  EXPECT_EQ(answer.body, text);
  const Answer part = Ask("/stream-0/index.m3u8", "bytes=1-6");
  EXPECT_EQ(part.body, "EXTM3U");
  EXPECT_NE(part.head.find("206 Partial Content"), std::string::npos);
  EXPECT_NE(part.head.find("Content-Range: bytes 1-6/" + std::to_string(text.size())), std::string::npos);

  // A conversion that ended without a complete first segment.
  SmartPointer<HttpLiveStreamResource> empty = m_storage->CreateResource("stream-1", "u1");
  empty->SetResourceComplete();
  EXPECT_EQ(Ask("/stream-1/index.m3u8", "").head, "HTTP/1.1 404 Not found\r\n\r\n");
}

// ---------------------------------------------------------------------------
// Content handler of the live-stream proxy.

TEST(HttpProxyLiveStreamContentHandlerTest, FeedsThePackerAndCancelStopsIt) {
  SmartPointer<HttpLiveStreamStorage> storage = HttpLiveStreamStorage::Instance();
  ASSERT_TRUE(storage->InitStoragePath(Caches() + "/video_temp"));
  SmartPointer<HttpLiveStreamResource> resource = storage->CreateResource("feed-0", "feed-url");
  SmartPointer<HttpProxyLiveStreamContentHandler> handler = HttpProxyLiveStreamContentHandler::Create("feed-0", "u");
  SmartPointer<quorvex::MPEGTSPacker> packer = handler->GetPacker();
  ASSERT_TRUE(packer);
  EXPECT_TRUE(handler->BeginContent(HttpRequestHeader(), HttpResponseHeader()));
  // Below the probe size nothing is read: the queue only grows.
  std::vector<uint8_t> chunk(HttpProxyLiveStreamContentHandler::kMaxQueuedBytes / 8, 0x47);
  for (int i = 0; i < 8; ++i) {
    EXPECT_FALSE(handler->NeedDelayContentRead());
    size_t consumed = 0;
    const uint8_t* output = reinterpret_cast<const uint8_t*>(1);
    size_t outputLength = 99;
    // Stop before the packer probes: it would have read the queue.
    if (i == 0) {
      ASSERT_TRUE(handler->ProcessContent(chunk.data(), chunk.size(), &consumed, &output, &outputLength));
      EXPECT_EQ(consumed, chunk.size());
      EXPECT_EQ(outputLength, 0u);
      continue;
    }
    packer->AddInputData(chunk.data(), 0);
  }
  handler->Cancel();
  EXPECT_FALSE(handler->GetPacker());
  EXPECT_TRUE(packer->IsStopped());
  EXPECT_TRUE(packer->IsFailed());
  EXPECT_TRUE(resource->IsComplete());
  const uint8_t* output = nullptr;
  size_t outputLength = 0;
  EXPECT_FALSE(handler->EndContent(&output, &outputLength));
  handler->Cancel();

  // No resource of that name: no packer, the transfer is refused.
  SmartPointer<HttpProxyLiveStreamContentHandler> orphan = HttpProxyLiveStreamContentHandler::Create("none", "u");
  EXPECT_FALSE(orphan->BeginContent(HttpRequestHeader(), HttpResponseHeader()));
  storage->ClearAll();
}

// ---------------------------------------------------------------------------
// The whole road: local media URL, redirect, playlist, segments.

class HttpLiveStreamServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_media = new testing_support::TempDir();
    MediaSpec spec;
    s_made = MakeMedia(s_media->path() + "/v.mp4", spec).ok;
    spec.container = "flv";
    s_made = s_made && MakeMedia(s_media->path() + "/v.flv", spec).ok;
    MediaSpec mp3{6, "libx264", "libmp3lame", "flv", 50, "320x180"};
    s_made = s_made && MakeMedia(s_media->path() + "/mp3.flv", mp3).ok;
    std::ofstream(s_media->path() + "/empty.mp4");
  }
  static void TearDownTestSuite() {
    delete s_media;
    s_media = nullptr;
  }
  static testing_support::ToolResult MakeMedia(const std::string& path, const MediaSpec& spec) {
    return testing_support::MakeMedia(path, spec);
  }

  void SetUp() override {
    ASSERT_TRUE(s_made);
    m_storage = HttpLiveStreamStorage::Instance();
    m_storage->ClearAll();
    ASSERT_TRUE(m_storage->InitStoragePath(Caches() + "/video_temp"));
    HttpProxySeekStream::Instance()->ClearKeyFrames();
    testing_support::Nginx::Options options;
    options.root = s_media->path();
    options.requestLog = m_logDir.path() + "/requests.log";
    ASSERT_TRUE(m_nginx.Start(m_logDir.path(), options));
    m_server = HttpLiveStreamServer::Instance();
  }
  void TearDown() override {
    m_server->CancelTasks();
    // Lets the shared HTTP server thread end, as later tests of this process
    // wait for it.
    m_server->ResetForTesting();
    m_nginx.Stop();
  }

  std::string OriginURL(const std::string& file) const {
    return "http://127.0.0.1:" + std::to_string(m_nginx.Port()) + "/" + file;
  }
  std::vector<std::string> OriginRequests() const {
    std::vector<std::string> lines;
    std::ifstream in(m_logDir.path() + "/requests.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Reloads the playlist as a player does until it ends; its last text.
  static std::string PlaylistUntilEnd(const std::string& url) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string answer = Get(url);
      if (answer.compare(0, 15, "HTTP/1.1 200 OK") != 0) return "";
      text = BodyOfAnswer(answer);
      if (text.find("#EXT-X-ENDLIST\n") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return text;
  }
  static std::vector<std::string> Segments(const std::string& playlist) {
    std::vector<std::string> names;
    std::istringstream lines(playlist);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] != '#') names.push_back(line);
    }
    return names;
  }

  static testing_support::TempDir* s_media;
  static bool s_made;
  testing_support::TempDir m_logDir;
  testing_support::Nginx m_nginx;
  SmartPointer<HttpLiveStreamStorage> m_storage;
  SmartPointer<HttpLiveStreamServer> m_server;
};

testing_support::TempDir* HttpLiveStreamServerTest::s_media = nullptr;
bool HttpLiveStreamServerTest::s_made = false;

TEST_F(HttpLiveStreamServerTest, ALocalMediaUrlBecomesAPlaylistOfPlayableSegments) {
  const std::string local = m_server->PrepareLiveStreamVideoURL(OriginURL("v.mp4"), "", "");
  const std::string redirect = Get(local, "Range: bytes=0-1\r\n");
  ASSERT_EQ(redirect.compare(0, 22, "HTTP/1.1 302 Found\r\nLo"), 0) << redirect;
  const std::string playlistURL = LocationOf(redirect);
  const std::string prefix = "http://127.0.0.1:" + std::to_string(m_server->GetServerPort()) + "/stream-";
  ASSERT_EQ(playlistURL.compare(0, prefix.size(), prefix), 0) << playlistURL;
  EXPECT_EQ(playlistURL.substr(playlistURL.size() - 11), "/index.m3u8");

  // The first answer comes once the first segment is closed.
  const std::string first = Get(playlistURL);
  EXPECT_EQ(first.compare(0, 15, "HTTP/1.1 200 OK"), 0) << first;
  EXPECT_NE(BodyOfAnswer(first).find("s-0.ts\n"), std::string::npos) << first;

  const std::string playlist = PlaylistUntilEnd(playlistURL);
  const std::vector<std::string> segments = Segments(playlist);
  EXPECT_GE(segments.size(), 4u) << playlist;
  const std::string base = playlistURL.substr(0, playlistURL.size() - 10);
  for (const std::string& segment : segments) {
    const testing_support::ToolResult probe = RunTool({"ffprobe", "-v", "error", "-show_streams", base + segment});
    EXPECT_TRUE(probe.ok) << segment << "\n" << probe.output;
  }
  const testing_support::ToolResult decode =
      RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", playlistURL, "-f", "null", "-"});
  EXPECT_TRUE(decode.ok) << decode.output;
  EXPECT_EQ(decode.output, "");
  EXPECT_NEAR(testing_support::ProbeDuration(playlistURL), 40.0, 10.0);

  // The player's two-byte probe went upstream as a request for everything.
  const std::vector<std::string> origin = OriginRequests();
  ASSERT_EQ(origin.size(), 1u);
  EXPECT_EQ(origin[0], "/v.mp4|-");
  // The same local URL again: the same playlist, nothing upstream.
  EXPECT_EQ(LocationOf(Get(local)), playlistURL);
  EXPECT_EQ(OriginRequests().size(), 1u);
}

TEST_F(HttpLiveStreamServerTest, UnsupportedSourcesEndTheirPlaylistWithoutStickingTheServer) {
  for (const char* file : {"mp3.flv", "empty.mp4", "missing.mp4"}) {
    SCOPED_TRACE(file);
    const std::string local = m_server->PrepareLiveStreamVideoURL(OriginURL(file), "", "");
    const std::string playlistURL = LocationOf(Get(local));
    ASSERT_FALSE(playlistURL.empty());
    EXPECT_EQ(Get(playlistURL), "HTTP/1.1 404 Not found\r\n\r\n");
  }
}

TEST_F(HttpLiveStreamServerTest, ASeekAsksTheOriginForTheNearestKeyFrameAndStartsAtAKeyFrame) {
  // A first conversion teaches the seek proxy the key frames and the head.
  const std::string whole = LocationOf(Get(m_server->PrepareLiveStreamVideoURL(OriginURL("v.flv"), "", "")));
  ASSERT_NE(PlaylistUntilEnd(whole).find("#EXT-X-ENDLIST"), std::string::npos);
  HttpProxySeekStream* seek = HttpProxySeekStream::Instance();
  const long long position = seek->QueryFilePosition(25);
  ASSERT_GT(position, 0);

  const std::string seekURL = HttpProxySeekStreamRequestHandler::EncodeVideoSeekURL(OriginURL("v.flv"), 25000);
  const std::string playlistURL = LocationOf(Get(m_server->PrepareLiveStreamVideoURL(seekURL, "", "")));
  ASSERT_NE(playlistURL, whole);
  const std::string playlist = PlaylistUntilEnd(playlistURL);
  const std::vector<std::string> segments = Segments(playlist);
  ASSERT_FALSE(segments.empty()) << playlist;
  const std::vector<std::string> origin = OriginRequests();
  ASSERT_EQ(origin.size(), 2u);
  EXPECT_EQ(origin[1], "/v.flv|bytes=" + std::to_string(position) + "-");

  std::string flags;
  double firstSeconds = -1;
  const std::string base = playlistURL.substr(0, playlistURL.size() - 10);
  ASSERT_TRUE(testing_support::ProbeFirstVideoPacket(base + segments[0], &flags, &firstSeconds));
  EXPECT_EQ(flags.substr(0, 1), "K");
  // About 15 seconds remain after the key frame at 26 s.
  EXPECT_NEAR(testing_support::ProbeDuration(playlistURL), 14.0, 10.0);

  // An MP4 cannot be demuxed from a key frame's range: the whole file is
  // fetched and the output still begins at a key frame after the seek point.
  // A new video starts with a fresh table, as the player's front end does.
  seek->ClearKeyFrames();
  const std::string mp4Seek = HttpProxySeekStreamRequestHandler::EncodeVideoSeekURL(OriginURL("v.mp4"), 25000);
  const std::string mp4Playlist = LocationOf(Get(m_server->PrepareLiveStreamVideoURL(mp4Seek, "", "")));
  const std::vector<std::string> mp4Segments = Segments(PlaylistUntilEnd(mp4Playlist));
  ASSERT_FALSE(mp4Segments.empty());
  ASSERT_EQ(OriginRequests().size(), 3u);
  EXPECT_EQ(OriginRequests()[2], "/v.mp4|-");
  const std::string mp4Base = mp4Playlist.substr(0, mp4Playlist.size() - 10);
  ASSERT_TRUE(testing_support::ProbeFirstVideoPacket(mp4Base + mp4Segments[0], &flags, &firstSeconds));
  EXPECT_EQ(flags.substr(0, 1), "K");
  EXPECT_NEAR(testing_support::ProbeDuration(mp4Playlist), 14.0, 10.0);
}

}  // namespace
