/*
 * Turns the peer's JSON event lines into sentences and counters, and feeds a page script's printed
 * commands to the peer. Each line enters through OnLine, which offers it to the observer and the
 * fast channel and then picks a branch by its "event" value; page input goes on to
 * NarratePageInput. What the branches learn stays in the narrator's public counters, flags and
 * fetch report, and callbacks that are set get the events that need more than a sentence. Values
 * are read as text with Field, so numbers are compared as strings such as "3".
 */
#include "tools/demo/RenderPeer.h"

#include <poll.h>

#include <cstdio>
#include <cstdlib>

#include "remote/context/RxLogText.h"

#include "tools/support/TestCertificates.h"

namespace talvo_demo {

namespace {

using talvo_tools::RunCommand;

// How often fragment occurs in line.
int CountOf(const std::string& line, const std::string& fragment) {
  int count = 0;
  // The search resumes behind the whole match, so overlapping matches count once: "aa" occurs once
  // in "aaa". The fragment must not be empty, or the search would never advance.
  for (size_t at = line.find(fragment); at != std::string::npos; at = line.find(fragment, at + fragment.size())) {
    ++count;
  }
  return count;
}

// The type attribute's value in a creation message line of the peer.
std::string TypeOf(const std::string& line) {
  // The type is the attribute with key -1, whose value is an object with a type tag "t" and a
  // value "v".
  const std::string marker = "{\"key\":-1,\"value\":";
  const size_t at = line.find(marker);
  if (at == std::string::npos) return "(none)";
  const size_t end = line.find('}', at + marker.size());
  // The cut runs through the first closing brace, so the value object must be flat. The brace
  // stays in because Field ends an unquoted value at a comma or brace: {"t":"int","v":7} gives 7.
  const std::string value = line.substr(at + marker.size(), end == std::string::npos ? 0 : end + 1 - at - marker.size());
  const std::string text = Field(value, "v");
  // Quotes mark string types, so the string "7" and the number 7 read differently.
  return Field(value, "t") == "str" ? "\"" + text + "\"" : text;
}

}  // namespace

void PeerNarrator::NarratePageInput(const std::string& line) {
  // Counted before the error check, so events the peer could not read are included.
  ++pageInputs;
  if (!Field(line, "error").empty()) {
    Say("server: received an input event it cannot read: %s", Field(line, "error").c_str());
    return;
  }
  const int type = std::atoi(Field(line, "type").c_str());
  const uint32_t modifiers = static_cast<uint32_t>(std::strtoul(Field(line, "modifiers").c_str(), nullptr, 10));
  // The modifiers arrive in decimal and are printed in hexadecimal: 1024 is 0x400, the bit that
  // marks a preview. Such a type 13 event raises pageInputs but not pageClicks. A missing type
  // reads as 0 and matches none of the three counters.
  if (type == 13 && (modifiers & 0x400) == 0) ++pageClicks;
  if (type == 19) ++pageTouchEnds;
  if (type == 6) ++pageMouseUps;
  // The part of variable length goes into a string of its own below; snprintf cuts this fixed part
  // at 159 characters and still terminates it.
  char head[160];
  snprintf(head, sizeof head, "server: input event %s: type %d (%s), modifiers 0x%x", Field(line, "event_id").c_str(),
           type, Field(line, "type_name").c_str(), modifiers);
  std::string where;
  if (!Field(line, "x").empty()) {
    where = ", at page (" + Field(line, "x") + ", " + Field(line, "y") + "), screen (" + Field(line, "screen_x") + ", " +
            Field(line, "screen_y") + ")";
  } else if (const size_t at = line.find("\"touches\":["); at != std::string::npos) {
    // [{state, id, screen_x, screen_y, x, y}, ...] as the peer wrote them.
    const size_t end = line.find("]", at);
    where = ", touches " + line.substr(at + 10, end == std::string::npos ? std::string::npos : end + 1 - (at + 10));
  } else if (!Field(line, "text").empty()) {
    where = ", text \"" + RxEscapeLogText(Field(line, "text")) + "\"";
  }
  // The text is passed as an argument, not as the format, so a percent sign typed into the page is
  // printed as it is.
  Say("%s%s", head, where.c_str());
}

// The order matters: the observer gets the line even when the fast channel then takes it, and a
// line the fast channel takes reaches no counter or callback below. An event name that matches no
// branch is passed over silently.
void PeerNarrator::OnLine(const std::string& line) {
  if (onAnyLine) onAnyLine(line);
  if (fastChannel && fastChannel->OnPeerLine(line)) return;
  const std::string event = Field(line, "event");
  if (event == "listening") {
    // The port is 0 until this event, so a value above 0 tells that the peer can be connected to.
    port = std::atoi(Field(line, "port").c_str());
    Say("server: the bundled rendering peer listens on 127.0.0.1:%d", port);
  } else if (event == "tls") {
    Say("server: TLS handshake %s done (%s, %s)", Field(line, "handshake").c_str(), Field(line, "version").c_str(),
        Field(line, "cipher").c_str());
  } else if (event == "handshake_request") {
    // An unquoted JSON true comes back from Field as the text "true"; an absent field comes back
    // empty and reads as no resumption.
    Say("server: read the handshake request: level %s, flags %s, device id \"%s\", %s", Field(line, "level").c_str(),
        Field(line, "flags").c_str(), Field(line, "client_name").c_str(),
        Field(line, "resume_requested") == "true" ? "asks to resume a session" : "no session to resume");
  } else if (event == "session") {
    Say("server: replied with status %s: %s session", Field(line, "status").c_str(),
        Field(line, "outcome").c_str());
  } else if (event == "message") {
    const std::string kind = Field(line, "kind");
    if (kind == "3") {
      ++clientObjects;
      // Each attribute's value opens with the counted fragment, so a message with two attributes
      // gives 2.
      Say("server: received the client's object %s in one creation message with %d attributes (type %s)",
          Field(line, "id").c_str(), CountOf(line, "\"value\":{"), TypeOf(line).c_str());
    } else if (kind == "241") {
      ++heartbeatAnswers;
      Say("server: the client answered the server's heartbeat");
    } else if (kind == "255") {
      // This records the client's goodbye message; the end of the connection itself is recorded by
      // the "closed" event.
      disconnectSeen = true;
      Say("server: received the client's orderly disconnect (reason %s)", Field(line, "reason").c_str());
    }
  } else if (event == "device_package") {
    const std::string kind = Field(line, "kind");
    if (kind == "1") {
      ++localePackages;
      Say("server: received the device's locale package (kind 1): %s", Field(line, "locale").c_str());
    } else if (kind == "18") {
      ++pingAnswers;
      Say("server: the device answered the ping with one byte (kind 18) at priority %s",
          Field(line, "channel").c_str());
    } else {
      Say("server: received device package kind %s (%s)", kind.c_str(), Field(line, "name").c_str());
    }
    // Runs for every kind, after the counters above are raised, so the callback sees them up to
    // date.
    if (onDevicePackage) onDevicePackage(Field(line, "name"));
  } else if (event == "device_server") {
    Say("server: answers the device's %s with %s", Field(line, "to").c_str(), Field(line, "answer").c_str());
  } else if (event == "proxy_request") {
    // Request and answer are stored without being printed. The seen flags are needed because an
    // empty field alone cannot tell a missing report from an empty value.
    fetchPeer.requestSeen = true;
    fetchPeer.protocol = Field(line, "protocol");
    fetchPeer.host = Field(line, "host");
    fetchPeer.port = Field(line, "port");
    fetchPeer.data = Field(line, "data");
    fetchPeer.dataSize = Field(line, "data_size");
    fetchPeer.code = Field(line, "code");
  } else if (event == "proxy_response") {
    fetchPeer.responseSeen = true;
    fetchPeer.statusLine = Field(line, "status_line");
    fetchPeer.packages = Field(line, "packages");
    fetchPeer.bytes = Field(line, "bytes");
  } else if (event == "store_package") {
    if (onStorePackage) onStorePackage(line);
  } else if (event == "element_package") {
    if (onElementPackage) onElementPackage(line);
  } else if (event == "page_load") {
    ++pageLoads;
    Say("server: loads %s into page view %s", Field(line, "url").c_str(), Field(line, "id").c_str());
  } else if (event == "page_input") {
    NarratePageInput(line);
  } else if (event == "page_input_ack") {
    ++pageAcks;
    Say("server: acknowledges input event %s (view package kind 53)", Field(line, "event_id").c_str());
  } else if (event == "page_button") {
    pageButtonPressed = true;
    Say("server: the click at page (%s, %s) presses the page's button; a patch shows it pressed",
        Field(line, "x").c_str(), Field(line, "y").c_str());
  } else if (event == "page_highlight") {
    ++pageHighlights;
    // Field would stop at the array's first comma, so the rectangle is cut out by hand, from
    // behind the 7 characters of the key to the closing bracket: "rect":[10,20,30,40] gives
    // [10,20,30,40]. A missing key or bracket gives "?".
    const size_t at = line.find("\"rect\":");
    const size_t end = at == std::string::npos ? at : line.find(']', at);
    const std::string rect = end == std::string::npos ? "?" : line.substr(at + 7, end + 1 - (at + 7));
    const std::string link = Field(line, "link");
    const std::string image = Field(line, "image");
    // The strings joined inside the call live until the whole call has ended, so the pointers
    // taken from them stay valid while Say formats.
    Say("server: answers the long press at page (%s, %s) with the element at %s: %s, %s (view package kind 7)",
        Field(line, "x").c_str(), Field(line, "y").c_str(), rect.c_str(),
        link.empty() ? "no link" : ("link " + link).c_str(),
        image.empty() ? "no image" : ("image " + image + " (object " + Field(line, "image_id") + ")").c_str());
  } else if (event == "view_package") {
    // Raised before the early return below, so input events are included though nothing is said of
    // them here.
    ++viewPackages;
    const std::string name = Field(line, "name");
    // Input events are told by the page's side (page_input).
    if (name == "input_event") return;
    if (name == "load_url") {
      Say("server: the page view asks to load %s (view package kind 14)", Field(line, "url").c_str());
    } else {
      Say("server: received view package kind %s (%s)", Field(line, "kind").c_str(), name.c_str());
    }
  } else if (event == "frame_package") {
    const std::string name = Field(line, "name");
    if (name == "script_request") {
      const std::string request = Field(line, "request");
      Say("server: frame %s asks to run \"%s\" (request %s); answering by its id", Field(line, "id").c_str(),
          Field(line, "script").c_str(), request.c_str());
      // Called after the request is told, so whatever the answer prints follows it. Both ids are
      // handed on as the text the peer wrote.
      if (answerScript) answerScript(Field(line, "id"), request);
    } else if (name == "client_viewport") {
      // The part of the page the client shows: [x, y, width, height].
      const size_t at = line.find("\"rect\":");
      const size_t end = at == std::string::npos ? at : line.find(']', at);
      const std::string rect = end == std::string::npos ? "?" : line.substr(at + 7, end + 1 - (at + 7));
      Say("server: frame %s's client viewport is now %s (frame package kind 5)", Field(line, "id").c_str(),
          rect.c_str());
    } else {
      Say("server: received frame package kind %s (%s)", Field(line, "kind").c_str(), name.c_str());
    }
  } else if (event == "closed") {
    closed = true;
    Say("server: the connection is closed (%s)", Field(line, "cause").c_str());
  } else if (event == "protocol_error" || event == "internal_error" || event == "command_error") {
    // Three kinds of error share one counter, and the raw line is printed so that no detail is
    // lost.
    ++problems;
    Say("server: %s: %s", event.c_str(), line.c_str());
  }
}

// The script's output is collected in full before the first command goes out, so a failing script
// sends nothing. When a send fails the result is -1 as well, but the commands before it have
// already been sent.
int SendPageCommands(PeerProcess& peer, const std::string& pageScript, const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"/usr/bin/python3", pageScript};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::string output;
  if (!RunCommand(command, &output)) {
    Say("talvo: the page script failed: %s", output.c_str());
    return -1;
  }
  size_t start = 0;
  int count = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    // A last line without a line end still counts. For "a\n\nb" the loop sends a, skips the empty
    // line, sends b and returns 2.
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    // Send also delivers the peer's waiting output, so the onLine callback can run, and change the
    // narrator's state, in the middle of this loop.
    if (!peer.Send(line)) {
      Say("talvo: the page script's command could not be sent to the server");
      return -1;
    }
    ++count;
  }
  return count;
}

}  // namespace talvo_demo
