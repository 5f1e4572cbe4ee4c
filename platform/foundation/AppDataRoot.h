#pragma once

#include <string>

namespace platform {

// The app's data root: $TALVO_HOME, else $XDG_DATA_HOME/talvo, else
// ~/.local/share/talvo. Tests set their own root with SetAppDataRootForTesting.
std::string AppDataRoot();
// Empty restores the environment's choice.
void SetAppDataRootForTesting(const std::string& path);

enum class StandardDirectory {
  kApplicationSupport = 0,
  kDocuments = 1,
  kCaches = 2,
  kMovies = 3,
  kMusic = 4,
  kPictures = 5,
};
// Path of a standard directory under the data root (not created here).
std::string StandardDirectoryPath(StandardDirectory kind);

// Base name and directory of the running executable.
std::string ExecutableName();
std::string ExecutableDirectory();

// Where resource bundles ("<name>.bundle") live: $TALVO_RESOURCES when set,
// else the executable's directory.
std::string ResourcesDirectory();

}  // namespace platform
