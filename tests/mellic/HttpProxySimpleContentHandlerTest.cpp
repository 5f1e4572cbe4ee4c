/*
 * Checks that the plain content handler hands back the caller's own pointer, so its output lasts
 * only as long as the input buffer.
 */
#include "mellic/HttpProxySimpleContentHandler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using quorvex::HttpProxySimpleContentHandler;

TEST(HttpProxySimpleContentHandlerTest, HandsEveryByteOnUncopiedAndHoldsNothingBack) {
  auto handler = HttpProxySimpleContentHandler::Create();
  quorvex::HttpRequestHeader request;
  quorvex::HttpResponseHeader response;
  EXPECT_TRUE(handler->BeginContent(request, response));
  // The length is given because the data starts with a zero byte.
  const std::string body("\0\x01 body \xff", 9);
  for (size_t length : {size_t{0}, size_t{1}, body.size()}) {
    const auto* data = reinterpret_cast<const uint8_t*>(body.data());
    // Starts at 99 so that a value left unwritten cannot pass.
    size_t consumed = 99;
    const uint8_t* output = nullptr;
    size_t outputLength = 99;
    EXPECT_TRUE(handler->ProcessContent(data, length, &consumed, &output, &outputLength));
    EXPECT_EQ(consumed, length);
    EXPECT_EQ(output, data);
    EXPECT_EQ(outputLength, length);
  }
  // Starts out non-null to show that EndContent clears it.
  const uint8_t* output = reinterpret_cast<const uint8_t*>(body.data());
  size_t outputLength = 5;
  EXPECT_TRUE(handler->EndContent(&output, &outputLength));
  EXPECT_EQ(output, nullptr);
  EXPECT_EQ(outputLength, 0u);
  EXPECT_FALSE(handler->NeedDelayContentRead());
}

}  // namespace
