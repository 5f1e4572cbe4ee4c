/*
 * Plays a scripted talk between device and server and checks the steps by their effects. Run sends
 * commands to the peer or calls the client, then usually waits until a counter has risen; the
 * counters are raised by the delegate reports and by the packages the peer received. They are
 * plain integers because they are touched on the main thread only: the two reports that come on
 * another thread post themselves there. The steps run in a fixed order, and the first that does
 * not happen in time ends the run with false.
 */
#include "tools/demo/DeviceConversation.h"

#include <cstdarg>
#include <cstdio>

#include "base/task/TaskRunner.h"
#include "base/thread/ThreadCheck.h"
#include "client/browser/BrowserDeviceEvents.h"
#include "client/public/BrowserClient.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Environment.h"
#include "tools/demo/BookmarkDemo.h"
#include "tools/demo/Say.h"
#include "ui/Action/HLActionManager.h"

using namespace quorvex;

namespace talvo_demo {

namespace {

// The download the peer offers: request 1 of the server, 50 MiB.
constexpr uint32_t kDownloadRequest = 1;
constexpr char kDownloadUuid[] = "d0d1d2d3d4d5d6d7d8d9dadbdcdddedf";
// 50 << 20 is 52,428,800 and is computed as an int before it is widened; from 2048 << 20 on, the
// shift would need a 64-bit operand.
constexpr int64_t kDownloadLength = 50 << 20;
constexpr int kPingTimeoutMs = 5000;
// Simulated progress steps told before the peer reports the end.
constexpr int kProgressSteps = 3;

using talvo_demo::Say;

void OnMain(Closure closure) { TaskRunner::PostClosureInMainThread(FROM_HERE, std::move(closure)); }

const char* StateText(DownloadState state) {
  switch (static_cast<int>(state)) {
    case BrowserDeviceEvents::kStateToCloud:
      return "under way into cloud storage";
    case BrowserDeviceEvents::kStateFailed:
      return "failed";
    case BrowserDeviceEvents::kStateFinished:
      return "finished";
    default:
      return "changed";
  }
}

// kind and fields go in unescaped: fields must be finished JSON members without the outer braces.
// Device 7, kind download_state and "state":5 give
// {"cmd":"device","id":7,"kind":"download_state","fields":{"state":5}}.
std::string DeviceCommand(uint32_t device, const std::string& kind, const std::string& fields) {
  return "{\"cmd\":\"device\",\"id\":" + std::to_string(device) + ",\"kind\":\"" + kind + "\",\"fields\":{" + fields +
         "}}";
}

// The action the server installs, as its web message carries it.
constexpr char kActionId[] = "demo-translate";
// The key inside must equal kActionId, since Run looks for that id to see that the install
// arrived.
constexpr char kActionJson[] =
    R"({"actions":{"demo-translate":{"name":"Translate page","position":1,"action_id":"translate"}}})";

// text as a JSON string.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // A quote or backslash gets a backslash in front, so {"a" becomes {\"a\"; other characters
    // pass as they are, which is enough for the single-line kActionJson.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string DownloadField() {
  return "\"download\":{\"request\":" + std::to_string(kDownloadRequest) + ",\"uuid\":\"" + kDownloadUuid + "\"}";
}

}  // namespace

// Never deleted, so closures that captured this stay valid. The first call may come from any
// thread, as the language initializes a local static only once.
DeviceConversation& DeviceConversation::Get() {
  static DeviceConversation* conversation = new DeviceConversation();
  return *conversation;
}

void DeviceConversation::OnAckPing(uint32_t elapsedMs) {
  // Posted because Run reads m_acks on the main thread without a lock, while this report comes on
  // the socket thread.
  OnMain([this, elapsedMs] {
    ++m_acks;
    Say("delegate: the server answered the ping after %u ms", elapsedMs);
  });
}

void DeviceConversation::OnPingTimeout(uint32_t elapsedMs) {
  QV_ASSERT_MAIN_THREAD();
  ++m_timeouts;
  Say("delegate: no answer to the ping within %u ms", elapsedMs);
}

void DeviceConversation::OnDownloadPrompt(BrowserClient* client, const DownloadID& id, const std::string& url,
                                          const std::string& fileName, int64_t length) {
  QV_ASSERT_MAIN_THREAD();
  ++m_prompts;
  // Noted before the answer goes out, so progress that follows has a total to be measured against.
  m_length = length;
  Say("delegate: the server offers \"%s\" from %s, %lld bytes; the user saves it to Dropbox", fileName.c_str(),
      url.c_str(), static_cast<long long>(length));
  client->RespondDownloadPrompt(id, BrowserDeviceEvents::kResponseToCloud, kCloudStorageDropbox);
}

void DeviceConversation::OnReceiveD2CToken(CloudStorageProvider provider) {
  QV_ASSERT_MAIN_THREAD();
  ++m_tokens;
  Say("delegate: the server sent a download-to-cloud token for %s (kept in the credential store, never shown); "
      "the device answers the waiting prompt",
      ToCloudStorageProviderNameForUsers(provider));
}

void DeviceConversation::OnDownloadState(const DownloadID& id, DownloadState state) {
  QV_ASSERT_MAIN_THREAD();
  // Only the finished state is counted: a failed download is told, but Run goes on waiting until
  // its time-out.
  if (static_cast<int>(state) == BrowserDeviceEvents::kStateFinished) ++m_finished;
  Say("delegate: download %u is %s (state %d)", static_cast<unsigned>(id.requestId), StateText(state),
      static_cast<int>(state));
}

