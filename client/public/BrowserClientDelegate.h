#pragma once

#include <string>

namespace quorvex {

class BrowserClient;

// What the embedder answers for the browser client: reports of the client
// and the services the engine cannot provide itself. Implemented once by the
// embedder, which owns it and keeps it alive as long as the client; the
// engine never deletes it and never counts references on it.
// Threads: each operation names the threads it is called on.
class BrowserClientDelegate {
 public:
  // Credential store: secrets the engine keeps out of its own files, under
  // fixed key names. Called from the main thread and from the protocol's
  // socket thread, so the store must be safe to use from both; a load is
  // answered before it returns, and a missing credential leaves the value
  // empty (an empty value counts as missing).
  virtual void OnBrowserClientSaveCredential(BrowserClient* client, const std::string& key,
                                             const std::string& credential) = 0;
  virtual void OnBrowserClientLoadCredential(BrowserClient* client, const std::string& key,
                                             std::string& credential) = 0;
  virtual void OnBrowserClientDeleteCredential(BrowserClient* client, const std::string& key) = 0;

 protected:
  ~BrowserClientDelegate() = default;
};

}  // namespace quorvex
