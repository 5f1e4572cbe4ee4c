#pragma once

#include <string>

namespace talvo_demo {

// --app-screens DIR: draws the app's screens built so far from the run's
// data root into DIR as PNGs: the Add Bookmark form filled with the page an
// earlier run bookmarked ("add-bookmark.png") and the folder picker it
// opens ("folder-picker.png"). TALVO_DEVICE_IDIOM=pad draws them on a
// tablet. Returns the exit code.
int RunAppScreens(const std::string& dir);

}  // namespace talvo_demo
