/*
 * Tells what a plug-in object's audio and capture callbacks report, answers its microphone and
 * camera requests with generated data, and runs a scripted demo over both directions. The
 * callbacks raise counters; RunPlugInAudioCaptureDemo sends JSON commands to the host process and
 * pumps until those counters reach its targets. The counters are not reset here, so the demo's
 * targets fit a narrator that has not counted anything yet. At the end the host's own report
 * decides, together with the counters, whether the run succeeded.
 */
#include "tools/demo/PlugInAudioNarrator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

using quorvex::BlockStream;
using quorvex::GxYuvBitmap;
using quorvex::SmartPointer;
using quorvex::WaitableEvent;

namespace {

// Both sides must stay even, because the chroma planes have half the width and half the height: 80
// x 60 here.
constexpr int kPatternWidth = 160;
constexpr int kPatternHeight = 120;
constexpr double kToneHz = 440.0;

// The number after "key": in a line of JSON; empty when absent.
std::string Number(const std::string& line, const std::string& key, size_t from = 0) {
  // The opening quote belongs to the tag, so "frames" does not match inside "camera_frames". The
  // colon must be followed directly by the number; a quoted value gives an empty string, and 12.5
  // gives "12".
  const std::string tag = "\"" + key + "\":";
  size_t at = line.find(tag, from);
  if (at == std::string::npos) return "";
  at += tag.size();
  const size_t end = line.find_first_not_of("-0123456789", at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The bracketed value after "key": (a list of lists), as it stands.
std::string List(const std::string& line, const std::string& key) {
  const std::string tag = "\"" + key + "\":";
  size_t at = line.find(tag);
  if (at == std::string::npos) return "[]";
  at += tag.size();
  // Returns at the bracket that closes the first one opened: for [[1,2],[3,4]] the depth runs 1,
  // 2, 1, 2, 1, 0. Brackets inside strings would be counted too, and a list that never closes
  // gives "[]".
  int depth = 0;
  for (size_t i = at; i < line.size(); ++i) {
    if (line[i] == '[') ++depth;
    if (line[i] == ']' && --depth == 0) return line.substr(at, i - at + 1);
  }
  return "[]";
}

}  // namespace

std::string PlugInAudioNarrator::ElementName(Remote* element) {
  char text[48];
  snprintf(text, sizeof text, "plug-in object 0x%08x", element->ObjectId());
  return text;
}

// The lock keeps lines whole when callbacks run on different threads. m_say is called with the
// lock held, so it must not come back into Tell: the mutex is not recursive.
void PlugInAudioNarrator::Tell(const std::string& line) {
  std::lock_guard<std::mutex> lock(m_sayMutex);
  m_say(line);
}

void PlugInAudioNarrator::RxPepperObjectRemoteDidSetAudioFormat(Remote* element, unsigned streamId,
                                                                unsigned sampleRate, unsigned blockSize) {
  // A sample rate of 0 is the signal that the stream was closed, not a format.
  if (sampleRate == 0) {
    Tell(ElementName(element) + ": the host closed audio stream " + std::to_string(streamId));
    return;
  }
  Tell(ElementName(element) + ": audio stream " + std::to_string(streamId) + " at " + std::to_string(sampleRate) +
       " Hz, " + std::to_string(blockSize) + "-byte blocks of 16-bit stereo");
}

void PlugInAudioNarrator::RxPepperObjectRemoteDidReceiveAudio(Remote* element, unsigned streamId,
                                                              unsigned timestamp, BlockStream* samples) {
  const uint32_t n = ++m_blocks;
  // Tells the first block and then every 25th, so the demo's 50 blocks give three lines: 1, 25 and
  // 50.
  if (n != 1 && n % 25 != 0) return;
  std::vector<int16_t> pcm(samples->GetSize() / 2);
  samples->GetIterator().PeekData(pcm.data(), static_cast<uint32_t>(pcm.size() * 2));
  int peak = 0;
  // The peak is kept as an int because the magnitude of -32768 is 32768, which does not fit in
  // int16_t.
  for (int16_t s : pcm) peak = std::max(peak, std::abs(static_cast<int>(s)));
  Tell(ElementName(element) + ": audio block " + std::to_string(n) + " of stream " + std::to_string(streamId) +
       " decoded from the host's Opus at " + std::to_string(timestamp) + " ms: " +
       std::to_string(samples->GetSize()) + " bytes, peak " + std::to_string(peak));
}

void PlugInAudioNarrator::RxPepperObjectRemoteDidSetAudioMicEnabled(Remote* element, bool enabled) {
  // Counts on and off alike and shares its counter with the camera, so a full demo run reaches
  // four.
  ++m_switches;
  Tell(ElementName(element) +
       (enabled ? ": the host switched the microphone on; the demo answers with a generated 440 Hz tone "
                  "(no device is opened)"
                : ": the host switched the microphone off after " + std::to_string(m_micBuffers) +
                      " buffers of 20 ms"));
}

void PlugInAudioNarrator::RxPepperObjectRemoteDidRequestInputAudio(Remote*, unsigned long size, void* buffer,
                                                                   WaitableEvent* done) {
  auto* out = static_cast<int16_t*>(buffer);
  // A frame is 4 bytes, two 16-bit samples, so 20 ms at 48000 Hz is 960 frames or 3840 bytes.
  // m_toneFrames runs on from one buffer to the next, which keeps the wave free of jumps at their
  // borders.
  for (unsigned long i = 0; i < size / 4; ++i, ++m_toneFrames) {
    const auto s =
        static_cast<int16_t>(6000 * std::sin(2 * M_PI * kToneHz * static_cast<double>(m_toneFrames) / 48000.0));
    out[2 * i] = s;
    out[2 * i + 1] = s;
  }
  ++m_micBuffers;
  // Set comes last, so whoever waits on the event finds the buffer filled and the counter raised.
  done->Set();
}

void PlugInAudioNarrator::RxPepperObjectRemoteDidSetVideoCaptureEnabled(Remote* element, bool enabled) {
  ++m_switches;
  Tell(ElementName(element) +
       (enabled ? ": the host switched the camera on; the demo answers with a moving " +
                      std::to_string(kPatternWidth) + " x " + std::to_string(kPatternHeight) + " test pattern"
                : ": the host switched the camera off after " + std::to_string(m_cameraFrames) + " frames"));
}

void PlugInAudioNarrator::RxPepperObjectRemoteDidRequestVideoCameraFrame(Remote*, SmartPointer<GxYuvBitmap>* frame,
                                                                         WaitableEvent* done) {
  // Uses the count before it is raised, so the first frame is unshifted and each later one moves 4
  // pixels further.
  const int shift = static_cast<int>(m_cameraFrames) * 4;
  std::vector<uint8_t> y(kPatternWidth * kPatternHeight);
  std::vector<uint8_t> u(kPatternWidth / 2 * kPatternHeight / 2);
  std::vector<uint8_t> v(u.size());
  // Vertical bars that move to the right, over a vertical gradient.
  for (int r = 0; r < kPatternHeight; ++r) {
    for (int c = 0; c < kPatternWidth; ++c) {
      // c - shift can be negative, and then % 2 may give -1, so the test is != 0 and not == 1:
      // with shift 20 and c = 0, -20 / 16 is -1 and the pixel is bright. The largest value, 180 +
      // 119 / 4 = 209, fits in a byte.
      y[r * kPatternWidth + c] = static_cast<uint8_t>(((c - shift) / 16 % 2 != 0 ? 180 : 60) + r / 4);
    }
  }
  for (int r = 0; r < kPatternHeight / 2; ++r) {
    for (int c = 0; c < kPatternWidth / 2; ++c) {
      u[r * kPatternWidth / 2 + c] = static_cast<uint8_t>(64 + ((c * 2 + shift) & 127));
      v[r * kPatternWidth / 2 + c] = static_cast<uint8_t>(192 - r);
    }
  }
  *frame = new GxYuvBitmap(GxYuvBitmap::kFormatI420, kPatternWidth, kPatternHeight, y.data(), u.data(), v.data(),
                           kPatternWidth, kPatternWidth / 2, kPatternWidth / 2, true);
  ++m_cameraFrames;
  done->Set();
}

bool RunPlugInAudioCaptureDemo(talvo_tools::ChildProcess& host, uint32_t displayObjectId,
                               const PlugInAudioNarrator& narrator, const PlugInPump& pump, int stepTimeoutMs,
                               const std::function<void(const std::string&)>& say) {
  const std::string id = std::to_string(displayObjectId);

  say("plug-in host: plays a second of a 440 Hz tone made with opusenc (50 Opus packets of 20 ms)");
  host.Write("{\"cmd\":\"display_audio\",\"packets\":50,\"id\":" + id + "}\n");
  if (!pump([&] { return narrator.AudioBlocks() >= 50; }, stepTimeoutMs)) {
    say("talvo: the plug-in object did not decode the host's audio");
    return false;
  }

  say("plug-in host: switches the display's camera and microphone on");
  host.Write("{\"cmd\":\"display_capture\",\"camera\":true,\"mic\":true,\"id\":" + id + "}\n");
  // The result is kept and not returned at once, so that capture is switched off and the report
  // fetched even after a timeout. 25 buffers of 20 ms are half a second of sound.
  const bool captured =
      pump([&] { return narrator.MicBuffers() >= 25 && narrator.CameraFrames() >= 5; }, stepTimeoutMs);
  host.Write("{\"cmd\":\"display_capture\",\"camera\":false,\"mic\":false,\"id\":" + id + "}\n");
  // Waits for microphone and camera each to go on and off. A timeout here does not end the demo.
  pump([&] { return narrator.CaptureSwitches() >= 4; }, stepTimeoutMs);

  // Taken before the command is written, so that the search below skips older report lines and
  // cannot miss a quick answer.
  const size_t before = host.Lines().size();
  host.Write("{\"cmd\":\"display_capture_report\",\"id\":" + id + "}\n");
  std::string report;
  pump(
      [&] {
        for (size_t i = before; i < host.Lines().size(); ++i) {
          if (host.Lines()[i].find("\"event\":\"display_capture_report\"") != std::string::npos) {
            report = host.Lines()[i];
            return true;
          }
        }
        return false;
      },
      stepTimeoutMs);
  if (report.empty()) {
    say("talvo: the plug-in host did not report what it got");
    return false;
  }
  // The decoder's numbers are searched from this position on, so that equal keys earlier in the
  // line are not picked up. They are only told and do not affect the result.
  const size_t vpx = report.find("\"vpxdec\":");
  say("plug-in host: got " + Number(report, "mic_packets") + " microphone packets (format " +
      List(report, "mic_formats") + ": stream, Hz, block bytes) and " + Number(report, "camera_frames") +
      " camera frames (format " + List(report, "camera_formats") + "); vpxdec decodes " +
      (vpx == std::string::npos ? std::string("none")
                                : Number(report, "frames", vpx) + " of them at " + Number(report, "width", vpx) +
                                      " x " + Number(report, "height", vpx)));
  return captured && Number(report, "mic_packets") != "0" && Number(report, "camera_frames") != "0";
}