void DeviceConversation::OnDownloadProgress(const DownloadID& id, int64_t bytes) {
  QV_ASSERT_MAIN_THREAD();
  ++m_progressReports;
  // With m_length 52,428,800, a report of 13,107,200 bytes prints 25.0% and the simulated note;
  // the full length prints 100.0% without it. A length of zero, as before any prompt, prints 0.0%
  // instead of dividing.
  const bool whole = m_length > 0 && bytes == m_length;
  Say("delegate: download %u progress %lld of %lld bytes (%.1f%%)%s", static_cast<unsigned>(id.requestId),
      static_cast<long long>(bytes), static_cast<long long>(m_length),
      m_length > 0 ? 100.0 * static_cast<double>(bytes) / static_cast<double>(m_length) : 0.0,
      whole ? "" : ", simulated: the server moves the bytes");
}

void DeviceConversation::OnLocalClipboard(BrowserInputEvent::ClipboardDataType type, const std::string& data) {
  OnMain([this, type, data] {
    ++m_clipboardWrites;
    Say("delegate: the page copied \"%s\" (type %d) to the device's clipboard", data.c_str(), static_cast<int>(type));
  });
}

void DeviceConversation::OnPeerDevicePackage(const std::string& name) {
  QV_ASSERT_MAIN_THREAD();
  if (name == "write_server_clipboard") ++m_serverClipboardWrites;
}

bool DeviceConversation::Run(BrowserClient* client, uint32_t device, const Hooks& hooks) {
  QV_ASSERT_MAIN_THREAD();
  auto fail = [](const char* what) {
    Say("talvo: %s did not happen in time; giving up", what);
    return false;
  };
  Say("server: from now on answers the device's pings, token requests and downloads into cloud storage itself");
  // Comes before the ping, which the peer is told here to answer. Later sends are not checked: a
  // failed one shows as the wait after it timing out.
  if (!hooks.send("{\"cmd\":\"device_server\",\"answer_pings\":true,\"cloud_token\":\"demo-cloud-token\","
                  "\"cloud_downloads\":true}")) {
    return fail("the peer's command");
  }

  Say("client: pings the server through the device (device message kind 17), waiting up to %d ms", kPingTimeoutMs);
  // Counts are noted before the action, so answers already counted do not pass for this one's.
  const int acks = m_acks, timeouts = m_timeouts;
  client->Ping(kPingTimeoutMs);
  // The wait ends on either outcome, so the count is checked again: if acks stays 0 and timeouts
  // goes from 0 to 1, the wait succeeds but the step fails.
  if (!hooks.waitUntil([&] { return m_acks > acks || m_timeouts > timeouts; }) || m_acks == acks) {
    return fail("the ping's answer");
  }

  Say("server: offers the device a download of report.pdf (device message kind 23)");
  // Progress is noted this early because reports may come while the prompt and token waits are
  // still running.
  const int prompts = m_prompts, progress = m_progressReports;
  hooks.send(DeviceCommand(device, "download_prompt",
                           DownloadField() + ",\"url\":\"https://files.example/report.pdf\",\"referrer\":"
                                             "\"https://files.example/\",\"file_name\":\"report.pdf\",\"mime_type\":"
                                             "\"application/pdf\",\"length\":" +
                               std::to_string(kDownloadLength)));
  if (!hooks.waitUntil([&] { return m_prompts > prompts; })) return fail("the download prompt");
  // Not measured against an earlier count: a token that came before this download passes at once.
  if (!hooks.waitUntil([&] { return m_tokens > 0; })) return fail("the download-to-cloud token");
  if (!hooks.waitUntil([&] { return m_progressReports >= progress + kProgressSteps; })) {
    return fail("the download's progress");
  }
  Say("server: reports the transfer complete (device message kind 22, state 5)");
  const int finished = m_finished;
  hooks.send(DeviceCommand(device, "download_state", DownloadField() + ",\"state\":5"));
  if (!hooks.waitUntil([&] { return m_finished > finished; })) return fail("the download's end");

  Say("server: a page copies \"Copied from the page\" (device message kind 15)");
  const int writes = m_clipboardWrites, serverWrites = m_serverClipboardWrites;
  hooks.send(DeviceCommand(device, "write_device_clipboard", "\"data_type\":0,\"text\":\"Copied from the page\""));
  if (!hooks.waitUntil([&] { return m_clipboardWrites > writes; })) return fail("the clipboard write");
  Say("client: the user pastes \"Pasted by the user\" into the page (device message kind 16)");
  client->WriteRemoteClipboard(BrowserInputEvent::kClipboardPlainText, "Pasted by the user");
  if (!hooks.waitUntil([&] { return m_serverClipboardWrites > serverWrites; })) {
    return fail("the server's receipt of the clipboard");
  }

  // The app's add-on list keeps what the server installs, beside the
  // run's bookmarks.
  const std::string documents = AppDocumentsDirectory();
  platform::MakeDirectories(documents);
  // The factory is in place before DefaultManager is called, and copies documents because it may
  // be used after Run has returned. Only the documents folder is replaced; the seed stays the
  // default one.
  platform::Environment::Current().SetFactory(typeid(talvo::HLActionManager), [documents] {
    return std::static_pointer_cast<void>(
        talvo::HLActionManager::Create({documents, talvo::HLActionManager::DefaultLocations().seed}));
  });
  auto actions = talvo::HLActionManager::DefaultManager();
  Say("server: installs the page action \"Translate page\" (device message kind 19, \"AddExtension,\" and its JSON)");
  hooks.send(DeviceCommand(device, "web_notification", "\"text\":" + Quoted(std::string("AddExtension,") + kActionJson)));
  if (!hooks.waitUntil([&] { return actions->Actions().count(kActionId) > 0; })) return fail("the page action's install");
  Say("app: the add-on list holds %zu action(s) (%s), written to %s", actions->Actions().size(), actions->GetAction().c_str(),
      documents.c_str());
  return true;
}

}  // namespace talvo_demo
