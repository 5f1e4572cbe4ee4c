#include "mellic/HttpLiveStreamStorage.h"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/system/FileSystem.h"
#include "base/thread/WaitableEvent.h"
#include "testing/fixtures/LiveStreamFixtures.h"
#include "testing/process/FreshProcess.h"

namespace {

using quorvex::FileSystem;
using quorvex::HttpLiveStreamResource;
using quorvex::HttpLiveStreamSegment;
using quorvex::HttpLiveStreamStorage;
using quorvex::SmartPointer;
using testing_support::CachesDirectory;

constexpr int kWaitMs = 60000;

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

unsigned ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

// A fresh storage folder for every test; the registry is process-wide.
class HttpLiveStreamStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_storage = HttpLiveStreamStorage::Instance();
    m_storage->ClearAll();
    m_storage->SetMaxResourceCount(0);
    m_path = CachesDirectory() + "/video_temp";
    ASSERT_TRUE(m_storage->InitStoragePath(m_path));
  }
  void TearDown() override { m_storage->ClearAll(); }

  // Writes and closes segment files until count are complete.
  static void CompleteSegments(const SmartPointer<HttpLiveStreamResource>& resource, int count) {
    for (int i = 0; i < count; ++i) {
      SmartPointer<HttpLiveStreamSegment> segment = resource->CreateNewSegment();
      ASSERT_TRUE(segment);
      Touch(segment->GetPath());
      segment->SetDataComplete();
    }
  }

  SmartPointer<HttpLiveStreamStorage> m_storage;
  std::string m_path;
};

TEST_F(HttpLiveStreamStorageTest, PlaylistOfAFinishedThreeSegmentConversion) {
  SmartPointer<HttpLiveStreamResource> resource = m_storage->CreateResource("stream-0", "http://a/v");
  ASSERT_TRUE(resource);
  CompleteSegments(resource, 3);
  resource->SetResourceComplete();
  EXPECT_EQ(resource->GetIndexList(),
            "#EXTM3U\n"
            "#EXT-X-TARGETDURATION:10\n"
            "#EXTINF:10,\n"
            "s-0.ts\n"
            "#EXTINF:10,\n"
            "s-1.ts\n"
            "#EXTINF:10,\n"
            "s-2.ts\n"
            "#EXT-X-ENDLIST\n");
  EXPECT_TRUE(resource->WaitIndexReady(0));
  EXPECT_FALSE(resource->CreateNewSegment());
  EXPECT_FALSE(resource->QuerySegmentByName("s-3.ts"));
}

TEST_F(HttpLiveStreamStorageTest, AConvertingResourceListsOnlyCompleteSegmentsInARow) {
  SmartPointer<HttpLiveStreamResource> resource = m_storage->CreateResource("stream-1", "http://a/v");
  SmartPointer<HttpLiveStreamSegment> first = resource->CreateNewSegment();
  EXPECT_EQ(resource->GetIndexList(), "#EXTM3U\n#EXT-X-TARGETDURATION:10\n");
  EXPECT_FALSE(resource->WaitIndexReady(0));
  first->SetDataComplete();
  SmartPointer<HttpLiveStreamSegment> second = resource->CreateNewSegment();
  SmartPointer<HttpLiveStreamSegment> third = resource->CreateNewSegment();
  third->SetDataComplete();  // listed only once the one before it is
  resource->SetSegmentDuration(0);
  resource->SetSegmentDuration(-3);
  EXPECT_EQ(resource->GetIndexList(), "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\ns-0.ts\n");
  EXPECT_TRUE(resource->WaitIndexReady(0));
  resource->SetSegmentDuration(2.5f);
  EXPECT_EQ(resource->GetIndexList(), "#EXTM3U\n#EXT-X-TARGETDURATION:2.5\n#EXTINF:2.5,\ns-0.ts\n");
  EXPECT_EQ(second->GetName(), "s-1.ts");
  EXPECT_EQ(second->GetPath(), m_path + "/stream-1/s-1.ts");
}

TEST_F(HttpLiveStreamStorageTest, ACompleteResourceWithoutSegmentsEndsAtOnce) {
  SmartPointer<HttpLiveStreamResource> resource = m_storage->CreateResource("stream-2", "http://a/v");
  resource->CreateNewSegment();  // abandoned while open
  resource->SetResourceComplete();
  EXPECT_FALSE(resource->WaitIndexReady(-1));
  EXPECT_EQ(resource->GetIndexList(), "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-ENDLIST\n");
}

