#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "base/system/TickTimestamp.h"
#include "base/task/Closure.h"
#include "base/thread/Lock.h"
#include "base/thread/WaitableEvent.h"

namespace quorvex {

// One MPEG-TS file of a converted video, "s-<index>.ts" in its resource's
// folder. Counted; owned by its resource's tables and, while being
// written, by the converter. The file goes with the last reference. The
// complete flag may be set and read from any thread.
class HttpLiveStreamSegment : public SmartObjectBase {
 public:
  HttpLiveStreamSegment(const std::string& directory, int index);
  ~HttpLiveStreamSegment() override;

  void SetDataComplete();
  bool IsDataComplete() const;
  int GetIndex() const { return m_index; }
  const std::string& GetName() const { return m_name; }
  const std::string& GetPath() const { return m_path; }

 private:
  const int m_index;
  const std::string m_name;
  const std::string m_path;
  mutable Lock m_lock;
  bool m_dataComplete GUARDED_BY(m_lock) = false;
};

// What one conversion learnt about its source video for later seeks: the
// byte positions of its key frames by whole second, and the head of its
// file, in front of which a byte range from a key frame can be demuxed.
// Any thread: one lock guards both. Counted; owned by the resource of that
// conversion (and so dropped with it), held meanwhile by the converter
// filling it and by a seek reading it.
class VideoSeekTable : public SmartObjectBase {
 public:
  // Copies length bytes of data (none when data is null).
  void SetProbeData(const unsigned char* data, unsigned long length);
  // The held probe data; false when there is none.
  bool CopyProbeData(std::vector<unsigned char>* data) const;
  void InsertKeyFrames(long long time, long long position);
  bool HasKeyFrames() const;
  // Byte position of the key frame nearest time (seconds); -1 when the
  // table is empty or gives no bracket.
  long long QueryFilePosition(long long time) const;

 private:
  mutable Lock m_lock;
  std::vector<unsigned char> m_probeData GUARDED_BY(m_lock);
  bool m_hasProbeData GUARDED_BY(m_lock) = false;
  std::vector<std::pair<long long, long long>> m_keyFrames GUARDED_BY(m_lock);
};

// One converted video: a folder of segments, its playlist, how far the
// conversion has come and where it starts, and the seek table it fills.
// The folder is made with the first segment. Counted; held by the
// storage's tables, by the converter filling it and by requests being
// served. Any thread: its state is guarded by the resource's lock, which is
// never held while WaitIndexReady waits or an index waiter runs. Its
// destructor deletes its files and folder.
class HttpLiveStreamResource : public SmartObjectBase {
 public:
  // videoKey names the source video, whatever stretch of it is converted;
  // empty takes the URL.
  HttpLiveStreamResource(const std::string& directory, const std::string& name, const std::string& url,
                         uint64_t sequence, const std::string& videoKey = std::string());
  ~HttpLiveStreamResource() override;

  const std::string& GetName() const { return m_name; }
  const std::string& GetURL() const { return m_url; }
  const std::string& GetVideoKey() const { return m_videoKey; }
  const std::string& GetDirectory() const { return m_directory; }
  TickTimestamp GetCreationTime() const { return m_creationTime; }
  uint64_t GetSequence() const { return m_sequence; }
  const SmartPointer<VideoSeekTable>& GetSeekTable() const { return m_seekTable; }

  // Where the conversion starts: the seek time, and the head of the file
  // that goes in front of a body fetched from a key frame. Set before the
  // conversion starts; the head is handed over once.
  void SetSeekStart(int64_t milliseconds);
  int64_t GetSeekStart() const;
  void SetRestoredHead(const uint8_t* data, size_t length);
  std::vector<uint8_t> TakeRestoredHead();

