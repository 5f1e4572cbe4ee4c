#pragma once

// Content handlers for driving an HttpServer in tests. Header-only; called
// on the server's socket thread like any content handler.

#include <string>
#include <utility>

#include "mellic/HttpServer.h"

namespace testing_support {

// Answers every request at once with the given head; a subclass gives the
// body.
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
