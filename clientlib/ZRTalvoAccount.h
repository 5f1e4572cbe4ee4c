#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/memory/SmartPointer.h"
#include "base/task/Closure.h"

namespace talvo {

// The app's completion of a login: nothing on success, else the engine's
// outcome text (a refusal, or "Error: Too many server error.").
using ZRLoginCompletion = quorvex::Callback<void(const std::optional<std::string>& outcome)>;

// Carries one login's completion until the engine reports the outcome; the
// engine's posted completion holds it, so it dies once that ran or was
// dropped.
// Threads: made and run on the main thread.
class BlockRunner : public quorvex::SmartObjectBase {
 public:
  explicit BlockRunner(ZRLoginCompletion completion) : m_completion(std::move(completion)) {}
  void Run(const std::string& reply);

 private:
  ZRLoginCompletion m_completion;
};

// The app's view of the engine's user account: logged in or not, e-mail,
// education account, login and repeated login with completions.
// Threads: main thread only (checked); completions run there in a later
// turn. SharedInstance() belongs to the kit's Environment; it holds no state
// of its own.
class ZRTalvoAccount {
 public:
  static std::shared_ptr<ZRTalvoAccount> SharedInstance();

  bool IsLoggedIn() const;
  std::string Email() const;
  // Group type 1 only.
  bool IsEducationAccount() const;
  // completion may be empty: the login still runs.
  void Login(const std::string& email, const std::string& key, bool sendEmail, bool isEdu,
             ZRLoginCompletion completion);
  // False, with completion never called, when no e-mail and key are stored.
  bool ReloginWithCompletion(ZRLoginCompletion completion);
};

}  // namespace talvo
