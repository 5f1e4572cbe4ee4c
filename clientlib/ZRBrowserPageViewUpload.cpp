// The page's file chooser answered with bytes sent through an upload stream
// (stop-and-wait, one chunk in flight) or with a URL the server fetches;
// the "Uploading" alert while the server uploads, and the print request.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "app/RepFileStream.h"
#include "app/RepView.h"
#include "clientlib/ZRAlertCompletion.h"
#include "clientlib/ZRApplicationIdleTimer.h"
#include "clientlib/ZRBoundedText.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRBrowserPageView.h"
#include "clientlib/ZRRepFileStreamBridge.h"
#include "platform/foundation/Executor.h"
#include "platform/foundation/Localized.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/ui/AlertDialog.h"
#include "remote/context/RxContext.h"

namespace talvo {

namespace {

// A server's rejection message shown in the completion's error text.
constexpr size_t kMaxRejectMessageBytes = 1024;

// Counts from 1 and has no lock: its one caller, FinishUploadFileChooserWithData, is checked to be
// on the main thread. The number tells one upload's stream events from those of the upload that
// replaced it.
uint64_t NextUploadSerial() {
  static uint64_t serial = 0;
  return ++serial;
}

}  // namespace

// Starts an upload, or ends it at once with a failed completion when there is no data, no stream,
// or a size the stream refuses. Only the start message goes out here; the first chunk leaves in
// OnFileStreamAccepted and the others in OnFileStreamAckSendData.
void ZRBrowserPageView::FinishUploadFileChooserWithData(std::vector<uint8_t> data, const std::string& name,
                                                        const std::string& type, UploadProgress progress,
                                                        UploadCompletion completion) {
  PLATFORM_MAIN_ONLY();
  if (m_fileStream) {
    // A new answer replaces the running upload; the page's chooser is
    // answered once, by the new one.
    m_fileStream->SendAbort();
    // This must come before the new values are stored: it runs the old upload's completion with
    // false and clears the data, the range and the stream.
    SetFileChooserResponse(false, "", /*answerPage=*/false);
  }
  m_uploadData = data.empty() ? nullptr : std::make_shared<const std::vector<uint8_t>>(std::move(data));
  m_uploadProgress = std::move(progress);
  m_uploadCompletion = std::move(completion);
  m_uploadRange = {0, 0};
  if (!m_uploadData) {
    // Nothing to send: the chooser is answered as not accepted, so the page
    // does not wait for an upload that never comes.
    SetFileChooserResponse(false, "");
    return;
  }
  // Taken before the bridge is made, since the bridge carries the number into each callback. An
  // event already posted for an earlier stream then fails the comparison with m_upload and is
  // dropped.
  m_upload = NextUploadSerial();
  auto bridge = std::make_shared<ZRRepFileStreamBridge>(WeakSelf<ZRBrowserPageView>(), m_upload);
  quorvex::SmartPointer<quorvex::RepFileStream> stream =
      quorvex::RepFileStream::NewFromLocal(bridge.get(), quorvex::RxContext::Instance()->GetRepContext());
  if (!stream) {
    platform::LogWrite("ERROR! ZRBrowserPageView cannot upload: no session to send the file through.");
    SetFileChooserResponse(false, "");
    return;
  }
  // Both are stored before the first call that can fail, so that SetFileChooserResponse finds the
  // stream to close and the bridge to detach.
  m_fileStreamBridge = std::move(bridge);
  m_fileStream = std::move(stream);
  UpdateUploadKeepAwake();
  m_fileStream->SetMimeType(type);
  if (!m_fileStream->SetFileSize(m_uploadData->size())) {
    m_fileStream->SendAbort();
    SetFileChooserResponse(false, "");
    return;
  }
  m_fileStream->SendStart(name);
  // The data waits for the server's acceptance.
}

// No stream, progress or completion is involved on this path: the server is told where the file
// is. The size travels as an int32_t, so 2147483647 bytes still pass while 2147483648 cancel the
// chooser.
void ZRBrowserPageView::FinishUploadFileChooserWithUrl(const std::string& url, const std::string& name,
                                                       int64_t size) {
  PLATFORM_MAIN_ONLY();
  if (!m_browserPage) return;
  if (size < 0 || size > INT32_MAX) {
    platform::LogWrite("WARNING! ZRBrowserPageView cancels the file chooser: a file of " + std::to_string(size) +
                       " bytes cannot be described to the server.");
    CancelUploadFileChooser();
    return;
  }
  if (quorvex::RepView* view = m_browserPage->GetRepView())
    view->NotifyUploadInfo(url, name, static_cast<int32_t>(size));
}

// The three stream callbacks post to the main executor and look at the view's state only there. By
// then the view may be gone, or its stream closed or replaced, so each checks all three before
// acting.
void ZRBrowserPageView::OnFileStreamAccepted(uint64_t upload) {
  platform::Executor::Main().Post([weak = WeakSelf<ZRBrowserPageView>(), upload] {
    auto self = weak.Lock();
    if (!self || !self->m_fileStream || self->m_upload != upload) return;
    // A second acceptance would put a second chunk in flight.
    if (self->m_uploadRange.first != 0 || self->m_uploadRange.second != 0) return;
    self->m_uploadRange.first = 0;
    self->SendUploadData();
  });
}

// The text is built before posting, so the task owns its copy. With reason 0 the message is taken
// as the size limit itself: "25" gives "File size must be less than 25 MB." With another reason,
// the number and the message are both shown. The text reaches only the completion; the page just
// learns that the chooser failed.
void ZRBrowserPageView::OnFileStreamRejected(uint64_t upload, unsigned reason, const std::string& message) {
  std::string error = platform::Localized("Upload Failed");
  const std::string shown = BoundedText(message, kMaxRejectMessageBytes);
  if (reason != 0) {
    error += platform::FormatValues(" (%d)\n%@", {platform::Value(static_cast<int64_t>(reason)), platform::Value(shown)});
  } else {
    error += "\n" + platform::FormatLocalized("File size must be less than %@ MB.", shown);
  }
  platform::Executor::Main().Post([weak = WeakSelf<ZRBrowserPageView>(), upload, error = std::move(error)] {
    auto self = weak.Lock();
    if (!self || !self->m_fileStream || self->m_upload != upload) return;
    self->SetFileChooserResponse(false, error);
  });
}

// bytes is the running total the server has received, not the length of one chunk. It must equal
// m_uploadRange.first, the end of the last chunk sent, so a repeated acknowledgement of an earlier
// chunk is ignored.
void ZRBrowserPageView::OnFileStreamAckSendData(uint64_t upload, uint64_t bytes) {
  platform::Executor::Main().Post([weak = WeakSelf<ZRBrowserPageView>(), upload, bytes] {
    auto self = weak.Lock();
    if (!self || !self->m_fileStream || self->m_upload != upload) return;
    // Only the acknowledgement of the chunk in flight moves the upload on.
    if (self->m_uploadRange.second == 0 || bytes != self->m_uploadRange.first) return;
    const uint64_t total = self->m_uploadData->size();
    // A progress callback that returns false cancels the upload. The division is sound because
    // empty data never gets a stream, so total is at least 1.
    if (self->m_uploadProgress &&
        !self->m_uploadProgress(static_cast<float>(bytes) / static_cast<float>(total))) {
      self->m_fileStream->SendAbort();
      self->SetFileChooserResponse(false, "");
      return;
    }
    // The last acknowledgement has first equal to total; only then is the stream stopped and the
    // chooser answered with success.
    if (self->m_uploadRange.first < total) {
      self->SendUploadData();
    } else {
      self->m_fileStream->SendStop();
      self->SetFileChooserResponse(true, "");
    }
  });
}

// Sends the next chunk and moves the range on. first is the end of what has been sent, second the
// length of the chunk in flight. Data of two and a half chunks goes out as one, one and a half,
// leaving first at 1, 2 and 2.5 chunks. Callers make sure that bytes remain.
void ZRBrowserPageView::SendUploadData() {
  const uint64_t location = m_uploadRange.first;
  const uint64_t chunk = std::min<uint64_t>(m_uploadData->size() - location, kUploadChunkSize);
  m_uploadRange.second = chunk;
  // The package shares the data rather than copying the chunk.
  m_fileStream->SendData(m_uploadData, location, static_cast<unsigned>(chunk));
  m_uploadRange.first = location + chunk;
}

// The common end of an upload, successful or not: answers the page unless told not to, closes the
// stream, clears the state and runs the completion once.
void ZRBrowserPageView::SetFileChooserResponse(bool success, const std::string& error, bool answerPage) {
  std::vector<std::string> paths;
  // The path has to be read now, as the stream is closed and released below.
  if (success && m_fileStream) paths.push_back(m_fileStream->GetPath());
  if (answerPage && m_browserPage) {
    if (quorvex::RepView* view = m_browserPage->GetRepView()) view->SetFileChooserResponse(success, paths);
  }
  // The stream goes before its bridge, its sender callback.
  if (auto stream = std::move(m_fileStream)) {
    stream->Close();
    stream = nullptr;
  }
  if (auto bridge = std::move(m_fileStreamBridge)) bridge->Detach();
  m_uploadData = nullptr;
  m_uploadRange = {0, 0};
  // The completion runs after the upload's state is cleared and is moved out first, so it can
  // start another upload without being called again or having its new state wiped.
  if (auto completion = std::move(m_uploadCompletion)) {
    m_uploadCompletion = nullptr;
    completion(success, error);
  }
  // Comes after the completion, so the hold reflects an upload the completion may have started.
  UpdateUploadKeepAwake();
}

void ZRBrowserPageView::UpdateUploadKeepAwake() {
  // One name for both holders: held while a stream runs or the server's
  // upload alert is up.
  const bool hold = m_fileStream || m_uploadingView;
  auto timer = ZRApplicationIdleTimer::SharedInstance();
  if (timer->IsHeld(kUploadIdleTimerName) != hold) timer->SetDisabled(hold, kUploadIdleTimerName);
}

// Ends the upload and the alert without answering the page. The upload's completion still runs,
// with false and an empty error.
void ZRBrowserPageView::EndUploads() {
  if (m_fileStream) {
    m_fileStream->SendAbort();
    SetFileChooserResponse(false, "", /*answerPage=*/false);
  }
  // Emptying m_uploadingView before Dismiss makes the alert's handler see a different alert and
  // return, so this dismissal is not taken for a cancel.
  if (auto alert = std::move(m_uploadingView)) {
    if (alert->Visible()) alert->Dismiss(platform::ui::AlertDialog::kNoButton);
  }
  UpdateUploadKeepAwake();
}

void ZRBrowserPageView::OnBrowserPageStartUpload(quorvex::BrowserPage* /*page*/) {
  PLATFORM_MAIN_ONLY();
  if (m_uploadingView) return;
  auto alert = platform::ui::AlertDialog::Create(platform::Localized("Uploading"), "");
  alert->SetCancelIndex(alert->AddButton(platform::Localized("Cancel")));
  // Set before the alert is shown, because the handler acts only for the alert stored here.
  m_uploadingView = alert;
  ShowAlertWithCompletion(alert, [weak = WeakSelf<ZRBrowserPageView>()](platform::ui::AlertDialog& shown, int index) {
    auto self = weak.Lock();
    if (!self || self->m_uploadingView.get() != &shown) return;
    if (index == shown.CancelIndex() && self->m_browserPage) self->m_browserPage->CancelUploadFileChooser();
    self->m_uploadingView = nullptr;
    self->UpdateUploadKeepAwake();
  });
  UpdateUploadKeepAwake();
}

// The server has finished, so the alert goes without cancelling the page's chooser: the member is
// emptied before Dismiss, and the handler then ignores the call.
void ZRBrowserPageView::OnBrowserPageUploadDone(quorvex::BrowserPage* /*page*/) {
  PLATFORM_MAIN_ONLY();
  if (auto alert = std::move(m_uploadingView)) {
    if (alert->Visible()) alert->Dismiss(platform::ui::AlertDialog::kNoButton);
  }
  UpdateUploadKeepAwake();
}

// Printing is left to whoever observes the notification, posted with the main frame view as its
// sender. The url is empty when the page has no view; without a page nothing is posted.
void ZRBrowserPageView::OnBrowserPagePrintPage(quorvex::BrowserPage* /*page*/) {
  PLATFORM_MAIN_ONLY();
  if (!m_browserPage) return;
  quorvex::RepView* view = m_browserPage->GetRepView();
  platform::NotificationHub::Default()->Post(
      "HLPrintPage", m_mainFrame, platform::Dictionary{{"url", platform::Value(view ? view->GetUrl() : std::string())}});
}

}  // namespace talvo
