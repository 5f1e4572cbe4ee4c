// The document view of a streamed external object: where its file goes
// (whatever the server names it), the bounds, the failures, the document
// shown below its bar once complete, and what its death removes.
#include "clientlib/ZRBrowserPDFView.h"

#include <gtest/gtest.h>

#include <cairo-pdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "base/memory/BlockStream.h"
#include "clientlib/ZRRxExternalObjectBridge.h"
#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/RunLoop.h"
#include "platform/services/Openers.h"
#include "tests/platform/ui/UiTest.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

std::string TempRoot() { return platform::StandardDirectoryPath(platform::StandardDirectory::kCaches) + "/pdfTemp"; }

// A two-page PDF drawn with Cairo.
std::vector<uint8_t> TwoPagePdf() {
  std::vector<uint8_t> bytes;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(
      [](void* closure, const unsigned char* data, unsigned int length) {
        auto* out = static_cast<std::vector<uint8_t>*>(closure);
        out->insert(out->end(), data, data + length);
        return CAIRO_STATUS_SUCCESS;
      },
      &bytes, 200, 300);
  cairo_t* cr = cairo_create(surface);
  for (int page = 0; page < 2; ++page) {
    cairo_set_source_rgb(cr, page, 0, 1 - page);
    cairo_rectangle(cr, 20, 20, 160, 260);
    cairo_fill(cr);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  return bytes;
}

class PdfViewTest : public platform::ui::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    ZRBrowserPDFView::ResetSerialForTesting();
  }
  void TearDown() override {
    ZRBrowserPDFView::ResetSerialForTesting();
    ZRBrowserPDFView::SetMaxTotalBytesForTesting(0);
    UiTest::TearDown();
  }
  static void Send(ZRBrowserPDFView& view, const std::vector<uint8_t>& bytes) {
    view.ReceiveData(bytes.data(), bytes.size());
  }
};

