#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/Lock.h"
#include "base/SmartPointer.h"
#include "base/TickTimestamp.h"
#include "base/WaitableEvent.h"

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

// One converted video: a folder of segments, its playlist and how far the
// conversion has come. Counted; held by the storage's tables, by the
// converter filling it and by requests being served. Any thread: the
// segment tables are guarded by the resource's lock, which is never held
// while WaitIndexReady waits. Its destructor deletes its files and folder.
class HttpLiveStreamResource : public SmartObjectBase {
 public:
  HttpLiveStreamResource(const std::string& directory, const std::string& name, const std::string& url,
                         uint64_t sequence);
  ~HttpLiveStreamResource() override;

  const std::string& GetName() const { return m_name; }
  const std::string& GetURL() const { return m_url; }
  const std::string& GetDirectory() const { return m_directory; }
  TickTimestamp GetCreationTime() const { return m_creationTime; }
  uint64_t GetSequence() const { return m_sequence; }

  // Values of 0 or less keep the old duration.
  void SetSegmentDuration(float seconds);
  float GetSegmentDuration() const;
  // The next segment, empty once the resource is complete.
  SmartPointer<HttpLiveStreamSegment> CreateNewSegment();
  SmartPointer<HttpLiveStreamSegment> QuerySegmentByName(const std::string& name) const;
  void SetResourceComplete();
  bool IsComplete() const;
  // Waits (negative: without limit) until the first segment is complete or
  // the resource is; answers whether a complete first segment exists.
  bool WaitIndexReady(int timeoutMs);
  std::string GetIndexList() const;
  // Drops every segment and empties the folder; the resource stays usable.
  void Clear();

 private:
  const std::string m_directory;
  const std::string m_name;
  const std::string m_url;
  const TickTimestamp m_creationTime;
  const uint64_t m_sequence;
  mutable Lock m_lock;
  float m_segmentDuration GUARDED_BY(m_lock) = 10.0f;
  bool m_complete GUARDED_BY(m_lock) = false;
  std::map<std::string, SmartPointer<HttpLiveStreamSegment>> m_segmentsByName GUARDED_BY(m_lock);
  std::map<int, SmartPointer<HttpLiveStreamSegment>> m_segmentsByIndex GUARDED_BY(m_lock);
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
  // Empty when the name or URL is in use or no storage folder is set.
  SmartPointer<HttpLiveStreamResource> CreateResource(const std::string& name, const std::string& url);
  SmartPointer<HttpLiveStreamResource> QueryResourceByName(const std::string& name) const;
  SmartPointer<HttpLiveStreamResource> QueryResourceByURL(const std::string& url) const;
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