  // Values of 0 or less keep the old duration.
  void SetSegmentDuration(float seconds);
  float GetSegmentDuration() const;
  // The next segment, empty once the resource is complete.
  SmartPointer<HttpLiveStreamSegment> CreateNewSegment();
  SmartPointer<HttpLiveStreamSegment> QuerySegmentByName(const std::string& name) const;
  void SetResourceComplete();
  bool IsComplete() const;
  // Ends a conversion that stopped early: the resource is complete, and
  // without a complete first segment (nothing in it could be played) its
  // files and folder go.
  void Abandon();
  // True once the first segment is complete or the resource is: from then
  // on the playlist's answer is known.
  bool IsIndexReady() const;
  bool HasCompleteFirstSegment() const;
  // Waits (negative: without limit) until the index is ready; answers
  // whether a complete first segment exists.
  bool WaitIndexReady(int timeoutMs);
  // Runs ready once the index is ready: at once on this thread when it
  // already is, else later on the thread that makes it so. Nothing runs once
  // owner was invalidated; such waiters are dropped at the next call.
  void WhenIndexReady(const WeakFlagOwner& owner, Closure ready);
  size_t GetIndexWaiterCountForTesting() const;
  std::string GetIndexList() const;
  // Drops every segment and empties the folder; the resource stays usable.
  void Clear();

 private:
  struct IndexWaiter {
    SmartPointer<WeakFlag> owner;
    Closure ready;
  };
  bool HasCompleteFirstSegmentLocked() const REQUIRES(m_lock);
  // Runs the waiters once the index has become ready; call without the lock.
  void NotifyIndexReady();

  const std::string m_directory;
  const std::string m_name;
  const std::string m_url;
  const std::string m_videoKey;
  const TickTimestamp m_creationTime;
  const uint64_t m_sequence;
  const SmartPointer<VideoSeekTable> m_seekTable;
  mutable Lock m_lock;
  float m_segmentDuration GUARDED_BY(m_lock) = 10.0f;
  bool m_complete GUARDED_BY(m_lock) = false;
  // Raised when the resource completes, or when a segment is begun after a
  // complete first one (its writer has closed it by then).
  bool m_indexReadyNow GUARDED_BY(m_lock) = false;
  bool m_folderMade GUARDED_BY(m_lock) = false;
  int64_t m_seekStart GUARDED_BY(m_lock) = 0;
  std::vector<uint8_t> m_restoredHead GUARDED_BY(m_lock);
  std::map<std::string, SmartPointer<HttpLiveStreamSegment>> m_segmentsByName GUARDED_BY(m_lock);
  std::map<int, SmartPointer<HttpLiveStreamSegment>> m_segmentsByIndex GUARDED_BY(m_lock);
  std::vector<IndexWaiter> m_indexWaiters GUARDED_BY(m_lock);
  WaitableEvent m_indexReady{true};
};

// The process-wide registry of converted videos, by resource name and by
// source URL, kept under one storage folder inside the app's caches.
//
// Threads: any; the tables are guarded by the storage's lock, released
// before a resource is destroyed or cleared. Ownership: one instance, made
// by the first Instance() and kept for the life of the process.
class HttpLiveStreamStorage : public SmartObjectBase {
 public:
  static SmartPointer<HttpLiveStreamStorage> Instance();

  // Empties and (re)creates the folder at path, mode 0700. Refused (false,
  // nothing touched) for an empty path, the root, and any path that is not
  // strictly inside the app's caches folder.
  bool InitStoragePath(const std::string& path);
  std::string GetStoragePath() const;
  // 0: no limit. Applies from the next creation.
  void SetMaxResourceCount(int count);
  // Empty when the name or URL is in use or no storage folder is set. An
  // empty videoKey takes the URL.
  SmartPointer<HttpLiveStreamResource> CreateResource(const std::string& name, const std::string& url,
                                                      const std::string& videoKey = std::string());
  SmartPointer<HttpLiveStreamResource> QueryResourceByName(const std::string& name) const;
  SmartPointer<HttpLiveStreamResource> QueryResourceByURL(const std::string& url) const;
  // The seek table of the video's latest conversion that learnt key frames;
  // null when none did.
  SmartPointer<VideoSeekTable> QuerySeekTable(const std::string& videoKey) const;
  size_t GetResourceCount() const;
  void ClearAll();

 private:
  HttpLiveStreamStorage() = default;

  mutable Lock m_lock;
  std::string m_storagePath GUARDED_BY(m_lock);
  int m_maxResourceCount GUARDED_BY(m_lock) = 0;
  uint64_t m_nextSequence GUARDED_BY(m_lock) = 0;
  std::map<std::string, SmartPointer<HttpLiveStreamResource>> m_resourcesByName GUARDED_BY(m_lock);
  std::map<std::string, SmartPointer<HttpLiveStreamResource>> m_resourcesByURL GUARDED_BY(m_lock);
};

}  // namespace quorvex
