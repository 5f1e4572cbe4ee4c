/*
 * Stands in for the engine's client: commands become lines in one list, and queries are answered
 * from public fields. Commands do not change those answers, except that setting a configuration
 * replaces the stored one. Page creation is the one larger path: it can build a fake page, get its
 * delegate from the client delegate's factory, keep the page in a list and report it, and closing
 * the page takes it out again. Set the fields that steer an answer before the library asks for it.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client/public/BrowserClient.h"
#include "client/public/BrowserClientDelegate.h"
#include "testing/clientlib/FakeBrowserObjects.h"

namespace testing_support {

// A browser client that records the calls the client library makes ("Name"
// or "Name args" lines) and answers from fields the test sets. Main thread,
// like the real one. Made by the client factory of the hooks the application
// object is made with (ZRBrowserClientApp::UseHooks).
class RecordingBrowserClient final : public quorvex::BrowserClient {
 public:
  // In each initialiser the outer name is the member and the inner one the parameter. The
  // configuration is copied, but the delegate is a plain pointer and must stay valid while pages
  // are made.
  RecordingBrowserClient(const quorvex::BrowserClientConfig& config, quorvex::BrowserClientDelegate* delegate)
      : config(config), delegate(delegate) {}

  std::vector<std::string> calls;
  // Benches turn this off so that only the record's hand-over is measured.
  bool recordSetConfig = true;
  quorvex::BrowserClientConfig config;
  quorvex::BrowserClientDelegate* delegate;
  quorvex::HostAddr videoProxy{"127.0.0.1", 8089};
  bool signedIn = false;
  bool syncError = false;
  std::string chromeBookmarks;
  // The configuration server's settings in stored order.
  std::vector<std::pair<std::string, std::string>> corvelData;
  // Start, Reconnect, Suspend and Resume leave this alone; it changes only when the test writes
  // it.
  ConnectionState state = ConnectionNotStarted;
  // Whether NewPage makes recording pages (else it only records).
  bool makePages = false;
  // Called once for each page made. When empty, the page's repView is left as constructed.
  std::function<quorvex::SmartPointer<quorvex::RepView>()> pageRepView;
  std::vector<quorvex::SmartPointer<FakeBrowserPage>> pages;
  // Used only for requests without a positive id, and not advanced by the others: requests for 0,
  // 5 and 0 get 1, 5 and 2.
  int nextPageId = 1;

  void Start() override { calls.push_back("Start"); }
  void Reconnect() override { calls.push_back("Reconnect"); }
  ConnectionState GetConnectionState() override { return state; }
  void Suspend() override { calls.push_back("Suspend"); }
  void Resume() override { calls.push_back("Resume"); }
  // Records the request ("NewPage url pageId", and with makePages the size,
  // mode, incognito flag and dialog options), then, with makePages, makes a
  // recording page as the engine does: the page-delegate factory's delegate
  // for it, created and activated reported before it returns, kept in pages
  // until it closes. pageRepView gives the page its replicated view.
  quorvex::SmartPointer<quorvex::BrowserPage> NewPage(const std::string& url, const quorvex::RxIntSize& size,
                                                      quorvex::BrowserPage::BrowserMode mode, void* creator,
                                                      int pageId, bool incognito,
                                                      const quorvex::RepView::DialogInfo* dialog) override {
    // In this mode neither the delegate nor its factory is touched, and the caller must cope with
    // a null page.
    if (!makePages) {
      calls.push_back("NewPage " + url + " " + std::to_string(pageId));
      return nullptr;
    }
    // A copy, because dialog may be null and the page keeps the options after the call.
    const quorvex::RepView::DialogInfo info = dialog ? *dialog : quorvex::RepView::DialogInfo();
    // Logs the id as requested, before one is assigned, so a request for 0 reads "id 0" even if
    // the page gets 1. The brackets make an empty URL visible.
    calls.push_back("NewPage [" + url + "] " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                    " mode " + std::to_string(mode) + " id " + std::to_string(pageId) + (incognito ? " incognito" : "") +
                    " dialog " + (info.useDialog ? "1 " : "0 ") + std::to_string(static_cast<int>(info.width)) + "x" +
                    std::to_string(static_cast<int>(info.height)));
    quorvex::SmartPointer<FakeBrowserPage> page(new FakeBrowserPage());
    page->incognito = incognito;
    page->dialogInfo = info;
    page->pageId = pageId > 0 ? pageId : nextPageId++;
    if (pageRepView) page->repView = pageRepView();
    // Takes the page as an argument, since capturing the smart pointer would make the page keep
    // itself alive. The client is held by plain pointer and must still exist when a page closes.
    page->onClose = [this](FakeBrowserPage* closing) {
      for (size_t i = 0; i < pages.size(); ++i) {
        if (pages[i].get() == closing) {
          // Drops the list's reference. The page, and this callback inside it, survive because
          // Close holds a reference of its own while it runs. The break matters, as the erase
          // shifts the later entries.
          pages.erase(pages.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
    };
    quorvex::BrowserPageDelegateFactory::PageCreateInfo create;
    create.url = url;
    create.initiallyActivated = true;
    create.creator = creator;
    quorvex::BrowserPageDelegateFactory* factory = delegate ? delegate->GetBrowserPageDelegateFactory() : nullptr;
    page->delegate = factory ? factory->CreateBrowserPageDelegate(create) : nullptr;
    // Listed before the delegate hears of it, so a delegate that calls GetPages or closes the page
    // from OnBrowserPageDidCreate finds it there.
    pages.push_back(page);
    if (page->delegate) page->delegate->OnBrowserPageDidCreate(page.get());
    // Checked again because the delegate may have closed the page in the call above, which clears
    // the pointer; activation is then not reported.
    if (page->delegate) page->delegate->OnBrowserPageDidActivate(page.get());
    return quorvex::SmartPointer<quorvex::BrowserPage>(page.get());
  }
  // Returns a separate list holding its own references, so a caller can close pages while walking
  // it.
  std::vector<quorvex::SmartPointer<quorvex::BrowserPage>> GetPages() override {
    return std::vector<quorvex::SmartPointer<quorvex::BrowserPage>>(pages.begin(), pages.end());
  }
  // Refers to the live field, so a reference kept by the caller shows later SetConfig values.
  const quorvex::BrowserClientConfig& GetConfig() override { return config; }
  void SetConfig(const quorvex::BrowserClientConfig& next) override {
    if (recordSetConfig) calls.push_back("SetConfig");
    config = next;
  }
  quorvex::BrowserClientDelegate* GetDelegate() override { return delegate; }
  quorvex::RepContext* GetRepContext() override { return nullptr; }
  void ClearCookies() override { calls.push_back("ClearCookies"); }
  void ClearPasswords() override { calls.push_back("ClearPasswords"); }
  void ClearAuthToken() override { calls.push_back("ClearAuthToken"); }
  void ClearImageCache() override { calls.push_back("ClearImageCache"); }
  void FreeImageResourceMemory() override { calls.push_back("FreeImageResourceMemory"); }
  quorvex::HostAddr GetVideoProxyServerAddr() override { return videoProxy; }
  // The first match in stored order wins; on a miss value is left as it was. With k stored as 1
  // and then 2, this gives 1.
  bool QueryCorvelData(const std::string& key, std::string& value) override {
    calls.push_back("QueryCorvelData " + key);
    for (const auto& [k, v] : corvelData) {
      if (k == key) {
        value = v;
        return true;
      }
    }
    return false;
  }
  // Appends every match without clearing values first, so the same data adds 1 and then 2. The
  // "[]" in the line marks this overload.
  void QueryCorvelData(const std::string& key, std::vector<std::string>& values) override {
    calls.push_back("QueryCorvelData[] " + key);
    for (const auto& [k, v] : corvelData) {
      if (k == key) values.push_back(v);
    }
  }
  void RespondAuthResult(const std::string& user, const std::string& password, bool remember,
                         const std::string& host, const std::string& realm) override {
    calls.push_back("RespondAuthResult [" + user + "] [" + password + "] " + (remember ? "1 " : "0 ") + host + " " +
                    realm);
  }
  void ProceedInsecureConnection(bool proceed) override {
    calls.push_back(std::string("ProceedInsecureConnection ") + (proceed ? "1" : "0"));
  }
  void OnWriteLocalClipboard(quorvex::BrowserInputEvent::ClipboardDataType, const std::string& data) override {
    calls.push_back("OnWriteLocalClipboard " + data);
  }
  void WriteRemoteClipboard(quorvex::BrowserInputEvent::ClipboardDataType type, const std::string& data) override {
    calls.push_back("WriteRemoteClipboard " + std::to_string(type) + " " + data);
  }
  void Ping(int timeoutMs) override { calls.push_back("Ping " + std::to_string(timeoutMs)); }
  void RestartDownload(quorvex::DownloadID, const std::string& url, const std::string&) override {
    calls.push_back("RestartDownload " + url);
  }
  // The download id is left out, so answers for two downloads with equal choices give identical
  // lines.
  void RespondDownloadPrompt(quorvex::DownloadID, quorvex::DownloadResponse response,
                             quorvex::CloudStorageProvider provider) override {
    calls.push_back("RespondDownloadPrompt " + std::to_string(response) + " " + std::to_string(provider));
  }
  void RequestD2CToken(quorvex::CloudStorageProvider provider) override {
    calls.push_back("RequestD2CToken " + std::to_string(provider));
  }
  void ClearDownloadToCloudToken() override { calls.push_back("ClearDownloadToCloudToken"); }
  void WriteServerLog(const std::string& type, const std::string& message) override {
    calls.push_back("WriteServerLog " + type + " " + message);
  }
  void SetLandscapeMode(bool landscape) override {
    calls.push_back(std::string("SetLandscapeMode ") + (landscape ? "1" : "0"));
  }
  // Only recorded: signedIn stays as the test set it, so IsSignedInTalvoSync does not change by
  // itself.
  void SignOutTalvoSync() override { calls.push_back("SignOutTalvoSync"); }
  bool IsSignedInTalvoSync() override { return signedIn; }
  bool IsTalvoSyncError() override { return syncError; }
  void RestartTalvoSyncIfNeed() override { calls.push_back("RestartTalvoSyncIfNeed"); }
  std::string GetChromeBookmarks() override { return chromeBookmarks; }
  void OnApplicationEnterBackground() override { calls.push_back("OnApplicationEnterBackground"); }
  void OnApplicationEnterForeground() override { calls.push_back("OnApplicationEnterForeground"); }
};

}  // namespace testing_support
