#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "base/system/TickTimestamp.h"
#include "base/thread/Lock.h"

namespace quorvex {

class RxImageDecoderRemote;

// Keeps the image decoders that hold pixels in two recency lists (decoded
// and not drawn since; drawn) and releases their pixels when the lists grow
// past their capacity or when the application must free memory.
//
// Threads: any thread, under the manager's lock; the lock is held while it
// releases a decoder's pixels (manager lock, then the decoder's locks; never
// the other way round). Ownership: one per process, created on first use and
// kept. The lists hold plain pointers: a decoder removes itself before its
// destruction.
class RxImageDecoderManager {
 public:
  static constexpr size_t kTrimThreshold = 100;
  static constexpr size_t kCapacity = 600;
  static constexpr size_t kTrimmedListSize = 50;
  static constexpr uint32_t kLargeFrameBufferBytes = 307200;
  static constexpr int32_t kTrimIntervalMs = 5001;

  static RxImageDecoderManager* SharedInstance();

  void AddDecoded(RxImageDecoderRemote* decoder);
  void AddRendered(RxImageDecoderRemote* decoder);
  void Remove(RxImageDecoderRemote* decoder);
  // A trim when more than the threshold are tracked and the last call was at
  // least the interval ago; otherwise every tracked decoder is released.
  void FreeResources(uint32_t restoreDelayMs);

  size_t GetDecodedCountForTesting() const;
  size_t GetRenderedCountForTesting() const;
  bool IsTrackedForTesting(RxImageDecoderRemote* decoder) const;
  // Forgets every entry (releasing nothing) and the last release.
  void ResetForTesting();

 private:
  using List = std::list<RxImageDecoderRemote*>;
  struct Entry {
    List* list;
    List::iterator position;
  };

  RxImageDecoderManager() = default;

  void InsertFrontLocked(List& list, RxImageDecoderRemote* decoder) REQUIRES(m_lock);
  void EraseLocked(RxImageDecoderRemote* decoder) REQUIRES(m_lock);
  void CheckOverflowLocked() REQUIRES(m_lock);
  void TrimListLocked(List& list, uint32_t restoreDelayMs) REQUIRES(m_lock);
  void ClearListLocked(List& list, uint32_t restoreDelayMs) REQUIRES(m_lock);
  void ReleaseLocked(List& list, List::iterator position, uint32_t restoreDelayMs) REQUIRES(m_lock);

  mutable Lock m_lock;
  List m_decoded GUARDED_BY(m_lock);
  List m_rendered GUARDED_BY(m_lock);
  std::unordered_map<RxImageDecoderRemote*, Entry> m_entries GUARDED_BY(m_lock);
  TickTimestamp m_lastRelease GUARDED_BY(m_lock);
};

}  // namespace quorvex
