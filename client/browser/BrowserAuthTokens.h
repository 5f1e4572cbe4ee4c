#pragma once

#include <string>

#include "app/RepDevice.h"

namespace quorvex {

class BrowserClient;
class BrowserClientDelegate;

// The sign-in tokens of the auth providers, kept in the delegate's credential
// store under credential_keys::kAuthPrefix and the provider's name, and handed
// to each new session's device object.
//
// Threads: any; it holds no state of its own, the credential store answers
// from both the main and the socket thread. Owned by the browser client; the
// delegate must outlive it.
class BrowserAuthTokens {
 public:
  // The providers a token is loaded and cleared for.
  static constexpr int kFirstProvider = 1;
  static constexpr int kLastProvider = 5;

  BrowserAuthTokens(BrowserClientDelegate* delegate, BrowserClient* client) : m_delegate(delegate), m_client(client) {}

  static std::string CredentialKey(AuthProvider provider);

  // Each new session: every stored token goes to the device.
  void LoadAuthToken(RepDevice* device) const;
  // The server signed the user in to a provider.
  void OnReceiveAuthToken(AuthProvider provider, const std::string& token) const;
  // Deletes every token and, with a device, tells it each is gone.
  void ClearAuthToken(RepDevice* device) const;
  // The stored token, empty when none.
  std::string GetProviderToken(AuthProvider provider) const;

 private:
  BrowserClientDelegate* const m_delegate;
  BrowserClient* const m_client;
};

}  // namespace quorvex
