#pragma once

// Runs testing/peers/media_fallback_peer.py with Debian's python3 for the
// length of a test: a fallback server that checks the proof of origin of
// each request with the given seed and reports every request as one JSON
// line.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "testing/SourcePath.h"
#include "testing/process/ChildProcess.h"

namespace testing_support {

class MediaFallbackPeer {
 public:
  // Generous: a busy machine can take many seconds to start Python.
  static constexpr int kWaitMs = 60000;

  MediaFallbackPeer() = default;
  MediaFallbackPeer(const MediaFallbackPeer&) = delete;
  MediaFallbackPeer& operator=(const MediaFallbackPeer&) = delete;
  ~MediaFallbackPeer() { Stop(); }

  // seedFile receives the seed; the peer reads it at start.
  bool Start(const std::string& seed, const std::string& seedFile, int limitSeconds = 120) {
    {
      std::ofstream file(seedFile, std::ios::binary | std::ios::trunc);
      file.write(seed.data(), static_cast<std::streamsize>(seed.size()));
      if (!file) return false;
    }
    if (!m_process.Start({"/usr/bin/python3", testing_support::SourcePath("/testing/peers/media_fallback_peer.py"),
                          "--seed-file", seedFile, "--limit", std::to_string(limitSeconds)}) ||
        !m_process.ReadUntil([this] { return !m_process.Lines().empty(); }, kWaitMs)) {
      return false;
    }
    return sscanf(m_process.Lines()[0].c_str(), "{\"port\": %d}", &m_port) == 1 && m_port > 0;
  }
  void Stop() { m_process.Stop(); }

  unsigned short Port() const { return static_cast<unsigned short>(m_port); }

  // The JSON lines of the requests seen so far, waiting up to timeoutMs for
  // at least count of them.
  std::vector<std::string> Requests(size_t count = 0, int timeoutMs = kWaitMs) {
    if (count > 0) {
      m_process.ReadUntil([&] { return m_process.Lines().size() >= count + 1; }, timeoutMs);
    } else {
      // Whatever is in the pipe now: the peer writes a request's line before
      // it answers, so a request already answered has its line there.
      m_process.ReadUntil([] { return false; }, 50);
    }
    return std::vector<std::string>(m_process.Lines().begin() + 1, m_process.Lines().end());
  }

 private:
  ChildProcess m_process;
  int m_port = 0;
};

}  // namespace testing_support
