#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

namespace talvo {

// The data-usage account the data-savings row shows: samples the engine's
// byte counters (totals since the process started), attributes the growth
// since the last sample to the current calendar day and keeps one file per
// day in the documents directory ("data-usage-YYYY-MM-DD.log": original,
// download, original-image and download-image bytes, one decimal number and
// a line feed each, replaced atomically, 0600), from which it sums the
// running month. Counts are 64-bit throughout.
// Every method takes or fills the four quantities in the order download,
// original, download image, original image (the file stores original first).
// Main thread only (checked). One per process, held by the kit's Environment
// (SharedInstance); its notification observers end with it.
class HLDataSavingsLogger : public platform::Object {
 public:
  static constexpr const char* kFilePrefix = "data-usage-";
  static constexpr const char* kFileSuffix = ".log";
  // A day file larger than this is damaged and reads as zero.
  static constexpr uint64_t kMaxFileBytes = 4096;

  struct Counts {
    int64_t download = 0;
    int64_t original = 0;
    int64_t downloadImage = 0;
    int64_t originalImage = 0;
    bool operator==(const Counts&) const = default;
  };

  // Where the files are and how the engine is sampled; empty members take
  // the app's own (tests and tools pass theirs).
  struct Options {
    std::string documents;           // DirectoryLocations
    std::function<Counts()> sample;  // the engine's counters
  };
  // The options of the logger made next.
  static void SetOptions(Options options);
  // The logger, made on first use; it then flushes at every entry to the
  // background and at termination.
  static std::shared_ptr<HLDataSavingsLogger> SharedInstance();
  // The engine's four counters now (0 for a part that does not exist yet).
  static Counts SampleEngine();

  // Samples; on a new calendar day writes the old day's growth first and
  // reloads the month.
  void Update();
  // Samples, then adds the unwritten growth to the day file of the last
  // update's day. A failed write leaves the growth unwritten for the next
  // flush.
  void Flush();
  // Removes every day file and restarts the counters at 0.
  void ClearHistory();
  void RemoveAllLogs();

  const std::string& DataPath() const { return m_documents; }
  std::string DateToFileName(platform::Date date) const;
  bool WriteLogAtDate(platform::Date date, const Counts& counts);
  // False (and all 0) when the file is missing, unreadable or holds fewer
  // than four lines.
  bool ReadLogAtDate(platform::Date date, Counts* counts) const;
  // The sums over the calendar days from the first date's day to the
  // last's (a missing day counts 0).
  Counts ReadLogFromDate(platform::Date first, platform::Date last) const;
  // From midnight of the first of the date's month up to the date.
  Counts ReadLogInMonth(platform::Date date) const;

  const Counts& ThisSession() const { return m_this; }
  // The month as read and flushed, plus the sampled growth not yet written.
  Counts ThisMonth() const;
  int64_t DownloadBytesThisSession() const { return m_this.download; }
  int64_t OriginalBytesThisSession() const { return m_this.original; }
  int64_t DownloadBytesThisMonth() const { return ThisMonth().download; }
  int64_t OriginalBytesThisMonth() const { return ThisMonth().original; }
  platform::Date LastUpdateTime() const { return m_lastUpdate; }

 protected:
  HLDataSavingsLogger() = default;
  friend struct platform::ObjectAccess;
  void DidInit() override;
  void WillDestroy() override;

 private:
  void Sample();
  // Writes the growth since the last flush into the last update's day.
  void WriteOut();
  std::string PathForDate(platform::Date date) const;
  static bool ReadLogFile(const std::string& path, Counts* counts);

  Options m_options;
  std::string m_documents;
  platform::Date m_lastUpdate;
  Counts m_this, m_flushed, m_month;
  platform::Observation m_background, m_terminate;
};

// A short text of a byte count: "1023B", "1KB", "1.0MB", "5.0GB"; chosen by
// the absolute value, the sign kept.
std::string BytesString(int64_t bytes);

}  // namespace talvo
