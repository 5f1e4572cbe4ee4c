// Device-side setters and queries on the main thread racing the server's
// attribute changes and packages on the socket thread, for the race
// detectors (ThreadSanitizer builds): every stored text and rectangle of a
// view and a frame is written from both sides at once.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "app/RepFrame.h"
#include "app/RepView.h"
#include "testing/fixtures/ViewTestSupport.h"

namespace quorvex {
namespace {

using namespace view_test;

using ViewRaceTest = ViewFixture;

TEST_F(ViewRaceTest, MainThreadSettersRaceSocketThreadHandlers) {
  ASSERT_TRUE(MakeRemoteView());
  SmartPointer<RepFrame> frame = MakeFrame(1500, 0);
  ASSERT_TRUE(frame);
  constexpr int kRounds = 200;
  std::atomic<bool> failed{false};
  std::thread server([&] {
    for (int i = 0; i < kRounds && !failed; ++i) {
      const std::string n = std::to_string(i);
      bool ok = m_context->SetRemoteAttribute(kViewId, RepView::kAttrTitle, PackValue("server " + n)) &&
                m_context->SetRemoteAttribute(kViewId, RepView::kAttrUrl, PackValue("http://s/" + n)) &&
                m_context->SetRemoteAttribute(kViewId, RepView::kAttrWindowRect, PackValue(RxIntRect(i, 0, 1, 1))) &&
                m_context->DeliverPackage(kViewId, testing_support::HexBytes(Kind(8) + Str("http://n/" + n) + "00 00 ")) &&
                m_context->DeliverPackage(1500, testing_support::HexBytes(Kind(15) + Rect(i, 1, 2, 3))) &&
                m_context->DeliverPackage(1500, testing_support::HexBytes(Kind(6) + Rect(0, 0, 9, 9) + Point(i, i))) &&
                m_context->DeliverPackage(1500, testing_support::HexBytes(Kind(7) + Point(i, 2)));
      if (!ok) failed = true;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    const std::string n = std::to_string(i);
    m_view->SetTitle("device " + n);
    m_view->SetUrl("http://d/" + n);
    m_view->SetWindowRect(RxIntRect(0, i, 1, 1));
    m_view->SetActivation(i % 2 == 0);
    frame->SetFrameRect(RxIntRect(1, i, 2, 3));
    frame->SetClientViewport(RxIntRect(i, 0, 4, 4));
    frame->SetServerViewportOrigin(RxIntPoint(3, i));
    EXPECT_FALSE(m_view->GetTitle().empty());
    EXPECT_FALSE(m_view->GetUrl().empty());
    (void)m_view->GetWindowRect();
    (void)frame->GetClientViewportOrigin();
    (void)frame->GetServerViewport();
    (void)m_view->GetMainFrame();
  }
  server.join();
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace quorvex
