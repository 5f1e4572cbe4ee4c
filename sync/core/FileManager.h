#pragma once

#include <memory>
#include <string>

namespace quorvex {

// File access for the sync local store. The implementation has no state: any
// thread may use it. Owned by whoever creates it (the process's store keeps
// the one installed there for the life of the process).
class FileManager {
 public:
  virtual ~FileManager() = default;
  // Creates the directory with its missing parents (0755) unless it exists.
  virtual bool CreateDirectory(const std::string& path) = 0;
  // Removes everything inside the directory; the directory itself stays.
  virtual bool RemoveDirectory(const std::string& path) = 0;
  virtual std::string Join(const std::string& first, const std::string& second) = 0;
  // Replaces the file's content atomically: a crash leaves the old content or
  // the new one, never a mix or an empty file.
  virtual bool SaveToFile(const std::string& path, const std::string& text) = 0;
  // The whole content; empty when the file cannot be read.
  virtual std::string LoadFromFile(const std::string& path) = 0;

  static std::unique_ptr<FileManager> Create();
};

}  // namespace quorvex
