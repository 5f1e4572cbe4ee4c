/*
 * Runs a plug-in host as a child process and leads it and the page's plug-in object through a
 * whole session: connection, video, file upload, audio and capture, then an ordered end. Commands
 * go to the host as JSON lines, and its event lines come back through HostNarrator, which tells
 * each one once and keeps the place reached. The device's side is seen through a narrator
 * registered as the elements' delegate, whose flags change in main-loop callbacks. Waits on those
 * flags therefore go through Pump, which runs the main loop and also reads the host. A failed step
 * skips the later ones but not the closing sequence.
 */
#include "tools/demo/PluginHostDemo.h"

#include <cstdarg>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/net/HostAddr.h"
#include "base/net/SockAddr.h"
#include "pepper/RxPepperObjectRemote.h"
#include "platform/foundation/RunLoop.h"
#include "pepper/PrSession.h"
#include "pepper/PrSessionDisplay.h"
#include "tools/demo/PlugInObjectNarrator.h"
#include "tools/demo/Say.h"
#include "tools/support/ChildProcess.h"

using namespace quorvex;

namespace {

// The host is started with this as the session id to expect.
constexpr const char* kPluginSessionId = "talvo-demo-plugin-1";

using talvo_demo::Say;

bool Has(const std::string& line, const std::string& fragment) { return line.find(fragment) != std::string::npos; }

// Takes a value out of a one-line JSON event by text search, not by parsing: the key's first
// occurrence counts, and no space may follow the colon. From {"event":"tls","handshake":2} it
// gives "tls" for event and "2" for handshake. A missing key gives an empty string, which the
// number conversions below read as 0. Strings end at the next quote and other values at the next
// comma or brace, so it suits flat values without escaped quotes.
std::string Field(const std::string& line, const std::string& key) {
  const std::string tag = "\"" + key + "\":";
  size_t at = line.find(tag);
  if (at == std::string::npos) return "";
  at += tag.size();
  if (line[at] == '"') {
    const size_t end = line.find('"', at + 1);
    return line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  }
  const size_t end = line.find_first_of(",}", at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The plug-in host's event lines, narrated as they come.
class HostNarrator {
 public:
  explicit HostNarrator(talvo_tools::ChildProcess& process) : m_process(process) {}

  // Reads until an event line holds every fragment (narrating each line on
  // the way); false when the time runs out or the host ends.
  bool WaitFor(const std::vector<std::string>& fragments, int timeoutMs) {
    // The place in the lines is kept between calls, so each search starts after the last line
    // told. Waits must follow the order in which the host reports its events: one already passed
    // is not found again.
    return m_process.ReadUntil(
        [&] {
          for (; m_next < m_process.Lines().size(); ++m_next) {
            const std::string& line = m_process.Lines()[m_next];
            Narrate(line);
            bool all = true;
            for (const std::string& f : fragments) all = all && Has(line, f);
            if (all) {
              // The return skips the loop's own increment; without this step the matched line
              // would be told again and could satisfy the next wait.
              ++m_next;
              return true;
            }
          }
          return false;
        },
        timeoutMs);
  }
  // Narrates the lines read so far.
  void NarrateNew() {
    // This uses up the lines as WaitFor does, so a later WaitFor cannot match them.
    for (; m_next < m_process.Lines().size(); ++m_next) Narrate(m_process.Lines()[m_next]);
  }
  // Protocol errors told so far; the demo reads this once the display is attached.
  int problems = 0;
  // Lets the demo wait until the host itself has seen the chooser's answer.
  int chooserAnswers = 0;

 private:
  // Chooses the wording by the event's name; an event not listed here is passed over silently.
  void Narrate(const std::string& line) {
    const std::string event = Field(line, "event");
    if (event == "connected") {
      Say("plug-in host: a connection from %s", Field(line, "peer").c_str());
    } else if (event == "tls") {
      Say("plug-in host: TLS session %s is up (%s, %s)", Field(line, "handshake").c_str(),
          Field(line, "version").c_str(), Field(line, "cipher").c_str());
    } else if (event == "handshake_request") {
      Say("plug-in host: the 88-byte request: level %s, flags 0x%lx, plug-in session id \"%s\" (%s bytes), "
          "zero-filled to byte 87: %s",
          Field(line, "level").c_str(), std::strtol(Field(line, "flags").c_str(), nullptr, 10),
          Field(line, "plugin_session_id").c_str(), Field(line, "plugin_session_id_length").c_str(),
          Field(line, "zero_fill").c_str());
    } else if (event == "session") {
      // Only the lowest bit is tested, so options 1 and 3 both add the remark and 2 does not.
      Say("plug-in host: acknowledged with options %s%s", Field(line, "options").c_str(),
          (std::atoi(Field(line, "options").c_str()) & 1) ? " (bit 0: start a fresh TLS session)" : "");
    } else if (event == "tls_restart") {
      Say("plug-in host: the first TLS session ended after the acknowledgement; waiting for the next");
    } else if (event == "message" && Field(line, "kind") == "3" && Has(line, "\"v\":\"PrDisplay\"")) {
      Say("plug-in host: the device created object 0x%08lx of type \"PrDisplay\"",
          std::strtol(Field(line, "id").c_str(), nullptr, 10));
    } else if (event == "message" && Field(line, "kind") == "2" && Field(line, "data_hex").rfind("08", 0) == 0) {
      ++chooserAnswers;
      // The two hex digits after the leading "08" are read as the count: "0801" gives 1 file,
      // "0800" gives 0.
      Say("plug-in host: the file chooser's answer: %ld file(s)",
          std::strtol(Field(line, "data_hex").substr(2, 2).c_str(), nullptr, 16));
    } else if (event == "display_video") {
      Say("plug-in host: plays %s VP8 frames of %s x %s, 40 ms apart, into display 0x%08lx",
          Field(line, "frames").c_str(), Field(line, "width").c_str(), Field(line, "height").c_str(),
          std::strtol(Field(line, "id").c_str(), nullptr, 10));
    } else if (event == "file_transfer") {
      Say("plug-in host: the device uploads \"%s\", %s bytes", Field(line, "name").c_str(),
          Field(line, "total").c_str());
    } else if (event == "file_block") {
      Say("plug-in host: received a block of %s bytes (%s in all) and says so", Field(line, "size").c_str(),
          Field(line, "received").c_str());
    } else if (event == "file_received") {
      Say("plug-in host: got \"%s\" whole: %s bytes in %s blocks, SHA-256 %.16s...; stored as \"%s\"",
          Field(line, "name").c_str(), Field(line, "size").c_str(), Field(line, "blocks").c_str(),
          Field(line, "sha256").c_str(), Field(line, "stored").c_str());
    } else if (event == "protocol_error") {
      ++problems;
      Say("plug-in host: problem %s: %s", Field(line, "code").c_str(), Field(line, "reason").c_str());
    }
  }

  talvo_tools::ChildProcess& m_process;
  // Index of the first line not yet told, shared by WaitFor and NarrateNew.
  size_t m_next = 0;
};

// Runs the main loop's ready work and narrates the host's lines until done
// holds; false when the time runs out.
bool Pump(talvo_tools::ChildProcess& process, HostNarrator& host, const std::function<bool()>& done,
          int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    // The element's callbacks and posted tasks run here; without it the narrator's flags would not
    // change while the demo waits.
    platform::RunLoop::Main().RunUntilIdle();
    host.NarrateNew();
    // Tested before the deadline, so a condition that the last pass fulfilled still counts, even
    // with a timeout of 0.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The condition is never true, so this just collects the host's output for up to 5 ms and
    // keeps the loop from spinning.
    process.ReadUntil([] { return false; }, 5);
  }
}

}  // namespace

// Every step has its own timeout, so the whole run may take several times stepTimeoutMs. Once the
// page has its plug-in object, control always reaches the closing sequence; the earlier failures
// return directly.
bool RunPluginHostDemo(const PluginHostDemoOptions& options) {
  talvo_tools::ChildProcess process;
  Say("talvo: starting a second bundled peer as a plug-in host (the same CA; it asks for a TLS restart)");
  if (!process.Start({"/usr/bin/python3", options.peerScript, "--port", "0", "--timeout", "60", "--plugin-host",
                      "--restart-tls", "--expect-plugin-session", kPluginSessionId, "--tls-cert", options.certificate,
                      "--tls-key", options.key})) {
    Say("talvo: cannot start the plug-in host");
    return false;
  }
  HostNarrator host(process);
  // The first line carries the port the host listens on, so nothing can be addressed before it has
  // come.
  if (!process.ReadUntil([&] { return !process.Lines().empty(); }, options.stepTimeoutMs)) {
    Say("talvo: the plug-in host did not start");
    return false;
  }
  const int port = std::atoi(Field(process.Lines()[0], "port").c_str());
  const HostAddr address(SockAddr(0x7F000001ul, static_cast<unsigned short>(port)));

  // This and the next setting come before the page gets the object, because the element then opens
  // its session by itself.
  PrSession::SetCACertificateFile(options.caFile);
  PrSessionDisplay::EnableNetworkProfile(true);
  // The plug-in view of every plug-in object; it lives for the process.
  static PlugInObjectNarrator narrator([](const std::string& line) { Say("%s", line.c_str()); });
  // Has to be in place before the page command below, so that the new element finds its delegate.
  // The registration stays after this function returns, which is why the narrator is static and
  // its sink captures nothing.
  RxPepperObjectRemote::SetDelegateFactory(&narrator);
  if (options.sendPageCommands({"--plugin", address.ToString()}) < 0) return false;
  Say("server: the page gains a plug-in object naming the plug-in host %s, plug-in session \"%s\"",
      address.ToString().c_str(), kPluginSessionId);

  // The order is that of the handshake: the first TLS session ends, the second comes up, the host
  // sees the display object, and then the element reports it attached. Only the last is a flag set
  // on the main thread, hence Pump. With the default 15000 ms a step, the four waits may take up
  // to 60 seconds.
  bool ok = host.WaitFor({"\"event\":\"tls_restart\""}, options.stepTimeoutMs) &&
            host.WaitFor({"\"event\":\"tls\"", "\"handshake\":2"}, options.stepTimeoutMs) &&
            host.WaitFor({"\"event\":\"message\"", "\"kind\":3", "\"v\":\"PrDisplay\""}, options.stepTimeoutMs) &&
            Pump(process, host, [&] { return narrator.Attached(); }, options.stepTimeoutMs);
  if (ok) {
    unsigned long sent = 0;
    unsigned long received = 0;
    PrSessionDisplay::GetNetworkIOBytes(&sent, &received);
    Say("plug-in: the display session is connected; %lu bytes sent and %lu received since it connected", sent,
        received);
    // A protocol error told on the way fails the run even though the display is attached.
    ok = host.problems == 0;
  } else {
    Say("talvo: the plug-in object's display did not reach the plug-in host");
  }
  // Still 0 if no display was attached, but the steps that use it run only when one was.
  const std::string id = std::to_string(narrator.DisplayObjectId());
  if (ok) {
    // The host plays video into the display; the element presents each
    // frame at its time.
    process.Write("{\"cmd\":\"display_video\",\"id\":" + id + ",\"width\":320,\"height\":240,\"frames\":30}\n");
    // The count matches the 30 frames asked for above. At 40 ms apart the last is due 29 x 40 =
    // 1160 ms after the first, well within the default timeout.
    if (!Pump(process, host, [&] { return narrator.FramesShown() >= 30; }, options.stepTimeoutMs)) {
      Say("talvo: the plug-in object did not present the host's frames");
      ok = false;
    }
    // Told after a timeout too, to show how many frames did arrive.
    Say("plug-in: %s", narrator.Summary().c_str());
    if (ok && options.whileDisplaying) options.whileDisplaying();
  }
  if (ok) {
    // The plug-in asks for a file; the picked one goes up in blocks.
    Say("plug-in host: the plug-in opens a file chooser for text files");
    process.Write("{\"cmd\":\"file_chooser\",\"id\":" + id + ",\"accept\":\"text/plain\"}\n");
    // An upload that ended without success stops here and does not wait for an answer. The last
    // wait is needed because the narrator marks the upload ended before it answers the chooser,
    // and the host reports that answer later still.
    ok = Pump(process, host, [&] { return narrator.UploadEnded(); }, options.stepTimeoutMs) &&
         narrator.UploadSucceeded() &&
         Pump(process, host, [&] { return host.chooserAnswers > 0; }, options.stepTimeoutMs);
    if (!ok) Say("talvo: the upload did not complete");
  }

  if (ok) {
    // The host's audio, microphone and camera reach the element's own
    // display and come to its delegate.
    ok = RunPlugInAudioCaptureDemo(
        process, narrator.DisplayObjectId(), narrator,
        [&](const std::function<bool()>& done, int timeoutMs) { return Pump(process, host, done, timeoutMs); },
        options.stepTimeoutMs, [](const std::string& line) { Say("%s", line.c_str()); });
  }

  // From here on the steps run whether or not the earlier ones succeeded, so that both ends are
  // closed.
  Say("server: deletes the plug-in object");
  options.sendPageCommands({"--plugin-end"});
  // The result is not needed here, as the return value reads the flag itself. The wait comes
  // before the disconnect so that the object is normally gone before its session ends.
  Pump(process, host, [&] { return narrator.Deleted(); }, options.stepTimeoutMs);
  Say("plug-in host: ends the plug-in session in order");
  process.Write("{\"cmd\":\"disconnect\"}\n");
  host.WaitFor({"\"event\":\"closed\""}, options.stepTimeoutMs);
  process.Stop(3000);
  // A deletion that was not seen fails the run; a missing "closed" event does not.
  return ok && narrator.Deleted();
}
