#pragma once

#include <memory>
#include <string>

#include "clientlib/ZRBrowserBookmarkBridge.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

namespace talvo {

// The application object's answers to the engine's bookmark and extension
// requests: each is posted as a notification (the application object its
// sender) carrying a request record an observer fills in, and answered with
// what the observer left there.
// Threads: main thread (the engine asks there). Owned by value by the
// application object; Attach gives it the owner's count (the bridges hold it
// weakly) and the sender.
class ZRAppRequestRelay final : public quorvex::ZRBrowserBookmarkBridgeDelegate,
                                public quorvex::ZRBrowserExtensionBridgeDelegate {
 public:
  void Attach(const std::shared_ptr<ZRAppRequestRelay>& self, std::weak_ptr<platform::Object> sender);

  quorvex::BrowserBookmarkDelegate* BookmarkDelegate() { return &m_bookmarkBridge; }
  quorvex::BrowserExtensionDelegate* ExtensionDelegate() { return &m_extensionBridge; }

  bool OnBrowserBookmarkImport(const std::string& xml) override;
  bool OnBrowserBookmarkExport(std::string& xml) override;
  bool OnBrowserExtensionAdd(const std::string& json) override;
  bool OnBrowserExtensionRemove(const std::string& json) override;
  bool OnBrowserExtensionExport(std::string& json) override;

 private:
  void Post(const char* name, platform::Dictionary info);

  std::weak_ptr<platform::Object> m_sender;
  quorvex::ZRBrowserBookmarkBridge m_bookmarkBridge;
  quorvex::ZRBrowserExtensionBridge m_extensionBridge;
};

}  // namespace talvo
