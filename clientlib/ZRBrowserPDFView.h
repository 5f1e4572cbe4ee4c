#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "clientlib/ZRRxExternalObjectBridge.h"
#include "platform/services/DocumentView.h"
#include "platform/ui/AlertDialog.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Button.h"
#include "platform/ui/ModalViews.h"
#include "platform/ui/View.h"

namespace talvo {

// The view of a document the server streams to the device for a page
// element (an external object), made by the application object's view
// factories when the engine asks and told of the element by its bridge
// (RxExternalObjectBridge): it collects the bytes into a file of its own,
// draws "Loading..." meanwhile, then shows the document (a DocumentView,
// `Viewer`) below a translucent bar whose "Open in ..." hands the file to
// another application. Once its parent frame has a view it sits over that
// frame view's content (scrolling and zooming with the page) at the
// element's rectangle; it leaves its superview for a frame without a view
// and when the element goes.
// Files: caches/"pdfTemp"/<serial "%05d">/<name>. The serial counts the
// documents of the process; the first one empties "pdfTemp" of what an
// earlier process left (its numbered directories and their plain files;
// no link is followed). The name is the last part of the server's name
// made safe, else "x<address>.pdf"; the directory is made 0700 and the file
// new (never through a link), 0600. A document past kMaxDocumentBytes, or
// one that would take the process's documents past kMaxTotalBytes, stops
// and fails; so do a file that cannot be made or written and a completion
// before any data: the view then draws a failure text and "Open in ..."
// does nothing. The file and its directory go with the view.
// Threads: main thread only (checked). Held by its element's bridge until
// the element goes (and by the frame view it sits in).
class ZRBrowserPDFView : public platform::ui::View, public quorvex::ZRRxExternalObjectBridgeDelegate {
 public:
  static constexpr uint64_t kMaxDocumentBytes = 256ull << 20;
  static constexpr uint64_t kMaxTotalBytes = 1ull << 30;
  static constexpr const char* kTempDirectoryName = "pdfTemp";

  static std::shared_ptr<ZRBrowserPDFView> Create(const platform::Rect& frame = platform::Rect(0, 0, 100, 100));

  // The element's messages: every one but its creation and focus changes.
  uint32_t AnsweredMessages() const override { return kAllMessages & ~(kDidCreate | kDidSetFocused); }
  // A chunk is read through its iterator in pieces of bounded size; the
  // first one names the file.
  void OnRxExternalObjectDidReceiveData(quorvex::RxExternalObjectRemote* object, quorvex::BlockStream::Iterator data,
                                        uint32_t length) override;
  void OnRxExternalObjectDidCompleteData(quorvex::RxExternalObjectRemote*) override { CompleteData(); }
  // Over the frame's view, or off the screen for a frame without one.
  void OnRxExternalObjectDidSetParentFrame(quorvex::RxExternalObjectRemote* object, quorvex::RepFrame* frame) override;
  void OnRxExternalObjectDidSetFrameRect(quorvex::RxExternalObjectRemote* object, const platform::Rect& rect) override;
  void OnRxExternalObjectDidSetVisible(quorvex::RxExternalObjectRemote*, bool visible) override {
    SetHidden(!visible);
  }
  // The element goes: off the screen.
  void OnRxExternalObjectWillDelete(quorvex::RxExternalObjectRemote*) override { RemoveFromParent(); }

  // The server's file name for the document (taken at the first data).
  void SetServerFileName(std::string name) { m_serverName = std::move(name); }
  // One chunk of the document, appended in arrival order.
  void ReceiveData(const uint8_t* data, size_t length);
  void CompleteData();

  // The bar's action: the open-in menu, or the "Failed to Open" alert when
  // no application takes the document.
  void OpenInOtherApps();

  bool Loaded() const { return m_loaded; }
  bool Failed() const { return m_failed; }
  const std::shared_ptr<platform::services::DocumentView>& Viewer() const { return m_pdfView; }
  const std::string& FilePath() const { return m_filePath; }
  const std::shared_ptr<platform::ui::Toolbar>& OpenInBar() const { return m_toolbar; }
  const std::shared_ptr<platform::ui::Button>& OpenInButton() const { return m_openInButton; }
  const std::shared_ptr<platform::ui::AlertDialog>& FailedAlert() const { return m_failedAlert; }
  // The open-in menu last shown (null before the first).
  const std::shared_ptr<platform::ui::ChoiceSheet>& OpenInMenu() const { return m_openInMenu; }
  // The file name a server's name becomes (without the fallback).
  static std::string SafeFileName(const std::string& serverName);
  // The next document is the process's first again (tests).
  static void ResetSerialForTesting();
  // The bound on the bytes all documents of the process hold at once
  // (kMaxTotalBytes unless a test lowers it; 0 restores it).
  static void SetMaxTotalBytesForTesting(uint64_t bytes);

  void Draw(platform::GraphicsContext& ctx, const platform::Rect& dirty) override;

 protected:
  ZRBrowserPDFView() = default;
  friend struct platform::ObjectAccess;
  void WillDestroy() override;

 private:
  void CreateOpenInToolBar();
  bool OpenFile();
  void Fail();
  void CloseFile();

  std::string m_serverName;
  std::string m_filePath;
  std::string m_directory;
  int m_fd = -1;
  uint64_t m_written = 0;
  bool m_started = false;
  bool m_loaded = false;
  bool m_failed = false;
  std::shared_ptr<platform::services::DocumentView> m_pdfView;
  std::shared_ptr<platform::ui::Toolbar> m_toolbar;
  std::shared_ptr<platform::ui::Button> m_openInButton;
  std::shared_ptr<platform::ui::BarItem> m_openInItem;
  std::shared_ptr<platform::ui::ChoiceSheet> m_openInMenu;
  std::shared_ptr<platform::ui::AlertDialog> m_failedAlert;
};

}  // namespace talvo
