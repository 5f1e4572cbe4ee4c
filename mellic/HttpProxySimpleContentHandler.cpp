/*
 * Hands each body chunk on as it came: ProcessContent takes all the input and returns the caller's
 * own pointer, so the output lasts only as long as the input buffer.
 */
#include "mellic/HttpProxySimpleContentHandler.h"

namespace quorvex {

SmartPointer<HttpProxySimpleContentHandler> HttpProxySimpleContentHandler::Create() {
  return SmartPointer<HttpProxySimpleContentHandler>(new HttpProxySimpleContentHandler());
}

bool HttpProxySimpleContentHandler::BeginContent(const HttpRequestHeader&, const HttpResponseHeader&) {
  return true;
}

bool HttpProxySimpleContentHandler::ProcessContent(const uint8_t* data, size_t length, size_t* consumed,
                                                   const uint8_t** output, size_t* outputLength) {
  *consumed = length;
  *output = data;
  *outputLength = length;
  return true;
}

// Nothing was held back, so the end adds no bytes.
bool HttpProxySimpleContentHandler::EndContent(const uint8_t** output, size_t* outputLength) {
  *output = nullptr;
  *outputLength = 0;
  return true;
}

}  // namespace quorvex
