#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/memory/BlockStream.h"

namespace quorvex {

// The bytes on their way to an HttpProxyChannel's client, in blocks: those
// queued, and the stream being sent, whose blocks all live until the whole
// of it went.
//
// Threads: the proxy thread only, through its owner. Owned by value by the
// channel's body relay and dies with it.
class HttpProxySendQueue {
 public:
  // Copies data into the queue; false when a block could not be made.
  bool Push(const uint8_t* data, size_t length);
  bool IsSending() const { return m_sending != nullptr; }
  // Makes everything queued the stream being sent: the bytes it moved, 0
  // when nothing was queued.
  uint64_t TakeQueued();
  // Where the stream being sent stands; a send moves it.
  BlockStream::Iterator& SendPosition() { return m_position; }
  // After a send: lets go of the stream being sent once it all went.
  void OnSent();

  // Bytes the blocks hold.
  uint64_t HeldBytes() const { return m_queuedBytes + m_sendingBytes; }
  // Bytes not yet sent.
  uint64_t WaitingBytes() const { return m_queuedBytes + (m_sending ? m_position.GetRemainSize() : 0); }

 private:
  std::unique_ptr<BlockStream> m_queued;
  uint64_t m_queuedBytes = 0;
  std::unique_ptr<BlockStream> m_sending;
  uint64_t m_sendingBytes = 0;
  BlockStream::Iterator m_position;
};

}  // namespace quorvex
