#pragma once

// What the session, its context, the device object and the cookie store
// report, re-posted to the main thread where it is printed and counted; and
// the words the run says objects and frames with.

#include <atomic>
#include <functional>
#include <string>

#include "app/RepCookieStore.h"
#include "app/RepDevice.h"
#include "app/RepFrame.h"
#include "base/net/SocketErrorCode.h"
#include "protocol/RepObject.h"
#include "protocol/RepSession.h"
#include "protocol/RepSessionClient.h"
#include "remote/context/RxLogText.h"
#include "tools/demo/FastChannelDemo.h"
#include "tools/demo/RunSupport.h"

namespace talvo_demo {

// A packed value in words ("(none)", a quoted string, a number, a size).
std::string ValueText(const PackValue& value);

// What the session and its context report, re-posted to the main thread
// where it is printed and counted.
class Narrator : public RepSessionCallback, public RepContextCallback {
 public:
  // Main-thread state.
  int completes = 0;
  int connectResult = -2;
  int objects = 0;
  int roundTrips = 0;
  int suspensions = 0;
  int resumptions = 0;
  bool disconnected = false;
  // The connection failed.
  bool lost = false;
  // The server ended the session with its orderly disconnect.
  bool serverDisconnected = false;
  // The browser client builds the input side channel; the narration only
  // finds it.
  std::atomic<bool> clientBuildsObjects{false};

  void OnSessionConnectComplete(RepSession* session, ConnectResult result) override {
    std::string id = Hex(static_cast<RepSessionClient*>(session)->GetConnectedSessionId());
    PostToMain([this, result, id] {
      ++completes;
      connectResult = result;
      if (result == CONNECT_RESULT_FAILED) {
        Say("session: the connect failed");
      } else {
        Say("session: connected to %s server session %s", result == CONNECT_RESULT_RESUMED ? "the resumed" : "a new",
            id.c_str());
      }
    });
  }
  bool Ended() const { return lost || serverDisconnected; }
  // Main thread, once the server ended the followed session in order.
  std::function<void()> onServerDisconnect;

  // error is the reason of the server's disconnect message when it sent one.
  void OnSessionConnectionLost(RepSession*, int error) override {
    PostToMain([this, error] {
      if (error == RepSession::kOrderlyCloseReason) {
        serverDisconnected = true;
        Say("session: the server ended the session with an orderly disconnect (reason %d)", error);
        if (onServerDisconnect) onServerDisconnect();
        return;
      }
      lost = true;
      Say("session: the connection was lost (%d, %s)", error, SocketErrorCode::ErrorToText(error).c_str());
    });
  }
  void OnSessionConnectionHeartbeatLost(RepSession*) override {
    PostToMain([] { Say("heartbeat: nothing heard from the server for too long: heartbeat lost"); });
  }
  void OnSessionConnectionHeartbeatRecovered(RepSession*) override {
    PostToMain([] { Say("heartbeat: the server is heard again: heartbeat recovered"); });
  }
  void OnSessionStateChanged(RepSession*, RepSession::State state) override {
    PostToMain([this, state] {
      switch (state) {
        case RepSession::STATE_SEND_REQUEST:
          Say("handshake: sending the 88-byte request (protocol level 33, device id, no session to resume)");
          break;
        case RepSession::STATE_WAIT_ACK:
          Say("handshake: request sent, waiting for the 24-byte reply");
          break;
        case RepSession::STATE_CONNECTED:
          Say("handshake: the server accepted; the replication context is attached to the stream");
          break;
        case RepSession::STATE_DISCONNECTING:
          Say("session: disconnecting");
          break;
        case RepSession::STATE_DISCONNECTED:
          disconnected = true;
          break;
        default:
          break;
      }
    });
  }
  void OnSessionLastErrorStateChanged(RepSession*, RepSession::ErrorState state, int code) override {
    if (state == RepSession::ERROR_STATE_INIT || state == RepSession::ERORR_STATE_SEND_REQUEST ||
        state == RepSession::ERROR_STATE_READ_RESPONSE || state == RepSession::ERROR_STATE_OK) {
      return;
    }
    PostToMain([state, code] {
      Say("handshake: failed with %s (code %d)", RepSession::ErrorStateToText(state), code);
    });
  }

