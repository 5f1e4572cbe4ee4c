#pragma once

// The graphics views' tests over a real session: the rendering peer sends
// the bundled page (testing/peers/demo_page.py) and patches its trace.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/graphics/Image.h"
#include "platform/ui/DrawingContext.h"
#include "remote/context/RxContext.h"
#include "remote/replay/RxGraphicsContextCG.h"
#include "tests/clientlib/GraphicsViewTestSupport.h"
#include "tests/integration/DemoPagePicture.h"
#include "tests/integration/IntegrationTestSupport.h"

namespace talvo {

class DemoPagePeerTest : public quorvex::integration_test::RemotePeerSessionTest {
 protected:
  DemoPagePeerTest() : RemotePeerSessionTest("talvo-device") {}

  void TearDown() override {
    m_gc = nullptr;
    RemotePeerSessionTest::TearDown();
  }

  // The session, its rendering context drawing with the DejaVu fonts, and
  // the bundled page on it.
  void ConnectAndSendPage() {
    ASSERT_NO_FATAL_FAILURE(Connect(quorvex::FileSystem::PathString("/usr/share/fonts/truetype/dejavu"), 4u << 20));
    ASSERT_NO_FATAL_FAILURE(SendPage());
  }

  // The bundled page, as demo_page.py lists it for the peer; m_gc is its
  // graphics context once applied.
  void SendPage() {
    std::string commands;
    ASSERT_TRUE(testing_support::RunCommand(
        {"/usr/bin/python3", quorvex::demo_page::kPageScript, "--commands"}, &commands))
        << commands;
    size_t start = 0;
    while (start < commands.size()) {
      size_t end = commands.find('\n', start);
      if (end == std::string::npos) end = commands.size();
      const std::string line = commands.substr(start, end - start);
      start = end + 1;
      if (!line.empty()) {
        ASSERT_TRUE(Command(line)) << line;
      }
    }
    ASSERT_TRUE(quorvex::replication_test::Eventually([&] {
      m_gc = quorvex::demo_page::AppliedPage();
      return m_gc != nullptr;
    }));
  }

  // The page's own patch of (300, 130, 120, 120), over again with another
  // colour, without waiting for the peer.
  bool SendPatch(int index, uint32_t argb) {
    char line[256];
    snprintf(line, sizeof line,
             "{\"cmd\":\"gc_patch\",\"id\":%u,\"dirty\":[300,130,120,120],\"operations\":[[28,1,"
             "[[\"fill_rect_with_color\",[300,130,120,120],%u]]]],\"req\":\"patch%d\"}",
             quorvex::demo_page::kPageContextId, argb, index);
    return m_peer.Send(line);
  }

  // Pixels of the patched area (300, 130, 120, 120) that differ between
  // picture (the page's origin at its origin, scale 2) and one replay of the
  // current trace.
  int PatchDifferences(const platform::Image& picture) {
    auto dc = platform::ui::DrawingContext::Begin(platform::Size{480, 420}, false, 2);
    quorvex::RxGraphicsContextRemote::DrawInfo info;
    info.sourceRect = quorvex::RxIntRect(0, 0, 480, 420);
    info.destinationRect = info.sourceRect;
    quorvex::RxContext::BeginDraw();
    m_gc->DrawContext(&dc->Context(), info, nullptr, nullptr);
    quorvex::RxContext::EndDraw();
    auto direct = dc->TakeImage();
    int n = 0;
    for (int y = 2 * 130; y < 2 * 250; ++y) {
      for (int x = 2 * 300; x < 2 * 420; ++x) {
        n += graphics_view_test::PixelAt(picture, x, y) != graphics_view_test::PixelAt(*direct, x, y);
      }
    }
    return n;
  }

  // A colour per patch.
  static uint32_t PatchColor(int i) {
    return 0xff000000u | static_cast<uint32_t>((i * 37) % 256) << 16 | static_cast<uint32_t>((i * 91) % 256) << 8 |
           static_cast<uint32_t>(255 - i);
  }

  quorvex::SmartPointer<quorvex::RxGraphicsContextCG> m_gc;
};

}  // namespace talvo
