/*
 * Plays the fast event channel's script against the peer: open the UDP port, announce the channel
 * object, send a tap both ways, then probe the round trip in each direction. Run advances by
 * sending a command and waiting; during a wait the peer's lines must reach OnPeerLine, which sets
 * the members that Run's predicates test. The channel comes either from OnObjectCreated or from
 * the source set beforehand, and a mutex guards both because creation happens on another thread.
 * Close takes the channel out and deletes it at the end.
 */
#include "tools/demo/FastChannelDemo.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "tools/demo/Say.h"

using namespace quorvex;

namespace {

using talvo_demo::Say;


// The text after "key": in a JSON line of the peer (a number, or a string
// without its quotes); empty when absent.
std::string Field(const std::string& line, const std::string& key) {
  // A plain text search, not a JSON parser: the colon must directly follow the quoted key, the
  // first match wins, and a string value ends at the next quote. In {"kind":"0","size":40}, "kind"
  // gives 0 and "size" gives 40, cut at the closing brace.
  const std::string marker = "\"" + key + "\":";
  size_t at = line.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  if (at < line.size() && line[at] == '"') {
    const size_t end = line.find('"', at + 1);
    return line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  }
  const size_t end = line.find_first_of(",}", at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

void FastChannelDemo::OnObjectCreated(const SmartPointer<RepObject>& object) {
  if (!FastEventChannel::IsObject(object)) return;
  SmartPointer<FastEventChannelClient> channel = FastEventChannelClient::Create(object);
  SmartPointer<FastEventChannelClient> earlier;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the exchange happens under the lock; the replaced channel is deleted after it is
    // released, so Delete never runs with the mutex held.
    earlier = std::exchange(m_channel, channel);
  }
  if (earlier) earlier->Delete();
}

SmartPointer<FastEventChannelClient> FastChannelDemo::Channel() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The source is asked only while no channel is held, and its first non-null answer is kept. It
  // runs with the mutex locked, so it must not call back into this object.
  if (!m_channel && m_source) m_channel = m_source();
  return m_channel;
}

void FastChannelDemo::SetChannelSource(std::function<SmartPointer<FastEventChannelClient>()> source) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_source = std::move(source);
}

bool FastChannelDemo::OnPeerLine(const std::string& line) {
  const std::string event = Field(line, "event");
  if (event == "fast_events") {
    // A missing port becomes 0, which keeps Run's wait for a port above 0 going.
    m_port = std::atoi(Field(line, "port").c_str());
    Say("server: opened its UDP fast event port 127.0.0.1:%d", m_port);
    return true;
  }
  if (event != "fast_datagram") return false;
  const std::string kind = Field(line, "kind");
  if (kind == "0" || kind == "1") {
    ++m_eventDatagrams;
    // The packed event is counted at two characters per byte: 48 characters are reported as 24
    // bytes.
    Say("server: a %s-byte datagram reached the fast event port from %s: kind %s, object %s, the packed event "
         "(%zu bytes)",
         Field(line, "size").c_str(), Field(line, "from").c_str(), kind.c_str(), Field(line, "object_id").c_str(),
         Field(line, "packed").size() / 2);
  } else if (kind == "2") {
    m_probeAnswered = Field(line, "answered") == "true";
    Say("server: the device's round-trip probe %s (stamp %s) arrived; answered with the server's stamp",
         Field(line, "seq").c_str(), Field(line, "stamp").c_str());
  } else if (kind == "3") {
    m_deviceAnswered = true;
    Say("server: the device answered the server's probe %s: round trip %s ms as the server measures it",
         Field(line, "seq").c_str(), Field(line, "rtt").c_str());
  } else {
    Say("server: a datagram of kind %s reached the fast event port", kind.c_str());
  }
  return true;
}

