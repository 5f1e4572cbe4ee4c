/*
 * Collects a streamed document into a private file and then shows that file under a toolbar. The
 * first data opens the file in a numbered directory, later data is appended, and completion closes
 * it and hands its path to a document viewer. An error on the way leads to one failure path that
 * deletes the file and switches the drawn text. The views share a serial for directory names and a
 * running byte total, both plain statics, which is why the entry points check for the main thread.
 * Destruction removes what is left on disk and returns the view's bytes to the total.
 */
#include "clientlib/ZRBrowserPDFView.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <vector>

#include "app/RepFrame.h"
#include "clientlib/ZRBrowserFrameView.h"
#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Localized.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/services/Openers.h"
#include "platform/ui/TextLayout.h"
#include "remote/elements/RxExternalObject.h"

namespace talvo {

namespace {

// The documents of this process: the next serial, and the bytes their
// files hold now.
int s_serial = 0;
// Equals the sum of m_written over the live views: a write raises both together, and failure or
// destruction subtracts the view's share.
uint64_t s_totalBytes = 0;
uint64_t s_maxTotalBytes = ZRBrowserPDFView::kMaxTotalBytes;

std::string TempRoot() {
  return platform::StandardDirectoryPath(platform::StandardDirectory::kCaches) + "/" +
         ZRBrowserPDFView::kTempDirectoryName;
}

// Accepts exactly five ASCII digits: "00012" passes, "12" and "0001a" do not. Entries with other
// names in the temporary root are thus never touched.
bool IsSerialName(const char* name) {
  if (std::strlen(name) != 5) return false;
  for (int i = 0; i < 5; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// Removes the plain files of one numbered directory, then the directory;
// links and anything else are left alone (and keep the directory).
void RemoveDocumentDirectory(int parent, const char* name) {
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (DIR* dir = fdopendir(fd)) {
    while (dirent* entry = readdir(dir)) {
      struct stat st;
      // The entries "." and ".." are directories, so this test skips them as well.
      if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        unlinkat(fd, entry->d_name, 0);
      }
    }
    // A successful fdopendir takes over the descriptor, so closedir closes it too; the explicit
    // close below is for the case where fdopendir failed.
    closedir(dir);
  } else {
    close(fd);
  }
  // Removing a directory fails while it still has entries, which is how one with a link or
  // subdirectory inside survives.
  unlinkat(parent, name, AT_REMOVEDIR);
}

// Empties the temporary root of the numbered directories an earlier
// process left.
void EmptyTempRoot(const std::string& root) {
  const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return;
  }
  while (dirent* entry = readdir(dir)) {
    struct stat st;
    // The status is taken without following links, so a link named like a serial does not count as
    // a directory here.
    if (IsSerialName(entry->d_name) && fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      RemoveDocumentDirectory(fd, entry->d_name);
    }
  }
  closedir(dir);
}

// Makes each missing directory of path (0700); false when a part is not a
// plain directory.
bool MakeDirectories(const std::string& path) {
  // Stops at each slash and at the end: "/a/b" gives "/a" at 2 and "/a/b" at 4. Parents are made
  // before their children.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at < path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    // An existing name is accepted above whatever it is, so its type is checked here. lstat
    // reports a link as a link, so a linked part is refused.
    if (lstat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<ZRBrowserPDFView> ZRBrowserPDFView::Create(const platform::Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto view = platform::Make<ZRBrowserPDFView>();
  // The frame has to be set before the bar is made, because the bar takes its width from the
  // view's bounds.
  view->SetFrame(frame);
  view->SetBackground(platform::Color::White());
  view->SetOpaque(true);
  view->CreateOpenInToolBar();
  return view;
}

void ZRBrowserPDFView::ResetSerialForTesting() {
  PLATFORM_MAIN_ONLY();
  // With the serial back at 0, the next file opened also empties the temporary root again.
  s_serial = 0;
}

void ZRBrowserPDFView::SetMaxTotalBytesForTesting(uint64_t bytes) {
  PLATFORM_MAIN_ONLY();
  s_maxTotalBytes = bytes > 0 ? bytes : kMaxTotalBytes;
}

std::string ZRBrowserPDFView::SafeFileName(const std::string& serverName) {
  for (char c : serverName) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // character; the cast prevents that.
    const auto byte = static_cast<unsigned char>(c);
    // A control character rejects the whole name instead of being stripped. The empty result makes
    // OpenFile use its fallback name.
    if (byte < 0x20 || byte == 0x7F) return std::string();
  }
  return quorvex::RxExternalObjectRemote::SafeBasename(serverName);
}

void ZRBrowserPDFView::CreateOpenInToolBar() {
  // Phones show the page zoomed out, hence their larger sizes.
  const bool phone = platform::CurrentDeviceProfile().idiom != platform::DeviceIdiom::kPad;
  // The button is 8 less than the bar in height: 82 of 90 on phones, 42 of 50 on the pad.
  const double barHeight = phone ? 90 : 50;
  m_toolbar = platform::ui::Toolbar::Create(platform::Rect(0, 0, Bounds().width, barHeight));
  m_toolbar->SetResizing(platform::ui::kFlexibleWidth);
  m_toolbar->SetAlpha(0.7);
  m_toolbar->SetStyle(platform::ui::BarStyle::kBlack);
  m_toolbar->SetTranslucent(true);
  m_openInButton = platform::ui::Button::Create(platform::ui::Button::Kind::kPlain,
                                                platform::Rect(0, 0, phone ? 200 : 100, barHeight - 8));
  m_openInButton->SetTitle(platform::Localized("Open in ..."));
  m_openInButton->SetFont(platform::ui::SystemFont(phone ? 32 : 16));
  m_openInButton->SetBackground(std::nullopt);
  auto self = Self<ZRBrowserPDFView>();
  m_openInButton->AddAction(
      platform::control_event::kTouchDown,
      platform::BindWeak(self, [](const std::shared_ptr<ZRBrowserPDFView>& view,
                                  const std::shared_ptr<platform::Object>&,
                                  const platform::ActionEvent*) { view->OpenInOtherApps(); }),
      self);
  m_openInItem = platform::ui::BarItem::Custom(m_openInButton);
  m_toolbar->SetItems({m_openInItem}, false);
  AddChild(m_toolbar);
}

void ZRBrowserPDFView::OnRxExternalObjectDidSetParentFrame(quorvex::RxExternalObjectRemote*,
                                                           quorvex::RepFrame* frame) {
  PLATFORM_MAIN_ONLY();
  std::shared_ptr<ZRBrowserFrameView> frameView = frame ? ZRBrowserFrameView::FindByFrame(frame) : nullptr;
  if (frameView) {
    frameView->AddSubviewAsOverlappingView(Self<ZRBrowserPDFView>());
  } else {
    RemoveFromParent();
  }
}

void ZRBrowserPDFView::OnRxExternalObjectDidSetFrameRect(quorvex::RxExternalObjectRemote*, const platform::Rect& rect) {
  PLATFORM_MAIN_ONLY();
  SetFrame(rect);
  // The viewer exists only after completion, which creates it with the bounds of that moment;
  // until then there is nothing to resize.
  if (m_pdfView) m_pdfView->SetFrame(Bounds());
}

void ZRBrowserPDFView::OnRxExternalObjectDidReceiveData(quorvex::RxExternalObjectRemote* object,
                                                        quorvex::BlockStream::Iterator data, uint32_t length) {
  PLATFORM_MAIN_ONLY();
  if (!m_started && object) SetServerFileName(object->GetFilename());
  // Copied out in pieces of bounded size; a length past the data ends at
  // its end.
  std::vector<uint8_t> buffer(std::min<uint32_t>(length, 64 * 1024));
  // The flags are tested on each round because ReceiveData can fail midway, after which the rest
  // of the chunk is not read.
  while (length > 0 && !m_loaded && !m_failed) {
    const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(buffer.size()));
    uint32_t got = 0;
    data.GetData(buffer.data(), n, &got);
    // Without this stop, a length larger than the data would loop forever.
    if (got == 0) break;
    ReceiveData(buffer.data(), got);
    length -= got;
  }
}

bool ZRBrowserPDFView::OpenFile() {
  std::string name = SafeFileName(m_serverName);
  if (name.empty()) {
    char fallback[64];
    std::snprintf(fallback, sizeof fallback, "x%p.pdf", static_cast<void*>(this));
    name = fallback;
  }
  const std::string root = TempRoot();
  // Must run before this view's directory is made. Serials restart at 0 in each process, so a
  // leftover "00000" would make the mkdir below fail.
  if (s_serial == 0) EmptyTempRoot(root);
  char serial[16];
  std::snprintf(serial, sizeof serial, "%05d", s_serial);
  // Advanced before anything can fail, so a failed attempt does not leave its number to the next
  // document.
  ++s_serial;
  const std::string directory = root + "/" + serial;
  if (!MakeDirectories(root)) return false;
  // Unlike MakeDirectories, an existing directory is an error here: each document needs one that
  // is its own, since it is removed with the view.
  if (mkdir(directory.c_str(), 0700) != 0) {
    platform::LogWrite("pdf view: could not make its document directory");
    return false;
  }
  // Recorded before the file is opened, so WillDestroy removes the directory even if the open
  // fails.
  m_directory = directory;
  m_filePath = directory + "/" + name;
  m_fd = open(m_filePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (m_fd < 0) {
    platform::LogWrite("pdf view: could not make its document file");
    // An open that failed may have met a file this view did not make; with the path cleared, Fail
    // does not unlink it.
    m_filePath.clear();
    return false;
  }
  return true;
}

void ZRBrowserPDFView::ReceiveData(const uint8_t* data, size_t length) {
  PLATFORM_MAIN_ONLY();
  if (m_loaded || m_failed) return;
  if (!m_started) {
    m_started = true;
    if (!OpenFile()) {
      Fail();
      return;
    }
  }
  if (m_fd < 0) return;
  // Written as subtractions so that a huge length cannot overflow a sum. m_written never passes
  // its bound, and the middle test keeps the last subtraction from wrapping when the total is
  // already above a lowered limit.
  if (length > kMaxDocumentBytes - m_written || s_totalBytes > s_maxTotalBytes ||
      length > s_maxTotalBytes - s_totalBytes) {
    platform::LogWrite("pdf view: the document passes its size bound; it is dropped");
    Fail();
    return;
  }
  size_t done = 0;
  while (done < length) {
    const ssize_t n = write(m_fd, data + done, length - done);
    // A write interrupted by a signal before it wrote anything is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      platform::LogWrite("pdf view: could not write the document");
      Fail();
      return;
    }
    // A write may take fewer bytes than asked. Counting after each one keeps the totals equal to
    // what reached the file, which is the amount Fail gives back.
    done += static_cast<size_t>(n);
    m_written += static_cast<uint64_t>(n);
    s_totalBytes += static_cast<uint64_t>(n);
  }
}

void ZRBrowserPDFView::CloseFile() {
  if (m_fd >= 0) {
    close(m_fd);
    m_fd = -1;
  }
}

// Leaves the view with no open file, no path and no counted bytes. Zeroing m_written matters
// because WillDestroy subtracts it again; the empty directory stays until then.
void ZRBrowserPDFView::Fail() {
  CloseFile();
  m_failed = true;
  // Nothing half written stays behind.
  if (!m_filePath.empty()) unlink(m_filePath.c_str());
  s_totalBytes -= m_written;
  m_written = 0;
  m_filePath.clear();
  InvalidateDrawing();
}

void ZRBrowserPDFView::CompleteData() {
  PLATFORM_MAIN_ONLY();
  if (m_loaded) return;
  // Means that completion was handled, not that a document is on show: it is set on the failure
  // path too, and ends further data and repeated completions.
  m_loaded = true;
  CloseFile();
  if (!m_started || m_filePath.empty()) {
    // Nothing arrived, or it could not be kept.
    m_failed = true;
    InvalidateDrawing();
    return;
  }
  m_pdfView = platform::services::DocumentView::Create(Bounds());
  m_pdfView->SetResizing(platform::ui::kFlexibleWidth | platform::ui::kFlexibleHeight);
  m_pdfView->SetBackground(platform::Color::White());
  // The document starts below the bar.
  m_pdfView->SetContentInset(platform::ui::Insets{m_toolbar->Frame().height, 0, 0, 0});
  InsertChildBelow(m_pdfView, m_toolbar);
  if (m_pdfView->Open(m_filePath) != platform::services::DocumentStatus::kOpened) {
    platform::LogWrite("pdf view: the document could not be opened");
  }
  InvalidateDrawing();
}

void ZRBrowserPDFView::OpenInOtherApps() {
  PLATFORM_MAIN_ONLY();
  if (m_openInMenu && m_openInMenu->Visible()) return;
  m_openInMenu.reset();
  if (m_filePath.empty() || m_failed) return;
  auto opener = platform::services::Opener::Shared();
  if (opener->DefaultApplicationForFile(m_filePath).empty()) {
    // Every "%1" of the message names the kind of document.
    std::string message = platform::Localized("FailedToOpenAlertMessage");
    // The search resumes 3 characters on, the length of "PDF", so inserted text is not scanned: in
    // "%1 or %1" the matches are at 0 and then at 7.
    for (size_t at = message.find("%1"); at != std::string::npos; at = message.find("%1", at + 3)) {
      message.replace(at, 2, "PDF");
    }
    m_failedAlert = platform::ui::AlertDialog::Create(platform::Localized("Failed to Open"), message);
    m_failedAlert->SetCancelIndex(m_failedAlert->AddButton(platform::Localized("Dismiss")));
    m_failedAlert->Show();
    return;
  }
  m_openInMenu = opener->ShowOpenInMenu(m_filePath, m_openInButton->Frame(), m_toolbar);
}

void ZRBrowserPDFView::Draw(platform::GraphicsContext& ctx, const platform::Rect& /*dirty*/) {
  PLATFORM_MAIN_ONLY();
  // Once the viewer is in place it fills the bounds, so no text is drawn behind it.
  if (m_pdfView && !m_failed) return;
  const std::string text = platform::Localized(m_failed ? "The document could not be shown." : "Loading...");
  platform::ui::TextStyle style;
  style.font = platform::ui::SystemFont(17);
  platform::ui::TextLayout layout(text, style);
  const platform::Size size = layout.Measure();
  const platform::Rect b = Bounds();
  // Half of the spare space goes on each side: text 100 wide in a view 300 wide starts at 100.
  layout.Draw(ctx, {(b.width - size.width) * 0.5, (b.height - size.height) * 0.5}, platform::Color(0.5, 0.5, 0.5, 1));
}

void ZRBrowserPDFView::WillDestroy() {
  PLATFORM_MAIN_ONLY();
  CloseFile();
  // The file goes before its directory, since rmdir removes only an empty one.
  if (!m_filePath.empty()) unlink(m_filePath.c_str());
  if (!m_directory.empty()) rmdir(m_directory.c_str());
  // After a failure m_written is 0, so the same bytes are not subtracted twice.
  s_totalBytes -= m_written;
  if (m_pdfView) m_pdfView->RemoveFromParent();
  View::WillDestroy();
}

}  // namespace talvo
