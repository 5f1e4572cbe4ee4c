#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "pepper/PrDisplayRemote.h"

// The plug-in display's reports in plain words: its creation, each content
// format, the first frame after a format and every tenth frame (size,
// opaque or with alpha), its deletion, and a closing count.
//
// Threads: the display calls it on its socket thread and video runner (and
// Connect's caller); the sink is called for one line at a time, under the
// narrator's own mutex, on the calling thread. Summary from any thread.
// Ownership: the demo's; the display holds a plain pointer, so the demo
// clears it with SetDelegate(nullptr) or Delete before the narrator goes.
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
  void Tell(std::string line);

  std::mutex m_sayMutex;
  std::function<void(const std::string&)> m_say;
  std::atomic<uint32_t> m_frames{0};
  std::atomic<uint32_t> m_sinceFormat{0};
  std::atomic<int> m_width{0};
  std::atomic<int> m_height{0};
  std::atomic<bool> m_alpha{false};
};
