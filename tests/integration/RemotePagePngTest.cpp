// The whole road of a page: the independent rendering peer replicates paths,
// fonts, gradients, images (a PNG, a JPEG and a snapshot of a second graphics
// context), an embedded object playing VP8 frames and a graphics context
// with a trace and a patch over a real session; the remote rendering context builds them; the graphics context is
// replayed through the render context into a bitmap and written as a PNG,
// which must match the same page drawn by pycairo from its own description.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/net/SockAddr.h"
#include "base/net/SocketStream.h"
#include "base/thread/WaitableEvent.h"
#include "platform/foundation/RunLoop.h"
#include "remote/replay/GraphicsContextSnapshot.h"
#include "remote/context/RxContext.h"
#include "remote/elements/RxEmbeddedObject.h"
#include "remote/replay/RxGraphicsContextCG.h"
#include "remote/images/RxImageCG.h"
#include "testing/fakes/TempDir.h"
#include "testing/render/PngPixels.h"
#include "testing/servers/ProcessCertificates.h"
#include "tests/integration/DemoPagePicture.h"
#include "tests/integration/IntegrationTestSupport.h"

namespace quorvex {
namespace {

using integration_test::Has;
using replication_test::Eventually;

class RemotePagePngTest : public integration_test::RemotePeerSessionTest {
 protected:
  RemotePagePngTest() : RemotePeerSessionTest("talvo-device") {}

  void SetUp() override {
    // The page's video is drawn by its graphics context as a windowless
    // object: no platform view, whatever an earlier test of the process
    // registered (the client library gives windowed objects views).
    RxEmbeddedObjectRemote::SetDelegateFactory(nullptr);
    RemotePeerSessionTest::SetUp();
  }

  void TearDown() override {
    m_gc = nullptr;
    RemotePeerSessionTest::TearDown();
  }

  // Faces named by the page come from the DejaVu directory, as in the demo.
  void Connect() {
    RemotePeerSessionTest::Connect(FileSystem::PathString("/usr/share/fonts/truetype/dejavu"), 4u << 20);
  }

  bool PageApplied() {
    m_gc = demo_page::AppliedPage();
    return m_gc != nullptr;
  }

  SmartPointer<RxGraphicsContextCG> m_gc;
  testing_support::TempDir m_temp;
};

TEST_F(RemotePagePngTest, ThePagePictureMatchesAnIndependentDrawing) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  std::string commands;
  ASSERT_TRUE(testing_support::RunCommand({"/usr/bin/python3", demo_page::kPageScript, "--commands"}, &commands)) << commands;
  size_t start = 0;
  while (start < commands.size()) {
    size_t end = commands.find('\n', start);
    if (end == std::string::npos) end = commands.size();
    const std::string line = commands.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    ASSERT_TRUE(Command(line)) << line;
  }
  ASSERT_TRUE(Eventually([&] { return PageApplied(); }));
  ASSERT_TRUE(Eventually([&] { return demo_page::ImagesReady(); }));
  ASSERT_TRUE(demo_page::LastVideoFrameShown(m_peer));

  const std::string picture = m_temp.path() + "/page.png";
  const std::string reference = m_temp.path() + "/reference.png";
  quorvex::GraphicsContextSnapshot snapshot;
  std::string error;
  ASSERT_TRUE(quorvex::WriteGraphicsContextPng(m_gc.get(), picture, &snapshot, &error)) << error;
  demo_page::ExpectMatchesReference(picture, reference);
}

}  // namespace
}  // namespace quorvex
