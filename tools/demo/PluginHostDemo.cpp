#include "tools/demo/PluginHostDemo.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/net/HostAddr.h"
#include "base/net/SockAddr.h"
#include "pepper/PrDisplayRemote.h"
#include "pepper/PrSession.h"
#include "pepper/PrSessionDisplay.h"
#include "tools/demo/PlugInAudioNarrator.h"
#include "tools/demo/PlugInVideoNarrator.h"
#include "tools/support/ChildProcess.h"

using namespace quorvex;

namespace {

constexpr const char* kPluginSessionId = "talvo-demo-plugin-1";
constexpr uint32_t kInstanceId = 1;

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  putchar('\n');
  fflush(stdout);
}

bool Has(const std::string& line, const std::string& fragment) { return line.find(fragment) != std::string::npos; }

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
    return m_process.ReadUntil(
        [&] {
          for (; m_next < m_process.Lines().size(); ++m_next) {
            const std::string& line = m_process.Lines()[m_next];
            Narrate(line);
            bool all = true;
            for (const std::string& f : fragments) all = all && Has(line, f);
            if (all) {
              ++m_next;
              return true;
            }
          }
          return false;
        },
        timeoutMs);
  }
  int problems = 0;

 private:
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
      Say("plug-in host: acknowledged with options %s%s", Field(line, "options").c_str(),
          (std::atoi(Field(line, "options").c_str()) & 1) ? " (bit 0: start a fresh TLS session)" : "");
    } else if (event == "tls_restart") {
      Say("plug-in host: the first TLS session ended after the acknowledgement; waiting for the next");
    } else if (event == "message" && Field(line, "kind") == "3" && Has(line, "\"v\":\"PrDisplay\"")) {
      Say("plug-in host: the device created object 0x%08lx of type \"PrDisplay\"",
          std::strtol(Field(line, "id").c_str(), nullptr, 10));
    } else if (event == "protocol_error") {
      ++problems;
      Say("plug-in host: problem %s: %s", Field(line, "code").c_str(), Field(line, "reason").c_str());
    }
  }

  talvo_tools::ChildProcess& m_process;
  size_t m_next = 0;
};

const char* StateName(int32_t state) {
  switch (state) {
    case PrSessionDisplay::kStateConnecting:
      return "connecting";
    case PrSessionDisplay::kStateHandshaking:
      return "handshaking";
    case PrSessionDisplay::kStateConnected:
      return "connected";
    case PrSessionDisplay::kStateDropped:
      return "dropped";
    case PrSessionDisplay::kStateWaitingToReconnect:
      return "waiting to reconnect";
    default:
      return "constructed";
  }
}

}  // namespace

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
  if (!process.ReadUntil([&] { return !process.Lines().empty(); }, options.stepTimeoutMs)) {
    Say("talvo: the plug-in host did not start");
    return false;
  }
  const int port = std::atoi(Field(process.Lines()[0], "port").c_str());
  const HostAddr address(SockAddr(0x7F000001ul, static_cast<unsigned short>(port)));

  PrSession::SetCACertificateFile(options.caFile);
  PrSessionDisplay::EnableNetworkProfile(true);
  Say("plug-in: opening the display session for %s, plug-in session \"%s\", direct, verified against the CA",
      address.ToString().c_str(), kPluginSessionId);
  SmartPointer<PrSessionDisplay> session = PrSessionDisplay::Create(address, kPluginSessionId, {});
  PlugInAudioNarrator narrator([](const std::string& line) { Say("%s", line.c_str()); });
  SmartPointer<PrDisplayRemote> display = session->CreateDisplay(&narrator, kInstanceId);
  Say("plug-in: a display for instance %u waits while the session is %s", kInstanceId,
      StateName(session->GetState()));

  bool ok = host.WaitFor({"\"event\":\"tls_restart\""}, options.stepTimeoutMs) &&
            host.WaitFor({"\"event\":\"tls\"", "\"handshake\":2"}, options.stepTimeoutMs) &&
            host.WaitFor({"\"event\":\"message\"", "\"kind\":3", "\"v\":\"PrDisplay\""}, options.stepTimeoutMs);
  if (ok) {
    unsigned long sent = 0;
    unsigned long received = 0;
    PrSessionDisplay::GetNetworkIOBytes(&sent, &received);
    Say("plug-in: the session is %s; %lu bytes sent and %lu received since it connected",
        StateName(session->GetState()), sent, received);
    ok = session->GetState() == PrSessionDisplay::kStateConnected && host.problems == 0;
  }
  if (ok) {
    // The host plays video into the display: an opaque clip, then one with
    // alpha; the device decodes every frame and acknowledges it.
    SmartPointer<RepObject> object = display->GetRepObject();
    const std::string id = std::to_string(object ? object->GetObjectId() : 0u);
    uint32_t expected = 0;
    for (const char* alpha : {"false", "true"}) {
      Say("plug-in host: plays 12 VP8 frames of 320 x 240%s into the display",
          std::string(alpha) == "true" ? " with alpha" : "");
      process.Write("{\"cmd\":\"display_video\",\"id\":" + id +
                    ",\"width\":320,\"height\":240,\"frames\":12,\"alpha\":" + alpha + "}\n");
      expected += 12;
      if (!process.ReadUntil([&] { return narrator.FramesDecoded() >= expected; }, options.stepTimeoutMs)) {
        Say("talvo: the display did not decode the host's frames");
        ok = false;
        break;
      }
    }
    Say("plug-in: %s", narrator.Summary().c_str());
    ok = ok && RunPlugInAudioCaptureDemo(process, display.get(), narrator, options.stepTimeoutMs,
                                         [](const std::string& line) { Say("%s", line.c_str()); });
  } else if (session->GetState() != PrSessionDisplay::kStateConnected) {
    Say("talvo: the plug-in display session did not connect (it is %s)", StateName(session->GetState()));
  }

  display->Delete();
  Say("plug-in host: ends the plug-in session in order");
  process.Write("{\"cmd\":\"disconnect\"}\n");
  host.WaitFor({"\"event\":\"closed\""}, options.stepTimeoutMs);
  for (int i = 0; i < 100 && session->GetState() != PrSessionDisplay::kStateDropped; ++i) {
    process.ReadUntil([] { return false; }, 20);
  }
  Say("plug-in: the session is %s", StateName(session->GetState()));
  process.Stop(3000);
  return ok;
}
