#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/memory/SmartPointer.h"
#include "base/net/HttpHeader.h"
#include "mellic/HttpProxy.h"

namespace quorvex {

// The request and the response of one HttpProxyChannel, as its members
// share them: the request reader fills the request, the upstream connector
// forwards it and takes the response head, the body relay sends both heads'
// outcome on.
//
// Threads: the proxy thread only. A member of its channel, which hands the
// reader, the connector and the relay references to it; it dies with the
// channel.
struct HttpProxyExchange {
  // The request as read: its head, then its body (what came past the body
  // is dropped once the request is whole).
  std::string requestText;
  // 0 until the head is whole.
  size_t requestHeadSize = 0;
  uint64_t requestBodyLength = 0;
  HttpRequestHeader request;
  HttpResponseHeader response;
  SmartPointer<HttpProxyResponseHandler> responseHandler;
  SmartPointer<HttpProxyContentHandler> contentHandler;

  // How the response's body comes, as the response head says.
  struct Body {
    bool hasLength = false;
    uint64_t length = 0;
    // None whatever the head says (HEAD, 1xx, 204, 304).
    bool none = false;
    // The response handler detached the body from the client: it goes to
    // the content handler only.
    bool detached = false;
  } body;

  const char* RequestBody() const { return requestText.data() + requestHeadSize; }
  size_t RequestBodySize() const { return requestText.size() - requestHeadSize; }
};

}  // namespace quorvex
