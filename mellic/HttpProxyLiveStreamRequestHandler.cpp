/*
 * Turns a requested video into a live stream: the client is redirected to a playlist while the
 * body fetched from upstream feeds a packer. The request handler first looks for an existing
 * resource, then reserves a conversion slot, creates the resource and installs the response and
 * content handlers. The reservation passes to the content handler, which trades it for a running
 * packer in BeginContent or gives it back in Finish. LiveStreamConversions is the shared count
 * that keeps reservations and running packers together under one limit.
 */
#include "mellic/HttpProxyLiveStreamRequestHandler.h"

#include <atomic>
#include <cstdio>
#include <vector>

#include "base/system/PlatformUtil.h"
#include "mellic/HttpLiveStreamServer.h"
#include "mellic/HttpProxySeekStream.h"

namespace quorvex {

namespace {

// Numbers the resources of the whole process; never reused.
std::atomic<int> s_resourceId{0};

}  // namespace

// ---------------------------------------------------------------------------
// LiveStreamConversions

void LiveStreamConversions::SetLimit(size_t limit) {
  // Lowering the limit stops nothing that runs; Reserve just refuses until enough conversions have
  // ended.
  ScopeLocker locker(m_lock);
  m_limit = limit;
}

// The caller must hold m_lock. Stopped packers may linger in m_running until the next Start, so
// they are skipped here instead of using up slots.
size_t LiveStreamConversions::CountLocked() const {
  size_t running = 0;
  for (const SmartPointer<MPEGTSPacker>& packer : m_running) {
    if (!packer->IsStopped()) ++running;
  }
  return m_reserved + running;
}

bool LiveStreamConversions::Reserve() {
  ScopeLocker locker(m_lock);
  // With a limit of 3, one reservation and two running packers make 3, so the next request is
  // refused. A limit of 0 refuses everything.
  if (CountLocked() >= m_limit) return false;
  ++m_reserved;
  return true;
}

void LiveStreamConversions::Unreserve() {
  ScopeLocker locker(m_lock);
  if (m_reserved > 0) --m_reserved;
}

// Uses up the caller's reservation whether or not the packer starts, so the caller must not call
// Unreserve afterwards.
bool LiveStreamConversions::Start(const SmartPointer<MPEGTSPacker>& packer) {
  if (!packer->Start()) {
    Unreserve();
    return false;
  }
  std::vector<SmartPointer<MPEGTSPacker>> ended;
  {
    ScopeLocker locker(m_lock);
    // The reservation is dropped and the packer listed under the same lock, so no other thread can
    // see a count that is one too low and take the slot.
    if (m_reserved > 0) --m_reserved;
    // Ended conversions are let go outside the lock.
    for (SmartPointer<MPEGTSPacker>& running : m_running) {
      if (running->IsStopped()) ended.push_back(std::move(running));
    }
    std::erase(m_running, nullptr);
    m_running.push_back(packer);
  }
  return true;
}

void LiveStreamConversions::StopAll() {
  std::vector<SmartPointer<MPEGTSPacker>> running;
  {
    ScopeLocker locker(m_lock);
    running.swap(m_running);
  }
  // The list was emptied under the lock, but stopping happens outside it, so a slow Stop doesn't
  // block other users of the count. Outstanding reservations stay counted.
  for (const SmartPointer<MPEGTSPacker>& packer : running) packer->Stop(false);
}

size_t LiveStreamConversions::GetCount() const {
  ScopeLocker locker(m_lock);
  return CountLocked();
}

// ---------------------------------------------------------------------------
// HttpProxyLiveStreamContentHandler

SmartPointer<HttpProxyLiveStreamContentHandler> HttpProxyLiveStreamContentHandler::Create(
    const SmartPointer<HttpLiveStreamResource>& resource, const SmartPointer<LiveStreamConversions>& conversions) {
  return SmartPointer<HttpProxyLiveStreamContentHandler>(new HttpProxyLiveStreamContentHandler(resource, conversions));
}

HttpProxyLiveStreamContentHandler::HttpProxyLiveStreamContentHandler(
    const SmartPointer<HttpLiveStreamResource>& resource, const SmartPointer<LiveStreamConversions>& conversions)
    : m_resource(resource), m_conversions(conversions) {}

HttpProxyLiveStreamContentHandler::~HttpProxyLiveStreamContentHandler() { Finish(); }

// Safe to repeat, since each part clears its member before acting. A reservation still held means
// no packer was started, so the slot is returned and the resource abandoned.
void HttpProxyLiveStreamContentHandler::Finish() {
  if (m_reserved) {
    m_reserved = false;
    m_conversions->Unreserve();
    if (m_resource) m_resource->Abandon();
  }
  // A packer whose input is whole finishes on its own.
  SmartPointer<MPEGTSPacker> packer = std::move(m_packer);
  if (packer && !packer->IsInputEnded()) packer->Stop(false);
}

SmartPointer<MPEGTSPacker> HttpProxyLiveStreamContentHandler::GetPacker() const {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  return m_packer;
}

bool HttpProxyLiveStreamContentHandler::BeginContent(const HttpRequestHeader&, const HttpResponseHeader&) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  // A second call finds the reservation spent, and Finish then stops a packer that is still taking
  // input.
  if (!m_reserved || !m_resource) {
    Finish();
    return false;
  }
  SmartPointer<MPEGTSPacker> packer(new MPEGTSPacker(m_resource));
  packer->SetSeekStart(m_resource->GetSeekStart());
  // The head of the file goes in front of a body that starts at a key frame.
  const std::vector<uint8_t> head = m_resource->TakeRestoredHead();
  if (!head.empty()) packer->AddInputData(head.data(), head.size());
  // Cleared before Start, which consumes the reservation even on failure; otherwise Finish would
  // return the slot a second time.
  m_reserved = false;
  if (!m_conversions->Start(packer)) {
    m_resource->Abandon();
    return false;
  }
  m_packer = packer;
  return true;
}