TEST_F(HttpLiveStreamStorageTest, WaitIndexReadyBlocksUntilTheFirstSegmentIsClosed) {
  SmartPointer<HttpLiveStreamResource> resource = m_storage->CreateResource("stream-3", "http://a/v");
  SmartPointer<HttpLiveStreamSegment> first = resource->CreateNewSegment();
  quorvex::WaitableEvent entered(true);
  bool ready = false;
  std::thread waiter([&] {
    entered.Set();
    ready = resource->WaitIndexReady(-1);
  });
  ASSERT_TRUE(entered.WaitForTimeout(kWaitMs));
  // The guard is not held while waiting: the converter can go on.
  EXPECT_EQ(resource->GetIndexList(), "#EXTM3U\n#EXT-X-TARGETDURATION:10\n");
  first->SetDataComplete();
  resource->CreateNewSegment();
  waiter.join();
  EXPECT_TRUE(ready);
}

TEST_F(HttpLiveStreamStorageTest, FoldersArePrivateAndFilesGoWithTheirResource) {
  EXPECT_EQ(ModeOf(m_path), 0700u);
  SmartPointer<HttpLiveStreamResource> resource = m_storage->CreateResource("stream-4", "http://a/v");
  const std::string directory = m_path + "/stream-4";
  EXPECT_EQ(resource->GetDirectory(), directory);
  // The folder comes with the first segment.
  EXPECT_FALSE(Exists(directory));
  CompleteSegments(resource, 2);
  EXPECT_EQ(ModeOf(directory), 0700u);
  EXPECT_TRUE(Exists(directory + "/s-1.ts"));
  EXPECT_EQ(m_storage->QueryResourceByURL("http://a/v"), resource);
  EXPECT_EQ(m_storage->QueryResourceByName("stream-4"), resource);
  EXPECT_FALSE(m_storage->CreateResource("stream-4", "http://other"));
  EXPECT_FALSE(m_storage->CreateResource("stream-5", "http://a/v"));
  m_storage->ClearAll();
  // Still held here: it lives on, files and all.
  EXPECT_TRUE(Exists(directory + "/s-1.ts"));
  EXPECT_FALSE(m_storage->QueryResourceByName("stream-4"));
  resource = nullptr;
  EXPECT_FALSE(Exists(directory));
}