TEST_F(PdfViewTest, EveryServerNameStaysInsideItsNumberedDirectory) {
  const std::string longName = std::string(300, 'a') + ".pdf";
  struct Case {
    std::string server;
    std::string stored;  // empty: the view's own "x<address>.pdf"
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../x.pdf", "x.pdf"},
      {"/etc/passwd", "passwd"},
      {"a/b.pdf", "b.pdf"},
      {"", ""},
      {".", ""},
      {"..", ""},
      {std::string("a\0b.pdf", 7), ""},
      {"tab\there.pdf", ""},
      {longName, std::string(255, 'a')},
  };
  int serial = 0;
  std::vector<std::shared_ptr<ZRBrowserPDFView>> views;
  for (const Case& c : cases) {
    auto view = ZRBrowserPDFView::Create();
    view->SetServerFileName(c.server);
    Send(*view, {'%', 'P', 'D', 'F'});
    char dir[16];
    std::snprintf(dir, sizeof dir, "/%05d", serial++);
    const std::string expectedDir = TempRoot() + dir;
    ASSERT_FALSE(view->FilePath().empty()) << c.server;
    const fs::path path(view->FilePath());
    EXPECT_EQ(path.parent_path().string(), expectedDir) << c.server;
    if (c.stored.empty()) {
      char own[64];
      std::snprintf(own, sizeof own, "x%p.pdf", static_cast<void*>(view.get()));
      EXPECT_EQ(path.filename().string(), own) << c.server;
    } else {
      EXPECT_EQ(path.filename().string(), c.stored);
    }
    struct stat st;
    ASSERT_EQ(lstat(view->FilePath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(lstat(expectedDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    views.push_back(view);
  }
  EXPECT_FALSE(fs::exists("/etc/passwd.pdf"));
}

TEST_F(PdfViewTest, TheFirstDocumentClearsWhatAnEarlierProcessLeftAndFollowsNoLinks) {
  const std::string root = TempRoot();
  fs::create_directories(root + "/00007");
  std::ofstream(root + "/00007/old.pdf") << "old";
  const std::string outside = env.DataRoot() + "/keep.txt";
  std::ofstream(outside) << "keep";
  fs::create_symlink(outside, root + "/00007/link");
  fs::create_directories(env.DataRoot() + "/elsewhere");
  std::ofstream(env.DataRoot() + "/elsewhere/file") << "keep";
  fs::create_directory_symlink(env.DataRoot() + "/elsewhere", root + "/00008");
  std::ofstream(root + "/notes.txt") << "not ours";

  auto first = ZRBrowserPDFView::Create();
  Send(*first, {1, 2, 3});
  EXPECT_FALSE(fs::exists(root + "/00007/old.pdf"));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(env.DataRoot() + "/elsewhere/file"));
  EXPECT_TRUE(fs::exists(root + "/notes.txt"));
  auto second = ZRBrowserPDFView::Create();
  Send(*second, {4});
  EXPECT_EQ(fs::path(first->FilePath()).parent_path().filename(), "00000");
  EXPECT_EQ(fs::path(second->FilePath()).parent_path().filename(), "00001");
  // The view's death takes its file and directory, nothing else.
  const std::string file = second->FilePath();
  second.reset();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(fs::path(file).parent_path()));
  EXPECT_TRUE(fs::exists(first->FilePath()));
}

TEST_F(PdfViewTest, ACompleteDocumentShowsBelowItsBar) {
  window->Show();
  auto view = ZRBrowserPDFView::Create(platform::Rect(0, 0, 320, 400));
  window->AddChild(view);
  const std::vector<uint8_t> pdf = TwoPagePdf();
  // Chunks in order.
  const size_t half = pdf.size() / 2;
  view->ReceiveData(pdf.data(), half);
  view->ReceiveData(pdf.data() + half, pdf.size() - half);
  EXPECT_FALSE(view->Loaded());
  EXPECT_EQ(view->Viewer(), nullptr);
  view->CompleteData();
  EXPECT_TRUE(view->Loaded());
  EXPECT_FALSE(view->Failed());
  ASSERT_TRUE(view->Viewer());
  EXPECT_EQ(view->Viewer()->PageCount(), 2);
  EXPECT_EQ(view->Viewer()->Scroller()->ContentInset().top, view->OpenInBar()->Frame().height);
  EXPECT_EQ(view->OpenInBar()->Frame().height, 90);  // phone
  // The bar stays above the document.
  EXPECT_EQ(view->Children().back(), view->OpenInBar());
  std::ifstream in(view->FilePath(), std::ios::binary);
  std::vector<uint8_t> stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, pdf);
  driver.Settle();
}

TEST_F(PdfViewTest, NothingToShowFailsAndOpenInDoesNothing) {
  struct Case {
    const char* name;
    uint64_t bytes;
  } cases[] = {
      {"completion before any data", 0},
      {"a document past 256 MiB", (256ull << 20) + 1},
  };
  for (const Case& c : cases) {
    auto view = ZRBrowserPDFView::Create();
    std::string path;
    if (c.bytes > 0) {
      const std::vector<uint8_t> chunk(1 << 20, 'x');
      for (uint64_t sent = 0; sent < c.bytes;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), c.bytes - sent));
        if (path.empty()) path = view->FilePath();
        view->ReceiveData(chunk.data(), n);
        sent += n;
      }
      EXPECT_TRUE(view->Failed()) << c.name;
      EXPECT_FALSE(fs::exists(path)) << "nothing half written stays";
    }
    view->CompleteData();
    EXPECT_TRUE(view->Failed()) << c.name;
    EXPECT_EQ(view->Viewer(), nullptr);
    view->OpenInOtherApps();
    EXPECT_EQ(view->FailedAlert(), nullptr);
  }
}

