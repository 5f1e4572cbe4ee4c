#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "base/net/HttpHeader.h"
#include "base/net/SockAddr.h"
#include "base/task/SequenceChecker.h"
#include "base/thread/Lock.h"
#include "mellic/HttpLiveStreamStorage.h"
#include "mellic/HttpProxy.h"
#include "mellic/HttpProxyRewriteUrlRequestHandler.h"
#include "mellic/MPEGTSPacker.h"

namespace quorvex {

// The conversions of the live-stream proxy, counted against one cap: a new
// video's request takes a slot before it goes upstream and keeps it until
// its conversion turns out never to start, or until its packer thread has
// ended.
//
// Threads: any; one lock guards the limit, the reservations and the running
// packers, which are stopped outside it. Ownership: counted; held by the
// live-stream server, its request handler and every content handler.
class LiveStreamConversions : public SmartObjectBase {
 public:
  explicit LiveStreamConversions(size_t limit) : m_limit(limit) {}

  // Applies to the next reservation; running conversions go on.
  void SetLimit(size_t limit);
  // Takes a slot; false when all are taken.
  bool Reserve();
  // Gives back a reserved slot whose conversion never started.
  void Unreserve();
  // Starts packer on a reserved slot, which then stays taken until the
  // packer's thread has ended; false, with the slot given back, when the
  // thread cannot start.
  bool Start(const SmartPointer<MPEGTSPacker>& packer);
  // Stops every running conversion and waits for its thread. Not on a
  // packer thread.
  void StopAll();
  // Reserved slots and packer threads not yet ended.
  size_t GetCount() const;

 private:
  size_t CountLocked() const REQUIRES(m_lock);

  mutable Lock m_lock;
  size_t m_limit GUARDED_BY(m_lock);
  size_t m_reserved GUARDED_BY(m_lock) = 0;
  std::vector<SmartPointer<MPEGTSPacker>> m_running GUARDED_BY(m_lock);
};

// Feeds the upstream body of a new live-stream conversion into its packer;
// nothing goes to the player. The packer, and with it the conversion's
// thread, starts when the body begins; until then the handler holds only a
// reserved slot. A transfer that ends before its body begins gives the slot
// back and abandons the resource. Cancel and the destructor stop a packer
// still receiving input and wait for it.
//
// Threads: the proxy thread only (checked by m_sequence, bound where the
// request chain made it). Ownership: counted, held by its channel; it dies
// where the channel lets go of it.
class HttpProxyLiveStreamContentHandler : public HttpProxyContentHandler {
 public:
  using MPEGTSPacker = quorvex::MPEGTSPacker;
  // Reading upstream pauses while more than this waits in the packer.
  static constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;

  // Takes over a slot reserved in conversions for the conversion of
  // resource (null: the transfer is refused).
  static SmartPointer<HttpProxyLiveStreamContentHandler> Create(
      const SmartPointer<HttpLiveStreamResource>& resource, const SmartPointer<LiveStreamConversions>& conversions);

  bool BeginContent(const HttpRequestHeader& request, const HttpResponseHeader& response) override;
  bool ProcessContent(const uint8_t* data, size_t length, size_t* consumed, const uint8_t** output,
                      size_t* outputLength) override;
  bool EndContent(const uint8_t** output, size_t* outputLength) override;
  void Cancel() override;
  bool NeedDelayContentRead() override;

  // The packer of the running conversion; null before the body and once
  // the input ended or was cancelled.
  SmartPointer<MPEGTSPacker> GetPacker() const;

 private:
  HttpProxyLiveStreamContentHandler(const SmartPointer<HttpLiveStreamResource>& resource,
                                    const SmartPointer<LiveStreamConversions>& conversions);
  ~HttpProxyLiveStreamContentHandler() override;
  // The transfer is over: a reserved slot goes back with the resource
  // abandoned, a packer still receiving input is stopped.
  void Finish();

  const SmartPointer<HttpLiveStreamResource> m_resource;
  const SmartPointer<LiveStreamConversions> m_conversions;
  bool m_reserved = true;
  SmartPointer<MPEGTSPacker> m_packer;
  QV_SEQUENCE_CHECKER(m_sequence);
};

// Turns the source's answer head into a redirect to the resource's
// playlist and detaches: the body keeps flowing into the content handler.
//
// Threads: the proxy thread only (checked by m_sequence, bound where the
// request chain made it). Ownership: counted, held by its channel.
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
  QV_SEQUENCE_CHECKER(m_sequence);
};

// The only handler of the live-stream proxy: a local media URL seen before
// is redirected to its resource's playlist; a new one gets a resource
// ("stream-<n>", numbered for the whole process) and a conversion slot, and
// is forwarded to the seekable video proxy, whose answer feeds a new
// conversion. With every slot taken the request is answered 503.
//
// Threads: ProcessRequest on the proxy thread (checked by m_sequence, bound
// by the first request). Ownership: counted, held by the proxy's chain.
class HttpProxyLiveStreamRequestHandler : public HttpProxyRewriteUrlRequestHandler {
 public:
  static SmartPointer<HttpProxyLiveStreamRequestHandler> Create(const SmartPointer<LiveStreamConversions>& conversions);
  static SmartPointer<HttpProxyLiveStreamRequestHandler> CreateWithFallbackServer(
      const SockAddr& server, unsigned threshold, const SmartPointer<LiveStreamConversions>& conversions);

  int ProcessRequest(HttpRequestHeader& request, HttpResponseHeader& response,
                     SmartPointer<HttpProxyResponseHandler>* responseHandler,
                     SmartPointer<HttpProxyContentHandler>* contentHandler) override;

  // The 302 head that sends the player to the resource's playlist.
  static void FillPlaylistRedirect(const std::string& name, HttpResponseHeader& response);

 private:
  HttpProxyLiveStreamRequestHandler(const SockAddr& server, unsigned threshold,
                                    const SmartPointer<LiveStreamConversions>& conversions)
      : HttpProxyRewriteUrlRequestHandler(server, threshold), m_conversions(conversions) {
    QV_DETACH_FROM_SEQUENCE(m_sequence);
  }

  const SmartPointer<LiveStreamConversions> m_conversions;
  QV_SEQUENCE_CHECKER(m_sequence);
};

}  // namespace quorvex
