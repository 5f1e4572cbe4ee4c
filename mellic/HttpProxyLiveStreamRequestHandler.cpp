#include "mellic/HttpProxyLiveStreamRequestHandler.h"

#include <atomic>
#include <cstdio>

#include "mellic/HttpLiveStreamServer.h"
#include "mellic/HttpLiveStreamStorage.h"
#include "mellic/HttpProxySeekStream.h"

namespace quorvex {

namespace {

// Numbers the resources of the whole process; never reused.
std::atomic<int> s_resourceId{0};

}  // namespace

// ---------------------------------------------------------------------------
// HttpProxyLiveStreamContentHandler

SmartPointer<HttpProxyLiveStreamContentHandler> HttpProxyLiveStreamContentHandler::Create(const std::string& name,
                                                                                          const std::string& url) {
  return SmartPointer<HttpProxyLiveStreamContentHandler>(new HttpProxyLiveStreamContentHandler(name, url));
}

HttpProxyLiveStreamContentHandler::HttpProxyLiveStreamContentHandler(const std::string& name, const std::string& url)
    : m_name(name), m_url(url) {
  SmartPointer<HttpLiveStreamResource> resource = HttpLiveStreamStorage::Instance()->QueryResourceByName(name);
  if (!resource) return;
  SmartPointer<MPEGTSPacker> packer(new MPEGTSPacker(resource));
  if (packer->Start()) {
    m_packer = packer;
  } else {
    resource->SetResourceComplete();
  }
}

HttpProxyLiveStreamContentHandler::~HttpProxyLiveStreamContentHandler() {
  if (SmartPointer<MPEGTSPacker> packer = TakePacker()) packer->Stop(false);
}

SmartPointer<MPEGTSPacker> HttpProxyLiveStreamContentHandler::TakePacker() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return std::move(m_packer);
}

SmartPointer<MPEGTSPacker> HttpProxyLiveStreamContentHandler::GetPacker() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_packer;
}

bool HttpProxyLiveStreamContentHandler::BeginContent(const HttpRequestHeader&, const HttpResponseHeader&) {
  std::lock_guard<std::mutex> guard(m_mutex);
  return static_cast<bool>(m_packer);
}

bool HttpProxyLiveStreamContentHandler::ProcessContent(const uint8_t* data, size_t length, size_t* consumed,
                                                       const uint8_t** output, size_t* outputLength) {
  SmartPointer<MPEGTSPacker> packer = GetPacker();
  if (!packer || packer->IsFailed()) return false;
  packer->AddInputData(data, length);
  *consumed = length;
  *output = nullptr;
  *outputLength = 0;
  return true;
}

bool HttpProxyLiveStreamContentHandler::EndContent(const uint8_t** output, size_t* outputLength) {
  *output = nullptr;
  *outputLength = 0;
  SmartPointer<MPEGTSPacker> packer = TakePacker();
  if (!packer) return false;
  packer->EndInputData();
  return true;
}

void HttpProxyLiveStreamContentHandler::Cancel() {
  SmartPointer<MPEGTSPacker> packer = TakePacker();
  // A packer whose input is whole finishes on its own.
  if (packer && !packer->IsInputEnded()) packer->Stop(false);
}

bool HttpProxyLiveStreamContentHandler::NeedDelayContentRead() {
  SmartPointer<MPEGTSPacker> packer = GetPacker();
  return packer && packer->GetQueuedBytes() > kMaxQueuedBytes;
}

void HttpProxyLiveStreamContentHandler::RestoreProbeData(const uint8_t* data, size_t length) {
  if (SmartPointer<MPEGTSPacker> packer = GetPacker()) packer->AddInputData(data, length);
}

void HttpProxyLiveStreamContentHandler::SeekToInMilliSecond(int64_t milliseconds) {
  if (SmartPointer<MPEGTSPacker> packer = GetPacker()) packer->SetSeekStart(milliseconds);
}

// ---------------------------------------------------------------------------
// HttpProxyLiveStreamResponseHandler

