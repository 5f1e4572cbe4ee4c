#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "pepper/PrDisplayRemote.h"
#include "tools/demo/PlugInVideoNarrator.h"
#include "tools/support/ChildProcess.h"

// The plug-in display's sound and capture in plain words, beside its video:
// the host's audio formats, the first decoded block of a stream and every
// 25th (size and loudness), and the host switching the microphone and the
// camera. It answers the capture requests itself with a generated 440 Hz
// tone and a moving test pattern: no device is opened.
//
// Threads: the display calls it on its socket thread, its runners and its
// capture threads; lines go to the sink one at a time under the narrator's
// own mutex. Ownership and lifetime as PlugInVideoNarrator.
class PlugInAudioNarrator : public PlugInVideoNarrator {
 public:
  explicit PlugInAudioNarrator(std::function<void(const std::string&)> say);

  void OnPrDisplaySetAudioFormat(quorvex::PrDisplayRemote* display, unsigned streamId, unsigned sampleRate,
                                 unsigned blockSize) override;
  void OnPrDisplayReceiveAudio(quorvex::PrDisplayRemote* display, unsigned streamId, unsigned timestamp,
                               quorvex::BlockStream* block) override;
  void OnPrDisplaySetAudioMicEnabled(quorvex::PrDisplayRemote* display, bool enabled) override;
  void OnPrDisplayRequestInputAudio(quorvex::PrDisplayRemote* display, unsigned long size, void* buffer,
                                    quorvex::WaitableEvent* done) override;
  void OnPrDisplaySetVideoCaptureEnabled(quorvex::PrDisplayRemote* display, bool enabled) override;
  void OnPrDisplayRequestVideoCameraFrame(quorvex::PrDisplayRemote* display,
                                          quorvex::SmartPointer<quorvex::GxYuvBitmap>* frame,
                                          quorvex::WaitableEvent* done) override;

  uint32_t AudioBlocks() const { return m_blocks.load(); }
  uint32_t MicBuffers() const { return m_micBuffers.load(); }
  uint32_t CameraFrames() const { return m_cameraFrames.load(); }
  uint32_t CaptureSwitches() const { return m_switches.load(); }

 private:
  void Say(const std::string& line);

  std::mutex m_sayMutex;
  std::function<void(const std::string&)> m_say;
  std::atomic<uint32_t> m_blocks{0};
  std::atomic<uint32_t> m_micBuffers{0};
  std::atomic<uint32_t> m_cameraFrames{0};
  std::atomic<uint32_t> m_switches{0};
  // The capture threads' own: one microphone and one camera thread a display.
  uint64_t m_toneFrames = 0;
};

// The host plays a second of Opus audio into the display, then switches its
// microphone and camera on, lets them run, switches them off and reports
// what it got; each step is narrated. Main thread; true when audio was
// played and the host received microphone and camera data.
bool RunPlugInAudioCaptureDemo(talvo_tools::ChildProcess& host, quorvex::PrDisplayRemote* display,
                               PlugInAudioNarrator& narrator, int stepTimeoutMs,
                               const std::function<void(const std::string&)>& say);
