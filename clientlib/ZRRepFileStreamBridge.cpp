/*
 * Passes upload stream events on to a page view for as long as that view lives and the bridge is
 * attached.
 */
#include "clientlib/ZRRepFileStreamBridge.h"

#include "clientlib/ZRBrowserPageView.h"

namespace talvo {

void ZRRepFileStreamBridge::Detach() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_pageView = {};
}

// The lock covers only the lookup: the caller forwards without it, and its strong reference keeps
// the view alive even if Detach runs meanwhile.
std::shared_ptr<ZRBrowserPageView> ZRRepFileStreamBridge::PageView() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_pageView.Lock();
}

void ZRRepFileStreamBridge::OnFileStreamAccepted(quorvex::RepFileStream*) {
  if (auto view = PageView()) view->OnFileStreamAccepted(m_upload);
}

void ZRRepFileStreamBridge::OnFileStreamRejected(quorvex::RepFileStream*, unsigned int reason,
                                                 const std::string& message) {
  if (auto view = PageView()) view->OnFileStreamRejected(m_upload, reason, message);
}

void ZRRepFileStreamBridge::OnFileStreamAckSendData(quorvex::RepFileStream*, unsigned long bytes) {
  if (auto view = PageView()) view->OnFileStreamAckSendData(m_upload, bytes);
}

}  // namespace talvo