  // On the protocol thread the object already holds all its attributes.
  void OnObjectCreated(RepContext*, SmartPointer<RepObject> object) override {
    std::string text;
    char id[16];
    snprintf(id, sizeof id, "0x%08x", object->GetObjectId());
    text = std::string("object created by the server: ") + id + ", type " +
           ValueText(object->GetAttribute(RepObject::kTypeAttribute));
    for (const char* name : {"title", "url", "width", "height", "text"}) {
      if (object->HasAttribute(name)) text += std::string(", ") + name + " = " + ValueText(object->GetAttribute(name));
    }
    PostToMain([this, text] {
      ++objects;
      Say("%s", text.c_str());
    });
    if (!clientBuildsObjects.load()) fastChannel.OnObjectCreated(object);
  }
  // The fast event channel the server announces.
  FastChannelDemo fastChannel;
  void OnContextDisconnected(RepContext*, int) override {}
  void OnContextSuspended(RepContext*, bool suspended) override {
    PostToMain([this, suspended] {
      if (suspended) {
        ++suspensions;
        Say("session: the server suspended the connection (the client holds its changes back)");
      } else {
        ++resumptions;
        Say("session: the server resumed the connection");
      }
    });
  }
  void OnContextUpdateRoundTripDelay(RepContext*, int milliseconds) override {
    PostToMain([this, milliseconds] {
      ++roundTrips;
      Say("heartbeat: round trip to the server and back in %d ms", milliseconds);
    });
  }
};

// The device object's callbacks: what the server tells the device, on the
// protocol thread, re-posted to the main thread where it is printed and
// counted. Lives for the whole process: the device may report its deletion
// after Run has returned.
class DeviceNarrator : public RepDeviceCallback {
 public:
  // Main-thread state.
  int serverLogs = 0;
  int pingAnswers = 0;

  void OnWriteServerLog(const std::string& tag, const std::string& line) override {
    // Server text goes to the terminal escaped, one line each.
    std::string text = "device: the server's log line [" + RxEscapeLogText(tag) + "] " + RxEscapeLogText(line);
    PostToMain([this, text] {
      ++serverLogs;
      Say("%s", text.c_str());
    });
  }
  void OnAckPing() override {
    PostToMain([this] {
      ++pingAnswers;
      Say("device: the server answered the device's ping");
    });
  }
  void OnSetEnableTextReflow(bool) override {}
  void OnDeleteRepDevice(SmartPointer<RepDevice>) override {
    PostToMain([] { Say("device: the server deleted the device object"); });
  }
  void OnShowAuthPrompt(int, const std::string&, const std::string&) override {}
  void OnReadBookmark() override {}
  void OnReadExtensionList() override {}
  void OnWriteBookmark(const std::string&) override {}
  void OnWriteLocalClipboard(BrowserInputEvent::ClipboardDataType, const std::string&) override {}
  void OnNotifyWebMessage(const std::string&) override {}
  void OnSendWebMessage(const std::string&) override {}
  void OnSetDownloadState(const DownloadID&, const std::string&, DownloadState, DownloadFailReason) override {}
  void OnSetDownloadProgress(const DownloadID&, long long) override {}
  void OnConfirmDownload(DownloadID, const std::string&, const std::string&, const std::string&, const std::string&,
                         const std::string&, long long) override {}
  void OnCancelD2CTokenRequest(CloudStorageProvider) override {}
  void OnReceiveD2CToken(CloudStorageProvider, const std::string&) override {}
  void OnNotifyD2CTokenIsValid(CloudStorageProvider, bool) override {}
  void OnReceiveAuthToken(AuthProvider, const std::string&) override {}
  void OnWarnMemoryLimit(unsigned int, unsigned int, unsigned int) override {}
  void OnEnableGPS(bool) override {}
  void OnReceiveConsoleLog(int, const std::string&, const std::string&, int) override {}
  void OnRespondOAuth2Code(AuthProvider, const std::string&) override {}
};

// The device's copy of the server's cookies, as the browser client keeps
// it: reported on the protocol thread, kept on the main thread.
class CookieKeeper : public RepCookieStoreCallback {
 public:
  // Main-thread state.
  Cookies cookies;
  int reports = 0;

  void OnAddCookie(const Cookie& cookie) override { Post(cookie, false); }
  void OnUpdateCookie(const Cookie& cookie) override { Post(cookie, false); }
  void OnDeleteCookie(const Cookie& cookie) override { Post(cookie, true); }

 private:
  void Post(const Cookie& cookie, bool remove) {
    PostToMain([this, cookie, remove] {
      ++reports;
      std::erase_if(cookies, [&](const Cookie& c) { return c.IsEquivalent(cookie); });
      if (!remove) cookies.push_back(cookie);
    });
  }
};

// A cookie's expiry as a UTC date.
std::string ExpiryText(const Cookie& cookie);

// "W x H at (X, Y)".
std::string RectText(const RxIntRect& r);

// "frame 0x........".
std::string FrameName(const SmartPointer<RepFrame>& frame);

// Makes the session's device object right after the handshake and says so.
SmartPointer<RepDevice> CreateDevice(RepContext* context, RepDeviceCallback* callback);

}  // namespace talvo_demo
