#include "client/browser/DownloadProgressPretender.h"

#include <gtest/gtest.h>

#include <deque>
#include <utility>
#include <vector>

#include "platform/foundation/RunLoop.h"
#include "testing/fakes/FakeClock.h"

namespace quorvex {
namespace {

using platform::RunLoop;
using Reports = std::vector<std::pair<uint64_t, long long>>;

class Recorder : public DownloadProgressPretenderDelegate {
 public:
  void ReportDownloadProgress(const DownloadID& id, long long size) override { reports.push_back({id.requestId, size}); }
  Reports reports;
};

DownloadID Id(uint64_t n) {
  DownloadID id;
  id.requestId = n;
  id.uuid[15] = static_cast<uint8_t>(n);
  return id;
}

class DownloadProgressPretenderTest : public testing::Test {
 protected:
  // A tick still queued runs now, while the draws it must not make would
  // still find this fixture.
  void TearDown() override {
    pretender->ClearDelegate();
    pretender = nullptr;
    Tick();
  }
  // Scripted draws; past the script, a fixed linear congruential sequence.
  void Make(std::deque<int> script = {}) {
    draws = std::move(script);
    pretender = new DownloadProgressPretender(&recorder, [this] {
      if (!draws.empty()) {
        int value = draws.front();
        draws.pop_front();
        return value;
      }
      state = state * 1103515245u + 12345u;
      return static_cast<int>((state >> 1) & 0x7fffffff);
    });
  }
  // One tick period passes and what it posted runs.
  void Tick(int periods = 1) {
    for (int i = 0; i < periods; ++i) {
      clock.AdvanceMillis(DownloadProgressPretender::kTickMs);
      RunLoop::Main().RunUntilIdle();
    }
  }

