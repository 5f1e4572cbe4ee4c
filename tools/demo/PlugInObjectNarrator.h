#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "pepper/PrFileTransfer.h"
#include "pepper/RxPepperObjectRemote.h"
#include "tools/demo/PlugInAudioNarrator.h"

// The plug-in view of the page's plug-in object in plain words: the
// element's creation and placement, its display attaching, each content
// format, the first and every tenth frame presented with its due time and
// how late it came, a file the user picks when the plug-in asks, made here
// (no file is opened) and uploaded with its progress, and (through
// PlugInAudioNarrator) the display's sound and capture.
//
// Threads: the element calls it on the main thread; the upload reports its
// progress on the plug-in session's socket thread. The sink is called for
// one line at a time under the narrator's mutex; the counts are the main
// thread's. Ownership: the demo's, registered as the elements' delegate
// factory for the whole process (it is its own single delegate).
class PlugInObjectNarrator : public PlugInAudioNarrator,
                            public quorvex::RxPepperObjectRemoteDelegateFactory,
                            public quorvex::PrFileTransferDelegate {
 public:
  // The picked file: this many bytes of generated text.
  static constexpr long long kUploadSize = 100000;

  explicit PlugInObjectNarrator(std::function<void(const std::string&)> say) : PlugInAudioNarrator(std::move(say)) {}

  // RxPepperObjectRemoteDelegateFactory.
  quorvex::RxPepperObjectRemoteDelegate* CreateRxPepperObjectRemoteDelegate() override { return this; }

  // RxPepperObjectRemoteDelegate.
  void RxPepperObjectRemoteDidCreate(Remote* element) override;
  void RxPepperObjectRemoteDidSetFrameRect(Remote* element, quorvex::RxIntRect rect) override;
  void RxPepperObjectRemoteDidAttachDisplay(Remote* element) override;
  void RxPepperObjectRemoteDidSetContentFormat(Remote* element, int width, int height, bool opaque,
                                               bool fullScreen) override;
  using quorvex::RxPepperObjectRemoteDelegate::RxPepperObjectRemoteDidUpdateContent;
  void RxPepperObjectRemoteDidUpdateContent(Remote* element, unsigned timestamp,
                                            quorvex::SmartPointer<quorvex::GxYuvBitmap> picture,
                                            quorvex::SmartPointer<quorvex::GxYuvBitmap> alpha) override;
  void RxPepperObjectRemoteShowFileChooser(Remote* element, bool allowMultiple,
                                           const std::string& acceptTypes) override;
  void RxPepperObjectRemoteWillDelete(Remote* element) override;

  // PrFileTransferDelegate.
  void OnPrFileTransferUpdateProgress(quorvex::PrFileTransfer* transfer, long long total, long long sent,
                                      long long received) override;
  void OnPrFileTransferCompleted(quorvex::PrFileTransfer* transfer, bool success) override;

  // Main thread.
  bool Attached() const { return m_attached; }
  uint32_t DisplayObjectId() const { return m_displayId; }
  uint32_t FramesShown() const { return m_frames; }
  bool UploadEnded() const { return m_uploadEnded; }
  bool UploadSucceeded() const { return m_uploadSucceeded; }
  bool Deleted() const { return m_deleted; }
  // "N frames presented ..., the latest L ms after its time", or that none
  // was.
  std::string Summary() const;

 private:
  void FinishUpload(bool success);

  // Main thread.
  Remote* m_element = nullptr;
  bool m_attached = false;
  uint32_t m_displayId = 0;
  uint32_t m_frames = 0;
  unsigned m_firstTimestamp = 0;
  std::chrono::steady_clock::time_point m_firstShown;
  long long m_latestLateness = 0;
  int m_width = 0;
  int m_height = 0;
  bool m_alpha = false;
  quorvex::SmartPointer<quorvex::PrFileTransfer> m_transfer;
  bool m_uploadEnded = false;
  bool m_uploadSucceeded = false;
  bool m_deleted = false;
};
