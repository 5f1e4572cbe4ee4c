#pragma once

// The bundled rendering peer: its process, the narration of what it
// reports, and the page script's commands. Main thread.

#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/RunLoop.h"
#include "tools/demo/FastChannelDemo.h"
#include "tools/demo/FetchDemo.h"
#include "tools/demo/RunSupport.h"
#include "tools/support/ChildProcess.h"

namespace talvo_demo {

// The bundled rendering peer as a child process: JSON commands on its
// stdin, one JSON event per line on its stdout, read on the main loop.
class PeerProcess {
 public:
  ~PeerProcess() { Stop(); }

  bool Start(const std::vector<std::string>& argv) {
    if (!m_process.Start(argv)) return false;
    m_watch = platform::RunLoop::Main().WatchFd(m_process.OutputFd(), POLLIN, [this](short) { ReadSome(); });
    return true;
  }

  bool Send(const std::string& json) {
    const bool sent = m_process.Write(json + "\n");
    // Writing reads the peer's output meanwhile: hand on what it brought.
    Deliver();
    return sent;
  }

  // Called with every event line.
  std::function<void(const std::string&)> onLine;

  bool Ended() const { return m_ended; }

  // Closes the peer's stdin (it ends with it), gives it 3 s, then kills it.
  void Stop() {
    Unwatch();
    m_process.Stop(3000);
  }

 private:
  void ReadSome() {
    const bool open = m_process.ReadAvailableOutput();
    Deliver();
    if (!open) {
      m_ended = true;
      Unwatch();
    }
  }
  void Deliver() {
    while (m_delivered < m_process.Lines().size()) {
      std::string line = m_process.Lines()[m_delivered++];
      if (onLine) onLine(line);
    }
  }
  void Unwatch() {
    if (m_watch) platform::RunLoop::Main().UnwatchFd(m_watch);
    m_watch = 0;
  }

  talvo_tools::ChildProcess m_process;
  platform::RunLoop::WatchId m_watch = 0;
  size_t m_delivered = 0;
  bool m_ended = false;
};

// Prints what the bundled peer reports, in words.
class PeerNarrator {
 public:
  int port = 0;
  int clientObjects = 0;
  int localePackages = 0;
  int pingAnswers = 0;
  int heartbeatAnswers = 0;
  bool disconnectSeen = false;
  bool closed = false;
  int problems = 0;
  // Called with every store package event.
  std::function<void(const std::string&)> onStorePackage;
  // Called with the name of every device package the peer received.
  std::function<void(const std::string&)> onDevicePackage;
  // Called with every package the client sent a remote element.
  std::function<void(const std::string&)> onElementPackage;
  int viewPackages = 0;
  // Loads the peer answered or refused (page_load events).
  int pageLoads = 0;
  // The page's side of the input (the peer's page_input role): events it
  // decoded, of them clicks that were no preview and touch ends, its
  // acknowledgements, and whether it pressed the page's button.
  int pageInputs = 0;
  int pageClicks = 0;
  int pageTouchEnds = 0;
  int pageAcks = 0;
  bool pageButtonPressed = false;
  // Long presses the peer answered with the element under them.
  int pageHighlights = 0;
  // Answers a frame's script request: (frame id, request id).
  std::function<void(const std::string&, const std::string&)> answerScript;
  // Narrates the fast event port's lines.
  FastChannelDemo* fastChannel = nullptr;

  // Sees every line first (the client library's run watches the peer).
  std::function<void(const std::string&)> onAnyLine;
  // The peer's report of a --fetch request and of its answer.
  talvo_demo::FetchPeerReport fetchPeer;

  void OnLine(const std::string& line);

 private:
  void NarratePageInput(const std::string& line);
};

// Sends the peer commands the page script prints for its arguments; the
// number sent, or -1.
int SendPageCommands(PeerProcess& peer, const std::string& pageScript, const std::vector<std::string>& arguments);

}  // namespace talvo_demo
