#pragma once

#include <cstdint>
#include <map>

#include "sync/core/SyncTypes.h"

namespace quorvex {

class SyncLocalStore;

// Hands out sync ids for new local items and keeps the local-to-sync id map
// of an association. Sync worker only; owned by the association, then by
// whoever takes it from the start data.
class SyncIdGenerator {
 public:
  struct State {
    int64_t baseId = 0;
    int64_t nextId = 0;
    std::map<int64_t, int64_t> localToSync;
  };

  virtual ~SyncIdGenerator() = default;
  // A new id, or -1 when it could not be recorded (and so was not handed out).
  virtual int64_t GetNextUniqueId() = 0;
  virtual int64_t GetSyncId(int64_t localId) = 0;  // -1 when unknown
  virtual void SetLocalToSync(const std::map<int64_t, int64_t>& localToSync) = 0;
  virtual State Export() = 0;
};

// Ids of the form k * 10000 + base id, k = 1, 2, ...: clients with different
// base ids never meet. The last id handed out is stored before it is
// returned, so no id is handed out twice across runs or crashes.
class SyncIdGeneratorImpl : public SyncIdGenerator {
 public:
  static constexpr int64_t kMaxBaseId = 10000;

  // baseId in 0..9999; the store is not owned and must outlive the generator.
  SyncIdGeneratorImpl(SyncType type, int64_t baseId, SyncLocalStore* localStore);

  int64_t GetNextUniqueId() override;
  int64_t GetSyncId(int64_t localId) override;
  void SetLocalToSync(const std::map<int64_t, int64_t>& localToSync) override;
  State Export() override;

 private:
  SyncType m_type;
  int64_t m_baseId;
  int64_t m_nextId;
  SyncLocalStore* m_localStore;
  std::map<int64_t, int64_t> m_localToSync;
};

}  // namespace quorvex
