#pragma once

// A browser-client delegate for tests: an in-memory credential store, a
// hook on the cookies before an upload, and a log of every call (keys only,
// never a stored value). Header only, no GoogleTest.
//
// Threads: any; the store and the log are guarded by one mutex, and the
// cookie hook is called without it. Owned by the test; it must outlive
// whatever it was given to.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/RepCookieStore.h"
#include "client/public/BrowserClientDelegate.h"

namespace testing_support {

class RecordingBrowserClientDelegate final : public quorvex::BrowserClientDelegate {
 public:
  // Lines "Save(key)", "Load(key)", "Delete(key)", "BeforeUpload(count)":
  // keys only, never a stored value.
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
  }
  std::map<std::string, std::string> Credentials() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_credentials;
  }
  void SetCredential(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_credentials[key] = value;
  }
  // Runs on the list before each upload.
  void SetCookieHook(std::function<void(quorvex::Cookies&)> hook) { m_cookieHook = std::move(hook); }

  void OnBrowserClientSaveCredential(quorvex::BrowserClient*, const std::string& key,
                                     const std::string& value) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back("Save(" + key + ")");
    m_credentials[key] = value;
  }
  void OnBrowserClientLoadCredential(quorvex::BrowserClient*, const std::string& key, std::string& value) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back("Load(" + key + ")");
    auto found = m_credentials.find(key);
    value = found == m_credentials.end() ? std::string() : found->second;
  }
  void OnBrowserClientDeleteCredential(quorvex::BrowserClient*, const std::string& key) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back("Delete(" + key + ")");
    m_credentials.erase(key);
  }
  void OnBrowserClientBeforeUploadCookies(quorvex::BrowserClient*, quorvex::Cookies& cookies) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_calls.push_back("BeforeUpload(" + std::to_string(cookies.size()) + ")");
    }
    if (m_cookieHook) m_cookieHook(cookies);
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_calls;
  std::map<std::string, std::string> m_credentials;
  std::function<void(quorvex::Cookies&)> m_cookieHook;
};

}  // namespace testing_support
