#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <vector>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartPointer.h"
#include "base/thread/Lock.h"
#include "base/thread/Thread.h"
#include "base/thread/WaitableEvent.h"

namespace quorvex {

class RxImageDecoderRemote;

// The process's "ImageDecoder" thread: decodes the queued bytes of image
// decoders one request at a time, in queue order. A decoder has at most one
// queued request; a touched request moves to the front.
//
// Threads: the queue operations from any thread, under the queue lock; the
// decoding runs on the thread without it. Ownership: Instance creates and
// starts it on first use; it lives for the whole process. Queued requests
// hold a reference to their decoder and own their data.
class ImageDecodeThread : public Thread {
 public:
  static ImageDecodeThread* Instance();

  // Takes the data. A decoder already queued keeps its first request and the
  // new data is deleted.
  void AddDecodeRequest(RxImageDecoderRemote* decoder, BlockStream* data);
  // Drops the decoder's request and deletes its data.
  void CancelDecodeRequest(RxImageDecoderRemote* decoder);
  // Moves the decoder's request to the front of the queue.
  void TouchImageDecoder(RxImageDecoderRemote* decoder);

  size_t GetQueueSizeForTesting() const;
  std::vector<RxImageDecoderRemote*> GetQueueForTesting() const;
  // While paused, queued requests wait (tests arrange the queue).
  void SetPausedForTesting(bool paused);
  // Waits until the queue is empty and no request is being decoded.
  bool WaitUntilIdleForTesting(uint32_t timeoutMs);

 protected:
  uint32_t Main() override;

 private:
  struct Request {
    SmartPointer<RxImageDecoderRemote> decoder;
    BlockStream* data = nullptr;
  };
  using Queue = std::list<Request>;

  ImageDecodeThread();
  ~ImageDecodeThread() override = default;

  mutable Lock m_lock;
  WaitableEvent m_event{true};
  Queue m_queue GUARDED_BY(m_lock);
  std::map<RxImageDecoderRemote*, Queue::iterator> m_index GUARDED_BY(m_lock);
  bool m_paused GUARDED_BY(m_lock) = false;
  bool m_busy GUARDED_BY(m_lock) = false;
  WaitableEvent m_idle{true};
};

}  // namespace quorvex
