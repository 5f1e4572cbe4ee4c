#include "mellic/HttpLiveStreamServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mellic/HttpLiveStreamStorage.h"
#include "mellic/HttpProxySeekStream.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/TempDir.h"
#include "testing/fixtures/LiveStreamFixtures.h"
#include "testing/fixtures/MediaFixtures.h"
#include "testing/process/SocketTestSupport.h"
#include "testing/process/ThreadTestSupport.h"
#include "testing/servers/LoopbackHttp.h"
#include "testing/servers/Nginx.h"

namespace {

using quorvex::HttpLiveStreamContentHandler;
using quorvex::HttpLiveStreamResource;
using quorvex::HttpLiveStreamSegment;
using quorvex::HttpLiveStreamServer;
using quorvex::HttpLiveStreamStorage;
using quorvex::HttpProxyLiveStreamContentHandler;
using quorvex::LiveStreamConversions;
using quorvex::HttpProxySeekStream;
using quorvex::HttpProxySeekStreamRequestHandler;
using quorvex::HttpRequestHeader;
using quorvex::HttpResponseHeader;
using quorvex::HttpServerContentHandler;
using quorvex::SmartPointer;
using testing_support::BodyOfAnswer;
using testing_support::CachesDirectory;
using testing_support::FetchLoopback;
using testing_support::HeadOfAnswer;
using testing_support::MediaSpec;
using testing_support::RunTool;
using testing_support::SplitLoopbackUrl;

constexpr int kWaitMs = 180000;

std::string Get(const std::string& url, const std::string& extraHeaders = "") {
  unsigned short port = 0;
  std::string target;
  if (!SplitLoopbackUrl(url, &port, &target)) return "";
  return FetchLoopback(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n", nullptr,
                       kWaitMs);
}

// File position of the video key frame in the given whole second of an FLV,
// as its demuxer reports it; -1 when there is none.
long long KeyFramePosition(const std::string& path, int second) {
  const testing_support::ToolResult result =
      RunTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time,pos,flags", "-of",
               "csv=p=0", path},
              120000, testing_support::ChildProcess::kStdout);
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    double seconds = -1;
    long long position = -1;
    char flag = 0;
    if (std::sscanf(line.c_str(), "%lf,%lld,%c", &seconds, &position, &flag) == 3 && flag == 'K' &&
        static_cast<int>(seconds) == second) {
      return position;
    }
  }
  return -1;
}

// The resource name of a playlist URL (".../<name>/index.m3u8").
std::string NameOf(const std::string& playlistURL) {
  const size_t end = playlistURL.rfind('/');
  const size_t start = playlistURL.rfind('/', end - 1) + 1;
  return playlistURL.substr(start, end - start);
}

std::string LocationOf(const std::string& answer) {
  HttpResponseHeader head;
  head.FromString(HeadOfAnswer(answer));
  return head.QueryHeader("Location");
}


// Entries of a folder ("." and ".." left out); 0 when it cannot be read.
size_t CountEntries(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return 0;
  size_t count = 0;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") ++count;
  }
  closedir(dir);
  return count;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Checks holds() until it is true; the bound is reached only by a hang.