// Every document of the process counts against one bound (lowered here from
// 1 GiB): a chunk that would pass it fails its document, whose file goes;
// the bytes of a failed or destroyed document count no more.
TEST_F(PdfViewTest, TheDocumentsOfTheProcessShareOneBound) {
  ZRBrowserPDFView::SetMaxTotalBytesForTesting(1000);
  struct Step {
    int document;   // index into the views below; -1 destroys views[destroy]
    size_t bytes;
    bool failed;    // the document has failed after the step
    int destroy = -1;
  } const steps[] = {
      {0, 600, false},
      {1, 300, false},
      {2, 200, true},       // 1100 would pass the bound
      {1, 100, false},      // 1000: at the bound
      {3, 1, true},         // one past it
      {-1, 0, false, 0},    // the first document goes: 400 left
      {4, 600, false},      // 1000 again
      {1, 1, true},         // a document that was fine fails on its next chunk
      {4, 400, false},      // its 400 bytes count no more: 1000
      {5, 1, true},
  };
  std::vector<std::shared_ptr<ZRBrowserPDFView>> views(6);
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    if (step.document < 0) {
      const std::string file = views[step.destroy]->FilePath();
      views[step.destroy].reset();
      EXPECT_FALSE(fs::exists(file));
      continue;
    }
    auto& view = views[step.document];
    if (!view) view = ZRBrowserPDFView::Create();
    const std::vector<uint8_t> chunk(step.bytes, 'p');
    const std::string before = view->FilePath();
    Send(*view, chunk);
    EXPECT_EQ(view->Failed(), step.failed);
    const std::string file = view->FilePath().empty() ? before : view->FilePath();
    if (step.failed) {
      EXPECT_TRUE(view->FilePath().empty());
      if (!file.empty()) EXPECT_FALSE(fs::exists(file)) << "nothing half written stays";
    } else {
      EXPECT_TRUE(fs::exists(file));
    }
  }
}

