#pragma once

#include "base/memory/SmartPointer.h"
#include "mellic/HttpProxy.h"

namespace quorvex {

// Passes a response body through unchanged and uncopied, holding nothing
// back. Proxy thread only, owned by the channel that carries the body.
class HttpProxySimpleContentHandler : public HttpProxyContentHandler {
 public:
  static SmartPointer<HttpProxySimpleContentHandler> Create();

  bool BeginContent(const HttpRequestHeader& request, const HttpResponseHeader& response) override;
  bool ProcessContent(const uint8_t* data, size_t length, size_t* consumed, const uint8_t** output,
                      size_t* outputLength) override;
  bool EndContent(const uint8_t** output, size_t* outputLength) override;
};

}  // namespace quorvex
