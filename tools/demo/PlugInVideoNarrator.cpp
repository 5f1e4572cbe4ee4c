/*
 * Narrates what a plug-in display reports and counts its decoded frames. Callbacks may come on
 * different threads, so the counts and the last frame's size are atomics, while the lines go
 * through one mutex to the sink. Two counters run side by side: one for the whole life, which is
 * shown, and one since the last content format, which decides what is told.
 */
#include "tools/demo/PlugInVideoNarrator.h"

#include <cstdio>
#include <mutex>
#include <utility>

using quorvex::GxYuvBitmap;
using quorvex::PrDisplayRemote;
using quorvex::SmartPointer;

namespace {

std::string DisplayName(PrDisplayRemote* display) {
  SmartPointer<quorvex::RepObject> object = display->GetRepObject();
  char id[16];
  snprintf(id, sizeof id, "0x%08x", object ? object->GetObjectId() : 0u);
  // A display without its object is named with id 0x00000000.
  return std::string("plug-in display ") + id;
}

std::string FrameText(int width, int height, bool alpha) {
  return std::to_string(width) + " x " + std::to_string(height) + (alpha ? ", with alpha" : ", opaque");
}

}  // namespace

void PlugInVideoNarrator::Tell(std::string line) {
  // Held while the sink runs, so the sink must not cause another report on the same thread: the
  // mutex is not recursive.
  std::lock_guard<std::mutex> lock(m_sayMutex);
  m_say(line);
}

void PlugInVideoNarrator::OnPrDisplayDidCreate(PrDisplayRemote* display) {
  Tell(DisplayName(display) + " created on the plug-in host's session");
}

void PlugInVideoNarrator::OnPrDisplaySetContentFormat(PrDisplayRemote* display, int width, int height,
                                                      bool opaque, bool fullScreen) {
  // Makes the next frame count as the first of the new format, so it is told whatever the total
  // is.
  m_sinceFormat = 0;
  Tell(DisplayName(display) + ": content format " + FrameText(width, height, !opaque) +
       (fullScreen ? ", full screen" : ""));
}

void PlugInVideoNarrator::OnPrDisplayUpdateContent(PrDisplayRemote* display, unsigned timestamp,
                                                   SmartPointer<GxYuvBitmap> color, SmartPointer<GxYuvBitmap> alpha,
                                                   quorvex::RepMessageProfileData* profile) {
  // Done before the check for a picture, so that the early return gives the profile back too.
  display->ReturnProfileData(profile);
  if (!color) return;
  const uint32_t total = ++m_frames;
  const uint32_t since = ++m_sinceFormat;
  m_width = color->width;
  m_height = color->height;
  m_alpha = static_cast<bool>(alpha);
  // If a format change follows frame 14, the next lines are for frame 15 (first since the change)
  // and frame 24 (tenth).
  if (since == 1 || since % 10 == 0) {
    Tell(DisplayName(display) + ": frame " + std::to_string(total) + " decoded at " + std::to_string(timestamp) +
         " ms, " + FrameText(color->width, color->height, static_cast<bool>(alpha)));
  }
}

void PlugInVideoNarrator::OnPrDisplayWillDelete(PrDisplayRemote* display) {
  Tell(DisplayName(display) + " deleted");
}

std::string PlugInVideoNarrator::Summary() const {
  // Loaded once, so the zero check and the text agree; the size is loaded separately and may
  // belong to a newer frame.
  const uint32_t frames = m_frames.load();
  if (frames == 0) return "no plug-in display frame decoded";
  return std::to_string(frames) + " plug-in display frames decoded (" +
         FrameText(m_width.load(), m_height.load(), m_alpha.load()) + ")";
}