bool HttpProxyLiveStreamContentHandler::ProcessContent(const uint8_t* data, size_t length, size_t* consumed,
                                                       const uint8_t** output, size_t* outputLength) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  // Failing here reports a broken conversion to the caller. Otherwise all input is taken and no
  // output is produced, since the bytes go to the packer and not to the client.
  if (!m_packer || m_packer->IsFailed()) return false;
  m_packer->AddInputData(data, length);
  *consumed = length;
  *output = nullptr;
  *outputLength = 0;
  return true;
}

bool HttpProxyLiveStreamContentHandler::EndContent(const uint8_t** output, size_t* outputLength) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  *output = nullptr;
  *outputLength = 0;
  // Moving the packer out keeps a later Cancel or the destructor from stopping it. The list in
  // LiveStreamConversions still references it while it works through its queued input. A repeated
  // call returns false.
  SmartPointer<MPEGTSPacker> packer = std::move(m_packer);
  if (!packer) return false;
  packer->EndInputData();
  return true;
}

void HttpProxyLiveStreamContentHandler::Cancel() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  Finish();
}

bool HttpProxyLiveStreamContentHandler::NeedDelayContentRead() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  // Exactly kMaxQueuedBytes doesn't delay reading yet, and without a packer there is nothing to
  // wait for.
  return m_packer && m_packer->GetQueuedBytes() > kMaxQueuedBytes;
}

// ---------------------------------------------------------------------------
// HttpProxyLiveStreamResponseHandler

SmartPointer<HttpProxyLiveStreamResponseHandler> HttpProxyLiveStreamResponseHandler::Create(
    const SmartPointer<HttpProxyResponseHandler>& wrapped, const std::string& name, const std::string& url) {
  return SmartPointer<HttpProxyLiveStreamResponseHandler>(new HttpProxyLiveStreamResponseHandler(wrapped, name, url));
}

int HttpProxyLiveStreamResponseHandler::ProcessResponse(HttpRequestHeader& request, HttpResponseHeader& response) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_wrapped) {
    const int result = m_wrapped->ProcessResponse(request, response);
    // Any result other than kPass from the wrapped handler stands, and the playlist redirect is
    // then not filled in.
    if (result != kPass) return result;
  }
  HttpProxyLiveStreamRequestHandler::FillPlaylistRedirect(m_name, response);
  // The client gets only the redirect, while the upstream body continues to the content handler.
  return kDetach;
}