SmartPointer<HttpProxyLiveStreamResponseHandler> HttpProxyLiveStreamResponseHandler::Create(
    const SmartPointer<HttpProxyResponseHandler>& wrapped, const std::string& name, const std::string& url) {
  return SmartPointer<HttpProxyLiveStreamResponseHandler>(new HttpProxyLiveStreamResponseHandler(wrapped, name, url));
}

int HttpProxyLiveStreamResponseHandler::ProcessResponse(HttpRequestHeader& request, HttpResponseHeader& response) {
  if (m_wrapped) {
    const int result = m_wrapped->ProcessResponse(request, response);
    if (result != kPass) return result;
  }
  HttpProxyLiveStreamRequestHandler::FillPlaylistRedirect(m_name, response);
  return kDetach;
}

// ---------------------------------------------------------------------------
// HttpProxyLiveStreamRequestHandler

SmartPointer<HttpProxyLiveStreamRequestHandler> HttpProxyLiveStreamRequestHandler::Create() {
  return SmartPointer<HttpProxyLiveStreamRequestHandler>(new HttpProxyLiveStreamRequestHandler(SockAddr(), 0));
}

SmartPointer<HttpProxyLiveStreamRequestHandler> HttpProxyLiveStreamRequestHandler::CreateWithFallbackServer(
    const SockAddr& server, unsigned threshold) {
  return SmartPointer<HttpProxyLiveStreamRequestHandler>(new HttpProxyLiveStreamRequestHandler(server, threshold));
}

void HttpProxyLiveStreamRequestHandler::FillPlaylistRedirect(const std::string& name, HttpResponseHeader& response) {
  response = HttpResponseHeader();
  response.FromString("HTTP/1.1 302 Found\r\nLocation: " +
                      HttpLiveStreamServer::Instance()->PrepareResourceIndexURL(name) + "\r\n\r\n");
}

int HttpProxyLiveStreamRequestHandler::ProcessRequest(HttpRequestHeader& request, HttpResponseHeader& response,
                                                      SmartPointer<HttpProxyResponseHandler>* responseHandler,
                                                      SmartPointer<HttpProxyContentHandler>* contentHandler) {
  const std::string host = "127.0.0.1:" + std::to_string(HttpProxySeekStream::Instance()->GetBindAddr().Port());
  request.SetHeader("Host", host);
  const std::string key = "http://" + host + request.GetRequestPath();
  SmartPointer<HttpLiveStreamStorage> storage = HttpLiveStreamStorage::Instance();
  if (SmartPointer<HttpLiveStreamResource> resource = storage->QueryResourceByURL(key)) {
    FillPlaylistRedirect(resource->GetName(), response);
    return kLocalAnswer;
  }
  char name[32];
  std::snprintf(name, sizeof name, "stream-%d", s_resourceId.fetch_add(1));
  storage->CreateResource(name, key);
  *responseHandler = SmartPointer<HttpProxyResponseHandler>(
      HttpProxyLiveStreamResponseHandler::Create(*responseHandler, name, key));
  if (request.QueryHeader("Range") == "bytes=0-1") request.DeleteHeader("Range");
  SmartPointer<HttpProxyLiveStreamContentHandler> content = HttpProxyLiveStreamContentHandler::Create(name, key);
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_currentContentHandler = content;
  }
  *contentHandler = SmartPointer<HttpProxyContentHandler>(content);
  return kForward;
}

SmartPointer<HttpProxyLiveStreamContentHandler> HttpProxyLiveStreamRequestHandler::CurrentContentHandler() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_currentContentHandler;
}

void HttpProxyLiveStreamRequestHandler::RestoreProbeData(const uint8_t* data, size_t length) {
  if (SmartPointer<HttpProxyLiveStreamContentHandler> content = CurrentContentHandler()) {
    content->RestoreProbeData(data, length);
  }
}

void HttpProxyLiveStreamRequestHandler::SeekToInMilliSecond(int64_t milliseconds) {
  if (SmartPointer<HttpProxyLiveStreamContentHandler> content = CurrentContentHandler()) {
    content->SeekToInMilliSecond(milliseconds);
  }
}

}  // namespace quorvex
