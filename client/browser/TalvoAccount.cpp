#include "client/browser/TalvoAccount.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/net/ServerAddressManager.h"
#include "base/net/UrlParser.h"
#include "base/task/TaskRunner.h"
#include "base/thread/ThreadCheck.h"
#include "client/session/CorvelClient.h"
#include "client/session/LogManager.h"
#include "client/public/BrowserClientDelegate.h"

namespace quorvex {

namespace {

constexpr const char* kAccountFileName = "talvo_account";
constexpr const char* kLegacyEmailFileName = "talvo_account_email";
constexpr const char* kLegacyKeyFileName = "talvo_account_key";
constexpr const char* kLegacyGroupFileName = "talvo_account_group_type";
constexpr const char* kEduGroup = "Group-EDU";
constexpr int kPrivateFileMode = 0600;
// A legacy file's first line is read up to this many bytes.
constexpr size_t kLegacyLineBytes = 1022;

std::mutex& InstanceMutex() {
  static std::mutex mutex;
  return mutex;
}
SmartPointer<TalvoAccount>& InstanceSlot() {
  static SmartPointer<TalvoAccount>* slot = new SmartPointer<TalvoAccount>;
  return *slot;
}

LogChannel* Channel() { return LogManager::Instance()->Channel("TalvoAccount"); }

// Account-file fields: every byte that would end a field or a line, a blank
// and '%' itself become "%XX", so that any e-mail survives a save.
std::string EscapeField(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c <= 0x20 || c == '%' || c == 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool UnescapeField(const std::string& text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7f) return false;
    if (c != '%') {
      out += static_cast<char>(c);
      continue;
    }
    if (i + 2 >= text.size()) return false;
    int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out.size() <= TalvoAccount::kMaxFieldBytes;
}

// Splits "e-mail TAB key TAB group" into its values; false for anything else.
bool ParseAccountFile(std::string text, std::string& email, std::string& key, int& group) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  size_t first = text.find('\t');
  if (first == std::string::npos) return false;
  size_t second = text.find('\t', first + 1);
  if (second == std::string::npos) return false;
  std::string number = text.substr(second + 1);
  if (number.empty() || number.size() > 9 ||
      number.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  if (!UnescapeField(text.substr(0, first), email)) return false;
  if (!UnescapeField(text.substr(first + 1, second - first - 1), key)) return false;
  group = std::stoi(number);
  return true;
}

// The first line of an older file (its line end kept), at most
// kLegacyLineBytes bytes; false when nothing was read.
bool ReadLegacyLine(FILE* file, std::string& line) {
  char buffer[kLegacyLineBytes + 1];
  if (!fgets(buffer, sizeof buffer, file)) return false;
  line.assign(buffer, strlen(buffer));
  return true;
}

}  // namespace

TalvoAccount* TalvoAccount::Instance() {
  std::lock_guard<std::mutex> guard(InstanceMutex());
  SmartPointer<TalvoAccount>& slot = InstanceSlot();
  if (!slot) slot = SmartPointer<TalvoAccount>(new TalvoAccount);
  return slot.get();
}

void TalvoAccount::ResetForTesting() {
  QV_ASSERT_MAIN_THREAD();
  SmartPointer<TalvoAccount> old;
  {
    std::lock_guard<std::mutex> guard(InstanceMutex());
    old.swap(InstanceSlot());
  }
  if (!old) return;
  std::map<SmartPointer<URLFetcher>, std::unique_ptr<Attempt>> requests;
  {
    ScopeLocker locker(old->m_lock);
    old->m_posted.Cancel();
    requests.swap(old->m_requests);
  }
  for (auto& request : requests) request.first->AsyncCancel();
}

FileSystem::PathString TalvoAccount::TalvoAccountFilePath() {
  return FileSystem::Instance()
      ->GetSystemDirectory(FileSystem::kApplicationSupportDirectory)
      .Append(kAccountFileName);
}

TalvoAccount::TalvoAccount() {
  Channel()->Start(this, "TalvoAccount construct");
  ScopeLocker locker(m_lock);
  LoadDataLocked();
}

TalvoAccount::~TalvoAccount() = default;

void TalvoAccount::LoadDataLocked() {
  if (MigrateLegacyLocked()) return;
  std::string text, email, key;
  int group = 0;
  FileSystem* files = FileSystem::Instance();
  const size_t maxBytes = 2 * (3 * kMaxFieldBytes) + 16;
  if (files->ReadWholeFile(TalvoAccountFilePath(), maxBytes, text) &&
      ParseAccountFile(text, email, key, group) && !email.empty()) {
    m_email = email;
    m_groupType = group;
    Channel()->Mark(this, "LoadTalvoAccount: email=%s group=%d", m_email.c_str(), m_groupType);
    if (!key.empty()) {
      // Written by a build that kept the password in the file: it moves to
      // the credential store and leaves the file.
      m_key = key;
      m_keyUnstored = true;
      SaveDataLocked();
    }
    return;
  }
  if (files->IsFileExist(TalvoAccountFilePath())) {
    Channel()->Mark(this, "LoadTalvoAccount: unreadable account file, ignored.");
  }
  m_email.clear();
  m_key.clear();
  m_groupType = 0;
  Channel()->Mark(this, "LoadTalvoAccount: no account.");
}

bool TalvoAccount::MigrateLegacyLocked() {
  FileSystem* files = FileSystem::Instance();
  const FileSystem::PathString caches = files->GetSystemDirectory(FileSystem::kCachesDirectory);
  bool migrated = false;
  std::string line;
  const FileSystem::PathString emailPath = caches.Append(kLegacyEmailFileName);
  if (FILE* file = files->FileOpen(emailPath, "r")) {
    if (ReadLegacyLine(file, line)) {
      m_email = line;
      migrated = true;
    }
    fclose(file);
    files->RemoveFile(emailPath);
  }
  const FileSystem::PathString keyPath = caches.Append(kLegacyKeyFileName);
  if (FILE* file = files->FileOpen(keyPath, "r")) {
    if (ReadLegacyLine(file, line)) {
      m_key = line;
      m_keyUnstored = true;
      migrated = true;
    }
    fclose(file);
    files->RemoveFile(keyPath);
  }
  const FileSystem::PathString groupPath = caches.Append(kLegacyGroupFileName);
  if (FILE* file = files->FileOpen(groupPath, "rb")) {
    int byte = fgetc(file);
    if (byte != EOF) m_groupType = byte;
    migrated = true;
    fclose(file);
    files->RemoveFile(groupPath);
  }
  if (migrated) {
    Channel()->Mark(this, "LoadTalvoAccount: migrated the older account files.");
    SaveDataLocked();
  }
  return migrated;
}

void TalvoAccount::SaveDataLocked() {
  if (m_email.size() > kMaxFieldBytes) {
    Channel()->Mark(this, "SaveTalvoAccount failed.");
    return;
  }
  // The password stays out of the file: its field is always empty.
  std::string line = EscapeField(m_email) + "\t\t" + std::to_string(m_groupType);
  if (!FileSystem::Instance()->SaveToFile(TalvoAccountFilePath(), line, kPrivateFileMode)) {
    Channel()->Mark(this, "SaveTalvoAccount failed.");
  }
}

void TalvoAccount::SetDelegate(TalvoAccountDelegate* delegate) {
  ScopeLocker locker(m_lock);
  m_delegate = delegate;
}

void TalvoAccount::SetDeviceId(const std::string& deviceId) {
  ScopeLocker locker(m_lock);
  m_deviceId = deviceId;
}

void TalvoAccount::SetCACertFile(const FileSystem::PathString& path) {
  ScopeLocker locker(m_lock);
  m_caFile = path;
}

void TalvoAccount::SetLocale(const std::string& locale) {
  ScopeLocker locker(m_lock);
  m_locale = locale;
}

void TalvoAccount::SetAccountHost(const std::string& host) {
  ScopeLocker locker(m_lock);
  m_host = host;
}

void TalvoAccount::SetCredentialStore(BrowserClient* client, BrowserClientDelegate* store) {
  QV_ASSERT_MAIN_THREAD();
  KeyAction action = KeyAction::kNone;
  std::string key, email;
  bool load = false;
  {
    ScopeLocker locker(m_lock);
    m_client = client;
    m_store = store;
    if (!store) return;
    if (m_keyUnstored) {
      action = KeyChangedLocked();
      key = m_key;
    } else if (m_key.empty() && !m_email.empty()) {
      load = true;
      email = m_email;
    }
  }
  if (action != KeyAction::kNone) {
    ApplyKeyAction(action, key);
    return;
  }
  if (!load) return;
  store->OnBrowserClientLoadCredential(client, kKeyCredential, key);
  if (key.size() > kMaxFieldBytes) key.clear();
  ScopeLocker locker(m_lock);
  if (m_key.empty() && !m_keyUnstored && m_email == email) m_key = key;
}

bool TalvoAccount::IsLoggedIn() const {
  ScopeLocker locker(m_lock);
  return m_loggedIn;
}

std::string TalvoAccount::GetEmail() const {
  ScopeLocker locker(m_lock);
  return m_email;
}

int TalvoAccount::GetGroupType() const {
  ScopeLocker locker(m_lock);
  return m_groupType;
}

size_t TalvoAccount::RequestsStartedForTesting() const {
  ScopeLocker locker(m_lock);
  return m_requestsStarted;
}

size_t TalvoAccount::RequestsInFlightForTesting() const {
  ScopeLocker locker(m_lock);
  return m_requests.size();
}

void TalvoAccount::Login(const std::string& email, const std::string& key, bool sendEmail,
                         bool isEdu, LoginDone done) {
  QV_ASSERT_MAIN_THREAD();
  auto attempt = std::make_unique<Attempt>();
  attempt->email = email;
  attempt->key = key;
  attempt->sendEmail = sendEmail;
  attempt->isEdu = isEdu;
  attempt->done = std::move(done);
  attempt->retriesLeft = kLoginRetries;
  DoLogin(std::move(attempt));
}

bool TalvoAccount::Relogin(LoginDone done) {
  QV_ASSERT_MAIN_THREAD();
  std::string email, key;
  {
    ScopeLocker locker(m_lock);
    if (m_email.empty() || m_key.empty()) return false;
    email = m_email;
    key = m_key;
  }
  Login(email, key, false, false, std::move(done));
  return true;
}

void TalvoAccount::DoLogin(std::unique_ptr<Attempt> attempt) {
  QV_ASSERT_MAIN_THREAD();
  const std::string talvoId = CorvelClient::Instance()->GetTalvoId();
  ScopeLocker locker(m_lock);
  const std::string head = "https://" + m_host + "/api/el_auth.php?email=" + UrlEncode(attempt->email) +
                           "&pid=" + UrlEncode(talvoId) + "&pass=";
  const std::string tail = std::string("&reset_n_mail=") + (attempt->sendEmail ? "1" : "0") +
                           "&edu=" + (attempt->isEdu ? "1" : "0") + "&did=" + UrlEncode(m_deviceId) +
                           "&locale=" + UrlEncode(m_locale);
  SmartPointer<URLFetcher> fetcher = URLFetcher::Create(head + UrlEncode(attempt->key) + tail);
  fetcher->SetMaxResponseSize(kMaxReplyBytes);
  if (!m_caFile.empty()) fetcher->SetCACertificateFile(m_caFile);
  // The logged URL never carries the password.
  Channel()->Start(fetcher.get(), "Login send request %s", (head + "<hidden>" + tail).c_str());
  m_requests[fetcher] = std::move(attempt);
  ++m_requestsStarted;
  // A fetcher that cannot start never calls back: its failure is judged now.
  if (!fetcher->AsyncStart(this)) OnURLFetchCompleted(fetcher, std::string());
}

void TalvoAccount::OnURLFetchCompleted(SmartPointer<URLFetcher> fetcher, const std::string&) {
  QV_ASSERT_MAIN_THREAD();
  ScopeLocker locker(m_lock);
  auto found = m_requests.find(fetcher);
  if (found == m_requests.end()) return;
  std::unique_ptr<Attempt> attempt = std::move(found->second);
  m_requests.erase(found);
  PostLocked([self = SmartPointer<TalvoAccount>(this), fetcher,
              attempt = std::move(attempt)]() mutable {
    self->DoLoginCompleted(fetcher, std::move(attempt));
  });
}

void TalvoAccount::DoLoginCompleted(SmartPointer<URLFetcher> fetcher,
                                    std::unique_ptr<Attempt> attempt) {
  QV_ASSERT_MAIN_THREAD();
  KeyAction action = KeyAction::kNone;
  std::string storedKey;
  {
    ScopeLocker locker(m_lock);
    long status = fetcher->GetLastHTTPStatuCode();
    const std::string& body = fetcher->GetResponseContent();
    if (status != 200 || body.empty()) {
      Channel()->Mark(this, "Corvel server error %ld - %s", status, fetcher->GetErrorText().c_str());
      if (attempt->retriesLeft < 1) {
        Channel()->End(fetcher.get(), "Login failed. Too many Corvel server error.");
        Finish(std::move(attempt), kTooManyErrors);
        return;
      }
      --attempt->retriesLeft;
      PostLocked([self = SmartPointer<TalvoAccount>(this), attempt = std::move(attempt)]() mutable {
        self->DoLogin(std::move(attempt));
      }, kRetryDelayMs);
      return;
    }
    std::vector<std::string> blocks = SplitText(body, "\n\n");
    if (blocks.empty() || blocks[0] != "ok") {
      Channel()->End(fetcher.get(), "Login failed. Result = %s", body.c_str());
      m_key.clear();
      action = KeyChangedLocked();
      SaveDataLocked();
      if (m_loggedIn) {
        m_loggedIn = false;
        PostLocked([self = SmartPointer<TalvoAccount>(this)] {
          self->NotifyLoginStatusChanged(false, std::string());
        });
      }
      std::string joined;
      for (const std::string& block : blocks) joined += block;
      Finish(std::move(attempt), joined);
    } else {
      Channel()->Mark(this, "Login success.");
      int group = 0;
      if (blocks.size() > 1) {
        std::vector<std::string> lines = SplitText(blocks[1], "\n");
        if (!lines.empty() && lines[0] == kEduGroup) group = 1;
      }
      bool changed = !m_loggedIn || m_email != attempt->email;
      bool keyChanged = m_key != attempt->key || m_keyUnstored;
      m_loggedIn = true;
      m_email = attempt->email;
      m_key = attempt->key;
      m_groupType = group;
      if (keyChanged) action = KeyChangedLocked();
      SaveDataLocked();
      if (changed) {
        PostLocked([self = SmartPointer<TalvoAccount>(this), email = m_email] {
          self->NotifyLoginStatusChanged(true, email);
        });
      }
      Finish(std::move(attempt), std::string());
    }
    storedKey = m_key;
  }
  ApplyKeyAction(action, storedKey);
}

void TalvoAccount::Finish(std::unique_ptr<Attempt> attempt, const std::string& result) {
  if (!attempt->done) return;
  PostLocked([done = std::move(attempt->done), result]() mutable { done(result); });
}

TalvoAccount::KeyAction TalvoAccount::KeyChangedLocked() {
  if (!m_store) {
    m_keyUnstored = true;
    return KeyAction::kNone;
  }
  m_keyUnstored = false;
  return m_key.empty() ? KeyAction::kDelete : KeyAction::kSave;
}

void TalvoAccount::ApplyKeyAction(KeyAction action, const std::string& key) {
  if (action == KeyAction::kNone) return;
  BrowserClient* client;
  BrowserClientDelegate* store;
  {
    ScopeLocker locker(m_lock);
    client = m_client;
    store = m_store;
  }
  if (!store) return;
  if (action == KeyAction::kSave) {
    store->OnBrowserClientSaveCredential(client, kKeyCredential, key);
  } else {
    store->OnBrowserClientDeleteCredential(client, kKeyCredential);
  }
}

void TalvoAccount::PostLocked(Closure closure, uint32_t delayMs) {
  Closure wrapped = m_posted.Wrap(std::move(closure));
  if (delayMs == 0) {
    TaskRunner::PostClosureInMainThread(FROM_HERE, std::move(wrapped));
  } else {
    TaskRunner::PostDelayedClosureInMainThread(FROM_HERE, std::move(wrapped), delayMs);
  }
}

void TalvoAccount::NotifyLoginStatusChanged(bool loggedIn, const std::string& email) {
  QV_ASSERT_MAIN_THREAD();
  TalvoAccountDelegate* delegate;
  {
    ScopeLocker locker(m_lock);
    delegate = m_delegate;
  }
  if (delegate) delegate->OnTalvoAccountLoginStatusChanged(loggedIn, email);
}

std::vector<std::string> TalvoAccount::SplitText(const std::string& text,
                                                 const std::string& delimiter) {
  std::vector<std::string> pieces;
  size_t position = 0;
  while (position < text.size()) {
    size_t end = text.find(delimiter, position);
    if (end == std::string::npos) end = text.size();
    pieces.push_back(text.substr(position, end - position));
    position = end + delimiter.size();
  }
  return pieces;
}

}  // namespace quorvex
