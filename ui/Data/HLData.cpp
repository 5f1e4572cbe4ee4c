/*
 * Reads page visits out of an old SQLite history store. OpenExisting makes sure the file is there
 * and opens it with CreateSchema as its schema step; FetchSince then collects the rows. The first
 * step that fails ends a fetch with its error, and the rows read so far are dropped.
 */
#include "ui/Data/HLData.h"

#include <sys/stat.h>

namespace talvo {

using platform::store::Database;
using platform::store::Error;
using platform::store::ErrorKind;
using platform::store::Result;
using platform::store::Status;

Status HLData::CreateSchema(Database& db) {
  return db.Execute(
      "CREATE TABLE IF NOT EXISTS HLBrowsingHistoryItem (time REAL NOT NULL, url TEXT, title TEXT)");
}

Result<std::unique_ptr<HLData>> HLData::OpenExisting(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link is refused even if it points to a regular
  // file.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error{ErrorKind::kCannotOpen, "no old history store at " + path};
  }
  auto db = Database::Open(path, {&HLData::CreateSchema});
  if (!db) return db.error();
  return std::unique_ptr<HLData>(new HLData(std::move(db.value())));
}

Result<std::vector<HLBrowsingHistoryDataItem>> HLData::FetchSince(platform::Date cutoff) {
  // SQLite columns can hold values of other types, so the casts fix what each column yields. The
  // rowid gives visits with equal times a settled order.
  auto statement = m_db->Prepare(
      "SELECT CAST(time AS REAL), CAST(url AS TEXT), CAST(title AS TEXT) FROM HLBrowsingHistoryItem "
      "WHERE time >= ? ORDER BY time, rowid");
  if (!statement) return statement.error();
  if (Status bound = statement->BindDouble(1, cutoff.seconds); !bound) return bound.error();
  std::vector<HLBrowsingHistoryDataItem> items;
  for (;;) {
    auto row = statement->Step();
    if (!row) return row.error();
    if (!row.value()) break;
    HLBrowsingHistoryDataItem item;
    auto time = statement->Double(0);
    if (!time) return time.error();
    item.time.seconds = time.value();
    // A NULL url or title leaves the item's field at its default; the visit is still returned.
    if (!statement->IsNull(1)) {
      auto url = statement->Text(1);
      if (!url) return url.error();
      item.url = std::move(url.value());
    }
    if (!statement->IsNull(2)) {
      auto title = statement->Text(2);
      if (!title) return title.error();
      item.title = std::move(title.value());
    }
    items.push_back(std::move(item));
  }
  return items;
}

Status HLData::Clear(const std::string& path) { return Database::Remove(path); }

}  // namespace talvo
