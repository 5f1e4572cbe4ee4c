/*
 * Keeps visits in two forms: an in-memory index of days sorted by day start, guarded by m_mutex,
 * and one text file per local day. Queries read the index alone. Adding and removing change the
 * index first and then post the matching file work to a serial queue, whose closures share
 * ownership of Files. Create copies recent visits of an old store into day files before Load reads
 * them, so they reach the index like other lines. Ranges select whole days by their start, never
 * single visits.
 */
#include "ui/History/HLBrowsingHistoryStorage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/SerialQueue.h"
#include "ui/Data/HLData.h"
#include "ui/Utility/HLStoreFiles.h"
#include "ui/Utility/HLTimeUtils.h"

namespace talvo {

using platform::Date;
using platform::DateComponents;

namespace {

// Limit in bytes for a URL or a title in a day file. The index keeps the full text of a visit
// added in this run, so a longer title is shortened only once it is loaded again.
constexpr size_t kMaxField = 1023;
// Day files are the app's own; this bounds what one damaged file may cost.
constexpr off_t kMaxDayFileBytes = off_t{256} << 20;

// The longest prefix of at most kMaxField bytes that ends on a UTF-8
// character boundary.
void CutField(std::string& text) {
  if (text.size() <= kMaxField) return;
  // text[end] is the first byte to go. If it is a continuation byte, the cut would split a
  // character, so end moves back to the lead byte: a three-byte character at 1022 to 1024 gives a
  // cut at 1022.
  size_t end = kMaxField;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

// A raw tab would end the URL field early and a raw line feed would end the line. Loading does not
// undo the escapes, so such a URL comes back with "%09" in place of its tab.
std::string EscapeUrl(const std::string& url) {
  std::string out;
  out.reserve(url.size());
  for (char c : url) {
    if (c == '\t') out += "%09";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

// Leaves p behind the last digit taken and fails when there was none. Callers pass at most 9
// digits, so the value stays below 1,000,000,000 and cannot overflow an int.
bool ReadNumber(const char*& p, const char* end, int maxDigits, int& value) {
  int digits = 0;
  value = 0;
  while (p < end && *p >= '0' && *p <= '9' && digits < maxDigits) {
    value = value * 10 + (*p - '0');
    ++p;
    ++digits;
  }
  return digits > 0;
}

// "HH:MM:SS\tURL\tTITLE" (without its line feed); tab is the URL's end.
bool ParseLine(const char* p, const char* end, int& h, int& m, int& s, const char*& url, const char*& tab) {
  // The end is tested before the separator is read, since the bytes need not be terminated. One
  // digit is accepted as well as two; a third fails because it stands where the separator must be.
  if (!ReadNumber(p, end, 2, h) || p == end || *p++ != ':') return false;
  if (!ReadNumber(p, end, 2, m) || p == end || *p++ != ':') return false;
  if (!ReadNumber(p, end, 2, s) || p == end || *p++ != '\t') return false;
  if (h > 23 || m > 59 || s > 59) return false;
  // The first tab after the time ends the URL. Further tabs belong to the title, which LineOf
  // writes with its tabs left in.
  tab = static_cast<const char*>(memchr(p, '\t', static_cast<size_t>(end - p)));
  if (!tab) return false;
  url = p;
  return true;
}

// The whole of a regular file opened without following links; false when
// it cannot be read. Bytes: a std::string or the index's Text.
template <typename Bytes>
bool ReadDayFile(const std::string& path, Bytes& bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // Checks the opened descriptor, not the path, so the file measured is the one being read even if
  // the name is replaced meanwhile.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxDayFileBytes;
  if (ok) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // read may deliver less than asked for, so it is repeated until the size is reached. If the
    // file shrank in between, the loop ends early and the buffer is trimmed to the bytes received.
    while (got < bytes.size()) {
      ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
  }
  close(fd);
  return ok;
}

// The directory's entries that name day files, with their dates.
std::vector<std::pair<std::string, std::array<int, 3>>> DayFiles(const std::string& directory) {
  std::vector<std::pair<std::string, std::array<int, 3>>> out;
  DIR* dir = opendir(directory.c_str());
  if (!dir) return out;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::array<int, 3> ymd{};
    // The order is whatever readdir delivers; a caller that needs the days sorted does that
    // itself, as Load does.
    if (HLBrowsingHistoryStorage::ParseDayFileName(name, ymd[0], ymd[1], ymd[2])) out.emplace_back(name, ymd);
  }
  closedir(dir);
  return out;
}

}  // namespace

// The file side: the directory, the file lock and the serial queue.
// Closures on the queue hold this, never the storage.
struct HLBrowsingHistoryStorage::Files {
  explicit Files(HLBrowsingHistoryStorage::Locations l) : locations(std::move(l)), queue("HLHistoryFiles") {}

  // lstat does not follow links, so a link or a plain file in the directory's place is removed and
  // a real directory made. A failure to make the parents shows up in mkdir, and EEXIST is left to
  // the last check to judge.
  bool EnsureDirectory() {
    const std::string& dir = locations.historyDirectory;
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return true;
      unlink(dir.c_str());
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  std::string PathOf(const DateComponents& c) const {
    return locations.historyDirectory + "/" + DayFileName(c.year, c.month, c.day);
  }

  // Appends the visit's line (with m_fileMutex held). skipPresent: leave a
  // line that the file already holds (a migration run again).
  bool Append(const HLBrowsingHistoryDataItem& item, const platform::Calendar& calendar, bool skipPresent) {
    if (locations.historyDirectory.empty() || !EnsureDirectory()) return false;
    // The same split names the file and writes the time, so a line's clock time belongs to the day
    // in its file's name.
    DateComponents local = calendar.Split(item.time);
    std::string path = PathOf(local);
    std::string line = LineOf(item, local);
    if (skipPresent) {
      std::string bytes;
      if (ReadDayFile(path, bytes)) {
        // The line ends in a line feed and is searched with one in front, so only a whole line
        // matches; the file's first line has none before it and is compared separately. Old visits
        // with the same second, URL and title therefore end up as one line.
        if (bytes.compare(0, line.size(), line) == 0 || bytes.find("\n" + line) != std::string::npos) return true;
      }
    }
    // Reading is needed for the look at the last byte below, and O_APPEND puts the write at the
    // file's end.
    int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok && st.st_size > 0) {
      char last = 0;
      // A line cut short by a crash is ended first, so this one stands alone.
      if (pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(0, "\n");
    }
    ok = ok && platform::WriteAll(fd, line);
    // A migrated line must be on disk before the old store is deleted. Ordinary visits go without
    // the cost of a sync.
    if (ok && skipPresent) ok = fsync(fd) == 0;
    close(fd);
    return ok;
  }

  // Goes by the dates in the file names, made with the same calendar steps as in Load, and removes
  // whole files with from <= day start < to. The caller holds fileMutex.
  void DeleteRange(Date from, Date to) {
    platform::Calendar calendar = HLTimeUtils::CurrentCalendar();
    for (const auto& [name, ymd] : DayFiles(locations.historyDirectory)) {
      DateComponents c;
      c.year = ymd[0];
      c.month = ymd[1];
      c.day = ymd[2];
      Date date = calendar.Make(c);
      if (from.seconds <= date.seconds && date.seconds < to.seconds) {
        unlink((locations.historyDirectory + "/" + name).c_str());
      }
    }
  }

  const HLBrowsingHistoryStorage::Locations locations;
  // Keeps the migration, which appends on the thread that creates the storage, apart from the
  // queue's closures.
  std::mutex fileMutex;
  platform::SerialQueue queue;
};

HLBrowsingHistoryDataItem HLBrowsingHistoryDataItem::Create() {
  HLBrowsingHistoryDataItem item;
  item.time = HLTimeUtils::Now();
  return item;
}

std::string HLBrowsingHistoryStorage::DayFileName(int year, int month, int day) {
  // Three ints of at most 11 characters, two dashes, ".log" and the terminator need 40 bytes.
  char name[48];
  snprintf(name, sizeof name, "%04d-%02d-%02d.log", year, month, day);
  return name;
}

// Whatever follows the day number is ignored, and month and day are not checked for range:
// "2024-03-05.log" gives 2024, 3 and 5, and so does "2024-3-5".
bool HLBrowsingHistoryStorage::ParseDayFileName(const std::string& name, int& year, int& month, int& day) {
  const char* p = name.data();
  const char* end = p + name.size();
  return ReadNumber(p, end, 9, year) && p < end && *p++ == '-' && ReadNumber(p, end, 9, month) && p < end &&
         *p++ == '-' && ReadNumber(p, end, 9, day);
}

std::string HLBrowsingHistoryStorage::LineOf(const HLBrowsingHistoryDataItem& item, const DateComponents& local) {
  std::string url = EscapeUrl(item.url);
  // Cutting after escaping makes the limit hold for the bytes actually written.
  CutField(url);
  std::string title = item.title;
  // The title is the last field, so only a line feed could break the format.
  title.erase(std::remove(title.begin(), title.end(), '\n'), title.end());
  CutField(title);
  char time[16];
  snprintf(time, sizeof time, "%02d:%02d:%02d\t", local.hour, local.minute, local.second);
  std::string line = time;
  line.reserve(line.size() + url.size() + title.size() + 2);
  line += url;
  line += '\t';
  line += title;
  line += '\n';
  return line;
}

// The argument is copied into m_locations and then moved into Files. Members are initialised in
// declaration order, so m_locations has to be declared before m_files.
HLBrowsingHistoryStorage::HLBrowsingHistoryStorage(Locations locations)
    : m_locations(locations), m_files(std::make_shared<Files>(std::move(locations))) {}

HLBrowsingHistoryStorage::~HLBrowsingHistoryStorage() { DrainFileQueue(); }

std::unique_ptr<HLBrowsingHistoryStorage> HLBrowsingHistoryStorage::Create(Locations locations, MigrationHook hook) {
  std::unique_ptr<HLBrowsingHistoryStorage> storage(new HLBrowsingHistoryStorage(std::move(locations)));
  storage->Migrate(hook);
  return storage;
}

void HLBrowsingHistoryStorage::Migrate(const MigrationHook& hook) {
  const std::string& path = m_locations.oldStorePath;
  if (path.empty()) return;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;  // no old store: nothing is made
  Date cutoff{HLTimeUtils::Now().seconds - kMigrationSeconds};
  std::vector<HLBrowsingHistoryDataItem> items;
  {
    // The block closes the old store before HLData::Clear removes its file further down.
    auto store = HLData::OpenExisting(path);
    if (!store) {
      platform::LogWrite("HLBrowsingHistoryStorage cannot read the old history store: " + store.error().message);
      return;
    }
    auto fetched = store.value()->FetchSince(cutoff);
    if (!fetched) {
      platform::LogWrite("HLBrowsingHistoryStorage cannot read the old history store: " + fetched.error().message);
      return;
    }
    items = std::move(fetched.value());
  }
  // The store stays when it holds no recent visit, and is looked at again
  // at the next start.
  if (items.empty()) return;
  platform::Calendar calendar = HLTimeUtils::CurrentCalendar();
  bool allWritten = true;
  {
    std::lock_guard<std::mutex> lock(m_files->fileMutex);
    // The &= still calls Append after a failure, so one bad visit does not keep the others from
    // being written.
    for (const HLBrowsingHistoryDataItem& item : items) allWritten &= m_files->Append(item, calendar, true);
  }
  // Runs when the lines are written but the old store is still there, the state in which an
  // interrupted migration is repeated at the next start.
  if (hook) hook();
  // With the store kept, the next start goes through its recent visits again; skipPresent keeps
  // those already written from appearing twice.
  if (!allWritten) {
    platform::LogWrite("HLBrowsingHistoryStorage kept the old history store: not every visit was written");
    return;
  }
  if (auto removed = HLData::Clear(path); !removed) {
    platform::LogWrite("[HLData clear] Remove NSPersistentStore file failed: " + removed.error().message);
  }
}

// Builds the new index without the lock and swaps it in at the end. The swap replaces the whole
// index, so a visit added before it whose line was not yet in the file would vanish from memory;
// the manager admits no visits until this has returned.
void HLBrowsingHistoryStorage::Load() {
  platform::Calendar calendar = HLTimeUtils::CurrentCalendar();
  std::vector<Day> days;
  for (const auto& [name, ymd] : DayFiles(m_locations.historyDirectory)) {
    DateComponents c;
    c.year = ymd[0];
    c.month = ymd[1];
    c.day = ymd[2];
    Day& day = days.emplace_back();
    day.date = calendar.Make(c);
    // An unreadable file still leaves its day in the index, without records.
    if (!ReadDayFile(m_locations.historyDirectory + "/" + name, day.text)) continue;
    // The start of each local hour of the day, made once: within an hour
    // the offset from UTC does not change.
    std::array<double, 24> hourStart;
    // A negative value means not computed yet. A real start below zero is merely computed again
    // for each line.
    hourStart.fill(-1);
    const char* base = day.text.data();
    const char* p = base;
    const char* end = p + day.text.size();
    // About one visit per 64 bytes; a poor guess costs one more growth.
    day.records.reserve(day.text.size() / 64 + 1);
    while (p < end) {
      const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
      if (!lf) break;  // an append cut short
      int h, m, s;
      const char* url;
      const char* tab;
      if (ParseLine(p, lf, h, m, s, url, tab)) {
        double& start = hourStart[static_cast<size_t>(h)];
        if (start < 0) {
          // Asking the calendar for the hour keeps days with a clock change right: when 02:00
          // jumps to 03:00, the hour 3 starts two hours after midnight, not three.
          DateComponents hc = c;
          hc.hour = h;
          start = calendar.Make(hc).seconds;
        }
        // Offsets instead of pointers, because Add may move the text to a larger buffer. For a
        // first line "09:05:07", tab, "U", tab, "T", the URL is at 9 with length 1, the title at
        // 11 with length 1, and the time is the start of hour 9 plus 307 seconds.
        day.records.push_back({start + m * 60 + s, static_cast<size_t>(url - base), static_cast<size_t>(tab - url),
                               static_cast<size_t>(tab + 1 - base), static_cast<size_t>(lf - tab - 1)});
      }
      p = lf + 1;
    }
  }
  // LowerBound searches by halving and needs the days in ascending order.
  std::stable_sort(days.begin(), days.end(),
                   [](const Day& a, const Day& b) { return a.date.seconds < b.date.seconds; });
  std::lock_guard<std::mutex> lock(m_mutex);
  m_days.swap(days);
}

// Grows by at least half the capacity, so repeated appends rarely copy: capacity 100 and size 101
// give 150. A first resize allocates exactly the size asked for. Added bytes are uninitialised and
// the caller must fill them; shrinking keeps the buffer.
void HLBrowsingHistoryStorage::Text::resize(size_t size) {
  if (size > m_capacity) {
    size_t capacity = std::max(size, m_capacity + m_capacity / 2);
    std::unique_ptr<char[]> bytes(new char[capacity]);
    if (m_size > 0) memcpy(bytes.get(), m_bytes.get(), m_size);
    m_bytes = std::move(bytes);
    m_capacity = capacity;
  }
  m_size = size;
}

void HLBrowsingHistoryStorage::Text::append(const std::string& bytes) {
  size_t at = m_size;
  resize(m_size + bytes.size());
  // The check keeps memcpy away from the null buffer of a text that never held a byte.
  if (!bytes.empty()) memcpy(m_bytes.get() + at, bytes.data(), bytes.size());
}

// Copies the strings out, so the item stays valid after the lock is released and the text moves.
HLBrowsingHistoryDataItem HLBrowsingHistoryStorage::Day::ItemAt(const Record& record) const {
  return HLBrowsingHistoryDataItem{Date{record.time}, std::string(text.data() + record.url, record.urlLength),
                                   std::string(text.data() + record.title, record.titleLength)};
}

void HLBrowsingHistoryStorage::Day::Add(const HLBrowsingHistoryDataItem& item) {
  // Offsets are taken before the text grows. With 100 bytes present, a 20-byte URL goes to 100 and
  // its title to 120, with no separator, since the record holds both lengths.
  Record record{item.time.seconds, text.size(), item.url.size(), text.size() + item.url.size(), item.title.size()};
  text.append(item.url);
  text.append(item.title);
  records.push_back(record);
}

// Index of the first day starting at or after date, or the number of days when there is none. The
// caller holds m_mutex.
size_t HLBrowsingHistoryStorage::LowerBound(Date date) const {
  auto it = std::lower_bound(m_days.begin(), m_days.end(), date,
                             [](const Day& day, Date d) { return day.date.seconds < d.seconds; });
  return static_cast<size_t>(it - m_days.begin());
}

std::vector<HLBrowsingHistoryDataItem> HLBrowsingHistoryStorage::ItemsFromDate(Date from) const {
  return ItemsFromDate(from, Date{std::numeric_limits<double>::infinity()});
}

std::vector<HLBrowsingHistoryDataItem> HLBrowsingHistoryStorage::ItemsFromDate(Date from, Date to) const {
  std::vector<HLBrowsingHistoryDataItem> out;
  std::lock_guard<std::mutex> lock(m_mutex);
  size_t lo = LowerBound(from);
  // A range that ends before it starts becomes empty instead of running hi below lo. A from of
  // Monday 15:00 leaves Monday out, while a to of Monday 15:00 includes all of it.
  size_t hi = std::max(lo, LowerBound(to));
  size_t total = 0;
  for (size_t i = lo; i < hi; ++i) total += m_days[i].records.size();
  out.reserve(total);
  for (size_t i = lo; i < hi; ++i) {
    for (const Record& record : m_days[i].records) out.push_back(m_days[i].ItemAt(record));
  }
  return out;
}

std::vector<Date> HLBrowsingHistoryStorage::DatesInStorage() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<Date> out;
  out.reserve(m_days.size());
  // Ascending, as the index is kept, which PastDays relies on for its search.
  for (const Day& day : m_days) out.push_back(day.date);
  return out;
}

void HLBrowsingHistoryStorage::AddItem(const HLBrowsingHistoryDataItem& item) {
  Date start = HLTimeUtils::StartOfDate(item.time);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t at = LowerBound(start);
    if (at >= m_days.size() || !(m_days[at].date == start)) {
      // Inserting at the lower bound keeps the days sorted.
      m_days.insert(m_days.begin() + static_cast<std::ptrdiff_t>(at), Day{start, {}, {}});
    }
    m_days[at].Add(item);
  }
  // The closure owns a copy of the item and a share of Files, so it needs neither the caller's
  // data nor the storage.
  m_files->queue.Post([files = m_files, item] {
    std::lock_guard<std::mutex> lock(files->fileMutex);
    files->Append(item, HLTimeUtils::CurrentCalendar(), false);
  });
}

void HLBrowsingHistoryStorage::RemoveItemsFromDate(Date from, Date to) {
  if (to.seconds < from.seconds) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t lo = LowerBound(from);
    size_t hi = std::max(lo, LowerBound(to));
    m_days.erase(m_days.begin() + static_cast<std::ptrdiff_t>(lo), m_days.begin() + static_cast<std::ptrdiff_t>(hi));
  }
  // Only a range reaching from the distant past to the distant future counts as clearing
  // everything; a narrower one leaves the old store alone, even if it empties the index.
  bool everything = from.seconds <= platform::Calendar::DistantPast().seconds &&
                    to.seconds >= platform::Calendar::DistantFuture().seconds;
  // Queued behind earlier appends, so a visit still waiting to be written is written first and
  // then deleted with its day, instead of coming back at the next load.
  m_files->queue.Post([files = m_files, from, to, everything] {
    std::lock_guard<std::mutex> lock(files->fileMutex);
    files->DeleteRange(from, to);
    // No visit outlives clearing the whole history, not even one still
    // waiting in the old store.
    if (everything && !files->locations.oldStorePath.empty()) HLData::Clear(files->locations.oldStorePath);
  });
}

void HLBrowsingHistoryStorage::DrainFileQueue() { HLStoreFiles::Drain(m_files->queue); }

}  // namespace talvo