// ---------------------------------------------------------------------------
// HttpProxyLiveStreamRequestHandler

SmartPointer<HttpProxyLiveStreamRequestHandler> HttpProxyLiveStreamRequestHandler::Create(
    const SmartPointer<LiveStreamConversions>& conversions) {
  return SmartPointer<HttpProxyLiveStreamRequestHandler>(
      new HttpProxyLiveStreamRequestHandler(SockAddr(), 0, conversions));
}

SmartPointer<HttpProxyLiveStreamRequestHandler> HttpProxyLiveStreamRequestHandler::CreateWithFallbackServer(
    const SockAddr& server, unsigned threshold, const SmartPointer<LiveStreamConversions>& conversions) {
  return SmartPointer<HttpProxyLiveStreamRequestHandler>(
      new HttpProxyLiveStreamRequestHandler(server, threshold, conversions));
}

void HttpProxyLiveStreamRequestHandler::FillPlaylistRedirect(const std::string& name, HttpResponseHeader& response) {
  response = HttpResponseHeader();
  response.FromString("HTTP/1.1 302 Found\r\nLocation: " +
                      HttpLiveStreamServer::Instance()->PrepareResourceIndexURL(name) + "\r\n\r\n");
}

int HttpProxyLiveStreamRequestHandler::ProcessRequest(HttpRequestHeader& request, HttpResponseHeader& response,
                                                      SmartPointer<HttpProxyResponseHandler>* responseHandler,
                                                      SmartPointer<HttpProxyContentHandler>* contentHandler) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  // Host is set to the seek stream's loopback port, so the forwarded request and the lookup key
  // name the same local server. The key changes if that port does.
  const std::string host = "127.0.0.1:" + std::to_string(HttpProxySeekStream::Instance()->GetBindAddr().Port());
  request.SetHeader("Host", host);
  const std::string key = "http://" + host + request.GetRequestPath();
  SmartPointer<HttpLiveStreamStorage> storage = HttpLiveStreamStorage::Instance();
  // A known resource is answered with its playlist at once, without taking a slot or going
  // upstream.
  if (SmartPointer<HttpLiveStreamResource> resource = storage->QueryResourceByURL(key)) {
    FillPlaylistRedirect(resource->GetName(), response);
    return kLocalAnswer;
  }
  // Reserving comes before CreateResource, so a refused request leaves no resource behind.
  if (!m_conversions->Reserve()) {
    DebugStringPrintf("[HttpProxyLiveStreamRequestHandler] refused a new conversion: %zu are under way",
                      m_conversions->GetCount());
    response = HttpResponseHeader();
    response.FromString("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
    return kLocalAnswer;
  }
  char name[32];
  // fetch_add returns the old value, so the first name is "stream-0".
  std::snprintf(name, sizeof name, "stream-%d", s_resourceId.fetch_add(1));
  // Seeks find the tables of earlier conversions of the same video by its
  // local URL without the seek marker.
  std::string videoKey;
  long long seekMilliseconds = 0;
  // A URL without a seek marker serves as its own video key.
  if (!HttpProxySeekStreamRequestHandler::DecodeVideoSeekURL(key, &videoKey, &seekMilliseconds)) videoKey = key;
  SmartPointer<HttpLiveStreamResource> resource = storage->CreateResource(name, key, videoKey);
  *responseHandler = SmartPointer<HttpProxyResponseHandler>(
      HttpProxyLiveStreamResponseHandler::Create(*responseHandler, name, key));
  // Such a request would feed the conversion just two bytes, so Range is removed to ask for the
  // whole body. Other ranges are forwarded unchanged.
  if (request.QueryHeader("Range") == "bytes=0-1") request.DeleteHeader("Range");
  *contentHandler =
      SmartPointer<HttpProxyContentHandler>(HttpProxyLiveStreamContentHandler::Create(resource, m_conversions));
  return kForward;
}

}  // namespace quorvex
