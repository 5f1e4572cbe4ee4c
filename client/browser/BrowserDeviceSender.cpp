/*
 * Forwards each outgoing message unchanged to the RepDevice of one session. Create is the only way
 * to obtain a sender, and the device it holds never changes afterwards; a new session gets a new
 * sender through BrowserDeviceLink.
 */
#include "client/browser/BrowserDeviceSender.h"

#include <utility>

namespace quorvex {

SmartPointer<BrowserDeviceSender> RepDeviceSender::Create(SmartPointer<RepDevice> device) {
  // A null device yields a null sender, which callers already treat as "no device". That keeps
  // m_device non-null in every sender, so the methods below use it unchecked.
  if (!device) return nullptr;
  return SmartPointer<BrowserDeviceSender>(new RepDeviceSender(std::move(device)));
}

void RepDeviceSender::Ping() { m_device->Ping(); }

// The host and realm come before the user name and password. All four are strings, so a swapped
// pair would still compile.
void RepDeviceSender::RespondAuth(const std::string& host, const std::string& realm, bool accepted,
                                  const std::string& userName, const std::string& password) {
  m_device->RespondAuth(host, realm, accepted, userName, password);
}

void RepDeviceSender::RespondReadBookmark(const std::string& xml) { m_device->RespondReadBookmark(xml); }

void RepDeviceSender::RespondWriteBookmark(bool success) { m_device->RespondWriteBookmark(success); }

void RepDeviceSender::RespondReadExtensionList(const std::string& list) { m_device->RespondReadExtensionList(list); }

void RepDeviceSender::WriteRemoteClipboard(BrowserInputEvent::ClipboardDataType type, const std::string& data) {
  m_device->WriteRemoteClipboard(type, data);
}

void RepDeviceSender::RestartDownload(const DownloadID& id, const std::string& url, const std::string& referrer) {
  m_device->RestartDownload(id, url, referrer);
}

void RepDeviceSender::RespondDownloadPrompt(const DownloadID& id, DownloadResponse response,
                                            CloudStorageProvider provider) {
  m_device->RespondDownloadPrompt(id, response, provider);
}

void RepDeviceSender::RequestD2CToken(CloudStorageProvider provider) { m_device->RequestD2CToken(provider); }

// Hands a token the client already holds to the server, whereas RequestD2CToken asks for one.
void RepDeviceSender::SetCloudStorageProvider(CloudStorageProvider provider, const std::string& token) {
  m_device->SetCloudStorageProvider(provider, token);
}

void RepDeviceSender::WriteServerLog(const std::string& type, const std::string& message) {
  m_device->WriteServerLog(type, message);
}

void RepDeviceSender::SendWebMessageReply(const std::string& text) { m_device->SendWebMessageReply(text); }

void RepDeviceSender::PromptServerUI(int index) { m_device->PromptServerUI(index); }

}  // namespace quorvex
