#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "pepper/PrDisplayRemote.h"

// The plug-in display's reports in plain words: its creation, each content
// format, the first frame after a format and every tenth frame (size,
// opaque or with alpha), its deletion, and a closing count.
//
// Threads: the display calls it on its socket thread and video runner; each
// line is posted to the main thread, where the sink runs and Summary is
// read. Ownership: the demo's, for the whole process (the display holds a
// plain pointer; the demo clears it with SetDelegate(nullptr) or Delete
// before the narrator goes).
class PlugInVideoNarrator : public quorvex::PrDisplayRemoteDelegate {
 public:
  explicit PlugInVideoNarrator(std::function<void(const std::string&)> say) : m_say(std::move(say)) {}

  using quorvex::PrDisplayRemoteDelegate::OnPrDisplayUpdateContent;
  void OnPrDisplayDidCreate(quorvex::PrDisplayRemote* display) override;
  void OnPrDisplaySetContentFormat(quorvex::PrDisplayRemote* display, int width, int height, bool opaque,
                                   bool fullScreen) override;
  void OnPrDisplayUpdateContent(quorvex::PrDisplayRemote* display, unsigned timestamp,
                                quorvex::SmartPointer<quorvex::GxYuvBitmap> color,
                                quorvex::SmartPointer<quorvex::GxYuvBitmap> alpha,
                                quorvex::RepMessageProfileData* profile) override;
  void OnPrDisplayWillDelete(quorvex::PrDisplayRemote* display) override;

  uint32_t FramesDecoded() const { return m_frames.load(); }
  // "N frames decoded (W x H, opaque|with alpha)", or that none was.
  std::string Summary() const;

 private:
  void Post(std::string line);

  std::function<void(const std::string&)> m_say;
  std::atomic<uint32_t> m_frames{0};
  std::atomic<uint32_t> m_sinceFormat{0};
  std::atomic<int> m_width{0};
  std::atomic<int> m_height{0};
  std::atomic<bool> m_alpha{false};
};
