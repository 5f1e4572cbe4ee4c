#include "clientlib/ZRAlertCompletion.h"

#include <utility>

#include "platform/foundation/MainThread.h"

namespace talvo {

namespace {

// Keeps itself alive from Show to the dismissal: the alert holds its
// delegate weakly.
class CompletionDelegate final : public platform::Object, public platform::ui::AlertDelegate {
 public:
  std::function<void(platform::ui::AlertDialog&, int)> completion;
  std::shared_ptr<CompletionDelegate> keepAlive;

  void DidDismiss(platform::ui::AlertDialog& alert, int buttonIndex) override {
    auto self = std::move(keepAlive);
    auto done = std::move(completion);
    if (done) done(alert, buttonIndex);
  }
};

}  // namespace

void ShowAlertWithCompletion(const std::shared_ptr<platform::ui::AlertDialog>& alert,
                             std::function<void(platform::ui::AlertDialog&, int)> completion) {
  PLATFORM_MAIN_ONLY();
  auto delegate = platform::Make<CompletionDelegate>();
  delegate->completion = std::move(completion);
  delegate->keepAlive = delegate;
  alert->SetDelegate(platform::WeakFrom<platform::ui::AlertDelegate>(delegate));
  alert->Show();
}

}  // namespace talvo
