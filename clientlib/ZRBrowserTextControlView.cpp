#include "clientlib/ZRBrowserTextControlView.h"

#include "platform/foundation/MainThread.h"
#include "platform/ui/TextInput.h"
#include "platform/ui/Window.h"

namespace talvo {

platform::Rect ZRBrowserTextControlView::CaretRect() const {
  PLATFORM_MAIN_ONLY();
  auto window = Window();
  auto focused = window ? std::dynamic_pointer_cast<platform::ui::View>(window->FocusedResponder()) : nullptr;
  if (!focused || focused->Parent().get() != this) return {};
  auto* client = dynamic_cast<platform::ui::TextInputClient*>(focused.get());
  if (!client) return {};
  const platform::ui::TextRange selection = client->SelectedRange();
  if (selection.location == platform::ui::TextRange::kNotFound) return {};
  return focused->Convert(client->CaretRect(selection.location + selection.length), this);
}

}  // namespace talvo
