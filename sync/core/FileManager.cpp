/*
 * Adapts the FileManager interface to the process-wide FileSystem instance, which does the real
 * work, and holds no data of its own between calls.
 */
#include "sync/core/FileManager.h"

#include "base/system/FileSystem.h"

namespace quorvex {

namespace {

class FileManagerImpl : public FileManager {
 public:
  bool CreateDirectory(const std::string& path) override {
    FileSystem* fs = FileSystem::Instance();
    // The check comes first, so a directory that is already there counts as success without an
    // attempt to create it.
    return fs->IsDirectoryExist(path) || fs->ForceCreateDirectory(path, 0755);
  }
  bool RemoveDirectory(const std::string& path) override {
    FileSystem::Instance()->RemoveAllFilesInDirectory(path);
    return true;
  }
  std::string Join(const std::string& first, const std::string& second) override {
    return FileSystem::Instance()->PathJoin({first, second}).GetString();
  }
  bool SaveToFile(const std::string& path, const std::string& text) override {
    return FileSystem::Instance()->SaveToFile(path, text);
  }
  std::string LoadFromFile(const std::string& path) override {
    std::string text;
    // A failed load returns a fresh string, so nothing the loader may have left in text reaches
    // the caller.
    if (!FileSystem::Instance()->LoadFromFile(path, text)) return std::string();
    return text;
  }
};

}  // namespace

std::unique_ptr<FileManager> FileManager::Create() { return std::make_unique<FileManagerImpl>(); }

}  // namespace quorvex
