/*
 * Moves sign-in tokens between the delegate's credential store and a session's device object.
 * Loading reads the keys of providers 1 to 5 and sends on what it finds, receiving stores one key,
 * and clearing deletes each key and blanks the device's copy.
 */
#include "client/browser/BrowserAuthTokens.h"

#include "client/browser/BrowserCredentialKeys.h"
#include "client/public/BrowserClientDelegate.h"

namespace quorvex {

std::string BrowserAuthTokens::CredentialKey(AuthProvider provider) {
  return std::string(credential_keys::kAuthPrefix) + GetAuthProviderString(provider);
}

void BrowserAuthTokens::LoadAuthToken(RepDevice* device) const {
  for (int i = kFirstProvider; i <= kLastProvider; ++i) {
    const auto provider = static_cast<AuthProvider>(i);
    const std::string token = GetProviderToken(provider);
    // An absent token is skipped, not sent as "", because ClearAuthToken uses the empty string to
    // tell the device a token is gone.
    if (!token.empty() && device) device->SetAuthProvider(provider, token);
  }
}

void BrowserAuthTokens::OnReceiveAuthToken(AuthProvider provider, const std::string& token) const {
  if (m_delegate) m_delegate->OnBrowserClientSaveCredential(m_client, CredentialKey(provider), token);
}

void BrowserAuthTokens::ClearAuthToken(RepDevice* device) const {
  for (int i = kFirstProvider; i <= kLastProvider; ++i) {
    const auto provider = static_cast<AuthProvider>(i);
    if (m_delegate) m_delegate->OnBrowserClientDeleteCredential(m_client, CredentialKey(provider));
    if (device) device->SetAuthProvider(provider, "");
  }
}

std::string BrowserAuthTokens::GetProviderToken(AuthProvider provider) const {
  std::string token;
  if (m_delegate) m_delegate->OnBrowserClientLoadCredential(m_client, CredentialKey(provider), token);
  return token;
}

}  // namespace quorvex
