/*
 * Turns the callbacks of a plug-in object element into narrated lines and keeps the flags and
 * counts that the demo polls while it waits. Frames are timed against the first picture presented,
 * which sets both the host's and the local time origin. A file chooser request starts an upload of
 * generated text; its end is posted to the main thread, where FinishUpload answers the chooser and
 * lets the transfer go. The element pointer is held from creation until deletion, so work that
 * arrives after the deletion finds null and leaves the element alone.
 */
#include "tools/demo/PlugInObjectNarrator.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/task/TaskRunner.h"

using quorvex::GxYuvBitmap;
using quorvex::PrFileTransfer;
using quorvex::RxIntRect;
using quorvex::SmartPointer;

namespace {

std::string FrameText(int width, int height, bool alpha) {
  return std::to_string(width) + " x " + std::to_string(height) + (alpha ? ", with alpha" : ", opaque");
}

// The sign picks the wording: 12 gives "12 ms late", -3 gives "3 ms early".
std::string Lateness(long long ms) {
  if (ms == 0) return "on time";
  return ms > 0 ? std::to_string(ms) + " ms late" : std::to_string(-ms) + " ms early";
}

// The picked file: numbered lines of text, made as they are read.
class GeneratedTextFile : public quorvex::PrFileTransferDataSource {
 public:
  explicit GeneratedTextFile(long long size) : m_size(size) {}

  long long GetTotalSize() override { return m_size; }
  unsigned long ReadData(unsigned long size, void* buffer) override {
    auto* out = static_cast<char*>(buffer);
    unsigned long n = 0;
    while (n < size && m_offset < m_size) {
      if (m_lineAt == m_line.size()) {
        m_line = "Talvo demo upload, line " + std::to_string(++m_lines) + "\n";
        m_lineAt = 0;
      }
      out[n++] = m_line[m_lineAt++];
      ++m_offset;
    }
    return n;
  }
  bool IsEnd() override { return m_offset >= m_size; }

 private:
  const long long m_size;
  long long m_offset = 0;
  long long m_lines = 0;
  std::string m_line;
  size_t m_lineAt = 0;
};

}  // namespace

void PlugInObjectNarrator::RxPepperObjectRemoteDidCreate(Remote* element) {
  // Kept for FinishUpload, which gets no element passed to it.
  m_element = element;
  Tell(ElementName(element) + ": created for plug-in session \"" + element->GetSessionId() + "\", instance " +
       std::to_string(element->GetInstanceId()) + ", host " + element->GetPepperHost().ToString() +
       "; it opens its own display session there");
}

void PlugInObjectNarrator::RxPepperObjectRemoteDidSetFrameRect(Remote* element, RxIntRect r) {
  Tell(ElementName(element) + ": placed at " + std::to_string(r.x) + ", " + std::to_string(r.y) + ", " +
       std::to_string(r.width) + " x " + std::to_string(r.height));
}

void PlugInObjectNarrator::RxPepperObjectRemoteDidAttachDisplay(Remote* element) {
  SmartPointer<quorvex::PrDisplayRemote> display = element->GetDisplay();
  SmartPointer<quorvex::RepObject> object = display ? display->GetRepObject() : nullptr;
  // An element without a display, or a display without its object, gives id 0.
  m_displayId = object ? object->GetObjectId() : 0;
  m_attached = true;
  char id[16];
  snprintf(id, sizeof id, "0x%08x", m_displayId);
  Tell(ElementName(element) + ": its display " + id + " is attached on the plug-in host's session");
}

void PlugInObjectNarrator::RxPepperObjectRemoteDidSetContentFormat(Remote* element, int width, int height,
                                                                  bool opaque, bool fullScreen) {
  // FrameText takes "has alpha", the reverse of the opaque flag reported here.
  Tell(ElementName(element) + ": content format " + FrameText(width, height, !opaque) +
       (fullScreen ? ", full screen" : ""));
}

