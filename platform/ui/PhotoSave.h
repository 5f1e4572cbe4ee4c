#pragma once

#include <string>

#include "platform/graphics/Image.h"

namespace platform::ui {

// The user's pictures directory: $XDG_PICTURES_DIR, else $HOME/Pictures.
std::string PicturesDirectory();

// Saves the image as a new PNG ("IMG_0001.png", the next free number) in the
// pictures directory, made when missing; never overwrites a file. The path
// written, empty on failure. Any thread.
std::string SavePhoto(const Image& image);

}  // namespace platform::ui
