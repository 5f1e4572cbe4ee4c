/*
 * Makes sync ids by stepping a stored counter through blocks of 10000, and answers local id
 * lookups from a map that is replaced whole.
 */
#include "sync/core/SyncIdGenerator.h"

#include <limits>

#include "sync/core/SyncLocalStore.h"

namespace quorvex {

SyncIdGeneratorImpl::SyncIdGeneratorImpl(SyncType type, int64_t baseId, SyncLocalStore* localStore)
    : m_type(type),
      m_baseId(baseId),
      m_nextId(localStore ? localStore->LoadNextSyncId(type) : 0),
      m_localStore(localStore) {
  if (m_nextId < 0) m_nextId = 0;
}

int64_t SyncIdGeneratorImpl::GetNextUniqueId() {
  // A base id out of range could meet another client's ids: none are made.
  if (m_baseId < 0 || m_baseId >= kMaxBaseId) return -1;
  // The step below adds at most 19999, so this bound keeps the sum from overflowing.
  if (m_nextId > std::numeric_limits<int64_t>::max() - 2 * kMaxBaseId) return -1;
  // Goes to the next block's slot for this base id: with base id 42, 0 gives 10042 and 10042 gives
  // 20042.
  int64_t next = m_nextId - (m_nextId % kMaxBaseId) + kMaxBaseId + m_baseId;
  if (!m_localStore || !m_localStore->SaveNextSyncId(m_type, next)) return -1;
  m_nextId = next;
  return next;
}

int64_t SyncIdGeneratorImpl::GetSyncId(int64_t localId) {
  auto found = m_localToSync.find(localId);
  return found == m_localToSync.end() ? -1 : found->second;
}

void SyncIdGeneratorImpl::SetLocalToSync(const std::map<int64_t, int64_t>& localToSync) {
  m_localToSync = localToSync;
}

SyncIdGenerator::State SyncIdGeneratorImpl::Export() { return {m_baseId, m_nextId, m_localToSync}; }

}  // namespace quorvex
