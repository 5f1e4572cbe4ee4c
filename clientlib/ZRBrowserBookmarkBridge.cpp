/*
 * Forwards engine callbacks to the application's delegates, with one bridge class for each kind of
 * request.
 */
#include "clientlib/ZRBrowserBookmarkBridge.h"

namespace quorvex {

bool ZRBrowserBookmarkBridge::OnBrowserBookmarkImport(const std::string& xml) {
  // The locked pointer holds the delegate for the whole call, so it cannot be destroyed halfway
  // through.
  auto delegate = m_delegate.lock();
  return delegate && delegate->OnBrowserBookmarkImport(xml);
}

void ZRBrowserBookmarkBridge::OnBrowserBookmarkExport(std::string& xml) {
  if (auto delegate = m_delegate.lock()) delegate->OnBrowserBookmarkExport(xml);
}

void ZRBrowserExtensionBridge::OnBrowserExtensionAdd(const std::string& json) {
  if (auto delegate = m_delegate.lock()) delegate->OnBrowserExtensionAdd(json);
}

void ZRBrowserExtensionBridge::OnBrowserExtensionRemove(const std::string& id) {
  if (auto delegate = m_delegate.lock()) delegate->OnBrowserExtensionRemove(id);
}

void ZRBrowserExtensionBridge::OnBrowserExtensionExport(std::string& list) {
  if (auto delegate = m_delegate.lock()) delegate->OnBrowserExtensionExport(list);
}

// The delegate borrows a raw pointer; the parameter holds the reference until the call returns.
void ZRReachabilityBridge::OnReachabilityStatusChanged(SmartPointer<Reachability> reachability) {
  if (auto delegate = m_delegate.lock()) delegate->OnReachabilityStatusChanged(reachability.get());
}

}  // namespace quorvex
