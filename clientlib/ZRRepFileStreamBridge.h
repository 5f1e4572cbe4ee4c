#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "app/RepFileStream.h"
#include "platform/foundation/Object.h"

namespace talvo {

class ZRBrowserPageView;

// The sender callback of one page view's upload stream: forwards the
// server's accepted, rejected and acknowledged events to the page view on
// the calling thread (the replication thread), tagged with the upload they
// belong to, so that events of an upload that is over are recognised.
// Threads: events on the replication thread; Detach on the main thread.
// Ownership: the page view owns it and lets its stream die first; once
// detached it forwards nothing.
class ZRRepFileStreamBridge final : public quorvex::RepFileStreamSenderCallback {
 public:
  ZRRepFileStreamBridge(platform::Weak<ZRBrowserPageView> pageView, uint64_t upload)
      : m_pageView(std::move(pageView)), m_upload(upload) {}
  ZRRepFileStreamBridge(const ZRRepFileStreamBridge&) = delete;
  ZRRepFileStreamBridge& operator=(const ZRRepFileStreamBridge&) = delete;
  ~ZRRepFileStreamBridge() = default;

  void Detach();

  void OnFileStreamAccepted(quorvex::RepFileStream* stream) override;
  void OnFileStreamRejected(quorvex::RepFileStream* stream, unsigned int reason, const std::string& message) override;
  void OnFileStreamAckSendData(quorvex::RepFileStream* stream, unsigned long bytes) override;

 private:
  std::shared_ptr<ZRBrowserPageView> PageView();

  std::mutex m_lock;
  platform::Weak<ZRBrowserPageView> m_pageView;
  const uint64_t m_upload;
};

}  // namespace talvo
