/*
 * Forwards the app's account queries and logins to the engine's TalvoAccount singleton. A login's
 * completion travels inside a reference-counted BlockRunner bound as the engine's callback; when
 * the outcome arrives, Run turns the reply string into the optional the app expects.
 */
#include "clientlib/ZRTalvoAccount.h"

#include "base/task/Closure.h"
#include "client/browser/TalvoAccount.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/MainThread.h"

namespace talvo {

using quorvex::TalvoAccount;

namespace {
TalvoAccount::LoginDone DoneFor(ZRLoginCompletion completion) {
  // With no completion the engine gets an empty callback and no runner is made.
  if (!completion) return {};
  // The bound callback keeps the runner alive after this function returns.
  return quorvex::BindSmart(quorvex::SmartPointer<BlockRunner>(new BlockRunner(std::move(completion))),
                            &BlockRunner::Run);
}
}  // namespace

void BlockRunner::Run(const std::string& reply) {
  PLATFORM_MAIN_ONLY();
  // An empty reply is the success case and becomes nullopt; other text is passed on unchanged.
  if (m_completion) m_completion(reply.empty() ? std::nullopt : std::optional<std::string>(reply));
}

std::shared_ptr<ZRTalvoAccount> ZRTalvoAccount::SharedInstance() {
  PLATFORM_MAIN_ONLY();
  return platform::Singleton<ZRTalvoAccount>::Shared();
}

bool ZRTalvoAccount::IsLoggedIn() const { return TalvoAccount::Instance()->IsLoggedIn(); }
std::string ZRTalvoAccount::Email() const { return TalvoAccount::Instance()->GetEmail(); }
bool ZRTalvoAccount::IsEducationAccount() const { return TalvoAccount::Instance()->GetGroupType() == 1; }

void ZRTalvoAccount::Login(const std::string& email, const std::string& key, bool sendEmail, bool isEdu,
                           ZRLoginCompletion completion) {
  PLATFORM_MAIN_ONLY();
  TalvoAccount::Instance()->Login(email, key, sendEmail, isEdu, DoneFor(std::move(completion)));
}

bool ZRTalvoAccount::ReloginWithCompletion(ZRLoginCompletion completion) {
  PLATFORM_MAIN_ONLY();
  return TalvoAccount::Instance()->Relogin(DoneFor(std::move(completion)));
}

}  // namespace talvo
