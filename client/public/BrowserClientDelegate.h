#pragma once

#include <string>

namespace quorvex {

class BrowserClient;
class Cookies;

// What the browser client reports to its embedder and asks of it. The
// embedder implements it once and hands it to the client, which keeps the
// pointer (not owned, never deleted through it) and calls it until the
// process ends.
//
// Threads: each operation names the thread the client calls it on.
class BrowserClientDelegate {
 public:
  // The credential store. Saved-login passwords and sign-in tokens live only
  // here, never in the client's own files. Called from the main thread
  // (connect, clearing) and from the session's socket thread (saved logins,
  // tokens the server sends); the store must be safe from both and answer a
  // load before it returns. A load of a missing key leaves value empty; the
  // client treats an empty value as missing.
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
