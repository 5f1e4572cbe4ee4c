#pragma once

// Frame views over frames of a fake session, made as the engine makes them,
// with a page view of 320 x 480 (not in a window unless a test puts it in
// one).

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>

#include "clientlib/ZRBrowserFrameView.h"
#include "clientlib/ZRBrowserPageView.h"
#include "testing/clientlib/FakeBrowserObjects.h"
#include "testing/fixtures/ViewTestSupport.h"
#include "tests/clientlib/AppFixture.h"

namespace talvo {

using quorvex::PackValue;
using quorvex::RepFrame;
using quorvex::RepView;
using quorvex::RxIntRect;
using quorvex::RxIntSize;
using quorvex::SmartPointer;
using testing_support::FakeBrowserFrame;
using testing_support::FakeBrowserPage;

// A frame of the fake session and its view, made as the engine makes them:
// the factory's view, its bridge as the frame's delegate, then the
// created event through the bridge.
struct Shown {
  SmartPointer<FakeBrowserFrame> frame;
  std::shared_ptr<ZRBrowserFrameView> view;
  quorvex::ZRBrowserFrameBridge* bridge = nullptr;
};

class FrameViewTest : public quorvex::view_test::ViewFixture {
 protected:
  explicit FrameViewTest(const platform::DeviceProfile& profile = platform::DeviceProfile::Phone2x())
      : m_profile(profile) {}

  void SetUp() override {
    m_app = std::make_unique<AppFixture>(m_profile);
    ZRBrowserFrameView::ResetProcessStateForTesting();
    ViewFixture::SetUp();
    ASSERT_TRUE(MakeRemoteView(m_viewAttributes));
    page = SmartPointer<FakeBrowserPage>(new FakeBrowserPage());
    page->repView = m_view;
    pageView = ZRBrowserPageView::Create(platform::Rect(0, 0, 320, 480));
    page->delegate = pageView->BrowserPageBridge();
  }

  void TearDown() override {
    for (Shown& shown : m_shown) {
      if (shown.bridge) shown.bridge->OnBrowserFrameWillDelete(shown.frame.get());
    }
    m_shown.clear();
    if (page->delegate) page->delegate->OnBrowserPageWillClose(page.get());
    page->delegate = nullptr;
    pageView.reset();
    m_app->env.Advance(1.5);
    page = nullptr;
    ViewFixture::TearDown();
    ZRBrowserFrameView::ResetProcessStateForTesting();
    m_app.reset();
  }

  // The view of a frame with the given replicated id under parent (0: the
  // main frame).
  Shown& Show(uint32_t id, uint32_t parentId = 0, std::map<int32_t, PackValue> attributes = {}) {
    SmartPointer<RepFrame> repFrame = MakeFrame(id, parentId, std::move(attributes));
    EXPECT_TRUE(repFrame);
    Shown shown;
    shown.frame = SmartPointer<FakeBrowserFrame>(new FakeBrowserFrame(repFrame));
    quorvex::BrowserFrame* parent = nullptr;
    for (Shown& other : m_shown) {
      if (other.frame->repFrame->GetObjectId() == parentId) parent = other.frame.get();
    }
    shown.bridge = m_app->App().ViewFactories().CreateBrowserFrameBridgeForPage(page.get(), parent);
    shown.frame->delegate = shown.bridge;
    shown.view = std::dynamic_pointer_cast<ZRBrowserFrameView>(shown.bridge->Delegate());
    shown.frame->viewport = RxIntRect(0, 0, 320, 480);
    shown.bridge->OnBrowserFrameDidCreate(shown.frame.get());
    m_shown.push_back(shown);
    return m_shown.back();
  }

  // Sends will-delete through the frame's bridge (its last event).
  void Delete(Shown& shown) {
    shown.bridge->OnBrowserFrameWillDelete(shown.frame.get());
    shown.bridge = nullptr;
  }

  platform::DeviceProfile m_profile;
  std::map<int32_t, PackValue> m_viewAttributes;
  std::unique_ptr<AppFixture> m_app;
  SmartPointer<FakeBrowserPage> page;
  std::shared_ptr<ZRBrowserPageView> pageView;
  std::deque<Shown> m_shown;  // references stay valid
};

}  // namespace talvo
