#pragma once

// The browser client's keys in the delegate's credential store. The texts
// are the stored keys and must never change, spelling included.

namespace quorvex {
namespace credential_keys {

// Followed by a saved login's key: that login's password.
inline constexpr char kPasswordPrefix[] = "_quorvex_password_";
// Followed by GetAuthProviderString(provider): the provider's sign-in token.
inline constexpr char kAuthPrefix[] = "_quorvex_auth_provider_";
// Download-to-cloud tokens.
inline constexpr char kDownloadDropbox[] = "_quorvex_download_dropbox";
inline constexpr char kDownloadGoogleDrive[] = "_quorvex_download_google_dirve";
// The sync account.
inline constexpr char kTalvoSyncAuthToken[] = "_quorvex_talvo_sync_auth_token";
inline constexpr char kTalvoSyncUserId[] = "_quorvex_talvo_sync_user_id";

}  // namespace credential_keys
}  // namespace quorvex
