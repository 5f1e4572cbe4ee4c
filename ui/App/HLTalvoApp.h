#pragma once

#include <memory>

#include "platform/ui/Application.h"

namespace talvo {

// The app's application object: every event the application sends passes
// here. After the kit's own dispatch, each event goes to the client
// library's event tracker, whose observers (frame views following a touch
// sequence the page owns) watch raw touches. Least form: the shake notice
// and the touch-idle state come with the app shell.
// Threads: main thread only (checked). Ownership: the kit Environment's
// application singleton; Install() picks this class before the application
// is first reached.
class HLTalvoApp : public platform::ui::Application {
 public:
  // Makes this the class of the current Environment's application.
  static void Install();

  void SendEvent(platform::ui::Event& event) override;

 protected:
  HLTalvoApp() = default;
  friend struct platform::ObjectAccess;
};

}  // namespace talvo
