#pragma once

// Content handlers for driving an HttpServer in tests. Header-only.

#include <string>
#include <utility>

#include "mellic/HttpServer.h"

namespace testing_support {

// Answers every request at once with the given head; a subclass gives the
// body. Called on the server's socket thread like any content handler (the
// head never changes, so any thread may ask). Shared through SmartPointer by
// whoever made it and the channel that runs it; dies with the last one.
class FixedHeadContent : public quorvex::HttpServerContentHandler {
 public:
  explicit FixedHeadContent(std::string head) : m_head(std::move(head)) {}
  int WriteRequestHeader(const quorvex::HttpRequestHeader&, quorvex::HttpResponseHeader& response) override {
    response.FromString(m_head);
    return kResponseReady;
  }

 private:
  const std::string m_head;
};

}  // namespace testing_support
