#pragma once

// The device's conversation with the server through the browser client, as
// the run's embedder lives it: a ping round trip, a download the server
// offers that the user saves to cloud storage (the token fetched first, the
// progress simulated while the server transfers it, until the server reports
// it complete) and the clipboard both ways.

#include <cstdint>
#include <functional>
#include <string>

#include "app/BrowserInputEvent.h"
#include "app/RepDevice.h"

namespace quorvex {
class BrowserClient;
}

namespace talvo_demo {

// The embedder delegate's part of the conversation. Threads: the ping
// answer and the clipboard come on the session's socket thread and are told
// on the main thread; everything else runs on the main thread. One for the
// process, never destroyed.
class DeviceConversation {
 public:
  static DeviceConversation& Get();

  // Delegate reports.
  void OnAckPing(uint32_t elapsedMs);
  void OnPingTimeout(uint32_t elapsedMs);
  // Answers the prompt: the user saves the file to Dropbox.
  void OnDownloadPrompt(quorvex::BrowserClient* client, const quorvex::DownloadID& id, const std::string& url,
                        const std::string& fileName, int64_t length);
  void OnReceiveD2CToken(quorvex::CloudStorageProvider provider);
  void OnDownloadState(const quorvex::DownloadID& id, quorvex::DownloadState state);
  void OnDownloadProgress(const quorvex::DownloadID& id, int64_t bytes);
  void OnLocalClipboard(quorvex::BrowserInputEvent::ClipboardDataType type, const std::string& data);

  // A device package the rendering peer received, by name (main thread).
  void OnPeerDevicePackage(const std::string& name);

  struct Hooks {
    // Sends one command line to the rendering peer.
    std::function<bool(const std::string&)> send;
    // Runs the main loop until the predicate holds (bounded); false on
    // time-out.
    std::function<bool(const std::function<bool()>&)> waitUntil;
  };
  // Runs the conversation with the session's device (its object id). False
  // when a step did not happen in time (said on stdout). Main thread.
  bool Run(quorvex::BrowserClient* client, uint32_t deviceObjectId, const Hooks& hooks);

 private:
  DeviceConversation() = default;

  int m_acks = 0;
  int m_timeouts = 0;
  int m_prompts = 0;
  int m_tokens = 0;
  int m_progressReports = 0;
  int64_t m_length = 0;
  int m_finished = 0;
  int m_clipboardWrites = 0;
  int m_serverClipboardWrites = 0;
};

}  // namespace talvo_demo
