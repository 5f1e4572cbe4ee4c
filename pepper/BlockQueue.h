#pragma once

#include <cstddef>
#include <cstring>
#include <deque>
#include <type_traits>

namespace quorvex {

// Cuts a stream of elements into blocks of exactly N elements. Full blocks
// wait in arrival order; blocks given back are kept for reuse.
//
// Threads: no lock; its owner uses it from one thread. Ownership: a plain
// value owning every block it holds; blocks handed out by GetBlock belong to
// the caller until ReleaseBlock. The destructor frees the blocks it holds.
template <class T, size_t N>
class BlockQueue {
  static_assert(std::is_trivially_copyable_v<T>);
  static_assert(N > 0);

 public:
  static constexpr size_t kBlockLength = N;

  BlockQueue() : m_current(new T[N]) {}
  ~BlockQueue() {
    for (T* block : m_full) delete[] block;
    for (T* block : m_free) delete[] block;
    delete[] m_current;
  }
  BlockQueue(const BlockQueue&) = delete;
  BlockQueue& operator=(const BlockQueue&) = delete;

  void Push(const T* elements, unsigned long count) {
    const size_t room = N - m_fill;
    if (count < room) {
      std::memcpy(m_current + m_fill, elements, count * sizeof(T));
      m_fill += count;
      return;
    }
    std::memcpy(m_current + m_fill, elements, room * sizeof(T));
    m_full.push_back(m_current);
    m_current = GetBlock();
    m_fill = 0;
    elements += room;
    count -= room;
    while (count >= N) {
      T* block = GetBlock();
      std::memcpy(block, elements, N * sizeof(T));
      m_full.push_back(block);
      elements += N;
      count -= N;
    }
    std::memcpy(m_current, elements, count * sizeof(T));
    m_fill = count;
  }

  // The oldest full block, read in place; null when there is none.
  const T* Front() const { return m_full.empty() ? nullptr : m_full.front(); }
  // Moves the oldest full block to the free blocks; false when none is full.
  bool PopBlock() {
    if (m_full.empty()) return false;
    m_free.push_back(m_full.front());
    m_full.pop_front();
    return true;
  }
  // The oldest free block, or a new one.
  T* GetBlock() {
    if (m_free.empty()) return new T[N];
    T* block = m_free.front();
    m_free.pop_front();
    return block;
  }
  void ReleaseBlock(T* block) { m_free.push_back(block); }

  size_t FullBlockCount() const { return m_full.size(); }
  size_t FreeBlockCount() const { return m_free.size(); }
  // Elements waiting in the current, not yet full block.
  size_t CurrentFill() const { return m_fill; }

 private:
  T* m_current;
  size_t m_fill = 0;
  std::deque<T*> m_full;
  std::deque<T*> m_free;
};

}  // namespace quorvex
