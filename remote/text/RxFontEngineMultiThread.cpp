/*
 * Turns glyph ids into bitmaps or vector paths with FreeType, for faces picked by file name from
 * one directory. OpenFace takes the engine lock, stores the face, size and style in shared state
 * and loads the face; glyph requests then read that state until CloseFace clears it and releases
 * the lock. Plain and bold bitmaps come from FreeType's image cache, while italic bitmaps and
 * outlines are loaded afresh. Results live in per-thread records that both the thread and the
 * engine know, and a registry of live engines decides which side frees them.
 */
#include "remote/text/RxFontEngineMultiThread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_BITMAP_H
#include FT_CACHE_H
#include FT_GLYPH_H
#include FT_MODULE_H
#include FT_OUTLINE_H
#include FT_SYSTEM_H

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "base/memory/MemoryBucketManager.h"
#include "base/system/PlatformUtil.h"

namespace quorvex {

namespace {

constexpr FT_Int32 kBitmapLoadFlags = FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT;  // 0x10004
constexpr FT_Int32 kOutlineLoadFlags = FT_LOAD_TARGET_LIGHT;                  // 0x10000
// A 16.16 fraction of 0.25: a point 64 units above the baseline moves 16 units to the right.
constexpr FT_Fixed kItalicShear = 0x4000;

std::atomic<int32_t> g_nextFaceId{1};
// Serials, unlike engine addresses, are not reused, so a thread's entry for a dead engine cannot
// be mistaken for one of a new engine.
std::atomic<uint64_t> g_nextEngineSerial{1};

// FreeType takes null as out of memory and fails the operation, so an oversized request from a
// damaged font ends as a load error.
void* FTBucketMalloc(FT_Memory, long size) {
  if (size <= 0 || static_cast<unsigned long>(size) > RxFontEngineMultiThread::kMaxAllocation) return nullptr;
  return BucketMalloc(static_cast<size_t>(size));
}

void FTBucketFree(FT_Memory, void* block) { BucketFree(block); }

// On a null result FreeType still owns the old block, which is why the size check returns before
// touching it.
void* FTBucketRealloc(FT_Memory, long, long newSize, void* block) {
  if (newSize <= 0 || static_cast<unsigned long>(newSize) > RxFontEngineMultiThread::kMaxAllocation) return nullptr;
  return BucketRealloc(block, static_cast<size_t>(newSize));
}

bool EndsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// A font file read through a descriptor opened without following links.
unsigned long StreamRead(FT_Stream stream, unsigned long offset, unsigned char* buffer, unsigned long count) {
  const int fd = static_cast<int>(stream->descriptor.value);
  if (count == 0) return offset <= stream->size ? 0 : 1;  // a seek: 0 is success
  unsigned long done = 0;
  while (done < count) {
    // Reads at an explicit offset, so the descriptor's own file position plays no part.
    const ssize_t n = pread(fd, buffer + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // At the end of the file or on an error the count comes back short, which FreeType treats as a
    // failed read.
    if (n <= 0) break;
    done += static_cast<unsigned long>(n);
  }
  return done;
}

// Frees the record that FaceRequester::Request allocated with new, along with its descriptor.
void StreamClose(FT_Stream stream) {
  close(static_cast<int>(stream->descriptor.value));
  delete stream;
}

// Which engines are alive, so that a thread's exit releases its data only
// through an engine that still exists.
std::mutex& EngineRegistryLock() {
  static std::mutex lock;
  return lock;
}

std::map<uint64_t, RxFontEngineMultiThread*>& EngineRegistry() {
  // Never destroyed, so a thread that exits during process shutdown can still search it.
  static auto* engines = new std::map<uint64_t, RxFontEngineMultiThread*>();
  return *engines;
}

}  // namespace

struct RxFontEngineMultiThread::FreeType {
  FT_MemoryRec_* memory = nullptr;
  FT_Library library = nullptr;
  FTC_Manager manager = nullptr;
  FTC_ImageCache imageCache = nullptr;
  FTC_ScalerRec scaler{};
  // Borrowed from the cache manager, not owned. Null means that the face must be looked up before
  // use.
  FT_Face currentFace = nullptr;
  // The identity in 16.16; xy is the one element that changes, for fake italic.
  FT_Matrix matrix{0x10000, 0, 0, 0x10000};
};

// Holds what the last returned bitmap points into: the cache node pins the cached pixels, and the
// glyph copy owns the emboldened ones. A plain or bold result therefore lasts until the same
// thread's next plain or bold request to this engine.
struct RxFontEngineMultiThread::ThreadData {
  RxFontEngineMultiThread* engine = nullptr;
  FontBitmap bitmap;
  FontOutline outline;
  FTC_Node cacheNode = nullptr;
  FT_Glyph glyphCopy = nullptr;
};

// Per thread: this thread's data for each engine serial. At thread exit each
// entry of a live engine is handed back to it; entries of dead engines were
// freed by their engine and are only forgotten.
struct ThreadDataRegistry {
  std::map<uint64_t, RxFontEngineMultiThread::ThreadData*> entries;