// The element's messages through its bridge, as the engine sends them:
// visibility, the rectangle (the document view follows it), focus (not
// answered), and the element's end.
TEST_F(PdfViewTest, TheBridgeForwardsWhatTheViewAnswers) {
  window->Show();
  auto view = ZRBrowserPDFView::Create();
  window->AddChild(view);
  quorvex::SmartPointer<quorvex::RxExternalObjectBridge> bridge(new quorvex::RxExternalObjectBridge(view));
  const std::vector<uint8_t> pdf = TwoPagePdf();
  quorvex::BlockStream stream;
  ASSERT_TRUE(stream.PushBack(pdf.data(), static_cast<uint32_t>(pdf.size())));
  bridge->RxExternalObjectRemoteDidReceiveData(nullptr, stream.GetIterator(), static_cast<uint32_t>(pdf.size()));
  bridge->RxExternalObjectRemoteDidCompleteData(nullptr);
  ASSERT_TRUE(view->Viewer());
  struct Case {
    const char* what;
    std::function<void()> send;
    bool hidden;
    platform::Rect frame;
  } const cases[] = {
      {"hidden", [&] { bridge->RxExternalObjectRemoteDidSetVisible(nullptr, false); }, true, {0, 0, 100, 100}},
      {"moved while hidden",
       [&] { bridge->RxExternalObjectRemoteDidSetFrameRect(nullptr, quorvex::RxIntRect(30, 40, 216, 500)); }, true,
       {30, 40, 216, 500}},
      {"shown", [&] { bridge->RxExternalObjectRemoteDidSetVisible(nullptr, true); }, false, {30, 40, 216, 500}},
      {"focused (not answered)", [&] { bridge->RxExternalObjectRemoteDidSetFocused(nullptr, true); }, false,
       {30, 40, 216, 500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.send();
    EXPECT_EQ(view->Hidden(), c.hidden);
    EXPECT_EQ(view->Frame(), c.frame);
    EXPECT_EQ(view->Viewer()->Frame(), view->Bounds());
  }
  bridge->RxExternalObjectRemoteWillDelete(nullptr);
  EXPECT_FALSE(view->Parent());
  // Nothing reaches the view after the element's end.
  bridge->RxExternalObjectRemoteDidSetVisible(nullptr, false);
  EXPECT_FALSE(view->Hidden());
}

// "Open in ..." asks the desktop for the document's application (a fake
// xdg-mime first on PATH answers): its menu names the application and
// opens the file with it (a fake xdg-open records its argument); a second
// tap while the menu is up does nothing, and once it is dismissed a tap
// shows it again. With no application the "Failed to Open" alert says so.
class PdfOpenInTest : public PdfViewTest {
 protected:
  void SetUp() override {
    PdfViewTest::SetUp();
    bin = env.DataRoot() + "/fakebin";
    fs::create_directories(bin);
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << bin << "/opened\"\n";
    std::ofstream(bin + "/xdg-mime") << "#!/bin/sh\n"
                                        "case \"$1 $2 $3\" in\n"
                                        "  'query filetype '*) echo application/pdf ;;\n"
                                        "  'query default application/pdf') cat \""
                                     << bin << "/default\" 2>/dev/null ;;\n"
                                               "esac\nexit 0\n";
    fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
    fs::permissions(bin + "/xdg-mime", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    oldPath = path ? path : "";
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    // The alert's message from the string table.
    const std::string resources = env.DataRoot() + "/resources";
    fs::create_directories(resources + "/strings/en");
    std::ofstream(resources + "/strings/en/Localizable.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>FailedToOpenAlertMessage</key><string>No application opens this %1 file. (%1)</string>"
           "</dict></plist>\n";
    const char* old = std::getenv("TALVO_RESOURCES");
    if (old) oldResources = old;
    setenv("TALVO_RESOURCES", resources.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    if (oldResources.empty()) {
      unsetenv("TALVO_RESOURCES");
    } else {
      setenv("TALVO_RESOURCES", oldResources.c_str(), 1);
    }
    PdfViewTest::TearDown();
  }
  std::string bin, oldPath, oldResources;
};

TEST_F(PdfOpenInTest, TheMenuNamesTheApplicationOrTheAlertSaysThereIsNone) {
  struct Case {
    const char* defaultApplication;  // what xdg-mime names for PDFs
    std::vector<std::string> menu;   // empty: no menu, the alert instead
  } const cases[] = {
      {"docviewer.desktop", {"Open in docviewer", "Cancel"}},
      {"", {}},
  };
  window->Show();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.defaultApplication);
    std::ofstream(bin + "/default") << c.defaultApplication << (c.defaultApplication[0] ? "\n" : "");
    fs::remove(bin + "/opened");
    auto view = ZRBrowserPDFView::Create(platform::Rect(0, 0, 320, 400));
    window->AddChild(view);
    view->SetServerFileName("report.pdf");
    Send(*view, TwoPagePdf());
    view->CompleteData();
    ASSERT_TRUE(view->Viewer());
    std::string why;
    ASSERT_TRUE(driver.TapOn(*view->OpenInButton(), &why)) << why;
    if (c.menu.empty()) {
      EXPECT_EQ(view->OpenInMenu(), nullptr);
      ASSERT_TRUE(view->FailedAlert());
      EXPECT_TRUE(view->FailedAlert()->Visible());
      EXPECT_EQ(view->FailedAlert()->Title(), "Failed to Open");
      EXPECT_EQ(view->FailedAlert()->Message(), "No application opens this PDF file. (PDF)");
      ASSERT_EQ(view->FailedAlert()->ButtonCount(), 1);
      EXPECT_EQ(view->FailedAlert()->ButtonTitle(0), "Dismiss");
      view->FailedAlert()->PressButton(0);
      EXPECT_FALSE(view->FailedAlert()->Visible());
    } else {
      EXPECT_EQ(view->FailedAlert(), nullptr);
      const std::shared_ptr<platform::ui::ChoiceSheet> menu = view->OpenInMenu();
      ASSERT_TRUE(menu);
      ASSERT_TRUE(menu->Visible());
      std::vector<std::string> buttons;
      for (int i = 0; i < menu->ButtonCount(); ++i) buttons.push_back(menu->ButtonTitle(i));
      EXPECT_EQ(buttons, c.menu);
      // A second tap while it is up: the same menu, nothing new.
      view->OpenInOtherApps();
      EXPECT_EQ(view->OpenInMenu(), menu);
      menu->PressButton(menu->CancelIndex());
      EXPECT_FALSE(menu->Visible());
      // Past the double-tap interval: the next tap is a tap of its own.
      driver.Advance(1.0);
      EXPECT_FALSE(fs::exists(bin + "/opened"));
      // Dismissed: the next tap shows it again, and the application opens
      // the file.
      ASSERT_TRUE(driver.TapOn(*view->OpenInButton(), &why)) << why;
      const std::shared_ptr<platform::ui::ChoiceSheet> again = view->OpenInMenu();
      ASSERT_TRUE(again && again->Visible());
      EXPECT_NE(again, menu);
      again->PressButton(0);
      ASSERT_TRUE(platform::RunLoop::Main().RunUntil(
          [] { return platform::services::Opener::Shared()->RunningCount() == 0; }, std::chrono::seconds(10)));
      std::ifstream opened(bin + "/opened");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(opened), {}), view->FilePath());
    }
    view->RemoveFromParent();
    driver.Settle();
    driver.Advance(1.0);
  }
}

}  // namespace
}  // namespace talvo
