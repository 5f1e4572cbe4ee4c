#pragma once

#include <memory>

#include "clientlib/ZRBrowserMediaPlayerBridge.h"
#include "platform/ui/View.h"

namespace talvo {

// The in-page view of a media element, made by the application object when the
// engine asks for one. Least form: the element's events are accepted and ignored; the player, its controls and full screen come with media playback.
// Threads: main thread only (kit object). Held by the element's bridge until
// the element goes.
class ZRBrowserMediaPlayerView : public platform::ui::View, public quorvex::ZRBrowserMediaPlayerBridgeDelegate {
 public:
  static std::shared_ptr<ZRBrowserMediaPlayerView> Create() { return platform::Make<ZRBrowserMediaPlayerView>(); }
  // Theater mode: the player shows itself full screen, then goes back into
  // the page. Least form: the state is kept; the full-screen player comes
  // with media playback.
  virtual void EnterTheaterMode() { m_inTheaterMode = true; }
  virtual void LeaveTheaterMode() { m_inTheaterMode = false; }
  bool InTheaterMode() const { return m_inTheaterMode; }

 protected:
  ZRBrowserMediaPlayerView() = default;
  friend struct platform::ObjectAccess;

 private:
  bool m_inTheaterMode = false;
};

}  // namespace talvo
