#pragma once

// A main frame view over a frame of a fake session in a shown window, for
// the frame-view benches; pageHeight sets its content height. The view
// sends its input to enginePage when given (it must outlive the world), else
// to the recording page.

#include <memory>

#include "app/RepFrame.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Window.h"
#include "testing/clientlib/FakeBrowserObjects.h"
#include "testing/fakes/FakeRepContext.h"
#include "testing/ui/Driver.h"
#include "testing/ui/TestEnvironment.h"

namespace bench_support {

inline constexpr uint32_t kWorldFrameId = 1001;

class FrameViewWorld {
 public:
  explicit FrameViewWorld(double pageHeight, quorvex::BrowserPage* enginePage = nullptr) : m_env(platform::DeviceProfile::Phone2x()) {
    m_rep = testing_support::FakeRepContext::Create();
    m_rep->Announce(kWorldFrameId, quorvex::PackValue("frame"), {{quorvex::RepFrame::kAttrParent, quorvex::PackValue(0)}});
    m_repFrame = quorvex::RepFrame::NewFromRemote(m_rep->FindObject(kWorldFrameId));
    page = quorvex::SmartPointer<testing_support::FakeBrowserPage>(new testing_support::FakeBrowserPage());
    m_frame = quorvex::SmartPointer<testing_support::FakeBrowserFrame>(new testing_support::FakeBrowserFrame(m_repFrame));
    window = platform::ui::Window::Create();
    root = platform::ui::View::Create(window->Bounds());
    window->SetRootView(root);
    window->Show();
    window->MakeMain();
    view = talvo::ZRBrowserMainFrameView::Create(enginePage ? enginePage : page.get());
    m_frame->delegate = view->BrowserFrameBridge();
    view->BrowserFrameBridge()->OnBrowserFrameDidCreate(m_frame.get());
    view->SetFrame(root->Bounds());
    root->AddChild(view);
    view->OnBrowserFrameDidSetContentSize(m_frame.get(), platform::Size{320, pageHeight});
    driver = std::make_unique<testing_support::ui::Driver>(m_env);
  }
  ~FrameViewWorld() {
    finger.reset();
    driver.reset();
    if (auto* bridge = view->BrowserFrameBridge()) bridge->OnBrowserFrameWillDelete(m_frame.get());
    m_env.Advance(1.5);
    view.reset();
    window->Hide();
    root.reset();
    window.reset();
    if (m_repFrame) m_repFrame->DeleteRepFrame();
    m_rep->Shutdown();
    platform::RunLoop::Main().RunUntilIdle();
  }
  size_t Reports() const { return m_frame->viewportsSet.size(); }

  std::shared_ptr<platform::ui::Window> window;
  std::shared_ptr<platform::ui::View> root;
  std::shared_ptr<talvo::ZRBrowserMainFrameView> view;
  std::unique_ptr<testing_support::ui::Driver> driver;
  quorvex::SmartPointer<testing_support::FakeBrowserPage> page;
  // A finger a bench drives itself (released before the environment).
  std::shared_ptr<platform::ui::Touch> finger;

 private:
  testing_support::ui::TestEnvironment m_env;
  quorvex::SmartPointer<testing_support::FakeRepContext> m_rep;
  quorvex::SmartPointer<quorvex::RepFrame> m_repFrame;
  quorvex::SmartPointer<testing_support::FakeBrowserFrame> m_frame;
};

}  // namespace bench_support
