/*
 * Keeps converted video segments as files, one folder per resource, and tracks which are finished
 * so that a playlist can be written from them. The storage finds resources by name and by URL and
 * evicts the oldest beyond a set count; CreateResource gives null until InitStoragePath has
 * succeeded. A resource hands out numbered segments, and its index becomes ready when a new
 * segment is asked for after the first was finished, or when the resource ends; waiters are then
 * called outside the lock. Files are tied to object lifetime: destroying a segment or resource
 * removes what it had on disk.
 */
#include "mellic/HttpLiveStreamStorage.h"

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <vector>

#include "base/system/FileSystem.h"

namespace quorvex {

namespace {

// Octal: the owning user alone may list, enter or write the folder.
constexpr unsigned kPrivateFolderMode = 0700;

std::string SegmentName(int index) {
  // The longest int takes 11 characters, so prefix, suffix and terminator bring the name to 17 at
  // most.
  char name[32];
  std::snprintf(name, sizeof name, "s-%d.ts", index);
  return name;
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  return directory + FileSystem::kPathSeparator + name;
}

// Lexically normalised absolute form with symbolic links of existing parts
// resolved; empty when it cannot be made.
std::filesystem::path Resolved(const std::string& path) {
  std::error_code error;
  // weakly_canonical accepts a path whose last parts do not exist, where canonical would fail; the
  // storage folder may not have been made yet.
  std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
  if (error) return {};
  return resolved.lexically_normal();
}

// True when inner lies strictly below outer.
bool IsStrictlyInside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    // Whole components are compared, so "/a/cache2" does not count as below "/a/cache", as a plain
    // text prefix test would have it.
    if (i == inner.end() || *i != *o) return false;
  }
  // Something has to be left over: equal paths give false, so the caches folder itself does not
  // qualify as storage.
  for (; i != inner.end(); ++i) {
    if (!i->empty()) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// VideoSeekTable

void VideoSeekTable::SetProbeData(const unsigned char* data, unsigned long length) {
  ScopeLocker locker(m_lock);
  m_probeData.clear();
  // Kept apart from the vector's size, so that data of length 0 counts as set while null means
  // none.
  m_hasProbeData = data != nullptr;
  if (data) m_probeData.assign(data, data + length);
}

bool VideoSeekTable::CopyProbeData(std::vector<unsigned char>* data) const {
  ScopeLocker locker(m_lock);
  if (!m_hasProbeData) return false;
  *data = m_probeData;
  return true;
}

// Key frames have to be added in ascending time: QueryFilePosition takes the first and last
// entries as its bounds and does not sort.
void VideoSeekTable::InsertKeyFrames(long long time, long long position) {
  ScopeLocker locker(m_lock);
  m_keyFrames.emplace_back(time, position);
}

bool VideoSeekTable::HasKeyFrames() const {
  ScopeLocker locker(m_lock);
  return !m_keyFrames.empty();
}

long long VideoSeekTable::QueryFilePosition(long long time) const {
  ScopeLocker locker(m_lock);
  // -1 tells the caller that no position is known; times outside the table are clamped to its
  // first or last key frame.
  if (m_keyFrames.empty()) return -1;
  if (time <= m_keyFrames.front().first) return m_keyFrames.front().second;
  if (time >= m_keyFrames.back().first) return m_keyFrames.back().second;
  for (size_t i = 0; i + 1 < m_keyFrames.size(); ++i) {
    const auto& a = m_keyFrames[i];
    const auto& b = m_keyFrames[i + 1];
    // Picks the nearer key frame, the earlier one on a tie. With frames at 1000 and 2000, time
    // 1400 and time 1500 both give the frame at 1000, and 1600 gives the one at 2000.
    if (a.first <= time && time <= b.first) return time - a.first <= b.first - time ? a.second : b.second;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// HttpLiveStreamSegment

HttpLiveStreamSegment::HttpLiveStreamSegment(const std::string& directory, int index)
    : m_index(index), m_name(SegmentName(index)), m_path(JoinPath(directory, m_name)) {}

// The file goes with the last reference, so dropping a segment from a resource's maps is enough to
// delete it unless someone still holds it.
HttpLiveStreamSegment::~HttpLiveStreamSegment() { FileSystem::Instance()->RemoveFile(m_path); }

void HttpLiveStreamSegment::SetDataComplete() {
  ScopeLocker locker(m_lock);
  m_dataComplete = true;
}

bool HttpLiveStreamSegment::IsDataComplete() const {
  ScopeLocker locker(m_lock);
  return m_dataComplete;
}

// ---------------------------------------------------------------------------
// HttpLiveStreamResource

HttpLiveStreamResource::HttpLiveStreamResource(const std::string& directory, const std::string& name,
                                               const std::string& url, uint64_t sequence,
                                               const std::string& videoKey)
    : m_directory(directory),
      m_name(name),
      m_url(url),
      m_videoKey(videoKey.empty() ? url : videoKey),
      m_creationTime(GetTickTimestamp()),
      m_sequence(sequence),
      m_seekTable(new VideoSeekTable()) {}

// Segments and stray files go before the folder, since a directory normally cannot be removed
// while it still holds files.
HttpLiveStreamResource::~HttpLiveStreamResource() {
  Clear();
  FileSystem::Instance()->RemoveAllFilesInDirectory(m_directory);
  FileSystem::Instance()->RemoveFile(m_directory);
}

void HttpLiveStreamResource::SetSegmentDuration(float seconds) {
  // Written as a negated comparison so that NaN is refused too; seconds <= 0 would let it through.
  if (!(seconds > 0)) return;
  ScopeLocker locker(m_lock);
  m_segmentDuration = seconds;
}

float HttpLiveStreamResource::GetSegmentDuration() const {
  ScopeLocker locker(m_lock);
  return m_segmentDuration;
}

void HttpLiveStreamResource::SetSeekStart(int64_t milliseconds) {
  ScopeLocker locker(m_lock);
  m_seekStart = milliseconds;
}

int64_t HttpLiveStreamResource::GetSeekStart() const {
  ScopeLocker locker(m_lock);
  return m_seekStart;
}

void HttpLiveStreamResource::SetRestoredHead(const uint8_t* data, size_t length) {
  ScopeLocker locker(m_lock);
  m_restoredHead.assign(data, data + length);
}

std::vector<uint8_t> HttpLiveStreamResource::TakeRestoredHead() {
  ScopeLocker locker(m_lock);
  // The move leaves the member empty, so a second call gets an empty vector.
  return std::move(m_restoredHead);
}

// Also the point where a finished first segment is noticed: SetDataComplete does not reach the
// resource, so the index turns ready when the converter comes for segment 1 after finishing
// segment 0. Returns null once the resource is complete.
SmartPointer<HttpLiveStreamSegment> HttpLiveStreamResource::CreateNewSegment() {
  SmartPointer<HttpLiveStreamSegment> segment;
  {
    ScopeLocker locker(m_lock);
    if (HasCompleteFirstSegmentLocked()) m_indexReadyNow = true;
    if (!m_complete) {
      // The folder is made with the first segment; if that fails, the flag stays false and the
      // next segment tries again.
      if (!m_folderMade) m_folderMade = FileSystem::Instance()->ForceCreateDirectory(m_directory, kPrivateFolderMode);
      const int index = m_segmentsByIndex.empty() ? 0 : m_segmentsByIndex.rbegin()->first + 1;
      segment = new HttpLiveStreamSegment(m_directory, index);
      m_segmentsByName[segment->GetName()] = segment;
      m_segmentsByIndex[index] = segment;
    }
  }
  // Called after the lock is released, as it takes m_lock itself and runs closures from outside.
  NotifyIndexReady();
  return segment;
}

SmartPointer<HttpLiveStreamSegment> HttpLiveStreamResource::QuerySegmentByName(const std::string& name) const {
  ScopeLocker locker(m_lock);
  auto found = m_segmentsByName.find(name);
  return found == m_segmentsByName.end() ? nullptr : found->second;
}

// Marks the index ready even when no segment was finished, so that a waiting playlist request is
// answered now instead of running into its time-out.
void HttpLiveStreamResource::SetResourceComplete() {
  {
    ScopeLocker locker(m_lock);
    m_complete = true;
    m_indexReadyNow = true;
  }
  NotifyIndexReady();
}

// Ends a resource whose conversion broke off. With a finished first segment the files stay and the
// playlist gets its end mark; otherwise they are removed. Setting m_complete first stops
// CreateNewSegment from handing out segments while the folder is emptied, and waiters are told
// last, when the outcome is settled.
void HttpLiveStreamResource::Abandon() {
  bool playable = false;
  {
    ScopeLocker locker(m_lock);
    m_complete = true;
    m_indexReadyNow = true;
    playable = HasCompleteFirstSegmentLocked();
  }
  if (!playable) {
    Clear();
    FileSystem::Instance()->RemoveFile(m_directory);
  }
  NotifyIndexReady();
}

bool HttpLiveStreamResource::HasCompleteFirstSegmentLocked() const {
  // Needs m_lock held, and takes the segment's own lock inside it. The map is ordered, so begin()
  // is the lowest index.
  return !m_segmentsByIndex.empty() && m_segmentsByIndex.begin()->second->IsDataComplete();
}

bool HttpLiveStreamResource::IsIndexReady() const {
  ScopeLocker locker(m_lock);
  return m_indexReadyNow;
}

bool HttpLiveStreamResource::HasCompleteFirstSegment() const {
  ScopeLocker locker(m_lock);
  return HasCompleteFirstSegmentLocked();
}

void HttpLiveStreamResource::NotifyIndexReady() {
  std::vector<IndexWaiter> waiters;
  {
    ScopeLocker locker(m_lock);
    if (!m_indexReadyNow) return;
    // Swapping the list out under the lock means that each waiter is taken once, though this
    // method runs again with every later segment.
    waiters.swap(m_indexWaiters);
  }
  m_indexReady.Set();
  for (IndexWaiter& waiter : waiters) {
    if (waiter.owner->IsValid()) waiter.ready();
  }
}

// The flag is tested and the waiter stored under one lock, the same one under which the flag is
// set, so no notice can fall in between. When the index is ready already, the closure runs at once
// on the caller's thread, after the lock is released.
void HttpLiveStreamResource::WhenIndexReady(const WeakFlagOwner& owner, Closure ready) {
  {
    ScopeLocker locker(m_lock);
    if (!m_indexReadyNow) {
      // Clears out waiters whose owners have gone, so that dropped requests do not pile up while
      // the index is not ready.
      std::erase_if(m_indexWaiters, [](const IndexWaiter& waiter) { return !waiter.owner->IsValid(); });
      m_indexWaiters.push_back({owner.GetFlag(), std::move(ready)});
      return;
    }
  }
  ready();
}

size_t HttpLiveStreamResource::GetIndexWaiterCountForTesting() const {
  ScopeLocker locker(m_lock);
  return m_indexWaiters.size();
}

bool HttpLiveStreamResource::IsComplete() const {
  ScopeLocker locker(m_lock);
  return m_complete;
}

// A negative time-out waits without limit. The result says whether the first segment is finished,
// not whether the event came: it is false for a resource that ended without one.
bool HttpLiveStreamResource::WaitIndexReady(int timeoutMs) {
  if (timeoutMs < 0) {
    m_indexReady.Wait();
  } else {
    m_indexReady.WaitForTimeout(static_cast<uint32_t>(timeoutMs));
  }
  ScopeLocker locker(m_lock);
  return HasCompleteFirstSegmentLocked();
}

std::string HttpLiveStreamResource::GetIndexList() const {
  ScopeLocker locker(m_lock);
  std::ostringstream text;
  text << "#EXTM3U\n";
  text << "#EXT-X-TARGETDURATION:" << m_segmentDuration << "\n";
  for (const auto& [index, segment] : m_segmentsByIndex) {
    // Stops at the first gap: with segments 0 and 1 finished and 2 still open, only "s-0.ts" and
    // "s-1.ts" are listed. The bare names resolve against the playlist's own address, which leads
    // back to this resource.
    if (!segment->IsDataComplete()) break;
    text << "#EXTINF:" << m_segmentDuration << ",\n" << segment->GetName() << "\n";
  }
  // Without this mark a player takes the stream as still growing and loads the playlist again.
  if (m_complete) text << "#EXT-X-ENDLIST\n";
  return text.str();
}

// Both maps hold a reference to each segment, so both are emptied, and this happens outside the
// lock because each destructor deletes a file. The sweep of the folder then removes whatever is
// left, including files of segments still referenced elsewhere.
void HttpLiveStreamResource::Clear() {
  std::map<std::string, SmartPointer<HttpLiveStreamSegment>> byName;
  std::map<int, SmartPointer<HttpLiveStreamSegment>> byIndex;
  {
    ScopeLocker locker(m_lock);
    byName.swap(m_segmentsByName);
    byIndex.swap(m_segmentsByIndex);
  }
  byName.clear();
  byIndex.clear();
  FileSystem::Instance()->RemoveAllFilesInDirectory(m_directory);
}

// ---------------------------------------------------------------------------
// HttpLiveStreamStorage

SmartPointer<HttpLiveStreamStorage> HttpLiveStreamStorage::Instance() {
  static SmartPointer<HttpLiveStreamStorage> s_storage(new HttpLiveStreamStorage());
  return s_storage;
}

bool HttpLiveStreamStorage::InitStoragePath(const std::string& path) {
  std::string copy = path;
  // One trailing separator is dropped, so a path that is only a separator becomes empty and is
  // refused.
  if (!copy.empty() && copy.back() == FileSystem::kPathSeparator) copy.pop_back();
  if (copy.empty()) return false;
  // The folder is emptied: only a folder of the app's own caches qualifies.
  const std::string caches = FileSystem::Instance()->GetSystemDirectory(FileSystem::kCachesDirectory).GetString();
  const std::filesystem::path resolved = Resolved(copy);
  if (caches.empty() || resolved.empty() || !IsStrictlyInside(resolved, Resolved(caches))) return false;
  FileSystem* files = FileSystem::Instance();
  // Whatever an earlier run left behind is deleted before the folder is used. m_storagePath
  // changes only once the folder exists, so a failure leaves the former value in place.
  files->RemoveAllFilesInDirectory(copy);
  if (!files->ForceCreateDirectory(copy, kPrivateFolderMode)) return false;
  ScopeLocker locker(m_lock);
  m_storagePath = copy;
  return true;
}

std::string HttpLiveStreamStorage::GetStoragePath() const {
  ScopeLocker locker(m_lock);
  return m_storagePath;
}

void HttpLiveStreamStorage::SetMaxResourceCount(int count) {
  ScopeLocker locker(m_lock);
  m_maxResourceCount = count;
}

SmartPointer<HttpLiveStreamResource> HttpLiveStreamStorage::CreateResource(const std::string& name,
                                                                           const std::string& url,
                                                                           const std::string& videoKey) {
  SmartPointer<HttpLiveStreamResource> created;
  SmartPointer<HttpLiveStreamResource> evicted;
  {
    ScopeLocker locker(m_lock);
    // The name becomes a folder below the storage path, so a separator, "." or ".." would lead out
    // of it or to the storage itself. Name and URL must both be new, which keeps the two maps in
    // step.
    if (m_storagePath.empty() || name.empty() || name.find(FileSystem::kPathSeparator) != std::string::npos ||
        name == "." || name == ".." || m_resourcesByName.count(name) || m_resourcesByURL.count(url)) {
      return nullptr;
    }
    created = new HttpLiveStreamResource(JoinPath(m_storagePath, name), name, url, m_nextSequence++, videoKey);
    m_resourcesByName[name] = created;
    m_resourcesByURL[url] = created;
    // A limit of zero or less means no limit. The new resource has the highest sequence and so is
    // not the one evicted: with a limit of 2 and sequences 3, 4 and 5 present, 3 goes.
    if (m_maxResourceCount > 0 && m_resourcesByName.size() > static_cast<size_t>(m_maxResourceCount)) {
      // The oldest by creation order: a wall clock set back cannot make a
      // new resource look old.
      for (const auto& [key, resource] : m_resourcesByName) {
        if (!evicted || resource->GetSequence() < evicted->GetSequence()) evicted = resource;
      }
      m_resourcesByName.erase(evicted->GetName());
      m_resourcesByURL.erase(evicted->GetURL());
    }
  }
  // Deletes the files outside the lock, so lookups are not held up. This happens even if a request
  // still holds the resource, which then has no segments left.
  if (evicted) evicted->Clear();
  return created;
}

SmartPointer<HttpLiveStreamResource> HttpLiveStreamStorage::QueryResourceByName(const std::string& name) const {
  ScopeLocker locker(m_lock);
  auto found = m_resourcesByName.find(name);
  return found == m_resourcesByName.end() ? nullptr : found->second;
}

SmartPointer<HttpLiveStreamResource> HttpLiveStreamStorage::QueryResourceByURL(const std::string& url) const {
  ScopeLocker locker(m_lock);
  auto found = m_resourcesByURL.find(url);
  return found == m_resourcesByURL.end() ? nullptr : found->second;
}

// Several resources can share a video key; the newest that has key frames wins, so a conversion
// that has found none yet does not hide an older, usable table. The table is counted and outlives
// the eviction of its resource.
SmartPointer<VideoSeekTable> HttpLiveStreamStorage::QuerySeekTable(const std::string& videoKey) const {
  SmartPointer<HttpLiveStreamResource> latest;
  {
    ScopeLocker locker(m_lock);
    for (const auto& [name, resource] : m_resourcesByName) {
      if (resource->GetVideoKey() != videoKey || !resource->GetSeekTable()->HasKeyFrames()) continue;
      if (!latest || resource->GetSequence() > latest->GetSequence()) latest = resource;
    }
  }
  return latest ? latest->GetSeekTable() : nullptr;
}

size_t HttpLiveStreamStorage::GetResourceCount() const {
  ScopeLocker locker(m_lock);
  return m_resourcesByName.size();
}

// The swapped maps are destroyed on return, after the lock is released, because the resources'
// destructors delete files. A resource held elsewhere keeps its files until that reference goes.
void HttpLiveStreamStorage::ClearAll() {
  std::map<std::string, SmartPointer<HttpLiveStreamResource>> byName;
  std::map<std::string, SmartPointer<HttpLiveStreamResource>> byURL;
  {
    ScopeLocker locker(m_lock);
    byName.swap(m_resourcesByName);
    byURL.swap(m_resourcesByURL);
  }
}

}  // namespace quorvex
