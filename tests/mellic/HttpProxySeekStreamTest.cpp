/*
 * Tests seeking in proxied videos with the help of key frames learnt by earlier conversions. A
 * conversion in the live-stream storage owns a seek table; for a request with the __begin marker
 * the handler removes the marker, finds the table of the same video and asks the origin for the
 * bytes from the nearest key frame on. Converted puts finished conversions into the storage, and
 * Process runs one request through a new handler. The storage and the seek stream are shared
 * instances, so the fixture clears both before and after a test.
 */
#include "mellic/HttpProxySeekStream.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mellic/HttpLiveStreamStorage.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fixtures/LiveStreamFixtures.h"

namespace {

using quorvex::HttpLiveStreamResource;
using quorvex::HttpLiveStreamStorage;
using quorvex::HttpProxyContentHandler;
using quorvex::HttpProxyRequestHandler;
using quorvex::HttpProxyResponseHandler;
using quorvex::HttpProxySeekStream;
using quorvex::HttpProxySeekStreamRequestHandler;
using quorvex::HttpRequestHeader;
using quorvex::HttpResponseHeader;
using quorvex::SmartPointer;
using quorvex::VideoSeekTable;

// The local URLs below, as the live-stream proxy keys their conversions.
const char kLocalPrefix[] = "http://127.0.0.1:1";

// Both shared instances are reset on the way in and on the way out, because a table left by one
// test would answer the seeks of the next.
class HttpProxySeekStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpProxySeekStream::Instance()->ResetForTesting();
    m_storage = HttpLiveStreamStorage::Instance();
    ASSERT_TRUE(testing_support::ResetLiveStreamStorage());
  }
  void TearDown() override {
    m_storage->ClearAll();
    HttpProxySeekStream::Instance()->ResetForTesting();
  }

  // A finished conversion of localPath that learnt the given key frames
  // and, when head is not empty, its file head; keyed by its video as the
  // live-stream proxy keys it.
  SmartPointer<HttpLiveStreamResource> Converted(const std::string& localPath,
                                                 const std::vector<std::pair<long long, long long>>& keyFrames,
                                                 const std::string& head) {
    const std::string url = kLocalPrefix + localPath;
    // Starts as the whole URL for paths that have no marker to remove. With a marker the cleaned
    // URL becomes the key, so a conversion started by a seek is filed with the one that started at
    // the beginning.
    std::string video = url;
    long long milliseconds = 0;
    HttpProxySeekStreamRequestHandler::DecodeVideoSeekURL(url, &video, &milliseconds);
    SmartPointer<HttpLiveStreamResource> resource =
        m_storage->CreateResource("stream-" + std::to_string(m_next++), url, video);
    // Times are in seconds and positions in bytes, while the __begin marker counts milliseconds.
    for (const auto& [time, position] : keyFrames) resource->GetSeekTable()->InsertKeyFrames(time, position);
    // An empty head leaves the table without probe data. That is a case of its own, since a seek
    // then asks for no range.
    if (!head.empty()) {
      resource->GetSeekTable()->SetProbeData(reinterpret_cast<const unsigned char*>(head.data()), head.size());
    }
    return resource;
  }

  SmartPointer<HttpLiveStreamStorage> m_storage;
  // Numbers the streams, so that two conversions in one test do not share a name.
  int m_next = 0;
};

// The table gives the position of the key frame closest to the time asked for, and -1 while it has
// none. Times before the first or after the last key frame get that first or last position.
TEST(VideoSeekTableTest, FilePositionOfTheNearestKeyFrame) {
  SmartPointer<VideoSeekTable> seek(new VideoSeekTable());
  EXPECT_EQ(seek->QueryFilePosition(10), -1);
  EXPECT_FALSE(seek->HasKeyFrames());
  std::vector<unsigned char> head;
  EXPECT_FALSE(seek->CopyProbeData(&head));
  seek->InsertKeyFrames(10, 1000);
  seek->InsertKeyFrames(20, 5000);
  seek->InsertKeyFrames(30, 9000);
  EXPECT_TRUE(seek->HasKeyFrames());
  // 16 is 6 away from 10 and 4 away from 20, so it gives 5000. 25 lies exactly between 20 and 30,
  // and the tie goes to the earlier frame, so playback does not start after the time asked for.
  struct Case {
    long long seconds;
    long long position;
  } cases[] = {{0, 1000},  {10, 1000}, {14, 1000}, {15, 1000},  // equal distance: the earlier one
               {16, 5000}, {20, 5000}, {25, 5000}, {26, 9000}, {30, 9000}, {35, 9000}, {-4, 1000}};
  for (const Case& c : cases) EXPECT_EQ(seek->QueryFilePosition(c.seconds), c.position) << c.seconds;
}

