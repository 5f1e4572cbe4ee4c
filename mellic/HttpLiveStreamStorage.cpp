#include "mellic/HttpLiveStreamStorage.h"

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <vector>

#include "base/FileSystem.h"

namespace quorvex {

namespace {

constexpr unsigned kPrivateFolderMode = 0700;

std::string SegmentName(int index) {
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
  std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
  if (error) return {};
  return resolved.lexically_normal();
}

// True when inner lies strictly below outer.
bool IsStrictlyInside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  for (; i != inner.end(); ++i) {
    if (!i->empty()) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// HttpLiveStreamSegment

HttpLiveStreamSegment::HttpLiveStreamSegment(const std::string& directory, int index)
    : m_index(index), m_name(SegmentName(index)), m_path(JoinPath(directory, m_name)) {}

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
                                               const std::string& url, uint64_t sequence)
    : m_directory(directory), m_name(name), m_url(url), m_creationTime(GetTickTimestamp()), m_sequence(sequence) {
  FileSystem::Instance()->ForceCreateDirectory(m_directory, kPrivateFolderMode);
}

HttpLiveStreamResource::~HttpLiveStreamResource() {
  Clear();
  FileSystem::Instance()->RemoveAllFilesInDirectory(m_directory);
  FileSystem::Instance()->RemoveFile(m_directory);
}

void HttpLiveStreamResource::SetSegmentDuration(float seconds) {
  if (!(seconds > 0)) return;
  ScopeLocker locker(m_lock);
  m_segmentDuration = seconds;
}

float HttpLiveStreamResource::GetSegmentDuration() const {
  ScopeLocker locker(m_lock);
  return m_segmentDuration;
}

SmartPointer<HttpLiveStreamSegment> HttpLiveStreamResource::CreateNewSegment() {
  ScopeLocker locker(m_lock);
  if (!m_segmentsByIndex.empty() && m_segmentsByIndex.begin()->second->IsDataComplete()) m_indexReady.Set();
  if (m_complete) return nullptr;
  const int index = m_segmentsByIndex.empty() ? 0 : m_segmentsByIndex.rbegin()->first + 1;
  SmartPointer<HttpLiveStreamSegment> segment(new HttpLiveStreamSegment(m_directory, index));
  m_segmentsByName[segment->GetName()] = segment;
  m_segmentsByIndex[index] = segment;
  return segment;
}

SmartPointer<HttpLiveStreamSegment> HttpLiveStreamResource::QuerySegmentByName(const std::string& name) const {
  ScopeLocker locker(m_lock);
  auto found = m_segmentsByName.find(name);
  return found == m_segmentsByName.end() ? nullptr : found->second;
}

void HttpLiveStreamResource::SetResourceComplete() {
  {
    ScopeLocker locker(m_lock);
    m_complete = true;
  }
  m_indexReady.Set();
}

bool HttpLiveStreamResource::IsComplete() const {
  ScopeLocker locker(m_lock);
  return m_complete;
}

bool HttpLiveStreamResource::WaitIndexReady(int timeoutMs) {
  if (timeoutMs < 0) {
    m_indexReady.Wait();
  } else {
    m_indexReady.WaitForTimeout(static_cast<uint32_t>(timeoutMs));
  }
  ScopeLocker locker(m_lock);
  return !m_segmentsByIndex.empty() && m_segmentsByIndex.begin()->second->IsDataComplete();
}

std::string HttpLiveStreamResource::GetIndexList() const {
  ScopeLocker locker(m_lock);
  std::ostringstream text;
  text << "#EXTM3U\n";
  text << "#EXT-X-TARGETDURATION:" << m_segmentDuration << "\n";
  for (const auto& [index, segment] : m_segmentsByIndex) {
    if (!segment->IsDataComplete()) break;
    text << "#EXTINF:" << m_segmentDuration << ",\n" << segment->GetName() << "\n";
  }
  if (m_complete) text << "#EXT-X-ENDLIST\n";
  return text.str();
}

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
  if (!copy.empty() && copy.back() == FileSystem::kPathSeparator) copy.pop_back();
  if (copy.empty()) return false;
  // The folder is emptied: only a folder of the app's own caches qualifies.
  const std::string caches = FileSystem::Instance()->GetSystemDirectory(FileSystem::kCachesDirectory).GetString();
  const std::filesystem::path resolved = Resolved(copy);
  if (caches.empty() || resolved.empty() || !IsStrictlyInside(resolved, Resolved(caches))) return false;
  FileSystem* files = FileSystem::Instance();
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
                                                                           const std::string& url) {
  SmartPointer<HttpLiveStreamResource> created;
  SmartPointer<HttpLiveStreamResource> evicted;
  {
    ScopeLocker locker(m_lock);
    if (m_storagePath.empty() || name.empty() || name.find(FileSystem::kPathSeparator) != std::string::npos ||
        name == "." || name == ".." || m_resourcesByName.count(name) || m_resourcesByURL.count(url)) {
      return nullptr;
    }
    created = new HttpLiveStreamResource(JoinPath(m_storagePath, name), name, url, m_nextSequence++);
    m_resourcesByName[name] = created;
    m_resourcesByURL[url] = created;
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

size_t HttpLiveStreamStorage::GetResourceCount() const {
  ScopeLocker locker(m_lock);
  return m_resourcesByName.size();
}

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
