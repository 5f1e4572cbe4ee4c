#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/FileSystem.h"
#include "base/Lock.h"
#include "remote/RxFontEngineRemote.h"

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
  bool OpenFace(RxFaceInfo* face, uint32_t pixelSize, bool fakeBold, bool fakeItalic) override NO_THREAD_SAFETY_ANALYSIS;
  void CloseFace() override NO_THREAD_SAFETY_ANALYSIS;
  const FontBitmap* GetFontBitmap(uint32_t glyph) override;
  const FontOutline* GetFontOutline(uint32_t glyph) override;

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

  ThreadData* CurrentThreadData();
  bool LoadCurrentFace();
  void EmboldenStrength(long& s, long& horizontal, long& vertical) const;
  void ReleaseThreadData(ThreadData* data);
  int OpenFaceFile(const RxFaceInfo& face) const;

  std::map<std::string, std::unique_ptr<RxFaceInfo>> m_faces;
  FileSystem::PathString m_fontDirectory;
  std::vector<std::string> m_fontFileNames;
  mutable Lock m_engineLock;
  std::unique_ptr<FreeType> m_ft;
  uint32_t m_pixelSize = 0;
  RxFaceInfo* m_currentFaceInfo = nullptr;
  bool m_fakeBold = false;
  bool m_fakeItalic = false;
  int m_directoryFd = -1;
  uint64_t m_serial;
  std::set<ThreadData*> m_threadData;
};

}  // namespace quorvex
