#pragma once

#include <cstddef>
#include <memory>

#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"

namespace talvo {

namespace notify {
// Theater mode of a page's element (posted with no sender): a plug-in
// object entered it (info "theaterView": the theater controller's view), or
// theater mode was left. The theater screen asks to leave with the cancel
// notice, its sender the controller or the element.
inline constexpr const char* kEnterTheaterMode = "ZRBrowserClientEnterTheaterMode";
inline constexpr const char* kLeaveTheaterMode = "ZRBrowserClientLeaveTheaterMode";
inline constexpr const char* kCancelTheaterMode = "ZRBrowserClientCancelTheaterMode";
}  // namespace notify

// The theater screen of a plug-in object: shows the object's view alone
// over the whole window. Least form: while the controller is shown the
// element's view sits in the controller's black view, filling it; once the
// controller has gone it is put back where it was in the page (same parent,
// place among its siblings and frame). Cancel is what the screen's leave
// control does: it posts the cancel notice naming the controller. The float
// menu, quality slider and game pad come with plug-in presentation.
// Threads: main thread only (checked). Ownership: made and held by the main
// frame view while in theater mode, held by its presenter while presented;
// it holds the element's view strongly until it has put it back.
class ZRBrowserTheaterViewController : public platform::ui::ViewController {
 public:
  static std::shared_ptr<ZRBrowserTheaterViewController> Create(std::shared_ptr<platform::ui::View> content);

  const std::shared_ptr<platform::ui::View>& Content() const { return m_content; }
  // The user leaves theater mode.
  void Cancel();

  void LoadView() override;
  void ViewWillAppear(bool animated) override;
  void ViewDidDisappear(bool animated) override;

 protected:
  ZRBrowserTheaterViewController() = default;
  friend struct platform::ObjectAccess;

 private:
  std::shared_ptr<platform::ui::View> m_content;
  // Where the content lay in the page.
  platform::Weak<platform::ui::View> m_homeParent;
  size_t m_homeIndex = 0;
  platform::Rect m_homeFrame;
  bool m_taken = false;
};

}  // namespace talvo
