/*
 * Decodes image data away from the calling threads. Requests wait in a list, a map from decoder to
 * list position finds them again, and the thread's loop takes them from the front and decodes with
 * the lock released. List and map change together under m_lock, so a queued decoder has exactly
 * one map entry. m_event wakes the loop, and m_idle is set once the queue is empty and nothing is
 * being decoded.
 */
#include "remote/images/ImageDecodeThread.h"

#include "platform/foundation/Clock.h"
#include "remote/images/RxImageDecoderRemote.h"

namespace quorvex {

ImageDecodeThread* ImageDecodeThread::Instance() {
  static ImageDecodeThread* const thread = [] {
    auto* created = new ImageDecodeThread;
    created->AddRef();
    created->Start();
    return created;
  }();
  return thread;
}

ImageDecodeThread::ImageDecodeThread() : Thread("ImageDecoder") { m_idle.Set(); }

void ImageDecodeThread::AddDecodeRequest(RxImageDecoderRemote* decoder, BlockStream* data) {
  if (!decoder) {
    delete data;
    return;
  }
  ScopeLocker locker(m_lock);
  if (m_index.count(decoder)) {
    delete data;
    return;
  }
  m_queue.push_back(Request{SmartPointer<RxImageDecoderRemote>(decoder), data});
  // List iterators stay valid while other requests are added, erased or spliced, so the map can
  // keep them.
  m_index[decoder] = std::prev(m_queue.end());
  m_idle.Reset();
  if (!m_paused) m_event.Set();
}

void ImageDecodeThread::CancelDecodeRequest(RxImageDecoderRemote* decoder) {
  Request removed;
  {
    ScopeLocker locker(m_lock);
    auto found = m_index.find(decoder);
    // A request the thread has already taken is no longer in the map, so its decoding runs on.
    if (found == m_index.end()) return;
    removed = std::move(*found->second);
    m_queue.erase(found->second);
    m_index.erase(found);
    if (m_queue.empty() && !m_busy) m_idle.Set();
  }
  delete removed.data;
}

void ImageDecodeThread::TouchImageDecoder(RxImageDecoderRemote* decoder) {
  ScopeLocker locker(m_lock);
  auto found = m_index.find(decoder);
  if (found == m_index.end()) return;
  m_queue.splice(m_queue.begin(), m_queue, found->second);
}

size_t ImageDecodeThread::GetQueueSizeForTesting() const {
  ScopeLocker locker(m_lock);
  return m_queue.size();
}

std::vector<RxImageDecoderRemote*> ImageDecodeThread::GetQueueForTesting() const {
  ScopeLocker locker(m_lock);
  std::vector<RxImageDecoderRemote*> out;
  for (const Request& request : m_queue) out.push_back(request.decoder.get());
  return out;
}

void ImageDecodeThread::SetPausedForTesting(bool paused) {
  ScopeLocker locker(m_lock);
  m_paused = paused;
  if (!paused && !m_queue.empty()) m_event.Set();
}

bool ImageDecodeThread::WaitUntilIdleForTesting(uint32_t timeoutMs) { return m_idle.WaitForTimeout(timeoutMs); }

uint32_t ImageDecodeThread::Main() {
  for (;;) {
    m_event.Wait();
    for (;;) {
      Request request;
      {
        ScopeLocker locker(m_lock);
        if (m_queue.empty() || m_paused) {
          // Reset under the lock that AddDecodeRequest holds when setting it, so no wake-up is
          // lost in between.
          m_event.Reset();
          if (m_queue.empty()) m_idle.Set();
          break;
        }
        request = std::move(m_queue.front());
        m_queue.pop_front();
        m_index.erase(request.decoder.get());
        m_busy = true;
      }
      request.decoder->DecodeData(request.data);
      // Drops the reference before idle is reported, so a waiter does not find it still held here.
      request.decoder = nullptr;
      {
        ScopeLocker locker(m_lock);
        m_busy = false;
        if (m_queue.empty()) m_idle.Set();
      }
    }
  }
  return 0;
}

}  // namespace quorvex
