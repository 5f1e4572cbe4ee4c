#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/HttpHeader.h"
#include "base/SmartPointer.h"
#include "base/SockAddr.h"
#include "mellic/HttpProxy.h"
#include "mellic/HttpProxyRewriteUrlRequestHandler.h"
#include "mellic/MPEGTSPacker.h"

namespace quorvex {

// Feeds the upstream body of a new live-stream conversion into its packer;
// nothing goes to the player. Proxy thread only; counted, held by its
// channel and (the latest one) by the request handler. Cancel and the
// destructor stop a packer still receiving input and wait for it.
class HttpProxyLiveStreamContentHandler : public HttpProxyContentHandler {
 public:
  using MPEGTSPacker = quorvex::MPEGTSPacker;
  // Reading upstream pauses while more than this waits in the packer.
  static constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;

  static SmartPointer<HttpProxyLiveStreamContentHandler> Create(const std::string& name, const std::string& url);

  bool BeginContent(const HttpRequestHeader& request, const HttpResponseHeader& response) override;
  bool ProcessContent(const uint8_t* data, size_t length, size_t* consumed, const uint8_t** output,
                      size_t* outputLength) override;
  bool EndContent(const uint8_t** output, size_t* outputLength) override;
  void Cancel() override;
  bool NeedDelayContentRead() override;

  void RestoreProbeData(const uint8_t* data, size_t length);
  void SeekToInMilliSecond(int64_t milliseconds);
  // The packer of the running conversion; null once cancelled.
  SmartPointer<MPEGTSPacker> GetPacker() const;

 private:
  HttpProxyLiveStreamContentHandler(const std::string& name, const std::string& url);
  ~HttpProxyLiveStreamContentHandler() override;
  SmartPointer<MPEGTSPacker> TakePacker();

  mutable std::mutex m_mutex;
  SmartPointer<MPEGTSPacker> m_packer;
  const std::string m_name;
  const std::string m_url;
};

// Turns the source's answer head into a redirect to the resource's
// playlist and detaches: the body keeps flowing into the content handler.
// Proxy thread only; counted, held by its channel.
class HttpProxyLiveStreamResponseHandler : public HttpProxyResponseHandler {
 public:
  static SmartPointer<HttpProxyLiveStreamResponseHandler> Create(const SmartPointer<HttpProxyResponseHandler>& wrapped,
                                                                 const std::string& name, const std::string& url);
  int ProcessResponse(HttpRequestHeader& request, HttpResponseHeader& response) override;

 private:
  HttpProxyLiveStreamResponseHandler(const SmartPointer<HttpProxyResponseHandler>& wrapped, const std::string& name,
                                     const std::string& url)
      : m_wrapped(wrapped), m_name(name), m_url(url) {}

  SmartPointer<HttpProxyResponseHandler> m_wrapped;
  const std::string m_name;
  const std::string m_url;
};

// The only handler of the live-stream proxy: a local media URL seen before
// is redirected to its resource's playlist; a new one gets a resource
// ("stream-<n>", numbered for the whole process) and is forwarded to the
// seekable video proxy, whose answer feeds a new conversion.
// Proxy thread only, but for the two calls the seekable video proxy makes
// through the live-stream server (also on the proxy thread). Counted; held
// by the proxy's chain and by the live-stream server.
class HttpProxyLiveStreamRequestHandler : public HttpProxyRewriteUrlRequestHandler {
 public:
  static SmartPointer<HttpProxyLiveStreamRequestHandler> Create();
  static SmartPointer<HttpProxyLiveStreamRequestHandler> CreateWithFallbackServer(const SockAddr& server,
                                                                                  unsigned threshold);

  int ProcessRequest(HttpRequestHeader& request, HttpResponseHeader& response,
                     SmartPointer<HttpProxyResponseHandler>* responseHandler,
                     SmartPointer<HttpProxyContentHandler>* contentHandler) override;

  // Reach the packer of the latest conversion, when there is one.
  void RestoreProbeData(const uint8_t* data, size_t length);
  void SeekToInMilliSecond(int64_t milliseconds);

  // The 302 head that sends the player to the resource's playlist.
  static void FillPlaylistRedirect(const std::string& name, HttpResponseHeader& response);

 private:
  HttpProxyLiveStreamRequestHandler(const SockAddr& server, unsigned threshold)
      : HttpProxyRewriteUrlRequestHandler(server, threshold) {}
  SmartPointer<HttpProxyLiveStreamContentHandler> CurrentContentHandler() const;

  mutable std::mutex m_mutex;
  SmartPointer<HttpProxyLiveStreamContentHandler> m_currentContentHandler;
};

}  // namespace quorvex
