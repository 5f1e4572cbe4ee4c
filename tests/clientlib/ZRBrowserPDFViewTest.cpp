// The document view of a streamed external object: where its file goes
// (whatever the server names it), the bounds, the failures, the document
// shown below its bar once complete, and what its death removes.
#include "clientlib/ZRBrowserPDFView.h"

#include <gtest/gtest.h>

#include <cairo-pdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/foundation/AppDataRoot.h"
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

}  // namespace
}  // namespace talvo