// The last marker counts and only that one is removed. Text that is no number reads as 0 but still
// counts as a marker, while a plain "begin" parameter belongs to the origin and is not touched.
TEST_F(HttpProxySeekStreamTest, SeekMarkerEncodingAndDecoding) {
  struct Case {
    const char* url;
    bool found;
    long long milliseconds;
    const char* clean;
  } cases[] = {
      {"http://h/v.flv?a=1&__begin=5000", true, 5000, "http://h/v.flv?a=1"},
      {"http://h/v.flv?a=1&__begin=5000&x=1", true, 5000, "http://h/v.flv?a=1&x=1"},
      {"http://h/v.flv&__begin=1&__begin=2", true, 2, "http://h/v.flv&__begin=1"},
      {"http://h/v.flv&__begin=abc", true, 0, "http://h/v.flv"},
      {"http://h/v.flv&__begin=-7", true, -7, "http://h/v.flv"},
      {"http://h/v.flv?begin=1", false, 0, ""},
  };
  for (const Case& c : cases) {
    std::string clean;
    long long milliseconds = 0;
    EXPECT_EQ(HttpProxySeekStreamRequestHandler::DecodeVideoSeekURL(c.url, &clean, &milliseconds), c.found) << c.url;
    if (!c.found) continue;
    EXPECT_EQ(milliseconds, c.milliseconds) << c.url;
    EXPECT_EQ(clean, c.clean) << c.url;
  }
  // Capturing starts after the decoding cases, so the line counted below can only come from
  // encoding. Encoding a URL that already has the marker warns but still appends the second one,
  // which then wins when decoding.
  testing_support::LogCapture log;
  EXPECT_EQ(HttpProxySeekStreamRequestHandler::EncodeVideoSeekURL("http://h/v", 25000), "http://h/v&__begin=25000");
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(HttpProxySeekStreamRequestHandler::EncodeVideoSeekURL("http://h/v&__begin=1", 2),
            "http://h/v&__begin=1&__begin=2");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0],
            "WARNING! HttpProxySeekStreamRequestHandler::PrepareVideoSeekURL() try to encode seek time but "
            "'&__begin=' parameter already used in 'http://h/v&__begin=1'");
}

// Runs the handler on a request for a local media URL of the origin.
struct Outcome {
  int result = -1;
  HttpRequestHeader request;
  HttpResponseHeader response;
};

