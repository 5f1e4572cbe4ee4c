#pragma once

#include <memory>
#include <string>

#include "base/net/Reachability.h"
#include "client/public/BrowserClientDelegate.h"

namespace quorvex {

// The application object's answers to the engine's bookmark and extension
// requests and to reachability changes.
class ZRBrowserBookmarkBridgeDelegate {
 public:
  virtual bool OnBrowserBookmarkImport(const std::string& xml) = 0;
  // Writes the bookmark XML into xml.
  virtual bool OnBrowserBookmarkExport(std::string& xml) = 0;

 protected:
  ~ZRBrowserBookmarkBridgeDelegate() = default;
};

class ZRBrowserExtensionBridgeDelegate {
 public:
  virtual bool OnBrowserExtensionAdd(const std::string& json) = 0;
  virtual bool OnBrowserExtensionRemove(const std::string& json) = 0;
  // Writes the list of extensions into json.
  virtual bool OnBrowserExtensionExport(std::string& json) = 0;

 protected:
  ~ZRBrowserExtensionBridgeDelegate() = default;
};

class ZRReachabilityBridgeDelegate {
 public:
  virtual void OnReachabilityStatusChanged(Reachability* reachability) = 0;

 protected:
  ~ZRReachabilityBridgeDelegate() = default;
};

// Adaptors the application object holds by value: each passes the engine's
// calls to its delegate, held weakly and looked up per call. Without a
// delegate, imports answer false, exports leave the text as it was and a
// reachability change is dropped.
// Threads: the calling thread, no locks (bookmark and extension requests
// come on the main thread, reachability changes on the monitor's thread).
class ZRBrowserBookmarkBridge final : public BrowserBookmarkDelegate {
 public:
  void SetDelegate(std::weak_ptr<ZRBrowserBookmarkBridgeDelegate> delegate) { m_delegate = std::move(delegate); }
  bool OnBrowserBookmarkImport(const std::string& xml) override;
  void OnBrowserBookmarkExport(std::string& xml) override;

 private:
  std::weak_ptr<ZRBrowserBookmarkBridgeDelegate> m_delegate;
};

class ZRBrowserExtensionBridge final : public BrowserExtensionDelegate {
 public:
  void SetDelegate(std::weak_ptr<ZRBrowserExtensionBridgeDelegate> delegate) { m_delegate = std::move(delegate); }
  void OnBrowserExtensionAdd(const std::string& json) override;
  void OnBrowserExtensionRemove(const std::string& id) override;
  void OnBrowserExtensionExport(std::string& list) override;

 private:
  std::weak_ptr<ZRBrowserExtensionBridgeDelegate> m_delegate;
};

class ZRReachabilityBridge final : public ReachabilityObserver {
 public:
  void SetDelegate(std::weak_ptr<ZRReachabilityBridgeDelegate> delegate) { m_delegate = std::move(delegate); }
  void OnReachabilityStatusChanged(SmartPointer<Reachability> reachability) override;

 private:
  std::weak_ptr<ZRReachabilityBridgeDelegate> m_delegate;
};

}  // namespace quorvex
