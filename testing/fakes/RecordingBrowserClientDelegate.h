#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/public/BrowserClientDelegate.h"

namespace testing_support {

// A browser-client delegate for tests: keeps credentials in memory and
// records every call ("save KEY", "load KEY", "delete KEY"), in order.
// Threads: any (one mutex guards the store and the record). Owned by the
// test, which keeps it alive while a client or an engine object uses it.
class RecordingBrowserClientDelegate final : public quorvex::BrowserClientDelegate {
 public:
  // --- Credential store ---
  void OnBrowserClientSaveCredential(quorvex::BrowserClient*, const std::string& key,
                                     const std::string& credential) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls.push_back("save " + key);
    m_credentials[key] = credential;
  }
  void OnBrowserClientLoadCredential(quorvex::BrowserClient*, const std::string& key,
                                     std::string& credential) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls.push_back("load " + key);
    auto found = m_credentials.find(key);
    credential = found == m_credentials.end() ? std::string() : found->second;
  }
  void OnBrowserClientDeleteCredential(quorvex::BrowserClient*, const std::string& key) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls.push_back("delete " + key);
    m_credentials.erase(key);
  }

  std::map<std::string, std::string> Credentials() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_credentials;
  }
  void SetCredential(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_credentials[key] = value;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_calls;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls.clear();
  }

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, std::string> m_credentials;
  std::vector<std::string> m_calls;
};

}  // namespace testing_support