// The index waiters of a resource run once, when its first segment is
// closed or it ends, on the thread that makes it so; a waiter whose owner
// went first runs nothing and is dropped.
TEST_F(HttpLiveStreamStorageTest, IndexWaitersRunOnceWhenTheIndexIsReady) {
  struct Case {
    const char* name;
    bool byFirstSegment;  // else the resource ends
  } cases[] = {{"first segment closed", true}, {"resource ended", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmartPointer<HttpLiveStreamResource> resource =
        m_storage->CreateResource(std::string("wait-") + c.name, std::string("u-") + c.name);
    SmartPointer<HttpLiveStreamSegment> first = resource->CreateNewSegment();
    int runs = 0;
    quorvex::WeakFlagOwner waiter;
    {
      quorvex::WeakFlagOwner gone;
      resource->WhenIndexReady(gone, [&] { runs += 100; });
    }
    resource->WhenIndexReady(waiter, [&] { ++runs; });
    // The stale waiter is dropped when the next one comes.
    resource->WhenIndexReady(waiter, [&] { ++runs; });
    EXPECT_EQ(resource->GetIndexWaiterCountForTesting(), 2u);
    EXPECT_FALSE(resource->IsIndexReady());
    first->SetDataComplete();
    EXPECT_EQ(runs, 0);
    if (c.byFirstSegment) {
      resource->CreateNewSegment();
    } else {
      resource->SetResourceComplete();
    }
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(resource->IsIndexReady());
    EXPECT_EQ(resource->GetIndexWaiterCountForTesting(), 0u);
    resource->SetResourceComplete();
    EXPECT_EQ(runs, 2);
    // Once ready, a new waiter runs at once.
    resource->WhenIndexReady(waiter, [&] { ++runs; });
    EXPECT_EQ(runs, 3);
  }
}

// A conversion that stops early leaves its folder only when something in it
// can be played.
TEST_F(HttpLiveStreamStorageTest, AnAbandonedResourceKeepsItsFolderOnlyWhenPlayable) {
  SmartPointer<HttpLiveStreamResource> unplayable = m_storage->CreateResource("stream-6", "u6");
  Touch(unplayable->CreateNewSegment()->GetPath());
  ASSERT_TRUE(Exists(m_path + "/stream-6"));
  unplayable->Abandon();
  EXPECT_TRUE(unplayable->IsComplete());
  EXPECT_TRUE(unplayable->IsIndexReady());
  EXPECT_FALSE(Exists(m_path + "/stream-6"));

  SmartPointer<HttpLiveStreamResource> playable = m_storage->CreateResource("stream-7", "u7");
  CompleteSegments(playable, 1);
  Touch(playable->CreateNewSegment()->GetPath());
  playable->Abandon();
  EXPECT_TRUE(Exists(m_path + "/stream-7/s-0.ts"));
  EXPECT_EQ(playable->GetIndexList(), "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\ns-0.ts\n#EXT-X-ENDLIST\n");
}

// Each conversion fills a seek table of its own; the video's latest one
// that learnt key frames answers, and the tables go with their resources.
TEST_F(HttpLiveStreamStorageTest, SeekTablesAreFoundByVideoAndGoWithTheirResources) {
  SmartPointer<HttpLiveStreamResource> a1 = m_storage->CreateResource("a1", "a", "video-a");
  SmartPointer<HttpLiveStreamResource> b1 = m_storage->CreateResource("b1", "b", "video-b");
  SmartPointer<HttpLiveStreamResource> a2 = m_storage->CreateResource("a2", "a&seek", "video-a");
  SmartPointer<HttpLiveStreamResource> plain = m_storage->CreateResource("c1", "c");
  EXPECT_EQ(plain->GetVideoKey(), "c");
  EXPECT_FALSE(m_storage->QuerySeekTable("video-a"));
  a1->GetSeekTable()->InsertKeyFrames(0, 10);
  b1->GetSeekTable()->InsertKeyFrames(0, 20);
  EXPECT_EQ(m_storage->QuerySeekTable("video-a"), a1->GetSeekTable());
  EXPECT_EQ(m_storage->QuerySeekTable("video-b"), b1->GetSeekTable());
  a2->GetSeekTable()->InsertKeyFrames(0, 30);
  EXPECT_EQ(m_storage->QuerySeekTable("video-a"), a2->GetSeekTable());
  EXPECT_FALSE(m_storage->QuerySeekTable("c"));
  m_storage->ClearAll();
  EXPECT_FALSE(m_storage->QuerySeekTable("video-a"));
}

TEST_F(HttpLiveStreamStorageTest, EvictionBeyondTheLimitDeletesTheOldestResourcesFiles) {
  m_storage->SetMaxResourceCount(3);
  // Names chosen so that name order is not creation order.
  const char* names[] = {"stream-9", "stream-10", "stream-11"};
  for (const char* name : names) {
    SmartPointer<HttpLiveStreamResource> resource = m_storage->CreateResource(name, std::string("u-") + name);
    CompleteSegments(resource, 1);
  }
  EXPECT_TRUE(Exists(m_path + "/stream-9/s-0.ts"));
  ASSERT_TRUE(m_storage->CreateResource("stream-12", "u-stream-12"));
  EXPECT_EQ(m_storage->GetResourceCount(), 3u);
  EXPECT_FALSE(m_storage->QueryResourceByName("stream-9"));
  EXPECT_FALSE(Exists(m_path + "/stream-9/s-0.ts"));
  EXPECT_TRUE(Exists(m_path + "/stream-10/s-0.ts"));
  // The evicted name and URL are free again.
  EXPECT_TRUE(m_storage->CreateResource("stream-9", "u-stream-9"));
  EXPECT_FALSE(m_storage->QueryResourceByName("stream-10"));
  // No limit never evicts.
  m_storage->SetMaxResourceCount(0);
  for (int i = 20; i < 26; ++i) m_storage->CreateResource("stream-" + std::to_string(i), std::to_string(i));
  EXPECT_EQ(m_storage->GetResourceCount(), 9u);
}

TEST_F(HttpLiveStreamStorageTest, StoragePathIsAFolderOfTheAppsCachesOnly) {
  // The old content of an accepted folder is emptied; one trailing separator
  // is dropped.
  const std::string other = CachesDirectory() + "/v2";
  ASSERT_TRUE(FileSystem::Instance()->ForceCreateDirectory(other + "/old", 0700));
  Touch(other + "/old/f");
  ASSERT_TRUE(m_storage->InitStoragePath(other + "/"));
  EXPECT_EQ(m_storage->GetStoragePath(), other);
  EXPECT_FALSE(Exists(other + "/old"));
  ASSERT_TRUE(m_storage->InitStoragePath(other + "//"));
  EXPECT_EQ(m_storage->GetStoragePath(), other + "/");

  // Refused: nothing emptied, the path in force stays.
  const std::string outside = CachesDirectory() + "/../outside";
  ASSERT_TRUE(FileSystem::Instance()->ForceCreateDirectory(outside, 0700));
  Touch(outside + "/keep");
  for (const std::string& bad : {std::string(), std::string("/"), CachesDirectory(), CachesDirectory() + "/", outside,
                                 CachesDirectory() + "/x/../..", std::string("relative")}) {
    EXPECT_FALSE(m_storage->InitStoragePath(bad)) << bad;
  }
  EXPECT_TRUE(Exists(outside + "/keep"));
  EXPECT_EQ(m_storage->GetStoragePath(), other + "/");
}

TEST(HttpLiveStreamStorageNoPathTest, NoResourceWithoutAStorageFolder) {
  // A storage that never got a folder would put resources under the root.
  // Earlier tests set the process-wide storage's folder.
  if (!testing_support::InFreshProcess()) return;
  SmartPointer<HttpLiveStreamStorage> storage = HttpLiveStreamStorage::Instance();
  ASSERT_EQ(storage->GetStoragePath(), "");
  EXPECT_FALSE(storage->CreateResource("stream-0", "u"));
}

}  // namespace
