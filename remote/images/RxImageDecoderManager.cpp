/*
 * Tracks decoders in two lists, newest at the front, with m_entries mapping each decoder to its
 * list and its position there. A decoder is in at most one list: it enters through AddDecoded,
 * moves to the other on its first draw, and leaves by Remove or when its pixels are released. Both
 * lists and the map change together under m_lock, so that no stored position outlives its list
 * node.
 */
#include "remote/images/RxImageDecoderManager.h"

#include "remote/images/RxImageDecoderRemote.h"

namespace quorvex {

RxImageDecoderManager* RxImageDecoderManager::SharedInstance() {
  // Never deleted, so decoders destroyed late in the process can still call Remove.
  static RxImageDecoderManager* const manager = new RxImageDecoderManager;
  return manager;
}

void RxImageDecoderManager::InsertFrontLocked(List& list, RxImageDecoderRemote* decoder) {
  list.push_front(decoder);
  // List iterators stay valid while other nodes come and go, so the stored position lets
  // EraseLocked unlink a decoder without a search.
  m_entries[decoder] = Entry{&list, list.begin()};
}

void RxImageDecoderManager::EraseLocked(RxImageDecoderRemote* decoder) {
  auto found = m_entries.find(decoder);
  if (found == m_entries.end()) return;
  found->second.list->erase(found->second.position);
  m_entries.erase(found);
}

void RxImageDecoderManager::AddDecoded(RxImageDecoderRemote* decoder) {
  if (!decoder) return;
  ScopeLocker locker(m_lock);
  auto found = m_entries.find(decoder);
  // A decoder already drawn keeps its place when it is decoded again, rather than falling back to
  // the undrawn list.
  if (found != m_entries.end() && found->second.list == &m_rendered) return;
  EraseLocked(decoder);
  InsertFrontLocked(m_decoded, decoder);
  CheckOverflowLocked();
}

void RxImageDecoderManager::AddRendered(RxImageDecoderRemote* decoder) {
  if (!decoder) return;
  ScopeLocker locker(m_lock);
  EraseLocked(decoder);
  InsertFrontLocked(m_rendered, decoder);
  CheckOverflowLocked();
}

void RxImageDecoderManager::Remove(RxImageDecoderRemote* decoder) {
  ScopeLocker locker(m_lock);
  EraseLocked(decoder);
}

void RxImageDecoderManager::ReleaseLocked(List& list, List::iterator position, uint32_t restoreDelayMs) {
  RxImageDecoderRemote* decoder = *position;
  m_entries.erase(decoder);
  // This ends the iterator's life, which is why the decoder was copied out first and why callers
  // step on beforehand.
  list.erase(position);
  decoder->FreeImageResource(restoreDelayMs);
}

void RxImageDecoderManager::CheckOverflowLocked() {
  if (m_decoded.size() + m_rendered.size() <= kCapacity) return;
  // The longer list gives up its oldest entry, the undrawn one on a tie: with 400 decoded and 201
  // drawn, a decoded one goes. An add brings at most one entry, so one release is enough.
  List& list = m_decoded.size() >= m_rendered.size() ? m_decoded : m_rendered;
  if (list.empty()) return;
  ReleaseLocked(list, std::prev(list.end()), 0);
}

void RxImageDecoderManager::TrimListLocked(List& list, uint32_t restoreDelayMs) {
  while (list.size() > kTrimmedListSize) ReleaseLocked(list, std::prev(list.end()), restoreDelayMs);
  for (auto it = list.begin(); it != list.end();) {
    auto next = std::next(it);
    if ((*it)->GetFrameBufferSize() > kLargeFrameBufferBytes) ReleaseLocked(list, it, restoreDelayMs);
    it = next;
  }
}

void RxImageDecoderManager::ClearListLocked(List& list, uint32_t restoreDelayMs) {
  while (!list.empty()) ReleaseLocked(list, list.begin(), restoreDelayMs);
}

void RxImageDecoderManager::FreeResources(uint32_t restoreDelayMs) {
  ScopeLocker locker(m_lock);
  const TickTimestamp now = RxImageDecoderRemote::Now();
  // The first call of the process counts as long after the previous one.
  const bool longAgo = m_lastRelease.IsNull() || (now - m_lastRelease) >= kTrimIntervalMs;
  // With 150 tracked, a call 6 seconds after the last one trims; another 2 seconds later clears
  // both lists, since the trim evidently did not suffice.
  if (m_decoded.size() + m_rendered.size() > kTrimThreshold && longAgo) {
    TrimListLocked(m_decoded, restoreDelayMs);
    TrimListLocked(m_rendered, restoreDelayMs);
  } else {
    ClearListLocked(m_decoded, restoreDelayMs);
    ClearListLocked(m_rendered, restoreDelayMs);
  }
  m_lastRelease = now;
}

size_t RxImageDecoderManager::GetDecodedCountForTesting() const {
  ScopeLocker locker(m_lock);
  return m_decoded.size();
}

size_t RxImageDecoderManager::GetRenderedCountForTesting() const {
  ScopeLocker locker(m_lock);
  return m_rendered.size();
}

bool RxImageDecoderManager::IsTrackedForTesting(RxImageDecoderRemote* decoder) const {
  ScopeLocker locker(m_lock);
  return m_entries.count(decoder) != 0;
}

void RxImageDecoderManager::ResetForTesting() {
  ScopeLocker locker(m_lock);
  m_decoded.clear();
  m_rendered.clear();
  m_entries.clear();
  m_lastRelease = TickTimestamp();
}

}  // namespace quorvex