template <class Predicate>
bool WaitUntil(Predicate holds, int timeoutMs = kWaitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// An origin the test holds up: each request gets the given head and first
// body bytes (nothing at all when the head is empty), then nothing more
// until Release or until the peer closes, and is closed then.
class StallingOrigin {
 public:
  StallingOrigin(std::string head, std::string firstBytes)
      : m_head(std::move(head)), m_firstBytes(std::move(firstBytes)) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    m_ok = m_fd >= 0 && pipe2(m_release, O_CLOEXEC) == 0 && pipe2(m_stop, O_CLOEXEC) == 0 &&
           bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
           getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && listen(m_fd, 16) == 0;
    m_port = ntohs(address.sin_port);
    if (m_ok) m_acceptor = std::thread([this] { Accept(); });
  }
  ~StallingOrigin() {
    Release();
    if (m_stop[1] >= 0) (void)!write(m_stop[1], "x", 1);
    if (m_acceptor.joinable()) m_acceptor.join();
    for (std::thread& connection : m_connections) connection.join();
    for (int fd : {m_fd, m_release[0], m_release[1], m_stop[0], m_stop[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  StallingOrigin(const StallingOrigin&) = delete;
  StallingOrigin& operator=(const StallingOrigin&) = delete;

  bool Ok() const { return m_ok; }
  unsigned short Port() const { return m_port; }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
  // Every held connection is closed, and later ones once answered.
  void Release() {
    if (!m_released.exchange(true) && m_release[1] >= 0) (void)!write(m_release[1], "x", 1);
  }
  bool WaitForRequests(size_t count) { return m_requests.WaitForCount(count); }
  // Connections the proxy closed while they were held.
  bool WaitForPeerCloses(size_t count, int timeoutMs) { return m_peerCloses.WaitForCount(count, timeoutMs); }

 private:
  void Accept() {
    for (;;) {
      pollfd entries[2] = {{m_fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
      if (poll(entries, 2, -1) < 0) continue;
      if (entries[1].revents) return;
      const int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) m_connections.emplace_back([this, client] { Serve(client); });
    }
  }
  void Serve(int client) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    m_requests.Add(request);
    const std::string answer = m_head.empty() ? std::string() : m_head + m_firstBytes;
    for (size_t sent = 0; sent < answer.size();) {
      const ssize_t n = send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    for (;;) {
      pollfd entries[2] = {{client, POLLIN, 0}, {m_release[0], POLLIN, 0}};
      if (poll(entries, 2, -1) < 0) continue;
      if (entries[1].revents) break;
      if (entries[0].revents && recv(client, buffer, sizeof buffer, 0) <= 0) {
        m_peerCloses.Add(request);
        break;
      }
    }
    close(client);
  }

  const std::string m_head;
  const std::string m_firstBytes;
  int m_fd = -1;
  int m_release[2] = {-1, -1};
  int m_stop[2] = {-1, -1};
  bool m_ok = false;
  unsigned short m_port = 0;
  std::atomic<bool> m_released{false};
  testing_support::WaitableLog<std::string> m_requests;
  testing_support::WaitableLog<std::string> m_peerCloses;
  std::thread m_acceptor;
  std::vector<std::thread> m_connections;
};

// ---------------------------------------------------------------------------
// Answers of the playlist and segment handler, without sockets.

class LiveStreamContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_storage = HttpLiveStreamStorage::Instance();
    ASSERT_TRUE(testing_support::ResetLiveStreamStorage());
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
    // Without a thread a playlist that is not ready is not waited for.
    SmartPointer<HttpLiveStreamContentHandler> handler(new HttpLiveStreamContentHandler(nullptr));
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

TEST_F(LiveStreamContentTest, ReadyPlaylistsWholeAndInRanges) {
  // Not ready, and no thread to wait on.
  EXPECT_EQ(Ask("/stream-0/index.m3u8", "").head, "HTTP/1.1 504 Gateway Timeout\r\n\r\n");
  m_segment->SetDataComplete();
  m_resource->CreateNewSegment();
  const std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\ns-0.ts\n";
  const Answer answer = Ask("/stream-0/index.m3u8", "");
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

// A playlist request that has to wait is answered from the server's thread
// once the first segment is closed, or with 504 when the wait runs out;
// meanwhile the server goes on serving.
TEST_F(LiveStreamContentTest, PlaylistRequestsWaitOffTheServerThread) {
  constexpr int kWaitTimeoutMs = 1000;
  testing_support::FakeClock clock;
  SmartPointer<quorvex::HttpServer> server = quorvex::HttpServer::Create(nullptr);
  ASSERT_TRUE(server);
  server->AddRequestHandler(new quorvex::HttpLiveStreamRequestHandler(kWaitTimeoutMs));
  ASSERT_TRUE(server->Start());
  const std::string base = "http://127.0.0.1:" + std::to_string(server->GetLocalAddress().Port());
  SmartPointer<HttpLiveStreamResource> late = m_storage->CreateResource("stream-1", "u1");
  SmartPointer<HttpLiveStreamResource> stalled = m_storage->CreateResource("stream-2", "u2");
  m_segment->SetDataComplete();

  std::string lateAnswer;
  std::string stalledAnswer;
  std::thread lateRequest([&] { lateAnswer = Get(base + "/stream-1/index.m3u8"); });
  std::thread stalledRequest([&] { stalledAnswer = Get(base + "/stream-2/index.m3u8"); });
  // (Not an ASSERT: what follows ends both requests either way.)
  EXPECT_TRUE(WaitUntil([&] {
    return late->GetIndexWaiterCountForTesting() == 1 && stalled->GetIndexWaiterCountForTesting() == 1;
  }));
  // Both wait, and another resource's segment is served meanwhile.
  const std::string segment = Get(base + "/stream-0/s-0.ts");
  EXPECT_EQ(BodyOfAnswer(segment), m_bytes) << HeadOfAnswer(segment);

  SmartPointer<HttpLiveStreamSegment> first = late->CreateNewSegment();
  first->SetDataComplete();
  late->CreateNewSegment();
  lateRequest.join();
  EXPECT_EQ(BodyOfAnswer(lateAnswer), "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\ns-0.ts\n")
      << HeadOfAnswer(lateAnswer);

  clock.AdvanceMillis(kWaitTimeoutMs - 1);
  testing_support::SyncLoop(server->GetThread());
  EXPECT_EQ(server->GetChannelCountForTesting(), 1u);
  clock.AdvanceMillis(1);
  stalledRequest.join();
  EXPECT_EQ(stalledAnswer, "HTTP/1.1 504 Gateway Timeout\r\n\r\n");
  server->Stop();
}

// ---------------------------------------------------------------------------
// Content handler of the live-stream proxy.

TEST(HttpProxyLiveStreamContentHandlerTest, ThePackerStartsWithTheBodyAndCancelStopsIt) {
  SmartPointer<HttpLiveStreamStorage> storage = HttpLiveStreamStorage::Instance();
  ASSERT_TRUE(storage->InitStoragePath(CachesDirectory() + "/video_temp"));
  SmartPointer<LiveStreamConversions> conversions(new LiveStreamConversions(1));
  SmartPointer<HttpLiveStreamResource> resource = storage->CreateResource("feed-0", "feed-url");
  ASSERT_TRUE(conversions->Reserve());
  EXPECT_FALSE(conversions->Reserve());
  SmartPointer<HttpProxyLiveStreamContentHandler> handler =
      HttpProxyLiveStreamContentHandler::Create(resource, conversions);
  // Nothing runs before the body begins.
  EXPECT_FALSE(handler->GetPacker());
  EXPECT_TRUE(handler->BeginContent(HttpRequestHeader(), HttpResponseHeader()));
  SmartPointer<quorvex::MPEGTSPacker> packer = handler->GetPacker();
  ASSERT_TRUE(packer);
  EXPECT_EQ(conversions->GetCount(), 1u);
  // Below the probe size nothing is read: the queue only grows.
  std::vector<uint8_t> chunk(HttpProxyLiveStreamContentHandler::kMaxQueuedBytes / 8, 0x47);
  EXPECT_FALSE(handler->NeedDelayContentRead());
  size_t consumed = 0;
  const uint8_t* output = reinterpret_cast<const uint8_t*>(1);
  size_t outputLength = 99;
  ASSERT_TRUE(handler->ProcessContent(chunk.data(), chunk.size(), &consumed, &output, &outputLength));
  EXPECT_EQ(consumed, chunk.size());
  EXPECT_EQ(outputLength, 0u);
  EXPECT_FALSE(handler->NeedDelayContentRead());
  handler->Cancel();
  EXPECT_FALSE(handler->GetPacker());
  EXPECT_TRUE(packer->IsStopped());
  EXPECT_TRUE(packer->IsFailed());
  EXPECT_TRUE(resource->IsComplete());
  EXPECT_EQ(conversions->GetCount(), 0u);
  output = nullptr;
  EXPECT_FALSE(handler->EndContent(&output, &outputLength));
  handler->Cancel();

  // A transfer that ends before its body (or has no resource) never starts
  // a packer and gives its slot back; the resource ends with nothing.
  SmartPointer<HttpLiveStreamResource> unanswered = storage->CreateResource("feed-1", "feed-url-1");
  for (const SmartPointer<HttpLiveStreamResource>& target : {unanswered, SmartPointer<HttpLiveStreamResource>()}) {
    ASSERT_TRUE(conversions->Reserve());
    SmartPointer<HttpProxyLiveStreamContentHandler> early =
        HttpProxyLiveStreamContentHandler::Create(target, conversions);
    if (target) {
      early->Cancel();
    } else {
      EXPECT_FALSE(early->BeginContent(HttpRequestHeader(), HttpResponseHeader()));
    }
    EXPECT_FALSE(early->GetPacker());
    EXPECT_EQ(conversions->GetCount(), 0u);
  }
  EXPECT_TRUE(unanswered->IsComplete());
  EXPECT_FALSE(unanswered->WaitIndexReady(0));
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
    // A second video whose key frames lie elsewhere in its file.
    MediaSpec wide = spec;
    wide.size = "640x360";
    s_made = s_made && MakeMedia(s_media->path() + "/w.flv", wide).ok;
    // Large frames: a few seconds of it already fill the converter's probe.
    MediaSpec big;
    big.seconds = 12;
    big.size = "1280x720";
    s_made = s_made && MakeMedia(s_media->path() + "/big.mp4", big).ok;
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
    ASSERT_TRUE(testing_support::ResetLiveStreamStorage());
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
    m_server->Stop();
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

// An MP4 cannot be demuxed from a key frame's range: the whole file is
// fetched and the output still begins at a key frame after the seek point.
TEST_F(HttpLiveStreamServerTest, AnMp4SeekFetchesTheWholeFileAndStartsAtAKeyFrame) {
  const std::string mp4Seek = HttpProxySeekStreamRequestHandler::EncodeVideoSeekURL(OriginURL("v.mp4"), 25000);
  const std::string mp4Playlist = LocationOf(Get(m_server->PrepareLiveStreamVideoURL(mp4Seek, "", "")));
  const std::vector<std::string> mp4Segments = Segments(PlaylistUntilEnd(mp4Playlist));
  ASSERT_FALSE(mp4Segments.empty());
  ASSERT_EQ(OriginRequests().size(), 1u);
  EXPECT_EQ(OriginRequests()[0], "/v.mp4|-");
  std::string flags;
  double firstSeconds = -1;
  const std::string mp4Base = mp4Playlist.substr(0, mp4Playlist.size() - 10);
  ASSERT_TRUE(testing_support::ProbeFirstVideoPacket(mp4Base + mp4Segments[0], &flags, &firstSeconds));
  EXPECT_EQ(flags.substr(0, 1), "K");
  EXPECT_NEAR(testing_support::ProbeDuration(mp4Playlist), 14.0, 10.0);
}

// The player's playlist request of a stream whose origin holds up must not
// hold up the server: another stream's segments are served meanwhile.
TEST_F(HttpLiveStreamServerTest, AStalledOriginsPlaylistDoesNotHoldUpAnotherStreamsSegments) {
  const std::string ready = LocationOf(Get(m_server->PrepareLiveStreamVideoURL(OriginURL("v.mp4"), "", "")));
  const std::vector<std::string> segments = Segments(PlaylistUntilEnd(ready));
  ASSERT_FALSE(segments.empty());
  const std::string base = ready.substr(0, ready.size() - 10);
  SmartPointer<HttpLiveStreamSegment> first =
      m_storage->QueryResourceByName(NameOf(ready))->QuerySegmentByName(segments[0]);
  ASSERT_TRUE(first);
  const std::string expected = testing_support::ReadWholeFile(first->GetPath());

  const std::string bytes = testing_support::ReadWholeFile(s_media->path() + "/v.mp4");
  StallingOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n",
                        bytes.substr(0, 100000));
  ASSERT_TRUE(origin.Ok());
  const std::string stalled = LocationOf(Get(m_server->PrepareLiveStreamVideoURL(origin.URL("/v.mp4"), "", "")));
  ASSERT_FALSE(stalled.empty());
  std::string stalledAnswer;
  std::thread player([&] { stalledAnswer = Get(stalled); });
  SmartPointer<HttpLiveStreamResource> waiting = m_storage->QueryResourceByName(NameOf(stalled));
  // (Not ASSERTs: releasing the origin below ends the player either way.)
  EXPECT_TRUE(waiting && WaitUntil([&] { return waiting->GetIndexWaiterCountForTesting() == 1; }));

  const std::string answer = Get(base + segments[0]);
  EXPECT_EQ(answer.compare(0, 15, "HTTP/1.1 200 OK"), 0) << HeadOfAnswer(answer);
  EXPECT_TRUE(BodyOfAnswer(answer) == expected);

  origin.Release();
  player.join();
  EXPECT_EQ(stalledAnswer, "HTTP/1.1 404 Not found\r\n\r\n");
}

// However a conversion's request ends early, its packer thread, its
// descriptors and its folder go with it.
TEST_F(HttpLiveStreamServerTest, ADroppedConversionLeavesNoThreadDescriptorOrFolder) {
  const std::string bytes = testing_support::ReadWholeFile(s_media->path() + "/big.mp4");
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n";
  // More than the probe takes, less than a segment's worth of these frames.
  const std::string firstBytes = bytes.substr(0, 1400000);
  enum Drop { kOriginCloses, kTasksCancelled, kServerStopped };
  struct Case {
    const char* name;
    bool headSent;
    Drop drop;
  } cases[] = {
      {"origin closes before its head", false, kOriginCloses},
      {"tasks cancelled before the head", false, kTasksCancelled},
      {"origin closes mid-body", true, kOriginCloses},
      {"tasks cancelled mid-body", true, kTasksCancelled},
      {"server stopped mid-body", true, kServerStopped},
  };
  const std::string storage = m_storage->GetStoragePath();
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_server->Start();
    StallingOrigin origin(c.headSent ? head : "", c.headSent ? firstBytes : "");
    ASSERT_TRUE(origin.Ok());
    // A path of its own: an origin port used again must not find the
    // resource of an earlier round.
    const std::string local =
        m_server->PrepareLiveStreamVideoURL(origin.URL("/big.mp4?round=" + std::to_string(round++)), "", "");
    const size_t threads = CountEntries("/proc/self/task");
    const size_t descriptors = CountEntries("/proc/self/fd");
    const size_t folders = CountEntries(storage);

    std::string redirect;
    std::thread player([&] { redirect = Get(local); });
    if (!origin.WaitForRequests(1)) {
      m_server->CancelTasks();
      player.join();
      FAIL() << "the origin got no request; the player got: " << redirect;
    }
    if (c.headSent) {
      player.join();
      const std::string playlist = LocationOf(redirect);
      ASSERT_FALSE(playlist.empty());
      // The conversion is writing its first segment.
      ASSERT_TRUE(WaitUntil([&] { return Exists(storage + "/" + NameOf(playlist) + "/s-0.ts"); }));
    }
    switch (c.drop) {
      case kOriginCloses:
        origin.Release();
        break;
      case kTasksCancelled:
        m_server->CancelTasks();
        break;
      case kServerStopped:
        m_server->Stop();
        break;
    }
    if (player.joinable()) player.join();
    EXPECT_TRUE(WaitUntil([&] {
      return CountEntries("/proc/self/task") <= threads && CountEntries("/proc/self/fd") <= descriptors &&
             CountEntries(storage) <= folders;
    }, 20000)) << CountEntries("/proc/self/task") << " threads, " << CountEntries("/proc/self/fd") << " descriptors, "
               << CountEntries(storage) << " folders";
    origin.Release();
  }
}

// A player that goes away before the origin answers gives its conversion
// slot back at once, and its request goes no further: the origin sees its
// connection closed, and the resource ends with nothing. The clock stands
// still, so no time-out is what releases them.
TEST_F(HttpLiveStreamServerTest, APlayerThatLeavesBeforeTheOriginAnswersGivesItsSlotBack) {
  // Reached only when the slot is never given back.
  constexpr int kGoneWaitMs = 20000;
  testing_support::FakeClock clock;
  StallingOrigin origin("", "");
  ASSERT_TRUE(origin.Ok());
  const std::string local = m_server->PrepareLiveStreamVideoURL(origin.URL("/gone.mp4"), "", "");
  unsigned short port = 0;
  std::string target;
  ASSERT_TRUE(SplitLoopbackUrl(local, &port, &target));
  const int player = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(player, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const bool sent = connect(player, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    send(player, request.data(), request.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(request.size());
  const bool asked = sent && origin.WaitForRequests(1);
  const size_t held = m_server->GetConversionCountForTesting();
  close(player);
  ASSERT_TRUE(asked);
  EXPECT_EQ(held, 1u);

  EXPECT_TRUE(WaitUntil([&] { return m_server->GetConversionCountForTesting() == 0; }, kGoneWaitMs));
  EXPECT_TRUE(origin.WaitForPeerCloses(1, kGoneWaitMs));
  EXPECT_EQ(Get(LocationOf(Get(local))), "HTTP/1.1 404 Not found\r\n\r\n");
}

// A first conversion of each video learns its key frames and file head; a
// seek then asks that video's origin for the range from the key frame
// nearest the seek point, whatever other videos were converted in between,
// and the output begins at that key frame.
TEST_F(HttpLiveStreamServerTest, EachVideosSeekAsksForItsOwnNearestKeyFrame) {
  for (const char* file : {"v.flv", "w.flv"}) {
    const std::string whole = LocationOf(Get(m_server->PrepareLiveStreamVideoURL(OriginURL(file), "", "")));
    ASSERT_NE(PlaylistUntilEnd(whole).find("#EXT-X-ENDLIST"), std::string::npos) << file;
  }
  size_t requests = 2;
  for (const char* file : {"v.flv", "w.flv"}) {
    SCOPED_TRACE(file);
    const long long position = KeyFramePosition(s_media->path() + "/" + file, 24);
    ASSERT_GT(position, 0);
    const std::string seekURL = HttpProxySeekStreamRequestHandler::EncodeVideoSeekURL(OriginURL(file), 25000);
    const std::string playlistURL = LocationOf(Get(m_server->PrepareLiveStreamVideoURL(seekURL, "", "")));
    const std::vector<std::string> segments = Segments(PlaylistUntilEnd(playlistURL));
    ASSERT_FALSE(segments.empty());
    const std::vector<std::string> origin = OriginRequests();
    ASSERT_EQ(origin.size(), ++requests);
    EXPECT_EQ(origin.back(), std::string("/") + file + "|bytes=" + std::to_string(position) + "-");
    std::string flags;
    double firstSeconds = -1;
    const std::string base = playlistURL.substr(0, playlistURL.size() - 10);
    ASSERT_TRUE(testing_support::ProbeFirstVideoPacket(base + segments[0], &flags, &firstSeconds));
    EXPECT_EQ(flags.substr(0, 1), "K");
    // About 15 seconds remain after the key frame at 24 s.
    EXPECT_NEAR(testing_support::ProbeDuration(playlistURL), 14.0, 10.0);
  }
}

// Beyond the set number of conversions a new video's request is refused
// with one log line, until one of them ends; videos already converting are
// still redirected.
TEST_F(HttpLiveStreamServerTest, ConversionsBeyondTheCapAreRefusedUntilOneEnds) {
  m_server->SetMaxConversions(2);
  StallingOrigin origin("", "");
  ASSERT_TRUE(origin.Ok());
  std::vector<std::string> locals;
  for (const char* path : {"/a.mp4", "/b.mp4", "/c.mp4"}) {
    locals.push_back(m_server->PrepareLiveStreamVideoURL(origin.URL(path), "", ""));
  }
  std::vector<std::thread> players;
  for (size_t i = 0; i < 2; ++i) players.emplace_back([&, i] { Get(locals[i]); });
  // (Not an ASSERT: releasing the origin below ends the players either way.)
  EXPECT_TRUE(origin.WaitForRequests(2));
  EXPECT_EQ(m_server->GetConversionCountForTesting(), 2u);
  {
    testing_support::LogCapture log;
    EXPECT_EQ(Get(locals[2]), "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(Get(locals[2]), "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
    size_t refusals = 0;
    for (const std::string& line : log.Lines()) {
      if (line.find("refused a new conversion") != std::string::npos) ++refusals;
    }
    EXPECT_EQ(refusals, 2u);
  }
  EXPECT_EQ(Get(locals[0]).compare(0, 18, "HTTP/1.1 302 Found"), 0);

  // The held requests end with their origin: their slots come back.
  origin.Release();
  for (std::thread& player : players) player.join();
  ASSERT_TRUE(WaitUntil([&] { return m_server->GetConversionCountForTesting() == 0; }));
  Get(locals[2]);
  EXPECT_TRUE(origin.WaitForRequests(3));
  m_server->SetMaxConversions(HttpLiveStreamServer::kDefaultMaxConversions);
}

}  // namespace
