#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/store/Database.h"
#include "ui/History/HLBrowsingHistoryItem.h"

namespace talvo {

// The old history store, read once by the history migration: an SQLite file
// (caches/"HLData.sqlite") with one table "HLBrowsingHistoryItem" (`time`
// in seconds since 2001-01-01 UTC, `url`, `title`; version 1).
// Threads: any, one call at a time (the database's own lock). Owner: the
// migration, for the length of one run.
class HLData {
 public:
  static constexpr const char* kFileName = "HLData.sqlite";
  static constexpr const char* kTable = "HLBrowsingHistoryItem";

  // Opens an existing store; a missing file is not created (error
  // kCannotOpen).
  static platform::store::Result<std::unique_ptr<HLData>> OpenExisting(const std::string& path);
  // The version-1 schema (for a new store).
  static platform::store::Status CreateSchema(platform::store::Database& db);

  // The visits at or after the cut-off, oldest first.
  platform::store::Result<std::vector<HLBrowsingHistoryDataItem>> FetchSince(platform::Date cutoff);

  // Removes the store's file and its "-wal", "-shm" and "-journal"
  // companions; missing files are no error.
  static platform::store::Status Clear(const std::string& path);

 private:
  explicit HLData(std::unique_ptr<platform::store::Database> db) : m_db(std::move(db)) {}
  std::unique_ptr<platform::store::Database> m_db;
};

}  // namespace talvo