bool FastChannelDemo::Run(const Send& send, const Wait& wait, RepContext* context, RepView* view,
                          uint32_t channelId) {
  send("{\"cmd\":\"fast_events\"}");
  if (!wait([&] { return m_port > 0; })) {
    Say("talvo: the fast event port did not open");
    return false;
  }
  Say("server: announces the fast event channel (object 0x%08x, attribute 0 = port %d)", channelId, m_port);
  send("{\"cmd\":\"create\",\"id\":" + std::to_string(channelId) +
       ",\"priority\":16,\"type\":\"FastEventChannel\",\"attributes\":{\"0\":" + std::to_string(m_port) + "}}");
  SmartPointer<FastEventChannelClient> channel;
  // The predicate also stores the channel it finds, so the poll that succeeds leaves it in the
  // local variable for the steps below.
  if (!wait([&] { return (channel = Channel()).get() != nullptr; })) {
    Say("talvo: the device made no fast event channel");
    return false;
  }
  Say("device: made the fast event channel to %s", channel->GetServerAddress().ToString().c_str());

  // As a page sends input: the view's package, a flush, then the datagram.
  const BrowserInputEvent tap(BrowserInputEvent::kClick, 120, 80, 120, 80, 0);
  view->InputEvent(tap);
  context->Flush();
  const bool sent = channel->SendWebViewEvent(view, tap);
  Say("client: a tap at (120, 80) goes as view package kind 0 and %s", sent ? "as a datagram" : "not as a datagram");
  if (!sent || !wait([&] { return m_eventDatagrams >= 1; })) {
    Say("talvo: the tap's datagram did not arrive");
    return false;
  }
  // The outcome of the text event is only narrated; a refusal does not fail the run.
  const BrowserInputEvent text(BrowserInputEvent::kTextInput, std::string("hello"), 0);
  Say("client: typed text %s over the fast event channel (text goes only inside the encrypted session)",
       channel->SendWebViewEvent(view, text) ? "went" : "is not sent");

  // The device's estimate arrives as its log line, which still reaches
  // stderr. The hook may run on any thread, also after it is replaced.
  struct Capture {
    std::mutex mutex;
    platform::LogHook previous;
    std::string estimate;
  };
  // Shared with the hook's closure, so a late call on another thread still finds the mutex and the
  // string after Run has returned.
  auto capture = std::make_shared<Capture>();
  platform::LogHook previous = platform::SetLogHook([capture](std::string_view line) {
    // Copied under the lock and called outside it, so an earlier hook that logs something itself
    // cannot block on this mutex.
    platform::LogHook forward;
    {
      std::lock_guard<std::mutex> lock(capture->mutex);
      forward = capture->previous;
      if (line.find("FastEventChannel status with") != std::string_view::npos) capture->estimate.assign(line);
    }
    // Empty when there was no earlier hook, or when a line arrives before the earlier one is
    // stored below; the line then goes to stderr directly.
    if (forward) {
      forward(line);
    } else {
      fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }
  });
  {
    // The earlier hook is known only once SetLogHook has returned, and by then the new one may
    // already be running, hence the lock.
    std::lock_guard<std::mutex> lock(capture->mutex);
    capture->previous = previous;
  }
  std::string estimate;
  const bool probed = channel->TestRoundTripTime();
  // Needs both the peer's report and the device's log line, in whichever order they come. If the
  // probe could not be sent, the wait is skipped.
  const bool estimated = probed && wait([&] {
                           std::lock_guard<std::mutex> lock(capture->mutex);
                           estimate = capture->estimate;
                           return m_probeAnswered && !estimate.empty();
                         });
  // Put back before the result is examined, so success and failure both restore the earlier hook.
  platform::SetLogHook(std::move(previous));
  if (!estimated) {
    Say("talvo: the device's probe got no answer");
    return false;
  }
  // Prints the log line from "RTT:" onwards, or all of it when that marker is missing.
  const size_t rtt = estimate.find("RTT:");
  Say("device: the answer gives %s", rtt == std::string::npos ? estimate.c_str() : estimate.c_str() + rtt);
  send("{\"cmd\":\"fast_probe\",\"seq\":1}");
  if (!wait([&] { return m_deviceAnswered; })) {
    Say("talvo: the device did not answer the server's probe");
    return false;
  }
  return true;
}

void FastChannelDemo::Close() {
  SmartPointer<FastEventChannelClient> channel;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Taken out under the lock and deleted outside it, as in OnObjectCreated.
    channel = std::move(m_channel);
  }
  if (channel) channel->Delete();
}