  ~ThreadDataRegistry() {
    // Held across the release, so an engine found here cannot be destroyed meanwhile: its
    // destructor needs this lock first. The order is registry lock, then engine lock.
    std::lock_guard<std::mutex> guard(EngineRegistryLock());
    for (auto& [serial, data] : entries) {
      auto it = EngineRegistry().find(serial);
      if (it != EngineRegistry().end()) it->second->ReleaseThreadData(data);
    }
  }
};

// Opens a face for FreeType's cache manager: the first face of the file,
// read through a descriptor that did not follow a link.
struct FaceRequester {
  // Called by the cache manager when it needs a face it does not hold open. The face id is the
  // RxFaceInfo pointer itself, and the request data is the engine passed to FTC_Manager_New.
  static FT_Error Request(FTC_FaceID faceId, FT_Library library, FT_Pointer requestData, FT_Face* face) {
    auto* info = static_cast<RxFaceInfo*>(faceId);
    auto* engine = static_cast<RxFontEngineMultiThread*>(requestData);
    const char* path = info->path.GetString().c_str();
    const int fd = engine->OpenFaceFile(*info);
    if (fd < 0) {
      DebugStringPrintf("RxFontEngineMultiThread: unable to open font file '%s'", path);
      return FT_Err_Cannot_Open_Resource;
    }
    struct stat st;
    fstat(fd, &st);
    auto* stream = new FT_StreamRec();
    stream->size = static_cast<unsigned long>(st.st_size);
    stream->descriptor.value = fd;
    stream->read = StreamRead;
    stream->close = StreamClose;
    FT_Open_Args args{};
    // Makes FreeType read through the stream instead of opening a path by itself.
    args.flags = FT_OPEN_STREAM;
    args.stream = stream;
    // FreeType closes the stream (descriptor and record) itself, on failure too.
    const FT_Error error = FT_Open_Face(library, &args, 0, face);
    if (error == FT_Err_Unknown_File_Format) {
      DebugStringPrintf("RxFontEngineMultiThread: unknown file format '%s'", path);
    } else if (error != 0) {
      DebugStringPrintf("RxFontEngineMultiThread: unable to open font file '%s'", path);
    }
    return error;
  }
};

namespace {
thread_local ThreadDataRegistry t_threadData;

int MoveToFunc(const FT_Vector* to, void* user);
int LineToFunc(const FT_Vector* to, void* user);
int ConicToFunc(const FT_Vector* control, const FT_Vector* to, void* user);
int CubicToFunc(const FT_Vector* control1, const FT_Vector* control2, const FT_Vector* to, void* user);

// Converts 26.6 fixed point to whole pixels and flips y, since FreeType's y points up. The shift
// rounds down after the negation: (100, 100) becomes (1, -2).
platform::Point ToPathPoint(const FT_Vector* v) {
  return {static_cast<double>(v->x >> 6), static_cast<double>(-v->y >> 6)};
}

// For this and the other callbacks, returning 0 lets the decomposition go on; another value would
// stop it.
int MoveToFunc(const FT_Vector* to, void* user) {
  static_cast<platform::MutablePath*>(user)->MoveTo(ToPathPoint(to));
  return 0;
}

int LineToFunc(const FT_Vector* to, void* user) {
  static_cast<platform::MutablePath*>(user)->AddLineTo(ToPathPoint(to));
  return 0;
}

int ConicToFunc(const FT_Vector* control, const FT_Vector* to, void* user) {
  static_cast<platform::MutablePath*>(user)->AddQuadCurveTo(ToPathPoint(control), ToPathPoint(to));
  return 0;
}

int CubicToFunc(const FT_Vector* control1, const FT_Vector* control2, const FT_Vector* to, void* user) {
  static_cast<platform::MutablePath*>(user)->AddCurveTo(ToPathPoint(control1), ToPathPoint(control2),
                                                        ToPathPoint(to));
  return 0;
}

}  // namespace

// A NUL inside the string would cut the name short once it is passed as a C string. The ".." test
// matches anywhere, so "a..b.ttf" is refused too, even when it is in the listing.
bool RxFontEngineMultiThread::IsAcceptableFaceName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
         name.find("..") == std::string::npos;
}

std::vector<std::string> RxFontEngineMultiThread::FilterFontFileNames(
    const std::vector<FileSystem::PathString>& listing) {
  std::vector<std::string> names;
  for (const FileSystem::PathString& entry : listing) {
    const std::string& name = entry.GetString();
    // The comparison is case-sensitive: "A.TTF" is left out.
    if (name.size() >= 4 && (EndsWith(name, ".ttf") || EndsWith(name, ".otf") || EndsWith(name, ".ttc"))) {
      names.push_back(name);
    }
  }
  return names;
}

RxFontEngineMultiThread::RxFontEngineMultiThread(const FileSystem::PathString& fontDirectory,
                                                 unsigned long byteBudget)
    : m_fontDirectory(fontDirectory), m_serial(g_nextEngineSerial++), m_ft(std::make_unique<FreeType>()) {
  m_fontFileNames = FilterFontFileNames(FileSystem::Instance()->GetFilesInDirectory(fontDirectory));
  if (m_fontFileNames.empty()) {
    DebugStringPrintf("RxFontEngineMultiThread: WARNING! No font files were found in '%s'.",
                      fontDirectory.GetString().c_str());
  }
  // Kept open for the engine's life, so face files are opened relative to this directory even if
  // its path later names another one.
  m_directoryFd = open(fontDirectory.GetString().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

  m_ft->memory = static_cast<FT_MemoryRec_*>(BucketMalloc(sizeof(FT_MemoryRec_)));
  if (m_ft->memory) {
    m_ft->memory->user = nullptr;
    m_ft->memory->alloc = FTBucketMalloc;
    m_ft->memory->free = FTBucketFree;
    m_ft->memory->realloc = FTBucketRealloc;
    // If the library or the manager cannot be made, the manager stays null and every OpenFace
    // fails in LoadCurrentFace.
    if (FT_New_Library(m_ft->memory, &m_ft->library) == 0) {
      FT_Add_Default_Modules(m_ft->library);
      // The two zeros select FreeType's default limits for open faces and sizes. If just the image
      // cache fails, outlines and italic bitmaps still work, as they do not use it.
      if (FTC_Manager_New(m_ft->library, 0, 0, byteBudget, FaceRequester::Request, this, &m_ft->manager) != 0 ||
          FTC_ImageCache_New(m_ft->manager, &m_ft->imageCache) != 0) {
        m_ft->imageCache = nullptr;
      }
    } else {
      m_ft->library = nullptr;
    }
  }
  m_ft->scaler.face_id = nullptr;
  m_ft->scaler.width = 0;
  m_ft->scaler.height = 0;
  // Sizes are in pixels, so the resolutions are not used; a width of 0 means the same as the
  // height.
  m_ft->scaler.pixel = 1;
  m_ft->scaler.x_res = 0;
  m_ft->scaler.y_res = 0;

  // Registered last, so other threads can find the engine only once it is fully built.
  std::lock_guard<std::mutex> guard(EngineRegistryLock());
  EngineRegistry()[m_serial] = this;
}

RxFontEngineMultiThread::~RxFontEngineMultiThread() {
  {
    // Leaves the registry before anything is freed: a thread exiting from now on no longer finds
    // this engine and leaves its data to the loop below. The lock is dropped before the engine
    // lock is taken, which avoids waiting on both.
    std::lock_guard<std::mutex> guard(EngineRegistryLock());
    EngineRegistry().erase(m_serial);
  }
  {
    ScopeLocker locker(m_engineLock);
    std::set<ThreadData*> all;
    all.swap(m_threadData);
    for (ThreadData* data : all) {
      // Nodes and glyph copies go back while the manager and library they belong to still exist.
      if (data->cacheNode) FTC_Node_Unref(data->cacheNode, m_ft->manager);
      if (data->glyphCopy) FT_Done_Glyph(data->glyphCopy);
      delete data;
    }
  }
  // This thread's entry would otherwise name a dead engine under a serial
  // that is never reused; other threads' entries are forgotten the same way.
  t_threadData.entries.erase(m_serial);
  // The order matters: the manager uses the library, and the library frees its memory through the
  // memory record, which therefore goes last.
  if (m_ft->manager) FTC_Manager_Done(m_ft->manager);
  if (m_ft->library) FT_Done_Library(m_ft->library);
  BucketFree(m_ft->memory);
  if (m_directoryFd >= 0) close(m_directoryFd);
}

std::vector<std::string> RxFontEngineMultiThread::GetFontFileNames() const {
  ScopeLocker locker(m_engineLock);
  return m_fontFileNames;
}

RxFaceInfo* RxFontEngineMultiThread::GetFaceInfo(const std::string& faceFileName) {
  if (!IsAcceptableFaceName(faceFileName)) return nullptr;
  ScopeLocker locker(m_engineLock);
  auto it = m_faces.find(faceFileName);
  if (it != m_faces.end()) return it->second.get();
  bool listed = false;
  // The name must equal an entry of the listing taken at construction, so files added later are
  // not found.
  for (const std::string& name : m_fontFileNames) listed = listed || name == faceFileName;
  if (!listed) return nullptr;
  auto face = std::make_unique<RxFaceInfo>();
  face->name = faceFileName;
  face->path = m_fontDirectory.Append(FileSystem::PathString(faceFileName));
  face->faceId = g_nextFaceId++;
  // The map keeps the object for the engine's life, so the pointer stays valid for callers and can
  // serve as FreeType's face id.
  RxFaceInfo* raw = face.get();
  m_faces.emplace(faceFileName, std::move(face));
  return raw;
}

int RxFontEngineMultiThread::OpenFaceFile(const RxFaceInfo& face) const {
  if (m_directoryFd < 0) return -1;
  // O_NOFOLLOW makes the open fail when the name is a symbolic link.
  const int fd = openat(m_directoryFd, face.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  // Checks the opened descriptor rather than the name, so the file tested is the one that will be
  // read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}


bool RxFontEngineMultiThread::LoadCurrentFace() {
  if (!m_ft->manager) return false;
  FT_Size size = nullptr;
  // Opens the face through FaceRequester if the manager does not hold it, and selects the scaler's
  // size on it.
  if (FTC_Manager_LookupSize(m_ft->manager, &m_ft->scaler, &size) != 0 || !size) return false;
  m_ft->currentFace = size->face;
  m_ft->matrix.xy = m_fakeItalic ? kItalicShear : 0;
  // Set on every load, because the manager shares one face object between runs of different
  // styles.
  FT_Set_Transform(m_ft->currentFace, &m_ft->matrix, nullptr);
  return true;
}

// The lock is kept on success alone: after false the caller must not call CloseFace, and after
// true it must call it exactly once on the same thread.
bool RxFontEngineMultiThread::OpenFace(RxFaceInfo* face, uint32_t pixelSize, bool fakeBold, bool fakeItalic) {
  if (!face || pixelSize == 0) return false;
  m_engineLock.Enter();
  m_fakeBold = fakeBold;
  m_fakeItalic = fakeItalic;
  m_currentFaceInfo = face;
  m_pixelSize = pixelSize;
  m_ft->scaler.face_id = face;
  m_ft->scaler.height = pixelSize;
  m_ft->currentFace = nullptr;
  // Loaded now whatever the style, so that a face that cannot be opened is
  // known before any glyph is drawn and the caller can use other outlines.
  if (!LoadCurrentFace()) {
    m_engineLock.Leave();
    return false;
  }
  return true;
}

void RxFontEngineMultiThread::CloseFace() {
  // The face stays in the manager's cache, so a shear left on it would slant glyphs that the image
  // cache loads from it later.
  if (m_ft->currentFace && m_fakeItalic) {
    m_ft->matrix.xy = 0;
    FT_Set_Transform(m_ft->currentFace, &m_ft->matrix, nullptr);
  }
  m_ft->currentFace = nullptr;
  m_currentFaceInfo = nullptr;
  // Last, since the state cleared above belongs to the next run as soon as the lock is free.
  m_engineLock.Leave();
}

RxFontEngineMultiThread::ThreadData* RxFontEngineMultiThread::CurrentThreadData() {
  // A reference into the thread's own map, so the assignment below also registers the new record
  // there. The engine's set holds the same pointer and lets the destructor free it.
  ThreadData*& slot = t_threadData.entries[m_serial];
  if (!slot) {
    slot = new ThreadData();
    slot->engine = this;
    m_threadData.insert(slot);
  }
  return slot;
}

void RxFontEngineMultiThread::ReleaseThreadData(ThreadData* data) {
  ScopeLocker locker(m_engineLock);
  // Being in the set means not yet freed, so a record is deleted once at most.
  if (m_threadData.erase(data) == 0) return;
  if (data->cacheNode) FTC_Node_Unref(data->cacheNode, m_ft->manager);
  if (data->glyphCopy) FT_Done_Glyph(data->glyphCopy);
  delete data;
}

size_t RxFontEngineMultiThread::GetThreadDataCountForTesting() const {
  ScopeLocker locker(m_engineLock);
  return m_threadData.size();
}

// Derives the bold strength from the em size in 26.6 pixels, one 36th of it, cut to whole pixels
// but at least one pixel horizontally. At 80 pixels the em is 5120, s is 142, and both strengths
// are 128. At 20 pixels s is 35, giving 64 horizontally and 0 vertically.
void RxFontEngineMultiThread::EmboldenStrength(long& s, long& horizontal, long& vertical) const {
  FT_Face face = m_ft->currentFace;
  const FT_Long em = FT_MulFix(face->units_per_EM, face->size->metrics.y_scale);
  s = em / 36;
  const long strength = s & ~63L;
  horizontal = strength ? strength : 64;
  vertical = strength;
}

const RxFontEngineRemote::FontBitmap* RxFontEngineMultiThread::GetFontBitmap(uint32_t glyph) {
  if (!m_ft->currentFace && !LoadCurrentFace()) return nullptr;
  ThreadData* data = CurrentThreadData();
  FT_Bitmap* bitmap = nullptr;
  FT_Int left = 0;
  FT_Int top = 0;
  if (m_fakeItalic) {
    // Bypasses the image cache, whose key holds the scaler, flags and glyph but not the shear; a
    // slanted glyph stored there would be served to upright text.
    if (FT_Load_Glyph(m_ft->currentFace, glyph, kBitmapLoadFlags) != 0) return nullptr;
    FT_GlyphSlot slot = m_ft->currentFace->glyph;
    if (slot->format != FT_GLYPH_FORMAT_BITMAP) return nullptr;
    bitmap = &slot->bitmap;
    left = slot->bitmap_left;
    top = slot->bitmap_top;
  } else {
    // Drops this thread's previous result before the lookup, so that a thread pins one cache node
    // at a time for this engine.
    if (data->cacheNode) {
      FTC_Node_Unref(data->cacheNode, m_ft->manager);
      data->cacheNode = nullptr;
    }
    if (data->glyphCopy) {
      FT_Done_Glyph(data->glyphCopy);
      data->glyphCopy = nullptr;
    }
    FT_Glyph cached = nullptr;
    // A successful lookup returns the node with a reference, which keeps the pixels from being
    // evicted while the caller reads them.
    if (!m_ft->imageCache ||
        FTC_ImageCache_LookupScaler(m_ft->imageCache, &m_ft->scaler, kBitmapLoadFlags, glyph, &cached,
                                    &data->cacheNode) != 0 ||
        !cached) {
      // No reference was gained, so the field must not be left for a later unref.
      data->cacheNode = nullptr;
      return nullptr;
    }
    if (cached->format != FT_GLYPH_FORMAT_BITMAP) {
      FTC_Node_Unref(data->cacheNode, m_ft->manager);
      data->cacheNode = nullptr;
      return nullptr;
    }
    FT_Glyph use = cached;
    if (m_fakeBold) {
      // Emboldening rewrites the bitmap, so it works on a copy; the cached glyph stays plain for
      // other callers.
      if (FT_Glyph_Copy(cached, &data->glyphCopy) != 0) {
        data->glyphCopy = nullptr;
        return nullptr;
      }
      use = data->glyphCopy;
    }
    auto* bitmapGlyph = reinterpret_cast<FT_BitmapGlyph>(use);
    bitmap = &bitmapGlyph->bitmap;
    left = bitmapGlyph->left;
    top = bitmapGlyph->top;
  }
  if (m_fakeBold) {
    long s = 0, horizontal = 0, vertical = 0;
    EmboldenStrength(s, horizontal, vertical);
    if (FT_Bitmap_Embolden(m_ft->library, bitmap, horizontal, vertical) != 0) return nullptr;
    // Emboldening adds rows above the glyph, so its top rises by the same whole pixels: s of 142
    // adds 2, and s of 35 adds none.
    top += static_cast<FT_Int>(s >> 6);
  }
  FontBitmap& out = data->bitmap;
  out.buffer = bitmap->buffer;
  out.width = static_cast<int32_t>(bitmap->width);
  out.rows = static_cast<int32_t>(bitmap->rows);
  out.pitch = bitmap->pitch;
  // The pitch is negative for bitmaps stored bottom row first, so its magnitude is used: 12 rows
  // at pitch -16 make 192 bytes.
  out.byteCount = static_cast<uint32_t>(bitmap->rows) * static_cast<uint32_t>(bitmap->pitch < 0 ? -bitmap->pitch : bitmap->pitch);
  out.left = left;
  out.top = top;
  out.format = 0x62697473;
  out.pixelMode = static_cast<int32_t>(static_cast<signed char>(bitmap->pixel_mode));
  return &out;
}

const RxFontEngineRemote::FontOutline* RxFontEngineMultiThread::GetFontOutline(uint32_t glyph) {
  if (!m_ft->currentFace && !LoadCurrentFace()) return nullptr;
  // Loaded without the render flag, so the slot keeps its outline, already hinted and slanted by
  // the face's transform.
  if (FT_Load_Glyph(m_ft->currentFace, glyph, kOutlineLoadFlags) != 0) return nullptr;
  FT_GlyphSlot slot = m_ft->currentFace->glyph;
  if (slot->format != FT_GLYPH_FORMAT_OUTLINE) return nullptr;
  if (m_fakeBold) {
    long s = 0, horizontal = 0, vertical = 0;
    EmboldenStrength(s, horizontal, vertical);
    // Changes the slot's outline in place, which is harmless because the next load replaces it.
    FT_Outline_EmboldenXY(&slot->outline, horizontal, vertical);
  }
  ThreadData* data = CurrentThreadData();
  // A new path object each time: a path handed out earlier may still be
  // referenced by a drawing of this thread.
  data->outline.path = platform::MutablePath::Create();
  FT_Outline_Funcs funcs{};
  funcs.move_to = MoveToFunc;
  funcs.line_to = LineToFunc;
  funcs.conic_to = ConicToFunc;
  funcs.cubic_to = CubicToFunc;
  // With no shift or delta the callbacks receive plain 26.6 coordinates, as ToPathPoint expects.
  funcs.shift = 0;
  funcs.delta = 0;
  if (FT_Outline_Decompose(&slot->outline, &funcs, data->outline.path.get()) != 0) return nullptr;
  // The record is reused by this thread's next outline request; a caller that needs the path
  // longer must hold its own reference to it.
  return &data->outline;
}

}  // namespace quorvex
