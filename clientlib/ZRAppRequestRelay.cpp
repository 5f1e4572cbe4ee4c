/*
 * Turns the engine's bookmark and extension calls into notifications and their replies into return
 * values. Each handler makes a fresh record, sends it through Post and reads the same record back
 * once Post returns. Attach has to come first, since it supplies the sender and connects the two
 * bridges to this object.
 */
#include "clientlib/ZRAppRequestRelay.h"

#include <utility>

#include "clientlib/ZRBrowserClientApp.h"
#include "clientlib/ZRRecords.h"
#include "platform/foundation/NotificationHub.h"

namespace talvo {

void ZRAppRequestRelay::Attach(const std::shared_ptr<ZRAppRequestRelay>& self, std::weak_ptr<platform::Object> sender) {
  m_sender = std::move(sender);
  m_bookmarkBridge.SetDelegate(std::static_pointer_cast<quorvex::ZRBrowserBookmarkBridgeDelegate>(self));
  m_extensionBridge.SetDelegate(std::static_pointer_cast<quorvex::ZRBrowserExtensionBridgeDelegate>(self));
}

// The sender is locked for each post; once it is gone the notification goes out with a null
// sender.
void ZRAppRequestRelay::Post(const char* name, platform::Dictionary info) {
  platform::NotificationHub::Default()->Post(name, m_sender.lock(), std::move(info));
}

bool ZRAppRequestRelay::OnBrowserBookmarkImport(const std::string& xml) {
  auto request = platform::Make<ZRBrowserBookmark>();
  request->bookmarkXML = xml;
  Post(notify::kSetBookmark, {{"bookmark", request}});
  // Read straight after the post, so an observer has to set success before its handler returns; a
  // later change is lost.
  return request->success;
}

bool ZRAppRequestRelay::OnBrowserBookmarkExport(std::string& xml) {
  auto request = platform::Make<ZRBrowserBookmark>();
  Post(notify::kGetBookmark, {{"bookmark", request}});
  // On failure the caller's string is left as it was.
  if (request->success) xml = request->bookmarkXML;
  return request->success;
}

bool ZRAppRequestRelay::OnBrowserExtensionAdd(const std::string& json) {
  auto request = platform::Make<ZRBrowserAction>();
  request->actionJSON = json;
  Post(notify::kAddAction, {{"action", request}});
  return request->success;
}

bool ZRAppRequestRelay::OnBrowserExtensionRemove(const std::string& json) {
  auto request = platform::Make<ZRBrowserAction>();
  request->actionJSON = json;
  Post(notify::kRemoveAction, {{"action", request}});
  return request->success;
}

bool ZRAppRequestRelay::OnBrowserExtensionExport(std::string& json) {
  auto request = platform::Make<ZRBrowserAction>();
  Post(notify::kGetAction, {{"action", request}});
  if (request->success) json = request->actionJSON;
  return request->success;
}

}  // namespace talvo
