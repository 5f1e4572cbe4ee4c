#pragma once

#include <memory>

#include "base/task/Closure.h"
#include "platform/ui/AlertDialog.h"

namespace talvo {

// Shows alert and calls completion once, with the alert and the index of the
// button that dismissed it (the cancel index when the system took it away).
// The completion is kept until then, however the alert goes.
// Threads: main thread only, like alerts.
void ShowAlertWithCompletion(const std::shared_ptr<platform::ui::AlertDialog>& alert,
                             quorvex::Callback<void(platform::ui::AlertDialog& alert, int buttonIndex)> completion);

}  // namespace talvo
