#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quorvex {

// The engine's file utility. Stateless; one process-wide instance. Failures
// are reported only through bool or empty results.
class FileSystem {
 public:
  static constexpr char kPathSeparator = '/';

  // A path (UTF-8 text), ordered by plain string comparison.
  class PathString {
   public:
    PathString() = default;
    PathString(std::string path) : m_path(std::move(path)) {}
    PathString(const char* path) : m_path(path ? path : "") {}

    // This path, a separator unless it already ends with one, then other.
    PathString Append(const PathString& other) const;

    const std::string& GetString() const { return m_path; }
    const char* c_str() const { return m_path.c_str(); }
    bool empty() const { return m_path.empty(); }

    auto operator<=>(const PathString& other) const = default;
    bool operator==(const PathString& other) const = default;

   private:
    std::string m_path;
  };

  enum DirectoryType : int {
    kApplicationSupportDirectory = 0,  // gets the executable's name appended
    kDocumentDirectory = 1,
    kCachesDirectory = 2,
    kMoviesDirectory = 3,
    kMusicDirectory = 4,
    kPicturesDirectory = 5,
  };

  static FileSystem* Instance();

  // Empty for an empty list; else the elements joined with Append.
  PathString PathJoin(const std::vector<PathString>& parts) const;

  // The per-user directory of that type, created (mode 0700) when missing;
  // empty for an unknown type.
  PathString GetSystemDirectory(DirectoryType type) const;

  bool IsFileExist(const PathString& path) const;       // regular file
  bool IsDirectoryExist(const PathString& path) const;  // directory
  // Low 32 bits of a regular file's size; 0 otherwise.
  uint32_t GetFileSize(const PathString& path) const;
  // A file or an empty directory.
  bool RemoveFile(const PathString& path) const;
  // Opens path as FileOpen does, after removing the regular file name from
  // the per-user directory of type movedFrom, if there is one: where an
  // earlier version kept the file that now lives at path.
  FILE* OpenMovedFile(DirectoryType movedFrom, const char* name, const PathString& path, const char* mode) const;

  // Entry names (not paths) in the order the system lists them, without "."
  // and ".."; empty when the directory cannot be opened.
  std::vector<PathString> GetFilesInDirectory(const PathString& directory) const;
  // Removes everything inside directory, which itself stays. Symbolic links
  // are removed, never followed.
  void RemoveAllFilesInDirectory(const PathString& directory) const;

  // Makes sure a directory exists at path: missing ancestors are made with
  // mode 0700, the last component with mode. Fails when something that is
  // not a directory stands anywhere on the path.
  bool ForceCreateDirectory(const PathString& path, unsigned mode) const;

  FILE* FileOpen(const PathString& path, const char* mode) const;

  // Replaces the file's content with content. The new content is written to
  // a temporary file beside it, synced and renamed over the old one, so the
  // old content survives any failure. The file keeps the old file's mode, or
  // gets the umask's default when new; with mode >= 0 it gets mode instead.
  bool SaveToFile(const PathString& path, const std::string& content, int mode = -1) const;
  // Reads the file as text: each line-sized chunk (at most 1023 bytes) ends
  // at its first zero byte. On failure out is untouched.
  bool LoadFromFile(const PathString& path, std::string& out) const;
  // Reads a regular file's bytes whole. Fails (out untouched) when the file
  // cannot be opened, is not a regular file, holds more than maxBytes or
  // gives fewer bytes than its size.
  bool ReadWholeFile(const PathString& path, size_t maxBytes, std::string& out) const;

 private:
  FileSystem() = default;
};

}  // namespace quorvex
