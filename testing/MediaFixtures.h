#pragma once

// Small media files made by the ffmpeg CLI for the media tests and benches,
// and ffprobe/ffmpeg as oracles of what the code wrote. Each call is bounded
// in time; the tools' output is returned for failure messages.

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "testing/ChildProcess.h"

namespace testing_support {

struct ToolResult {
  bool ok = false;  // ended in time with exit status 0
  std::string output;
};

inline ToolResult RunTool(const std::vector<std::string>& argv, int timeoutMs = 120000,
                          ChildProcess::OutputMode mode = ChildProcess::kStdoutAndStderr) {
  ToolResult result;
  ChildProcess child;
  if (!child.Start(argv, mode)) return result;
  child.CloseStdin();
  int status = -1;
  const bool ended = child.ReadToEnd(timeoutMs) && child.WaitForExit(timeoutMs, &status);
  result.output = child.Output();
  result.ok = ended && status == 0;
  return result;
}

// What a generated source holds.
struct MediaSpec {
  int seconds = 40;
  std::string videoCodec = "libx264";  // "" for none; "mpeg4" for MPEG-4 part 2
  std::string audioCodec = "aac";      // "" for none; "libmp3lame" for MP3
  std::string container = "mp4";       // "mp4" (moov first) or "flv"
  int keyFrameInterval = 50;           // frames, at 25 frames per second
  std::string size = "320x180";
};

// A synthetic clip with a moving test picture and a tone.
inline ToolResult MakeMedia(const std::string& path, const MediaSpec& spec) {
  const std::string seconds = std::to_string(spec.seconds);
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  if (!spec.videoCodec.empty()) {
    argv.insert(argv.end(), {"-f", "lavfi", "-i", "testsrc2=size=" + spec.size + ":rate=25:duration=" + seconds});
  }
  if (!spec.audioCodec.empty()) {
    argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + seconds});
  }
  if (!spec.videoCodec.empty()) {
    argv.insert(argv.end(), {"-c:v", spec.videoCodec, "-g", std::to_string(spec.keyFrameInterval),
                             "-pix_fmt", "yuv420p"});
    if (spec.videoCodec == "libx264") argv.insert(argv.end(), {"-preset", "ultrafast", "-bf", "0"});
  }
  if (!spec.audioCodec.empty()) argv.insert(argv.end(), {"-c:a", spec.audioCodec, "-b:a", "64k", "-ac", "1"});
  if (spec.container == "mp4") {
    argv.insert(argv.end(), {"-movflags", "+faststart", "-f", "mp4"});
  } else {
    argv.insert(argv.end(), {"-flvflags", "add_keyframe_index", "-f", spec.container});
  }
  argv.push_back(path);
  return RunTool(argv);
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Duration in seconds that ffprobe reports for the file's container; -1
// when it cannot read it.
inline double ProbeDuration(const std::string& path) {
  const ToolResult result = RunTool({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                     "default=noprint_wrappers=1:nokey=1", path},
                                    120000, ChildProcess::kStdout);
  if (!result.ok) return -1;
  std::istringstream in(result.output);
  double seconds = -1;
  in >> seconds;
  return in ? seconds : -1;
}

// The flags of the first video packet ffprobe finds ("K__" for a key
// frame), and its presentation time in seconds.
inline bool ProbeFirstVideoPacket(const std::string& path, std::string* flags, double* seconds) {
  const ToolResult result = RunTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "packet=pts_time,flags", "-read_intervals", "%+#1", "-of", "csv=p=0", path},
                                    120000, ChildProcess::kStdout);
  if (!result.ok) return false;
  std::istringstream in(result.output);
  std::string line;
  if (!std::getline(in, line)) return false;
  const size_t comma = line.find(',');
  if (comma == std::string::npos) return false;
  *seconds = std::stod(line.substr(0, comma));
  *flags = line.substr(comma + 1);
  return true;
}

// Key-frame times (seconds) of the file's first video stream.
inline std::vector<double> ProbeKeyFrameTimes(const std::string& path) {
  std::vector<double> times;
  const ToolResult result = RunTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "packet=pts_time,flags", "-of", "csv=p=0", path},
                                    120000, ChildProcess::kStdout);
  std::istringstream in(result.output);
  for (std::string line; std::getline(in, line);) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos || line.find('K', comma) == std::string::npos) continue;
    times.push_back(std::stod(line.substr(0, comma)));
  }
  return times;
}

}  // namespace testing_support