void PlugInObjectNarrator::RxPepperObjectRemoteDidUpdateContent(Remote* element, unsigned timestamp,
                                                               SmartPointer<GxYuvBitmap> picture,
                                                               SmartPointer<GxYuvBitmap> alpha) {
  // A call without a picture is not counted, so it cannot become the origin of the schedule.
  if (!picture) return;
  const auto now = std::chrono::steady_clock::now();
  if (m_frames == 0) {
    m_firstTimestamp = timestamp;
    m_firstShown = now;
  }
  ++m_frames;
  m_width = picture->width;
  m_height = picture->height;
  m_alpha = static_cast<bool>(alpha);
  // Due as far after the first frame as the host's clock says; the
  // schedule's base may move, so this is how late it looks from here.
  const long long due = static_cast<long long>(timestamp - m_firstTimestamp);
  const long long shown = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_firstShown).count();
  // With a first timestamp of 1000, a frame stamped 1400 is due at 400 ms; shown 412 ms after the
  // first, it is 12 ms late. A negative value means early.
  m_latestLateness = shown - due;
  // Frame 1 is the origin, so its due and shown times are both 0 and it has no lateness to tell.
  if (m_frames == 1) {
    Tell(ElementName(element) + ": frame 1 presented at once (host time " + std::to_string(timestamp) +
         " ms), " + FrameText(m_width, m_height, m_alpha) + "; the schedule counts from here");
  } else if (m_frames % 10 == 0) {
    Tell(ElementName(element) + ": frame " + std::to_string(m_frames) + " presented on schedule: due " +
         std::to_string(due) + " ms after the first, shown at " + std::to_string(shown) + " ms (" +
         Lateness(shown - due) + ")");
  }
}

void PlugInObjectNarrator::RxPepperObjectRemoteShowFileChooser(Remote* element, bool allowMultiple,
                                                              const std::string& acceptTypes) {
  // The accepted types are only narrated: the same generated text is picked whatever the plug-in
  // asks for.
  Tell(ElementName(element) + ": the plug-in asks for " + (allowMultiple ? "files" : "a file") + " (" +
       (acceptTypes.empty() ? "any type" : acceptTypes) + "); the user picks talvo-demo-notes.txt, " +
       std::to_string(kUploadSize) + " bytes");
  m_transfer = element->CreateFileTransfer(
      "talvo-demo-notes.txt", SmartPointer<quorvex::PrFileTransferDataSource>(new GeneratedTextFile(kUploadSize)),
      this);
  // The chooser has to be answered even when nothing can be sent, so it is ended with an empty
  // list. The ended flag is set while the success flag stays as it was, which lets the demo's wait
  // finish at once and not run into its timeout.
  if (!m_transfer || !m_transfer->Start()) {
    Tell(ElementName(element) + ": the upload could not start; the chooser is cancelled");
    m_transfer = nullptr;
    element->EndFileChooser({});
    m_uploadEnded = true;
  }
}

void PlugInObjectNarrator::OnPrFileTransferUpdateProgress(PrFileTransfer*, long long total, long long sent,
                                                         long long received) {
  // Runs on the socket thread, so it uses only its arguments and Tell, which takes the mutex, and
  // none of the main thread's members.
  Tell("upload: " + std::to_string(sent) + " of " + std::to_string(total) + " bytes sent, " +
       std::to_string(received) + " received by the plug-in host");
}

void PlugInObjectNarrator::OnPrFileTransferCompleted(PrFileTransfer*, bool success) {
  // FinishUpload writes main-thread members and calls the element, so it is posted and not called
  // here. The closure holds a plain pointer to the narrator, which has to outlive it.
  quorvex::TaskRunner::PostClosureInMainThread(FROM_HERE, [this, success] { FinishUpload(success); });
}

void PlugInObjectNarrator::FinishUpload(bool success) {
  m_uploadEnded = true;
  m_uploadSucceeded = success;
  // Stays empty unless the upload succeeded; EndFileChooser then gets no file, which is how a
  // cancelled chooser is told.
  std::vector<SmartPointer<PrFileTransfer>> transfers;
  if (success && m_transfer) {
    transfers.push_back(m_transfer);
    Tell("upload: complete; the plug-in host stored the file as \"" + m_transfer->GetTransferredFileName() + "\"");
  } else {
    Tell("upload: failed; the chooser is cancelled");
  }
  // The server may have deleted the element between the end of the upload and this task.
  if (m_element) {
    const bool told = m_element->EndFileChooser(transfers);
    Tell(std::string("upload: the file chooser ends ") + (told ? "and the plug-in is told" : "(no display)"));
  }
  m_transfer = nullptr;
}

void PlugInObjectNarrator::RxPepperObjectRemoteWillDelete(Remote* element) {
  // The name is taken from the element before the pointer is dropped.
  Tell(ElementName(element) + ": deleted by the server");
  m_element = nullptr;
  m_deleted = true;
}

// The size and lateness are those of the last counted frame, not averages, for example "30 plug-in
// frames presented (320 x 240, opaque), the last 12 ms late".
std::string PlugInObjectNarrator::Summary() const {
  if (m_frames == 0) return "no plug-in frame presented";
  return std::to_string(m_frames) + " plug-in frames presented (" + FrameText(m_width, m_height, m_alpha) +
         "), the last " + Lateness(m_latestLateness);
}
