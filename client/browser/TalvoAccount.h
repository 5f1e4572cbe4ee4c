#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/net/URLFetcher.h"
#include "base/system/FileSystem.h"
#include "base/task/Closure.h"
#include "base/thread/Lock.h"
#include "base/thread/ThreadAnnotations.h"

namespace quorvex {

class BrowserClient;
class BrowserClientDelegate;

// Told when the login state changes, on the main thread, without the
// account's lock held. Not owned by the account; outlives it or is unset
// first.
class TalvoAccountDelegate {
 public:
  virtual void OnTalvoAccountLoginStatusChanged(bool loggedIn, const std::string& email) = 0;

 protected:
  ~TalvoAccountDelegate() = default;
};

// The user's service account: e-mail, password, group type and whether a
// login succeeded in this run. Logs in against the account service, keeps
// the e-mail and group in "talvo_account" and the password in the embedder's
// credential store, and takes over the older three-file form once.
//
// Threads: Login, Relogin, SetCredentialStore, the posted work and the
// request completions run on the main thread (checked); the other setters
// and the getters may be called from any thread. m_lock guards every field;
// neither the delegate nor the credential store is called with it held. One
// per process (Instance), never destroyed outside tests; posted work holds a
// reference. ResetForTesting (main thread) drops the instance and cancels
// its requests and posted work.
class TalvoAccount : public SmartObjectBase, public URLFetcherCallback {
 public:
  // Receives the outcome text: empty on success, the reply's blocks joined
  // on a refusal, kTooManyErrors when the server kept failing.
  using LoginDone = Callback<void(const std::string& result)>;

  static constexpr int kLoginRetries = 5;
  static constexpr uint32_t kRetryDelayMs = 3000;
  static constexpr const char* kTooManyErrors = "Error: Too many server error.";
  // Credential-store key of the account's password.
  static constexpr const char* kKeyCredential = "_quorvex_talvo_account_key";
  // An e-mail or password longer than this is not kept in the account file
  // or read from it (nor from the older files).
  static constexpr size_t kMaxFieldBytes = 1023;
  // Login replies kept at most: a reply holds a few short lines.
  static constexpr size_t kMaxReplyBytes = 64 * 1024;
  // The account service's host until the edition sets another.
  static constexpr const char* kDefaultAccountHost = "account.example.com";

  static TalvoAccount* Instance();
  // Test-only, main thread: drops the account (its requests and posted work
  // are cancelled); the next Instance loads the files afresh.
  static void ResetForTesting();

  static FileSystem::PathString TalvoAccountFilePath();

  void SetDelegate(TalvoAccountDelegate* delegate);
  void SetDeviceId(const std::string& deviceId);
  void SetCACertFile(const FileSystem::PathString& path);
  void SetLocale(const std::string& locale);
  void SetAccountHost(const std::string& host);
  // Where the password is kept: the browser client's delegate. A password
  // taken from an older file is handed over here; a stored account's
  // password is read back from it.
  void SetCredentialStore(BrowserClient* client, BrowserClientDelegate* store);

  bool IsLoggedIn() const;
  std::string GetEmail() const;
  int GetGroupType() const;

  // Logs in, retrying server errors up to kLoginRetries times, 3 s apart.
  // done (may be null) is posted to the main thread once the login ended.
  void Login(const std::string& email, const std::string& key, bool sendEmail, bool isEdu,
             LoginDone done);
  // Logs in again with the stored e-mail and password; false (done dropped
  // unrun) when either is missing.
  bool Relogin(LoginDone done);

  // Splits text at each delimiter: no piece for an empty text, none after a
  // final delimiter, an empty one between two delimiters in a row.
  static std::vector<std::string> SplitText(const std::string& text, const std::string& delimiter);

  // Test-only: login requests started so far, and those running now.
  size_t RequestsStartedForTesting() const;
  size_t RequestsInFlightForTesting() const;

  void OnURLFetchCompleted(SmartPointer<URLFetcher> fetcher, const std::string& content) override;

 private:
  struct Attempt {
    std::string email;
    std::string key;
    bool sendEmail = false;
    bool isEdu = false;
    LoginDone done;
    int retriesLeft = 0;
  };
  // What a change of the stored password asks of the credential store.
  enum class KeyAction { kNone, kSave, kDelete };

  TalvoAccount();
  ~TalvoAccount() override;

  void LoadDataLocked() REQUIRES(m_lock);
  bool MigrateLegacyLocked() REQUIRES(m_lock);
  void SaveDataLocked() REQUIRES(m_lock);
  void DoLogin(std::unique_ptr<Attempt> attempt);
  void DoLoginCompleted(SmartPointer<URLFetcher> fetcher, std::unique_ptr<Attempt> attempt);
  void Finish(std::unique_ptr<Attempt> attempt, const std::string& result) REQUIRES(m_lock);
  // Records the change of the password for the credential store; applied
  // with ApplyKeyAction once the lock is left (or when the store is set).
  KeyAction KeyChangedLocked() REQUIRES(m_lock);
  void ApplyKeyAction(KeyAction action, const std::string& key);
  void PostLocked(Closure closure, uint32_t delayMs = 0) REQUIRES(m_lock);
  void NotifyLoginStatusChanged(bool loggedIn, const std::string& email);

  mutable Lock m_lock;
  std::map<SmartPointer<URLFetcher>, std::unique_ptr<Attempt>> m_requests GUARDED_BY(m_lock);
  TalvoAccountDelegate* m_delegate GUARDED_BY(m_lock) = nullptr;
  BrowserClient* m_client GUARDED_BY(m_lock) = nullptr;
  BrowserClientDelegate* m_store GUARDED_BY(m_lock) = nullptr;
  std::string m_deviceId GUARDED_BY(m_lock);
  FileSystem::PathString m_caFile GUARDED_BY(m_lock);
  std::string m_locale GUARDED_BY(m_lock);
  std::string m_host GUARDED_BY(m_lock) = kDefaultAccountHost;
  size_t m_requestsStarted GUARDED_BY(m_lock) = 0;
  bool m_loggedIn GUARDED_BY(m_lock) = false;
  std::string m_email GUARDED_BY(m_lock);
  std::string m_key GUARDED_BY(m_lock);
  // The password changed while no store was set: the store gets it then.
  bool m_keyUnstored GUARDED_BY(m_lock) = false;
  int m_groupType GUARDED_BY(m_lock) = 0;
  CancelableClosure m_posted GUARDED_BY(m_lock);
};

}  // namespace quorvex
