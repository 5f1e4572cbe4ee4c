// The app's SQLite layer against the raw sqlite3 API with the same pragmas:
// 100,000 rows inserted in one transaction through one reused statement, and
// a point query by key. Calendar days and date formats against ICU's own
// calls: the start of the day of 100,000 dates, and 10,000 dates formatted.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unicode/ucal.h>
#include <unicode/udat.h>

#include <string>

#include "bench/BenchRatio.h"
#include "platform/foundation/Calendar.h"
#include "platform/foundation/DateFormatter.h"
#include "platform/store/Database.h"
#include "testing/fakes/TempDir.h"

namespace {

using platform::store::Database;

// Measures the store, calendar and date formatter wrappers, each beside a hand-written version on
// the C API beneath it. Both sides of a pair draw their input from the same helpers, so they
// handle identical rows, keys and dates. The insert benchmarks create a new database file in every
// iteration, while the query benchmarks share one prepared file that is built on first use.
// Results are summed and passed to DoNotOptimize so that the compiler cannot drop the work.
constexpr int kRows = 100'000;
const char* kSchema = "CREATE TABLE t(k INTEGER PRIMARY KEY, url TEXT, visits INTEGER)";

std::string UrlOf(int64_t i) { return "https://example.test/page/" + std::to_string(i); }

void BM_StoreInsert(benchmark::State& state) {
  testing_support::TempDir dir;
  int round = 0;
  for (auto _ : state) {
    // A fresh file per iteration, since the rows use the same keys each time and would collide
    // with those of the previous round. Opening and creating the table is therefore timed on both
    // sides.
    std::string path = dir.path() + "/s" + std::to_string(round++) + ".sqlite";
    auto db = Database::Open(path, {[](Database& d) { return d.Execute(kSchema); }});
    if (!db.ok()) return state.SkipWithError(db.error().message.c_str());
    auto insert = (*db)->Prepare("INSERT INTO t VALUES (?, ?, ?)");
    platform::store::Transaction tx(**db);
    for (int64_t i = 0; i < kRows; ++i) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset comes before the binds.
      insert->Reset();
      insert->BindInt(1, i);
      insert->BindText(2, UrlOf(i));
      // Cycles through 0 to 7; row 10 gets 2.
      insert->BindInt(3, i & 7);
      insert->Run();
    }
    tx.Commit();
  }
}
BENCHMARK(BM_StoreInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opens a connection for the raw side. NOMUTEX drops SQLite's per-connection lock, so a connection
// must not be used from two threads at once. The busy timeout is 5 seconds.
sqlite3* OpenRaw(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  return db;
}

void BM_RawSqliteInsert(benchmark::State& state) {
  testing_support::TempDir dir;
  int round = 0;
  for (auto _ : state) {
    std::string path = dir.path() + "/r" + std::to_string(round++) + ".sqlite";
    sqlite3* db = OpenRaw(path);
    sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &insert, nullptr);
    // Takes the write lock at once. One transaction around the loop means one commit for all
    // 100,000 rows rather than one for each.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int64_t i = 0; i < kRows; ++i) {
      sqlite3_reset(insert);
      sqlite3_bind_int64(insert, 1, i);
      std::string url = UrlOf(i);
      // SQLITE_TRANSIENT makes SQLite copy the text, as url is destroyed at the end of each pass.
      sqlite3_bind_text64(insert, 2, url.data(), url.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      sqlite3_bind_int64(insert, 3, i & 7);
      // An INSERT without RETURNING yields no rows, so the first step finishes it and the body
      // stays empty.
      while (sqlite3_step(insert) == SQLITE_ROW) {
      }
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // The statement goes first: sqlite3_close_v2 keeps a connection alive until its last statement
    // is finalized.
    sqlite3_finalize(insert);
    sqlite3_close_v2(db);
  }
}
BENCHMARK(BM_RawSqliteInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

// One file of 10,000 rows for both point queries.
struct QueryFile {
  testing_support::TempDir dir;
  // Built from dir, so dir must stay declared above it.
  std::string path = dir.path() + "/q.sqlite";
  QueryFile() {
    sqlite3* db = OpenRaw(path);
    sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < 10'000; ++i) {
      // Joining the text into the SQL works because UrlOf yields no quotes. This setup runs
      // outside the timed loops.
      std::string sql = "INSERT INTO t VALUES (" + std::to_string(i) + ", '" + UrlOf(i) + "', 1)";
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // The schema counts as the store's first migration step.
    sqlite3_exec(db, "PRAGMA user_version=1", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
  }
};
// A function static, so the file is written once, on the first call, and stays for both query
// benchmarks.
QueryFile& Queries() {
  static QueryFile file;
  return file;
}

void BM_StoreQuery(benchmark::State& state) {
  // The file already carries version 1, so this step counts as done. Running it again would fail,
  // because the table exists.
  auto db = Database::Open(Queries().path, {[](Database& d) { return d.Execute(kSchema); }});
  if (!db.ok()) return state.SkipWithError(db.error().message.c_str());
  auto select = (*db)->Prepare("SELECT url FROM t WHERE k = ?");
  int64_t key = 0;
  size_t total = 0;
  for (auto _ : state) {
    select->Reset();
    select->BindInt(1, key);
    // 7919 shares no factor with 10,000, so the keys jump about (0, 7919, 5838, 3757) and each one
    // comes up once before any repeats. A step with a common factor would visit only some of the
    // rows.
    key = (key + 7919) % 10'000;
    if (select->Step().value()) total += select->Text(0).value().size();
  }
  benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_StoreQuery);

void BM_RawSqliteQuery(benchmark::State& state) {
  sqlite3* db = OpenRaw(Queries().path);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT url FROM t WHERE k = ?", -1, &select, nullptr);
  int64_t key = 0;
  size_t total = 0;
  for (auto _ : state) {
    sqlite3_reset(select);
    sqlite3_bind_int64(select, 1, key);
    key = (key + 7919) % 10'000;
    if (sqlite3_step(select) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(select, 0);
      // The column pointer is valid only until the statement is stepped, reset or finalized, so
      // the text is copied into a string.
      std::string url(reinterpret_cast<const char*>(text), sqlite3_column_bytes(select, 0));
      total += url.size();
    }
  }
  benchmark::DoNotOptimize(total);
  sqlite3_finalize(select);
  sqlite3_close_v2(db);
}
BENCHMARK(BM_RawSqliteQuery);

constexpr int kDates = 100'000;
// Steps of 3517 seconds, just under an hour, put about 24 dates in each day. The 100,000 dates
// span roughly 11 years, so they cross many daylight saving changes.
double DateSeconds(int i) { return 400'000'000.0 + i * 3'517.0; }

void BM_CalendarStartOfDay(benchmark::State& state) {
  // Built before the loop, as the ICU calendar is below, so opening the time zone is not timed.
  platform::Calendar calendar("Europe/Berlin");
  double sum = 0;
  for (auto _ : state)
    for (int i = 0; i < kDates; ++i) sum += calendar.StartOfDay(platform::Date{DateSeconds(i)}).seconds;
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_CalendarStartOfDay)->Unit(benchmark::kMillisecond);

void BM_IcuStartOfDay(benchmark::State& state) {
  static const UChar kZone[] = u"Europe/Berlin";
  UErrorCode status = U_ZERO_ERROR;
  UCalendar* calendar = ucal_open(kZone, -1, "en_US_POSIX", UCAL_GREGORIAN, &status);
  // When clocks go back, a wall time can occur twice; this picks the earlier one.
  ucal_setAttribute(calendar, UCAL_REPEATED_WALL_TIME, UCAL_WALLTIME_FIRST);
  double sum = 0;
  for (auto _ : state)
    for (int i = 0; i < kDates; ++i) {
      ucal_setMillis(calendar, platform::UnixMillisFromDate(platform::Date{DateSeconds(i)}), &status);
      int32_t year = ucal_get(calendar, UCAL_EXTENDED_YEAR, &status);
      int32_t month = ucal_get(calendar, UCAL_MONTH, &status);
      int32_t day = ucal_get(calendar, UCAL_DATE, &status);
      // Clears the time of day along with everything else, which is why year, month and day are
      // read first. Setting just those three again leaves midnight in the calendar's zone.
      ucal_clear(calendar);
      ucal_set(calendar, UCAL_EXTENDED_YEAR, year);
      ucal_set(calendar, UCAL_MONTH, month);
      ucal_set(calendar, UCAL_DATE, day);
      sum += ucal_getMillis(calendar, &status);
    }
  benchmark::DoNotOptimize(sum);
  ucal_close(calendar);
}
BENCHMARK(BM_IcuStartOfDay)->Unit(benchmark::kMillisecond);

constexpr int kFormatted = 10'000;

void BM_DateFormatter(benchmark::State& state) {
  // Medium date and short time. udat_open takes the time style first, so the ICU side passes the
  // same two in the opposite order.
  platform::DateFormatter formatter(platform::DateStyle::kMedium, platform::DateStyle::kShort, "en_US",
                                    "Europe/Berlin");
  size_t total = 0;
  for (auto _ : state)
    for (int i = 0; i < kFormatted; ++i) total += formatter.Format(platform::Date{DateSeconds(i)}).size();
  benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_DateFormatter)->Unit(benchmark::kMillisecond);

void BM_IcuFormat(benchmark::State& state) {
  static const UChar kZone[] = u"Europe/Berlin";
  UErrorCode status = U_ZERO_ERROR;
  UDateFormat* format = udat_open(UDAT_SHORT, UDAT_MEDIUM, "en_US", kZone, -1, nullptr, 0, &status);
  size_t total = 0;
  for (auto _ : state)
    for (int i = 0; i < kFormatted; ++i) {
      UChar buffer[256];
      // ICU calls return at once when the status already holds an error, so without this reset one
      // failure would turn all later calls into no-ops.
      status = U_ZERO_ERROR;
      total += static_cast<size_t>(udat_format(format, platform::UnixMillisFromDate(platform::Date{DateSeconds(i)}),
                                               buffer, 256, nullptr, &status));
    }
  benchmark::DoNotOptimize(total);
  udat_close(format);
}
BENCHMARK(BM_IcuFormat)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Our benchmark comes first in each pair and its reference second. The names are plain strings,
  // so renaming a benchmark function means changing them here too.
  return bench_support::RunAndPrintRatios(argc, argv,
                                          {{"BM_StoreInsert", "BM_RawSqliteInsert"},
                                           {"BM_StoreQuery", "BM_RawSqliteQuery"},
                                           {"BM_CalendarStartOfDay", "BM_IcuStartOfDay"},
                                           {"BM_DateFormatter", "BM_IcuFormat"}});
}