  testing_support::FakeClock clock;
  Recorder recorder;
  std::deque<int> draws;
  uint32_t state = 7;
  SmartPointer<DownloadProgressPretender> pretender;
};

// Steps below 2 MiB a second, never past 90 % until the final value of 90
// to 95 %, then the timer stops; nothing before the first second.
TEST_F(DownloadProgressPretenderTest, GrowsBelowTheCeilingThenParksAtItsFinalValue) {
  Make();
  const long long length = 100000000;
  pretender->SetContentLength(Id(1), length);
  pretender->RecordCloudStorageProvider(Id(1), kCloudStorageDropbox);
  pretender->ReportProgress(Id(1));
  clock.AdvanceMillis(DownloadProgressPretender::kTickMs - 1);
  RunLoop::Main().RunUntilIdle();
  EXPECT_TRUE(recorder.reports.empty());
  for (int i = 0; i < 1000 && (recorder.reports.empty() || recorder.reports.back().second <= 90000000); ++i) Tick();
  ASSERT_GE(recorder.reports.size(), 2u);
  long long last = 0;
  for (size_t i = 0; i + 1 < recorder.reports.size(); ++i) {
    const long long size = recorder.reports[i].second;
    EXPECT_GE(size, last);
    EXPECT_LT(size - last, DownloadProgressPretender::kStep);
    EXPECT_LE(size, 90000000);
    last = size;
  }
  const long long final = recorder.reports.back().second;
  EXPECT_GE(final, 90000000 - 8);  // single-precision rounding of the length
  EXPECT_LE(final, 95000000 + 8);
  const size_t count = recorder.reports.size();
  Tick(5);
  EXPECT_EQ(recorder.reports.size(), count);
  EXPECT_EQ(pretender->GetRecord(Id(1))->reported, final);
}

// A step that would pass 90 % gives the final value at once (the length in
// single precision times percent / 100); the large provider steps by up to
// 6 MiB.
TEST_F(DownloadProgressPretenderTest, FinalValueAndStepSizes) {
  Make({950000, 3});
  pretender->SetContentLength(Id(1), 1000000);
  pretender->ReportProgress(Id(1));
  Tick(3);
  EXPECT_EQ(recorder.reports, (Reports{{1, 930000}}));

  recorder.reports.clear();
  Make({5000000, 5000000});
  for (auto [n, provider] : {std::pair{2u, kCloudStorageGoogleDrive}, std::pair{3u, kCloudStorageDropbox}}) {
    pretender->SetContentLength(Id(n), 100000000);
    pretender->RecordCloudStorageProvider(Id(n), provider);
    pretender->ReportProgress(Id(n));
    Tick();
    pretender->StopReport(Id(n), false);
  }
  EXPECT_EQ(recorder.reports, (Reports{{2, 5000000}, {3, 5000000 % 2097152}}));
}

// Without a length, the bytes received so far stand for it; with one, they
// are not kept; with neither, nothing is simulated.
TEST_F(DownloadProgressPretenderTest, UnknownLengthTakesTheBytesReceived) {
  Make({100});
  pretender->SetContentLength(Id(1), 0);
  pretender->SetDownloadProgress(Id(1), 5000000);
  pretender->ReportProgress(Id(1));
  EXPECT_EQ(pretender->GetRecord(Id(1))->contentLength, 5000000);
  Tick();
  EXPECT_EQ(recorder.reports, (Reports{{1, 100}}));

  pretender->SetContentLength(Id(2), 777);
  pretender->SetDownloadProgress(Id(2), 5);
  EXPECT_EQ(pretender->GetRecord(Id(2))->progress, 0);

  pretender->SetContentLength(Id(3), 0);
  pretender->ReportProgress(Id(3));
  EXPECT_EQ(pretender->GetRecord(Id(3))->reported, -1);
  pretender->StopReport(Id(3), true);
  EXPECT_FALSE(pretender->GetRecord(Id(3)));
  EXPECT_EQ(recorder.reports, (Reports{{1, 100}}));

  // Unknown downloads change nothing.
  pretender->SetDownloadProgress(Id(9), 1);
  pretender->RecordCloudStorageProvider(Id(9), kCloudStorageDropbox);
  pretender->ReportProgress(Id(9));
  pretender->StopReport(Id(9), true);
  EXPECT_FALSE(pretender->GetRecord(Id(9)));
}

TEST_F(DownloadProgressPretenderTest, StopReportsTheLengthOnlyWhenCompleted) {
  Make({10, 10});
  for (uint64_t n : {1u, 2u}) {
    pretender->SetContentLength(Id(n), 1000);
    pretender->ReportProgress(Id(n));
  }
  pretender->StopReport(Id(1), true);
  pretender->StopReport(Id(2), false);
  EXPECT_EQ(recorder.reports, (Reports{{1, 1000}}));
  EXPECT_FALSE(pretender->GetRecord(Id(1)));
  EXPECT_FALSE(pretender->GetRecord(Id(2)));
  Tick(3);
  EXPECT_EQ(recorder.reports.size(), 1u);
}

// One download moves at a time: the second waits while the first is parked
// at its final value, and moves on once the first stopped. A repeated start
// keeps one entry, so the stop leaves nothing behind.
TEST_F(DownloadProgressPretenderTest, DownloadsAdvanceOneAtATimeInStartOrder) {
  Make({950000, 0, 1234});
  pretender->SetContentLength(Id(1), 1000000);
  pretender->SetContentLength(Id(2), 100000000);
  pretender->ReportProgress(Id(1));
  pretender->ReportProgress(Id(2));
  pretender->ReportProgress(Id(1));
  Tick(5);
  EXPECT_EQ(recorder.reports, (Reports{{1, 900000}}));
  pretender->StopReport(Id(1), true);
  EXPECT_EQ(recorder.reports.back(), (std::pair<uint64_t, long long>{1, 1000000}));
  Tick();
  EXPECT_EQ(recorder.reports.back(), (std::pair<uint64_t, long long>{2, 1234}));
  pretender->StopReport(Id(2), false);
  Tick(2);
  EXPECT_EQ(recorder.reports.size(), 3u);
}

// A tick still queued when the owner lets go runs against the live object,
// draws nothing and reports to nobody.
TEST_F(DownloadProgressPretenderTest, ATickAfterTheOwnerLetGoReportsNothing) {
  Make({5});
  pretender->SetContentLength(Id(1), 1000);
  pretender->ReportProgress(Id(1));
  pretender->ClearDelegate();
  pretender = nullptr;
  Tick(2);
  EXPECT_TRUE(recorder.reports.empty());
  EXPECT_EQ(draws.size(), 1u);
  Make();
}

}  // namespace
}  // namespace quorvex
