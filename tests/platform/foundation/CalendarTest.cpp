/*
 * Compares Calendar and DateFormatter with independent Python implementations, zoneinfo for local
 * times and ICU for formatted text. A test gathers its questions into one text, runs Python once
 * over all of them and gets one answer line per question. Answers are matched by position, so the
 * loops that ask and the loops that compare must go in the same order. Daylight saving changes,
 * rolled-over components and very distant dates get cases of their own.
 */
#include "platform/foundation/Calendar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <sstream>

#include "platform/foundation/Clock.h"
#include "platform/foundation/DateFormatter.h"
#include "testing/fakes/LogCapture.h"
#include "testing/peers/PythonOracle.h"

namespace platform {
namespace {

// python3's zoneinfo is the independent reader of local times. Each input
// line asks one question; each output line answers it.
//   S zone unix            -> year month day hour minute second weekday(1 = Sunday)
//   M zone y mo d h mi s   -> unix seconds of those components, rolled over,
//                             the first of a repeated hour, a skipped hour
//                             moved forward by the gap
//   D zone unix            -> unix seconds of the start of its day and of the next
const char* kZoneOracle = R"(
import sys, datetime, zoneinfo
def local_start(z, d):
    return datetime.datetime(d.year, d.month, d.day, tzinfo=z).timestamp()
for line in sys.stdin:
    f = line.split()
    z = zoneinfo.ZoneInfo(f[1])
    if f[0] == 'S':
        t = datetime.datetime.fromtimestamp(int(f[2]), z)
        print(t.year, t.month, t.day, t.hour, t.minute, t.second, (t.weekday() + 1) % 7 + 1)
    elif f[0] == 'M':
        y, mo, d, h, mi, s = map(int, f[2:8])
        y += (mo - 1) // 12
        mo = (mo - 1) % 12 + 1
        naive = datetime.datetime(y, mo, 1) + datetime.timedelta(days=d - 1, hours=h, minutes=mi, seconds=s)
        print(int(naive.replace(tzinfo=z, fold=0).timestamp()))
    else:
        t = datetime.datetime.fromtimestamp(int(f[2]), z)
        nxt = t.date() + datetime.timedelta(days=1)
        print(int(local_start(z, t.date())), int(local_start(z, nxt)))
)";

// One Python run serves the whole batch, which keeps tens of thousands of questions affordable. A
// failed run is recorded but does not stop the caller, so callers must check the number of lines
// before indexing them.
std::vector<std::string> AskZoneOracle(const std::string& questions) {
  std::string output;
  EXPECT_TRUE(testing_support::RunPython(kZoneOracle, questions, output, 120)) << output;
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Date holds seconds as a double counted from 2001, so this rounds to the nearest whole second
// before moving to the 1970 epoch. For example, 1400000000 in Unix time is 421692800 in a Date.
int64_t UnixOf(Date date) { return static_cast<int64_t>(std::llround(date.seconds)) + kReferenceDateUnixSeconds; }
Date DateOfUnix(int64_t unix) { return Date{static_cast<double>(unix - kReferenceDateUnixSeconds)}; }

// Berlin shifts by whole hours, St John's lies on a half-hour offset, and UTC has no changes at
// all.
const char* kZones[] = {"Europe/Berlin", "America/St_Johns", "UTC"};

// Instants around both changes of 2014 in each zone, then random ones.
std::vector<int64_t> Instants() {
  std::vector<int64_t> out;
  for (int64_t change : {int64_t{1396141200}, int64_t{1414285200},    // Berlin: 30 Mar, 26 Oct 01:00 UTC
                         int64_t{1394343000}, int64_t{1414899000}}) {  // St John's: 9 Mar 05:30, 2 Nov 04:30 UTC
    // Steps of 1800 seconds from -8 to 8 cover four hours on both sides of a change. This pass
    // takes the second just before each half hour and the next pass the half hour itself, so both
    // sides of the boundary are tested.
    for (int64_t step = -8; step <= 8; ++step) out.push_back(change + step * 1800 - 1);
    for (int64_t step = -8; step <= 8; ++step) out.push_back(change + step * 1800);
  }
  // The fixed seed repeats the same sequence on every run, so a mismatch can be reproduced.
  std::mt19937_64 random(2014);
  std::uniform_int_distribution<int64_t> span(-2'208'988'800, 4'102'444'800);  // 1900 to 2100
  for (int i = 0; i < 10'000; ++i) out.push_back(span(random));
  return out;
}

// Asks the oracle one question of the kind per zone and instant, and
// compares each answer with ours.
void CompareEveryInstant(const char* kind, const std::vector<int64_t>& instants,
                         const std::function<std::string(const Calendar&, Date)>& ours) {
  // Questions go zone by zone and then instant by instant, the order in which the second pair of
  // loops reads the answers.
  std::string questions;
  for (const char* zone : kZones)
    for (int64_t t : instants) questions += std::string(kind) + " " + zone + " " + std::to_string(t) + "\n";
  std::vector<std::string> answers = AskZoneOracle(questions);
  // Stops here on a short reply, since the loops below index answers without a bounds check.
  ASSERT_EQ(answers.size(), instants.size() * std::size(kZones));
  size_t at = 0, mismatches = 0;
  for (const char* zone : kZones) {
    Calendar calendar(zone);
    for (int64_t t : instants) {
      std::string answer = ours(calendar, DateOfUnix(t));
      // The count goes up for every wrong answer, but only the first five are printed; a broken
      // zone could otherwise report thousands.
      if (answer != answers[at] && ++mismatches <= 5)
        ADD_FAILURE() << zone << " " << t << ": " << answer << " vs " << answers[at];
      ++at;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(CalendarTest, SplitsInstantsAsZoneinfoDoes) {
  // Compared as text, so the fields and the single spaces must match the oracle's print for "S"
  // exactly.
  CompareEveryInstant("S", Instants(), [](const Calendar& calendar, Date date) {
    DateComponents c = calendar.Split(date);
    return std::to_string(c.year) + " " + std::to_string(c.month) + " " + std::to_string(c.day) + " " +
           std::to_string(c.hour) + " " + std::to_string(c.minute) + " " + std::to_string(c.second) + " " +
           std::to_string(c.weekday);
  });
}

TEST(CalendarTest, MakesDatesFromComponentsWithRollover) {
  struct Case {
    const char* zone;
    int y, mo, d, h, mi, s;
    const char* why;
  };
  // In Berlin, 02:30 on 30 March 2014 does not exist and becomes 03:30. On 26 October 02:30
  // happens twice, and the first, still at UTC+2, is meant: 00:30 UTC. The time 25:61:61 on 1
  // January carries over to 02:02:01 on 2 January.
  const std::vector<Case> cases = {
      {"UTC", 2014, 2, 31, 0, 0, 0, "31 February is 3 March"},
      {"Europe/Berlin", 2014, 2, 31, 12, 0, 0, "31 February, local noon"},
      {"Europe/Berlin", 2014, 13, 1, 0, 0, 0, "month 13 is January of the next year"},
      {"Europe/Berlin", 2014, 3, 0, 0, 0, 0, "day 0 is the last day of the month before"},
      {"Europe/Berlin", 2014, 0, 15, 0, 0, 0, "month 0 is December of the year before"},
      {"Europe/Berlin", 2014, 1, 1, 25, 61, 61, "hours, minutes and seconds past their range"},
      {"Europe/Berlin", 2014, 3, 30, 2, 30, 0, "skipped hour moves forward by the gap"},
      {"Europe/Berlin", 2014, 3, 30, 3, 0, 0, "first hour after the gap"},
      {"Europe/Berlin", 2014, 10, 26, 2, 30, 0, "repeated hour: its first occurrence"},
      {"Europe/Berlin", 2014, 10, 26, 3, 0, 0, "after the repeated hour"},
      {"America/St_Johns", 2014, 3, 9, 2, 15, 0, "skipped half-hour zone"},
      {"America/St_Johns", 2014, 11, 2, 1, 45, 0, "repeated hour in a half-hour zone"},
      {"America/St_Johns", 2014, 11, 2, 0, 0, 0, "midnight of a 25-hour day"},
      {"UTC", 1900, 1, 1, 0, 0, 0, "far past"},
      {"UTC", 2100, 12, 31, 23, 59, 59, "far future"},
  };
  std::string questions;
  for (const Case& c : cases)
    questions += "M " + std::string(c.zone) + " " + std::to_string(c.y) + " " + std::to_string(c.mo) + " " +
                 std::to_string(c.d) + " " + std::to_string(c.h) + " " + std::to_string(c.mi) + " " +
                 std::to_string(c.s) + "\n";
  std::vector<std::string> answers = AskZoneOracle(questions);
  ASSERT_EQ(answers.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.why);
    Calendar calendar(c.zone);
    // The components go in as they stand in the table, out of range or not; the carrying is left
    // to Make, while the oracle does its own.
    Date made = calendar.Make(DateComponents{c.y, c.mo, c.d, c.h, c.mi, c.s});
    EXPECT_EQ(std::to_string(UnixOf(made)), answers[i]);
  }
  Calendar utc("UTC");
  // This result is written out by hand, so one rollover is checked without Python: February 2014
  // has 28 days, so day 31 is three days into March.
  DateComponents march = utc.Split(utc.Make(DateComponents{2014, 2, 31}));
  EXPECT_EQ(march.month, 3);
  EXPECT_EQ(march.day, 3);
}

TEST(CalendarTest, DaysStartAsZoneinfoSaysOnShortAndLongDays) {
  std::vector<int64_t> instants = Instants();
  // Cutting the tail works because Instants() puts its fixed values first: four changes of 34
  // instants make 136, and 10,136 - 9,000 leaves those plus 1,000 random ones.
  instants.resize(instants.size() - 9'000);  // the changes and a thousand random instants
  CompareEveryInstant("D", instants, [](const Calendar& calendar, Date date) {
    return std::to_string(UnixOf(calendar.StartOfDay(date))) + " " +
           std::to_string(UnixOf(calendar.StartOfNextDay(date)));
  });

  // The 23- and 25-hour days themselves.
  Calendar berlin("Europe/Berlin");
  // Noon is well clear of the change in the early hours, so it names the day without doubt.
  Date spring = berlin.Make(DateComponents{2014, 3, 30, 12});
  EXPECT_EQ(berlin.StartOfNextDay(spring).seconds - berlin.StartOfDay(spring).seconds, 23 * 3600);
  Date autumn = berlin.Make(DateComponents{2014, 10, 26, 12});
  EXPECT_EQ(berlin.StartOfNextDay(autumn).seconds - berlin.StartOfDay(autumn).seconds, 25 * 3600);
  // Adding days keeps the local time across a change.
  DateComponents after = berlin.Split(berlin.AddDays(berlin.Make(DateComponents{2014, 3, 29, 9, 15}), 2));
  // Just 47 hours lie between the two times, so adding 2 * 24 hours would have given 10:15. The
  // last field is the weekday, where 2 is Monday.
  EXPECT_EQ(after, (DateComponents{2014, 3, 31, 9, 15, 0, 0, 2}));
}

TEST(CalendarTest, DistantDatesAndTheKitsZone) {
  Calendar utc("UTC");
  // Weekday 7 is Saturday, which 1 January of year 1 is in the Julian calendar; carrying the
  // Gregorian rules back that far would give Monday.
  EXPECT_EQ(utc.Split(Calendar::DistantPast()), (DateComponents{1, 1, 1, 0, 0, 0, 0, 7}));
  EXPECT_EQ(utc.Split(Calendar::DistantFuture()), (DateComponents{4001, 1, 1, 0, 0, 0, 0, 2}));

  SetTimeZoneForTesting("America/St_Johns");
  // A Calendar made without a zone takes the override set just before, so the order of these lines
  // matters.
  Calendar kit;
  EXPECT_EQ(kit.TimeZone(), "America/St_Johns");
  SetTimeZoneForTesting("");

  // Has to exist before the Calendar below, or the message about the unknown zone would be missed.
  testing_support::LogCapture log;
  Calendar unknown("Nowhere/Atlantis");
  // An unknown zone still gives a usable calendar: the Unix epoch splits to hour 0, as it does in
  // UTC.
  EXPECT_EQ(unknown.Split(DateOfUnix(0)).hour, 0);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].rfind("Calendar: cannot open time zone \"Nowhere/Atlantis\"", 0), 0u) << log.Lines()[0];
}

// PyICU formats the same instants in the same locale, styles and zone.
TEST(DateFormatterTest, FormatsAsIcuDoesInEveryStylePair) {
  // Printing the repr keeps each answer on one line and makes unusual spaces visible as escapes.
  const char* oracle = R"(
import sys, icu
styles = [icu.DateFormat.kNone, icu.DateFormat.kShort, icu.DateFormat.kMedium, icu.DateFormat.kLong, icu.DateFormat.kFull]
for line in sys.stdin:
    loc, zone, ds, ts, t = line.split()
    f = icu.DateFormat.createDateTimeInstance(styles[int(ds)], styles[int(ts)], icu.Locale(loc))
    f.setTimeZone(icu.TimeZone.createTimeZone(zone))
    print(repr(f.format(float(t))))
)";
  const char* locales[] = {"en_US", "de_DE", "ja_JP"};
  const int64_t instants[] = {1400000000, 1414285200, 0};
  std::string questions;
  // Remembers what was asked at each position, so an answer can be paired with its formatter and a
  // failure can say which case it was.
  struct Asked {
    std::string locale;
    int dateStyle, timeStyle;
    int64_t instant;
  };
  std::vector<Asked> asked;
  for (const char* locale : locales)
    for (int ds = 0; ds < 5; ++ds)
      for (int ts = 0; ts < 5; ++ts) {
        // The pair without date and time is left to the end of the test. That leaves 24 style
        // pairs, and with three locales and three instants 216 questions.
        if (ds == 0 && ts == 0) continue;
        for (int64_t t : instants) {
          asked.push_back({locale, ds, ts, t});
          questions += std::string(locale) + " Europe/Berlin " + std::to_string(ds) + " " + std::to_string(ts) +
                       " " + std::to_string(t) + "\n";
        }
      }
  std::string output;
  ASSERT_TRUE(testing_support::RunPython(oracle, questions, output, 120)) << output;
  // Python's repr of each answer, compared with ours written the same way.
  auto pyRepr = [](const std::string& utf8) {
    std::string out = "'";
    for (size_t i = 0; i < utf8.size();) {
      // Taken as unsigned, because bytes of 0x80 and above would be negative in a signed char and
      // pass for ASCII.
      unsigned char c = static_cast<unsigned char>(utf8[i]);
      if (c < 0x80) {
        if (c == '\'' || c == '\\') out += '\\';
        out += static_cast<char>(c);
        ++i;
        continue;
      }
      // The first byte of a UTF-8 sequence tells its length, and the mask on the next line keeps
      // its payload bits: for length 3, 0xFF >> 4 is 0x0F.
      int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      uint32_t cp = c & (0xFF >> (length + 1));
      // Each following byte adds six bits. For E2 80 AF the value goes from 0x2 to 0x80 to 0x202F,
      // the narrow no-break space.
      for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
      // Python prints non-printable code points (spaces other than ' ') escaped.
      if (cp == 0x202F || cp == 0x00A0 || cp == 0x2009) {
        char buffer[16];
        snprintf(buffer, sizeof buffer, "\\u%04x", cp);
        out += buffer;
      } else {
        // Printable characters outside ASCII, such as the Japanese ones, stay as they are in
        // Python's repr too.
        out += utf8.substr(i, length);
      }
      i += length;
    }
    return out + "'";
  };
  std::istringstream in(output);
  std::vector<std::string> answers;
  for (std::string line; std::getline(in, line);) answers.push_back(line);
  ASSERT_EQ(answers.size(), asked.size());
  // Must keep the order of the styles list in the Python script, since both sides are indexed by
  // the same numbers.
  const DateStyle styles[] = {DateStyle::kNone, DateStyle::kShort, DateStyle::kMedium, DateStyle::kLong,
                              DateStyle::kFull};
  for (size_t i = 0; i < asked.size(); ++i) {
    const Asked& a = asked[i];
    DateFormatter formatter(styles[a.dateStyle], styles[a.timeStyle], a.locale, "Europe/Berlin");
    EXPECT_EQ(pyRepr(formatter.Format(DateOfUnix(a.instant))), answers[i])
        << a.locale << " date style " << a.dateStyle << " time style " << a.timeStyle;
  }
  // ICU 72 puts a narrow no-break space before the day period.
  DateFormatter shortTime(DateStyle::kNone, DateStyle::kShort, "en_US", "Europe/Berlin");
  // The instant is 16:53 UTC, and Berlin is two hours ahead in May, so the clock there shows
  // 18:53.
  EXPECT_EQ(shortTime.Format(DateOfUnix(1400000000)), "6:53\u202FPM");
  DateFormatter none(DateStyle::kNone, DateStyle::kNone, "en_US", "UTC");
  // With neither a date nor a time style there is nothing to print.
  EXPECT_EQ(none.Format(DateOfUnix(0)), "");
}

}  // namespace
}  // namespace platform