// The Host line matches kLocalPrefix, so Host and path together give the local URL under which
// Converted filed its resources. With another Host no table would be found. The two handler slots
// are dropped at the end; only the result and the heads are checked.
std::unique_ptr<Outcome> Process(const std::string& localPath, const std::string& extraHeaders = "") {
  auto result = std::make_unique<Outcome>();
  Outcome& outcome = *result;
  outcome.request.FromString("GET " + localPath + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n" + extraHeaders + "\r\n");
  SmartPointer<HttpProxyResponseHandler> responseHandler;
  SmartPointer<HttpProxyContentHandler> contentHandler;
  outcome.result = HttpProxySeekStreamRequestHandler::Create()->ProcessRequest(outcome.request, outcome.response,
                                                                               &responseHandler, &contentHandler);
  return result;
}

TEST_F(HttpProxySeekStreamTest, AKeyFrameSeekAsksTheOriginForTheRangeFromThatKeyFrame) {
  SmartPointer<HttpLiveStreamResource> learnt =
      Converted("/watch=origin:8080/v.flv?a=1", {{0, 0}, {10, 1000}, {20, 5000}}, "");
  // Without the head of the file no range is asked: the whole file goes
  // to the converter, which drops what precedes the seek point.
  const std::unique_ptr<Outcome> heldNone = Process("/watch=origin:8080/v.flv?a=1&__begin=19000", "Range: bytes=0-\r\n");
  const Outcome& none = *heldNone;
  EXPECT_EQ(none.result, HttpProxyRequestHandler::kForward);
  EXPECT_EQ(none.request.GetStartLine(), "GET /v.flv?a=1 HTTP/1.1\r\n");
  EXPECT_EQ(none.request.QueryHeader("Range"), "bytes=0-");

  const unsigned char head[] = {'F', 'L', 'V', 1};
  // Fills the head into the table that is already stored. From here on the same seek asks for a
  // range, because the head can be put in front of data from the middle of the file.
  learnt->GetSeekTable()->SetProbeData(head, sizeof head);
  // The same video with one more parameter.
  Converted("/watch=origin:8080/v.flv?a=1&b=2", {{0, 0}, {10, 1000}, {20, 5000}}, "FLV");
  struct Case {
    const char* path;
    const char* playerRange;  // "" for none
    const char* requestLine;
    const char* range;
  } cases[] = {
      {"/watch=origin:8080/v.flv?a=1&__begin=19000", "", "GET /v.flv?a=1 HTTP/1.1\r\n", "bytes=5000-"},
      {"/watch=origin:8080/v.flv?a=1&__begin=14999&b=2", "bytes=0-", "GET /v.flv?a=1&b=2 HTTP/1.1\r\n",
       "bytes=1000-"},
      // Key frame at the start of the file: the player's own range stays.
      {"/watch=origin:8080/v.flv?a=1&__begin=999", "bytes=0-", "GET /v.flv?a=1 HTTP/1.1\r\n", "bytes=0-"},
      {"/watch=origin:8080/v.flv?a=1", "bytes=7-", "GET /v.flv?a=1 HTTP/1.1\r\n", "bytes=7-"},
  };
  // 14999 ms counts as 14 seconds, which is nearest to the key frame at 10, so the player's
  // "bytes=0-" is replaced by "bytes=1000-". 999 ms leads to the key frame at position 0, where a
  // range of our own would gain nothing.
  for (const Case& c : cases) {
    const std::string extra = *c.playerRange ? std::string("Range: ") + c.playerRange + "\r\n" : "";
    const std::unique_ptr<Outcome> held = Process(c.path, extra);
    const Outcome& outcome = *held;
    EXPECT_EQ(outcome.result, HttpProxyRequestHandler::kForward) << c.path;
    EXPECT_EQ(outcome.request.GetStartLine(), c.requestLine) << c.path;
    EXPECT_EQ(outcome.request.QueryHeader("Range"), c.range) << c.path;
    EXPECT_EQ(outcome.request.QueryHeader("Host"), "origin:8080") << c.path;
  }
  EXPECT_EQ(Process("/other")->result, HttpProxyRequestHandler::kNotTaken);
}

// For the listed domains the origin does the seeking: the milliseconds go into its begin parameter
// unchanged, in place if the parameter exists and at the end otherwise. The third case is matched
// by its Referer, since its own host is not listed.
TEST_F(HttpProxySeekStreamTest, AServiceTakingTheTimeAsItsBeginParameterGetsItThere) {
  HttpProxySeekStream* seek = HttpProxySeekStream::Instance();
  // These conversions have key frames and a head, so for 12000 ms a range from byte 1000 would be
  // possible. That no Range is sent shows that the domain rule comes first.
  for (const char* local : {"/watch=cdn.example/v.flv?begin=1&c=3", "/watch=cdn.example/v.flv?c=3",
                            "/watch=other.host/v.flv?c=3"}) {
    Converted(local, {{0, 0}, {10, 1000}}, "FLV");
  }
  seek->SetBeginParameterDomains("video.example", "cdn.example", "img.example");
  struct Case {
    const char* path;
    const char* headers;
    const char* requestLine;
  } cases[] = {
      {"/watch=cdn.example/v.flv?begin=1&c=3&__begin=12000", "", "GET /v.flv?begin=12000&c=3 HTTP/1.1\r\n"},
      {"/watch=cdn.example/v.flv?c=3&__begin=12000", "", "GET /v.flv?c=3&begin=12000 HTTP/1.1\r\n"},
      {"/watch=other.host/v.flv?c=3&__begin=500", "Referer: http://img.example/p\r\n",
       "GET /v.flv?c=3&begin=500 HTTP/1.1\r\n"},
  };
  for (const Case& c : cases) {
    const std::unique_ptr<Outcome> held = Process(c.path, c.headers);
    const Outcome& outcome = *held;
    EXPECT_EQ(outcome.result, HttpProxyRequestHandler::kForward) << c.path;
    EXPECT_EQ(outcome.request.GetStartLine(), c.requestLine) << c.path;
    EXPECT_EQ(outcome.request.FindHeader("Range"), outcome.request.GetHeaders().end()) << c.path;
  }
}

// Each video has its own table: a seek uses the latest conversion of the
// same video that learnt key frames, never another video's, and tells the
// conversion it starts where to start and what head goes in front.
TEST_F(HttpProxySeekStreamTest, ASeekUsesItsOwnVideosTableAndTellsItsConversion) {
  // Kept in a variable because the end of the test looks at its table after the storage has let go
  // of it.
  SmartPointer<HttpLiveStreamResource> first = Converted("/watch=o/a.flv?x=1", {{0, 0}, {20, 2000}}, "AAA");
  Converted("/watch=o/b.flv?x=1", {{0, 0}, {20, 7000}}, "BBB");
  // A later conversion of a: a seek that learnt nothing, then one that did.
  Converted("/watch=o/a.flv?x=1&__begin=3000", {}, "");
  struct Case {
    const char* local;
    const char* range;
    const char* head;
  } cases[] = {
      {"/watch=o/a.flv?x=1&__begin=21000", "bytes=2000-", "AAA"},
      {"/watch=o/b.flv?x=1&__begin=21000", "bytes=7000-", "BBB"},
      {"/watch=o/c.flv?x=1&__begin=21000", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local);
    // The conversion has to exist before the request runs, as the handler leaves the start time
    // and the head with the one registered under this exact local URL. For c.flv there is no
    // table, so no range and no head are given, but the start time is still set.
    SmartPointer<HttpLiveStreamResource> conversion =
        m_storage->CreateResource("seek-" + std::to_string(m_next++), kLocalPrefix + std::string(c.local));
    const std::unique_ptr<Outcome> outcome = Process(c.local);
    EXPECT_EQ(outcome->result, HttpProxyRequestHandler::kForward);
    EXPECT_EQ(outcome->request.QueryHeader("Range"), c.range);
    EXPECT_EQ(conversion->GetSeekStart(), 21000);
    const std::vector<uint8_t> head = conversion->TakeRestoredHead();
    EXPECT_EQ(std::string(head.begin(), head.end()), c.head);
  }
  // Now a newer conversion of the same video has key frames of its own, so its 2500 replaces the
  // 2000 of the first. The earlier one at 3000 ms learnt none and was passed over.
  Converted("/watch=o/a.flv?x=1&__begin=5000", {{0, 0}, {20, 2500}}, "AA2");
  EXPECT_EQ(Process("/watch=o/a.flv?x=1&__begin=21000")->request.QueryHeader("Range"), "bytes=2500-");
  // The tables go with their conversions.
  m_storage->ClearAll();
  EXPECT_EQ(Process("/watch=o/a.flv?x=1&__begin=21000")->request.QueryHeader("Range"), "");
  EXPECT_FALSE(m_storage->QuerySeekTable(kLocalPrefix + std::string("/watch=o/a.flv?x=1")));
  // The storage no longer finds a table, but the resource held here still owns its own.
  EXPECT_TRUE(first->GetSeekTable()->HasKeyFrames());
}

// A second Start leaves the running listener alone, and setting the fallback server to the empty
// address it already has does not move the port either.
TEST_F(HttpProxySeekStreamTest, SetFallbackServerRestartsOnlyOnAChange) {
  HttpProxySeekStream* seek = HttpProxySeekStream::Instance();
  seek->Start();
  const unsigned short port = seek->GetBindAddr().Port();
  ASSERT_NE(port, 0);
  seek->Start();
  EXPECT_EQ(seek->GetBindAddr().Port(), port);
  seek->SetConnectTimeout(500);
  seek->SetFallbackServer(quorvex::SockAddr(), 0);
  EXPECT_EQ(seek->GetBindAddr().Port(), port);
}

}  // namespace
