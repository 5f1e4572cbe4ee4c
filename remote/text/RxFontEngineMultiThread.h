#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/system/FileSystem.h"
#include "base/thread/Lock.h"
#include "remote/text/RxFontEngineRemote.h"

namespace quorvex {

// The FreeType font engine over one font directory. Faces are opened on
// demand by FreeType's cache manager (bounded by the byte budget), rendered
// glyphs are kept by its image cache, and fake bold and fake italic are
// applied to private copies and at load time, so cached glyphs stay unstyled.
//
// Face files: only a name of the directory's own listing ending in ".ttf",
// ".otf" or ".ttc", without '/', ".." or NUL, is opened, relative to the
// directory and never through a symbolic link.
//
// Threads: any thread; the recursive engine lock serialises whole glyph runs
// (held from OpenFace to CloseFace). Each thread's bitmap, outline and cache
// node live in that thread's own data. Ownership: owned by RxContext, which
// deletes it while holding the draw lock for writing; per-thread data of
// threads still alive is freed with the engine.
class RxFontEngineMultiThread : public RxFontEngineRemote {
 public:
  static constexpr uint32_t kDefaultByteBudget = 0x2000000;
  // FreeType allocations above this fail.
  static constexpr size_t kMaxAllocation = 0x6400000;

  RxFontEngineMultiThread(const FileSystem::PathString& fontDirectory, unsigned long byteBudget);
  ~RxFontEngineMultiThread() override;
  RxFontEngineMultiThread(const RxFontEngineMultiThread&) = delete;
  RxFontEngineMultiThread& operator=(const RxFontEngineMultiThread&) = delete;

  std::vector<std::string> GetFontFileNames() const override;
  RxFaceInfo* GetFaceInfo(const std::string& faceFileName) override;
  // The engine lock is held from a successful OpenFace to CloseFace, across calls.
  bool OpenFace(RxFaceInfo* face, uint32_t pixelSize, bool fakeBold, bool fakeItalic) override
      TRY_ACQUIRE(true, m_engineLock);
  void CloseFace() override RELEASE(m_engineLock);
  // Between OpenFace and CloseFace.
  const FontBitmap* GetFontBitmap(uint32_t glyph) override REQUIRES(m_engineLock);
  const FontOutline* GetFontOutline(uint32_t glyph) override REQUIRES(m_engineLock);

  // Whether a name from the server may name a file of the listing.
  static bool IsAcceptableFaceName(const std::string& name);
  // The names of a directory listing the engine keeps, in listing order.
  static std::vector<std::string> FilterFontFileNames(const std::vector<FileSystem::PathString>& listing);

  size_t GetThreadDataCountForTesting() const;

 private:
  struct FreeType;
  struct ThreadData;
  friend struct ThreadDataRegistry;
  friend struct FaceRequester;

  ThreadData* CurrentThreadData() REQUIRES(m_engineLock);
  bool LoadCurrentFace() REQUIRES(m_engineLock);
  void EmboldenStrength(long& s, long& horizontal, long& vertical) const REQUIRES(m_engineLock);
  void ReleaseThreadData(ThreadData* data);
  int OpenFaceFile(const RxFaceInfo& face) const;

  // Set at construction.
  FileSystem::PathString m_fontDirectory;
  int m_directoryFd = -1;
  uint64_t m_serial;

  mutable Lock m_engineLock;
  std::map<std::string, std::unique_ptr<RxFaceInfo>> m_faces GUARDED_BY(m_engineLock);
  std::vector<std::string> m_fontFileNames GUARDED_BY(m_engineLock);
  // The FreeType state: library, caches and the open face.
  std::unique_ptr<FreeType> m_ft PT_GUARDED_BY(m_engineLock);
  uint32_t m_pixelSize GUARDED_BY(m_engineLock) = 0;
  RxFaceInfo* m_currentFaceInfo GUARDED_BY(m_engineLock) = nullptr;
  bool m_fakeBold GUARDED_BY(m_engineLock) = false;
  bool m_fakeItalic GUARDED_BY(m_engineLock) = false;
  std::set<ThreadData*> m_threadData GUARDED_BY(m_engineLock);
};

}  // namespace quorvex
