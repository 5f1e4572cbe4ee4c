/*
 * Keeps per-day totals of received and original byte counts, overall and for images, in small text
 * files, and adds them up for the current month. The engine counters only give running totals, so
 * Sample stores the latest reading in m_this, while m_flushed marks how much of it has already
 * reached a file. WriteOut adds the difference to the file of the day in m_lastUpdate. Update does
 * this when the calendar day has changed, and Flush does it at once, also when the application
 * enters the background or terminates. m_month holds the month's written part, and ThisMonth adds
 * the unwritten rest to it.
 */
#include "ui/Settings/HLDataSavingsLogger.h"

#include <dirent.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "app/RepDevice.h"
#include "client/session/SessionManager.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Calendar.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/Notify.h"
#include "remote/images/RxImageDecoderRemote.h"
#include "ui/Utility/DirectoryLocations.h"

namespace talvo {

using platform::Date;

namespace {

// DidInit copies these options into the logger, so a SetOptions call made after that does not
// reach the existing logger.
struct LoggerRegistry {
  HLDataSavingsLogger::Options options;
};

std::shared_ptr<LoggerRegistry> Registry() { return platform::Singleton<LoggerRegistry>::Shared(); }

Date Now() { return Date{platform::Clock::ReferenceSeconds()}; }

// Compares calendar dates, not elapsed time: 23:59 and 00:01 two minutes later are different days.
bool SameDay(const platform::DateComponents& a, const platform::DateComponents& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

// The platform's integer reading of a piece of text: leading blanks, a sign
// and digits; anything else reads as 0.
int64_t IntegerValue(const std::string& piece) { return std::strtoll(piece.c_str(), nullptr, 10); }

HLDataSavingsLogger::Counts Plus(HLDataSavingsLogger::Counts a, const HLDataSavingsLogger::Counts& b) {
  a.download += b.download;
  a.original += b.original;
  a.downloadImage += b.downloadImage;
  a.originalImage += b.originalImage;
  return a;
}

HLDataSavingsLogger::Counts Minus(HLDataSavingsLogger::Counts a, const HLDataSavingsLogger::Counts& b) {
  a.download -= b.download;
  a.original -= b.original;
  a.downloadImage -= b.downloadImage;
  a.originalImage -= b.originalImage;
  return a;
}

// Days of a month of the Gregorian calendar.
int DaysInMonth(int year, int month) {
  // The century rule matters for February: 2000 gets 29 days, 1900 gets 28.
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[(month - 1) % 12];
}

}  // namespace

void HLDataSavingsLogger::SetOptions(Options options) { Registry()->options = std::move(options); }

std::shared_ptr<HLDataSavingsLogger> HLDataSavingsLogger::SharedInstance() {
  PLATFORM_MAIN_ONLY();
  return platform::Singleton<HLDataSavingsLogger>::Shared();
}

HLDataSavingsLogger::Counts HLDataSavingsLogger::SampleEngine() {
  Counts counts;
  unsigned long sent = 0, received = 0;
  quorvex::SessionManager::Instance()->GetNetworkIOBytes(&sent, &received);
  counts.download = static_cast<int64_t>(received);
  counts.original = static_cast<int64_t>(quorvex::RepDevice::GetServerNetworkBytesRead());
  unsigned long total = 0, transmitted = 0, cacheSaved = 0, compressionSaved = 0;
  int time = 0;
  quorvex::RxImageDecoderRemote::GetImageCompressionProfile(&total, &transmitted, &cacheSaved, &compressionSaved,
                                                            &time);
  counts.downloadImage = static_cast<int64_t>(transmitted);
  // The original image size is rebuilt from what arrived plus what compression spared: 300
  // transmitted and 700 saved give 1000. The cache saving is fetched but not counted.
  counts.originalImage = static_cast<int64_t>(transmitted) + static_cast<int64_t>(compressionSaved);
  return counts;
}

void HLDataSavingsLogger::DidInit() {
  PLATFORM_MAIN_ONLY();
  m_options = Registry()->options;
  m_documents = m_options.documents.empty() ? DirectoryLocations::DocumentDirectory() : m_options.documents;
  m_lastUpdate = Now();
  // Needs m_documents and m_lastUpdate set above, since both decide which files are read.
  m_month = ReadLogInMonth(m_lastUpdate);
  auto hub = platform::NotificationHub::Default();
  auto weak = WeakSelf<HLDataSavingsLogger>();
  // The weak reference lets a notification that arrives after the logger is gone do nothing.
  auto flush = [weak](const platform::Notification&) {
    if (auto self = weak.Lock()) self->Flush();
  };
  m_background = platform::Observation(
      hub, hub->Observe(Self(), platform::ui::notify::kApplicationDidEnterBackground, nullptr, flush));
  m_terminate =
      platform::Observation(hub, hub->Observe(Self(), platform::ui::notify::kApplicationWillTerminate, nullptr, flush));
}

void HLDataSavingsLogger::WillDestroy() {
  m_background.Reset();
  m_terminate.Reset();
}

void HLDataSavingsLogger::Sample() {
  const Counts now = m_options.sample ? m_options.sample() : SampleEngine();
  if (now.download < m_this.download || now.original < m_this.original) {
    // An engine counter went backwards: its counters restarted, so the whole
    // new total is unwritten.
    platform::LogWrite("WARNING: Data saving data integrity error!");
    m_flushed.original = 0;
    m_flushed.download = 0;
  }
  // The image counters come from a separate engine call, so their restart is detected separately
  // and leaves the network marks alone. With 400 flushed and a new reading of 50, clearing the
  // mark makes the next growth 50 instead of -350.
  if (now.downloadImage < m_this.downloadImage || now.originalImage < m_this.originalImage) {
    m_flushed.downloadImage = 0;
    m_flushed.originalImage = 0;
  }
  m_this = now;
}

void HLDataSavingsLogger::Update() {
  PLATFORM_MAIN_ONLY();
  Sample();
  const Date now = Now();
  platform::Calendar calendar;
  if (!SameDay(calendar.Split(m_lastUpdate), calendar.Split(now))) {
    // Must run before m_lastUpdate moves, because WriteOut picks its file by that date; the growth
    // therefore counts for the day that ended. If the write fails, the growth stays pending and
    // goes to the new day's file.
    WriteOut();
    m_lastUpdate = now;
    // Reading again instead of carrying the sum over makes the total start afresh when the new day
    // opens a new month.
    m_month = ReadLogInMonth(now);
  }
  // This is the share that was transferred, not the share saved: 300 of 1000 logs 30%. A zero
  // original gives 0 instead of a division by zero.
  auto percent = [](int64_t part, int64_t whole) {
    return whole ? static_cast<double>(static_cast<float>(part) * 100.0f / static_cast<float>(whole)) : 0.0;
  };
  char line[256];
  snprintf(line, sizeof line,
           "Data savings log:  Total %" PRId64 "/%" PRId64 " (%.0f%%)  Image %" PRId64 "/%" PRId64 " (%.0f%%)",
           m_this.download, m_this.original, percent(m_this.download, m_this.original), m_this.downloadImage,
           m_this.originalImage, percent(m_this.downloadImage, m_this.originalImage));
  platform::LogWrite(line);
}

void HLDataSavingsLogger::Flush() {
  PLATFORM_MAIN_ONLY();
  Sample();
  WriteOut();
}

// Adds only the growth to what the day's file already holds, so several runs on one day
// accumulate. With 1000 in the file, m_flushed at 200 and m_this at 500, it writes 1300 and moves
// m_flushed to 500.
void HLDataSavingsLogger::WriteOut() {
  const Counts growth = Minus(m_this, m_flushed);
  if (growth == Counts{}) return;
  Counts day;
  // The result can be ignored because a failed read leaves the counts at zero, which is the right
  // start for a day without a file.
  ReadLogAtDate(m_lastUpdate, &day);
  // On failure neither m_month nor m_flushed moves, so the next call tries the same growth again
  // and nothing is counted twice.
  if (!WriteLogAtDate(m_lastUpdate, Plus(day, growth))) return;
  m_month = Plus(m_month, growth);
  m_flushed = m_this;
}

void HLDataSavingsLogger::ClearHistory() {
  PLATFORM_MAIN_ONLY();
  RemoveAllLogs();
  m_lastUpdate = Now();
  m_this = m_flushed = m_month = Counts{};
}

void HLDataSavingsLogger::RemoveAllLogs() {
  PLATFORM_MAIN_ONLY();
  DIR* dir = opendir(m_documents.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  const std::string prefix = kFilePrefix, suffix = kFileSuffix;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // The length test keeps prefix and suffix from overlapping and the subtraction below from
    // wrapping around on short names.
    if (name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      names.push_back(name);
    }
  }
  closedir(dir);
  // Files are removed only after the listing is closed, so the directory does not change while it
  // is being read.
  for (const std::string& name : names) unlink((m_documents + "/" + name).c_str());
}

// Takes no new sample, so it is as fresh as the last Update or Flush. A successful write does not
// change the result, as the growth merely moves from the difference into m_month.
HLDataSavingsLogger::Counts HLDataSavingsLogger::ThisMonth() const {
  return Plus(m_month, Minus(m_this, m_flushed));
}

std::string HLDataSavingsLogger::DateToFileName(Date date) const {
  const platform::DateComponents c = platform::Calendar().Split(date);
  char name[64];
  // ReadLogFromDate builds the same name itself; the two formats must stay equal or written days
  // will not be found.
  snprintf(name, sizeof name, "%s%04d-%02d-%02d%s", kFilePrefix, c.year, c.month, c.day, kFileSuffix);
  return name;
}

std::string HLDataSavingsLogger::PathForDate(Date date) const { return m_documents + "/" + DateToFileName(date); }

// Replaces the whole file, so the caller passes the day's full total. The line order, original
// before download, must match ReadLogFile.
bool HLDataSavingsLogger::WriteLogAtDate(Date date, const Counts& counts) {
  PLATFORM_MAIN_ONLY();
  char text[128];
  snprintf(text, sizeof text, "%" PRId64 "\n%" PRId64 "\n%" PRId64 "\n%" PRId64 "\n", counts.original, counts.download,
           counts.originalImage, counts.downloadImage);
  return platform::WriteFileAtomically(PathForDate(date), text);
}

bool HLDataSavingsLogger::ReadLogAtDate(Date date, Counts* counts) const {
  return ReadLogFile(PathForDate(date), counts);
}

bool HLDataSavingsLogger::ReadLogFile(const std::string& path, Counts* counts) {
  *counts = Counts{};
  auto text = platform::ReadWholeFile(path, kMaxFileBytes, false);
  if (!text) return false;
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t end = text->find('\n', start);
    pieces.push_back(text->substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // A complete file yields five pieces, the last one empty after the final newline, so the test is
  // for fewer than four.
  if (pieces.size() < 4) return false;
  counts->original = IntegerValue(pieces[0]);
  counts->download = IntegerValue(pieces[1]);
  counts->originalImage = IntegerValue(pieces[2]);
  counts->downloadImage = IntegerValue(pieces[3]);
  return true;
}

HLDataSavingsLogger::Counts HLDataSavingsLogger::ReadLogFromDate(Date first, Date last) const {
  Counts sum;
  if (first.seconds > last.seconds) return sum;
  // Calendar days, stepped in the date's components, so a day of 23 or 25
  // hours is counted once.
  platform::Calendar calendar;
  platform::DateComponents day = calendar.Split(first);
  const platform::DateComponents end = calendar.Split(last);
  // Despite its name this also accepts equal dates, which makes the last day part of the sum.
  auto before = [](const platform::DateComponents& a, const platform::DateComponents& b) {
    return std::tie(a.year, a.month, a.day) <= std::tie(b.year, b.month, b.day);
  };
  // The guard ends the walk after 400 days, however long the range is.
  for (int guard = 0; before(day, end) && guard < 400; ++guard) {
    char name[64];
    snprintf(name, sizeof name, "/%s%04d-%02d-%02d%s", kFilePrefix, day.year, day.month, day.day, kFileSuffix);
    Counts one;
    // A day without a readable file adds zeros.
    ReadLogFile(m_documents + name, &one);
    sum = Plus(sum, one);
    // Carries day into month and month into year: 2023-12-31 becomes 2023-12-32, then 2024-01-01.
    if (++day.day > DaysInMonth(day.year, day.month)) {
      day.day = 1;
      if (++day.month > 12) {
        day.month = 1;
        ++day.year;
      }
    }
  }
  return sum;
}

// Covers the first of the month up to and including the given date: 17 March reads the files of 1
// to 17 March.
HLDataSavingsLogger::Counts HLDataSavingsLogger::ReadLogInMonth(Date date) const {
  platform::Calendar calendar;
  platform::DateComponents c = calendar.Split(date);
  platform::DateComponents first;
  first.year = c.year;
  first.month = c.month;
  first.day = 1;
  return ReadLogFromDate(calendar.Make(first), date);
}

std::string BytesString(int64_t bytes) {
  // The unit is chosen by magnitude, while the signed value is printed, so -2048 gives "-2KB".
  // Negating in unsigned arithmetic also handles the smallest int64_t, whose signed negation would
  // overflow.
  const uint64_t n = bytes < 0 ? 0 - static_cast<uint64_t>(bytes) : static_cast<uint64_t>(bytes);
  char text[64];
  if (n < 1024) {
    snprintf(text, sizeof text, "%" PRId64 "B", bytes);
  } else if (n < 1048576) {
    // Rounding happens after the unit is chosen, so 1048575 prints as "1024KB", not "1.0MB".
    snprintf(text, sizeof text, "%.0fKB", static_cast<double>(bytes) / 1024);
  } else if (n < 1073741824) {
    snprintf(text, sizeof text, "%.1fMB", static_cast<double>(bytes) / 1048576);
  } else {
    snprintf(text, sizeof text, "%.1fGB", static_cast<double>(bytes) / 1073741824);
  }
  return text;
}

}  // namespace talvo
