#include "tools/demo/PageFile.h"

#include <cstdlib>

#include "base/thread/ThreadCheck.h"
#include "base/thread/WaitableEvent.h"
#include "remote/context/RxContext.h"
#include "remote/replay/GraphicsContextSnapshot.h"

namespace talvo_demo {

void PageFile::Watch(int quietMs, const std::function<bool()>& until, int timeoutMs) {
  QV_ASSERT_MAIN_THREAD();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline && !m_narrator.Ended() && !until()) {
    const State state = Look();
    const auto now = std::chrono::steady_clock::now();
    if (state != m_seen) {
      m_seen = state;
      m_since = now;
    } else if (m_top && !m_kept && state != m_written && now - m_since >= std::chrono::milliseconds(quietMs)) {
      Write("the session is quiet");
      m_written = state;
      ++m_settled;
    }
    // Ends at once with the session, before a reconnect can replace the
    // parked objects.
    WaitUntil([this] { return m_narrator.Ended(); }, 50);
  }
}

void PageFile::WriteAtEnd(const char* when) {
  QV_ASSERT_MAIN_THREAD();
  if (m_kept) {
    Say("page: %s: the picture kept stays in %s", when, m_file.c_str());
    return;
  }
  auto applied = std::make_shared<WaitableEvent>(true);
  RxContext::SharedTaskRunner()->PostClosure(FROM_HERE, [applied] { applied->Set(); });
  if (!applied->WaitForTimeout(kStepTimeoutMs)) Say("page: the page's last updates were not applied in time");
  Look();
  Write(when);
}

void PageFile::Forget() {
  m_top = nullptr;
  if (m_window) m_window->Close();
  m_window = nullptr;
}

PageFile::State PageFile::Look() {
  State state;
  state.objects = m_narrator.objects;
  if (m_window) m_window->Narrate();
  // The canvas last named stays when the frame has gone with the session.
  if (const uint32_t canvas = m_canvasSource ? m_canvasSource() : 0) m_canvas = canvas;
  m_top = nullptr;
  if (m_canvas == 0) return state;
  RxContext::AcquireSharedLock();
  SmartPointer<RxGraphicsContextRemote> context =
      RxContext::Instance()->GetObjectOrParked<RxGraphicsContextRemote>(m_canvas);
  if (context && context->GetRenderTrace()) {
    state.activity = context->GetAppliedRevisionCount();
    // Every graphics context on the device is made by the drawing class.
    m_top = static_cast<RxGraphicsContextCG*>(context.get());
  }
  RxContext::ReleaseSharedLock();
  return state;
}

void PageFile::Write(const char* when) {
  if (m_file.empty() || m_kept) return;
  if (!m_top) {
    Say("page: the page's main frame names no drawn canvas yet; nothing written to %s", m_file.c_str());
    return;
  }
  if (m_window) {
    // A picture taken while the session runs gives way to the one of its
    // end: waiting on, the client could reconnect meanwhile and replace the
    // page the end picture must show.
    const bool atEnd = m_narrator.Ended();
    m_window->Write(m_file, when, m_top->ObjectId(), [this, atEnd] { return !atEnd && m_narrator.Ended(); });
    return;
  }
  quorvex::GraphicsContextSnapshot snapshot;
  std::string error;
  if (!quorvex::WriteGraphicsContextPng(m_top.get(), m_file, &snapshot, &error)) {
    Say("page: graphics context 0x%08x: %s; nothing written to %s", m_top->ObjectId(), error.c_str(),
        m_file.c_str());
    return;
  }
  char* absolute = realpath(m_file.c_str(), nullptr);
  Say("page: %s: graphics context 0x%08x (%d x %d) drawn into %s", when, m_top->ObjectId(), snapshot.width,
      snapshot.height, absolute ? absolute : m_file.c_str());
  free(absolute);
}

}  // namespace talvo_demo
