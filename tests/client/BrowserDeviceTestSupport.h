/*
 * Turns calls on the device sender and on an embedder's stores into text lines, so that a test can
 * compare a whole exchange with a list of strings. Sender lines go through a CallRecorder and
 * store lines into a public vector, so each keeps its own order but how the two interleave isn't
 * recorded. The stores answer from public fields that a test may change beforehand.
 */
#pragma once

// Shared by the tests of the browser client's device events, web messages
// and sync glue: a device sender that writes every message down, and the
// bookmark and extension stores of an embedder.

#include <string>
#include <vector>

#include "client/browser/BrowserDeviceSender.h"
#include "client/public/BrowserClientDelegate.h"
#include "testing/fixtures/CallRecorder.h"

namespace quorvex {
namespace device_events_test {

// Every message as one line "Name(arg|arg|...)". Any thread.
class RecordingDeviceSender final : public BrowserDeviceSender {
 public:
  std::vector<std::string> Calls() const { return m_recorder.Calls(); }
  void Clear() { m_recorder.Clear(); }

  void Ping() override { Add("Ping"); }
  void RespondAuth(const std::string& host, const std::string& realm, bool accepted, const std::string& userName,
                   const std::string& password) override {
    Add("RespondAuth", host, realm, accepted, userName, password);
  }
  void RespondReadBookmark(const std::string& xml) override { Add("RespondReadBookmark", xml); }
  void RespondWriteBookmark(bool success) override { Add("RespondWriteBookmark", success); }
  void RespondReadExtensionList(const std::string& list) override { Add("RespondReadExtensionList", list); }
  void WriteRemoteClipboard(BrowserInputEvent::ClipboardDataType type, const std::string& data) override {
    Add("WriteRemoteClipboard", static_cast<int>(type), data);
  }
  void RestartDownload(const DownloadID& id, const std::string& url, const std::string& referrer) override {
    // Of a download id only the request id is written; two ids that differ just in their uuid give
    // the same line.
    Add("RestartDownload", id.requestId, url, referrer);
  }
  void RespondDownloadPrompt(const DownloadID& id, DownloadResponse response, CloudStorageProvider provider) override {
    Add("RespondDownloadPrompt", id.requestId, static_cast<int>(response), static_cast<int>(provider));
  }
  void RequestD2CToken(CloudStorageProvider provider) override { Add("RequestD2CToken", static_cast<int>(provider)); }
  void SetCloudStorageProvider(CloudStorageProvider provider, const std::string& token) override {
    Add("SetCloudStorageProvider", static_cast<int>(provider), token);
  }
  void WriteServerLog(const std::string& type, const std::string& message) override {
    Add("WriteServerLog", type, message);
  }
  // Recorded under the short name "Reply", so expectations must use that and not the method's
  // name.
  void SendWebMessageReply(const std::string& text) override { Add("Reply", text); }
  void PromptServerUI(int index) override { Add("PromptServerUI", index); }

 private:
  // Private, so the recorder can't live on the stack or be deleted directly; it is created with
  // new and released through its reference count.
  ~RecordingDeviceSender() override = default;
  // Enums are cast to int before they get here, so lines show numbers: accepting download 1 into
  // provider 1 reads "RespondDownloadPrompt(1|3|1)".
  template <class... Args>
  void Add(const char* name, const Args&... args) {
    m_recorder.Add(name, args...);
  }
  testing_support::CallRecorder m_recorder;
};

// The embedder's bookmark and extension stores: lines as above, fixed
// answers.
class RecordingStores final : public BrowserBookmarkDelegate, public BrowserExtensionDelegate {
 public:
  bool OnBrowserBookmarkImport(const std::string& xml) override {
    calls.push_back("Import(" + xml + ")");
    return importResult;
  }
  void OnBrowserBookmarkExport(std::string& xml) override {
    calls.push_back("Export()");
    xml = exported;
  }
  void OnBrowserExtensionAdd(const std::string& json) override { calls.push_back("AddExtension(" + json + ")"); }
  void OnBrowserExtensionRemove(const std::string& id) override { calls.push_back("RemoveExtension(" + id + ")"); }
  void OnBrowserExtensionExport(std::string& list) override {
    calls.push_back("ExportExtensions()");
    list = extensions;
  }

  // What an import reports back. It doesn't depend on the text, which is only recorded.
  bool importResult = true;
  std::string exported = "<bookmarks/>";
  std::string extensions = "[\"e1\"]";
  // Has no lock of its own, so read or clear it when no other thread can be calling the stores.
  std::vector<std::string> calls;
};

}  // namespace device_events_test
}  // namespace quorvex
