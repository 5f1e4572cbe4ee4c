#include "mellic/HttpProxySeekStream.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/LogCapture.h"

namespace {

using quorvex::HttpProxyContentHandler;
using quorvex::HttpProxyRequestHandler;
using quorvex::HttpProxyResponseHandler;
using quorvex::HttpProxySeekStream;
using quorvex::HttpProxySeekStreamRequestHandler;
using quorvex::HttpRequestHeader;
using quorvex::HttpResponseHeader;
using quorvex::SmartPointer;

class HttpProxySeekStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { HttpProxySeekStream::Instance()->ResetForTesting(); }
  void TearDown() override { HttpProxySeekStream::Instance()->ResetForTesting(); }
};

TEST_F(HttpProxySeekStreamTest, FilePositionOfTheNearestKeyFrame) {
  HttpProxySeekStream* seek = HttpProxySeekStream::Instance();
  EXPECT_EQ(seek->QueryFilePosition(10), -1);
  seek->InsertKeyFrames(10, 1000);
  seek->InsertKeyFrames(20, 5000);
  seek->InsertKeyFrames(30, 9000);
  struct Case {
    long long seconds;
    long long position;
  } cases[] = {{0, 1000},  {10, 1000}, {14, 1000}, {15, 1000},  // equal distance: the earlier one
               {16, 5000}, {20, 5000}, {25, 5000}, {26, 9000}, {30, 9000}, {35, 9000}, {-4, 1000}};
  for (const Case& c : cases) EXPECT_EQ(seek->QueryFilePosition(c.seconds), c.position) << c.seconds;
}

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
  HttpProxySeekStream* seek = HttpProxySeekStream::Instance();
  seek->InsertKeyFrames(0, 0);
  seek->InsertKeyFrames(10, 1000);
  seek->InsertKeyFrames(20, 5000);
  // Without the head of the file no range is asked: the whole file goes
  // to the converter, which drops what precedes the seek point.
  const std::unique_ptr<Outcome> heldNone = Process("/watch=origin:8080/v.flv?a=1&__begin=19000", "Range: bytes=0-\r\n");
  const Outcome& none = *heldNone;
  EXPECT_EQ(none.result, HttpProxyRequestHandler::kForward);
  EXPECT_EQ(none.request.GetStartLine(), "GET /v.flv?a=1 HTTP/1.1\r\n");
  EXPECT_EQ(none.request.QueryHeader("Range"), "bytes=0-");

  const unsigned char head[] = {'F', 'L', 'V', 1};
  seek->SetProbeData(head, sizeof head);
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

TEST_F(HttpProxySeekStreamTest, AServiceTakingTheTimeAsItsBeginParameterGetsItThere) {
  HttpProxySeekStream* seek = HttpProxySeekStream::Instance();
  seek->InsertKeyFrames(0, 0);
  seek->InsertKeyFrames(10, 1000);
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
