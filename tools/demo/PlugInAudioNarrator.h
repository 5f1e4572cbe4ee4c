#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "pepper/RxPepperObjectRemote.h"
#include "tools/support/ChildProcess.h"

// The plug-in view's sound and capture in plain words, as the plug-in
// object element reports them to its delegate: the host's audio formats,
// the first decoded block of a stream and every 25th (size and loudness),
// and the host switching the microphone and the camera. It answers the
// capture requests itself with a generated 440 Hz tone and a moving test
// pattern: no device is opened.
//
// Threads: the element calls it on the main thread only; lines go to the
// sink one at a time under the narrator's mutex (Tell may be called from any
// thread). Ownership: the demo's, as the element's delegate (see
// PlugInObjectNarrator); the element never destroys it.
class PlugInAudioNarrator : public quorvex::RxPepperObjectRemoteDelegate {
 public:
  using Remote = quorvex::RxPepperObjectRemote;

  explicit PlugInAudioNarrator(std::function<void(const std::string&)> say) : m_say(std::move(say)) {}

  void RxPepperObjectRemoteDidSetAudioFormat(Remote* element, unsigned streamId, unsigned sampleRate,
                                             unsigned blockSize) override;
  void RxPepperObjectRemoteDidReceiveAudio(Remote* element, unsigned streamId, unsigned timestamp,
                                           quorvex::BlockStream* samples) override;
  void RxPepperObjectRemoteDidSetAudioMicEnabled(Remote* element, bool enabled) override;
  void RxPepperObjectRemoteDidRequestInputAudio(Remote* element, unsigned long size, void* buffer,
                                                quorvex::WaitableEvent* done) override;
  void RxPepperObjectRemoteDidSetVideoCaptureEnabled(Remote* element, bool enabled) override;
  void RxPepperObjectRemoteDidRequestVideoCameraFrame(Remote* element,
                                                      quorvex::SmartPointer<quorvex::GxYuvBitmap>* frame,
                                                      quorvex::WaitableEvent* done) override;

  // Main thread.
  uint32_t AudioBlocks() const { return m_blocks; }
  uint32_t MicBuffers() const { return m_micBuffers; }
  uint32_t CameraFrames() const { return m_cameraFrames; }
  uint32_t CaptureSwitches() const { return m_switches; }

  // "plug-in object 0x...".
  static std::string ElementName(Remote* element);

 protected:
  ~PlugInAudioNarrator() = default;
  void Tell(const std::string& line);

 private:
  std::mutex m_sayMutex;
  std::function<void(const std::string&)> m_say;

  // Main thread.
  uint32_t m_blocks = 0;
  uint32_t m_micBuffers = 0;
  uint32_t m_cameraFrames = 0;
  uint32_t m_switches = 0;
  uint64_t m_toneFrames = 0;
};

// Runs the main loop's ready work (narrating the host on the way) until the
// condition holds; false when the time runs out.
using PlugInPump = std::function<bool(const std::function<bool()>& done, int timeoutMs)>;

// The host plays a second of Opus audio into the element's display, then
// switches its microphone and camera on, lets them run, switches them off
// and reports what it got; each step is narrated. Main thread; true when
// audio was played and the host received microphone and camera data.
bool RunPlugInAudioCaptureDemo(talvo_tools::ChildProcess& host, uint32_t displayObjectId,
                               const PlugInAudioNarrator& narrator, const PlugInPump& pump, int stepTimeoutMs,
                               const std::function<void(const std::string&)>& say);
