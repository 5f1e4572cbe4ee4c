#pragma once

#include <string>

namespace quorvex {

class BrowserClient;
class Cookies;

// What the browser client reports to its embedder and asks of it. The
// embedder implements it once and hands it to the client, which keeps the
// pointer (not owned, never deleted through it) and calls it as long as the
// client lives; the engine never counts references on it.
// Threads: each operation names the threads it is called on.
class BrowserClientDelegate {
 public:
  // The credential store: saved-login passwords, sign-in tokens and the
  // account password live only here, never in the client's own files, under
  // fixed key names. Called from the main thread (connect, clearing, the
  // account) and from the session's socket thread (saved logins, tokens the
  // server sends), so the store must be safe from both; a load is answered
  // before it returns, and a missing key leaves value empty (an empty value
  // counts as missing).
  virtual void OnBrowserClientSaveCredential(BrowserClient* client, const std::string& key,
                                             const std::string& value) = 0;
  virtual void OnBrowserClientLoadCredential(BrowserClient* client, const std::string& key, std::string& value) = 0;
  virtual void OnBrowserClientDeleteCredential(BrowserClient* client, const std::string& key) = 0;
  // Main thread: the stored cookies about to be sent to a new session; the
  // delegate may change the list.
  virtual void OnBrowserClientBeforeUploadCookies(BrowserClient* client, Cookies& cookies) = 0;

 protected:
  ~BrowserClientDelegate() = default;
};

}  // namespace quorvex
