#include "clientlib/ZRAlertCompletion.h"

#include <utility>

#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/Timer.h"
#include "platform/ui/Keyboard.h"

namespace talvo {

namespace {

// Keeps itself alive from Show to the dismissal: the alert holds its
// delegate weakly.
class CompletionDelegate final : public platform::Object, public platform::ui::AlertDelegate {
 public:
  quorvex::Callback<void(platform::ui::AlertDialog&, int)> completion;
  std::shared_ptr<CompletionDelegate> keepAlive;

  void DidDismiss(platform::ui::AlertDialog& alert, int buttonIndex) override {
    auto self = std::move(keepAlive);
    auto done = std::move(completion);
    if (done) done(alert, buttonIndex);
  }
};

// Holds an alert back until the keyboard's slide has ended; kept alive by
// its fallback timer.
struct KeyboardWait : std::enable_shared_from_this<KeyboardWait> {
  std::shared_ptr<platform::ui::AlertDialog> alert;
  platform::TimerHandle fallback;

  void ShowNow() {
    auto self = shared_from_this();
    platform::NotificationHub::Default()->Remove(self);
    auto shown = std::move(alert);
    fallback.Cancel();
    if (shown && !shown->Visible()) shown->Show();
  }
};

}  // namespace

void ShowAlertWithCompletion(const std::shared_ptr<platform::ui::AlertDialog>& alert,
                             quorvex::Callback<void(platform::ui::AlertDialog&, int)> completion) {
  PLATFORM_MAIN_ONLY();
  auto delegate = platform::Make<CompletionDelegate>();
  delegate->completion = std::move(completion);
  delegate->keepAlive = delegate;
  alert->SetDelegate(platform::WeakFrom<platform::ui::AlertDelegate>(delegate));
  auto keyboard = platform::ui::Keyboard::Shared();
  if (!keyboard->IsSliding()) {
    alert->Show();
    return;
  }
  // A keyboard sliding in or out would move the alert's fields under it:
  // the alert shows once the slide ends (its did-show or did-hide notice),
  // or after a slide's time when no notice comes.
  auto waiter = std::make_shared<KeyboardWait>();
  waiter->alert = alert;
  auto hub = platform::NotificationHub::Default();
  for (const char* name : {platform::ui::notify::kKeyboardDidShow, platform::ui::notify::kKeyboardDidHide}) {
    hub->Observe(waiter, name, nullptr, [weak = std::weak_ptr<KeyboardWait>(waiter)](const platform::Notification&) {
      if (auto w = weak.lock()) w->ShowNow();
    });
  }
  waiter->fallback = platform::Timer::Once(platform::ui::Keyboard::kSlideSeconds * 2, [waiter] { waiter->ShowNow(); });
}

}  // namespace talvo
