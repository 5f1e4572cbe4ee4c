/*
 * Calls the bridges the way the engine does and checks what reaches the app's delegate. A Recorder
 * plays the delegate and turns each message into a line of text, so that a test can compare names,
 * arguments and order at once. Most messages arrive inside the call, but application queries run
 * on the global queue, and web messages and console logs on a later turn of the main loop, so
 * those tests turn the loop until the answer is there. A bridge does not keep its delegate alive:
 * dropping the test's own pointer is enough to see what the engine gets when nobody is left to
 * answer.
 */
#include "clientlib/ZRBrowserClientBridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/RepCookieStore.h"
#include "clientlib/ZRBrowserBookmarkBridge.h"
#include "platform/foundation/GlobalQueue.h"
#include "platform/foundation/RunLoop.h"

namespace quorvex {
namespace {

using namespace std::chrono_literals;
using platform::RunLoop;

// Made-up addresses with no object behind them. They may be passed on, compared or printed, but
// dereferencing one would crash.
BrowserClient* const kClient = reinterpret_cast<BrowserClient*>(0x1000);
BrowserPage* const kPage = reinterpret_cast<BrowserPage*>(0x2000);
BrowserFrame* const kFrame = reinterpret_cast<BrowserFrame*>(0x3000);
BrowserPageDelegateFactory* const kPages = reinterpret_cast<BrowserPageDelegateFactory*>(0x4000);

// Prints the address in decimal in spite of the name: kPage, 0x2000, becomes "8192", and kFrame,
// 0x3000, becomes "12288".
std::string Hex(const void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); }

// Records every message as one line; answers are set per test.
class Recorder final : public ZRBrowserClientBridgeDelegate {
 public:
  // Returns a copy made under the lock, so a test can compare it while another thread is still
  // adding lines.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_lines;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_lines.clear();
  }
  // What the three application queries return. It defaults to true, so a false seen by the engine
  // must have come from the bridge.
  bool appAnswer = true;
  // Without a value the recorder gives no answer to a web message, which the bridge has to turn
  // into an empty reply.
  std::optional<std::string> webAnswer;
  // May contain null entries, to check that the bridge passes over them.
  std::vector<std::shared_ptr<talvo::ZodidOdarerePageInfo>> openPages;
  // Written on a queue thread and read by the test, hence atomic.
  std::atomic<bool> queryOnQueueThread{false};

  BrowserPageDelegateFactory* PageDelegateFactory() override { return kPages; }
  BrowserFrameDelegateFactory* FrameDelegateFactory() override { return nullptr; }
  BrowserBookmarkDelegate* BookmarkDelegate() override { return nullptr; }
  BrowserExtensionDelegate* ExtensionDelegate() override { return nullptr; }
  void OnDidChangeConnectionState(BrowserClient* c, int32_t s) override { Add("state", c, std::to_string(s)); }
  void OnReportConnectionError(BrowserClient* c, int32_t e) override { Add("error", c, std::to_string(e)); }
  // std::to_string writes six decimals, so 0.25 is recorded as "0.250000".
  void OnReportConnectionProgress(BrowserClient* c, float p) override { Add("progress", c, std::to_string(p)); }
  void OnDidConnect(BrowserClient* c, int32_t r) override { Add("connect", c, std::to_string(r)); }
  void OnLostConnection(BrowserClient* c) override { Add("lost", c, ""); }
  void OnLostHeartbeat(BrowserClient* c) override { Add("lostHeartbeat", c, ""); }
  void OnRecoverHeartbeat(BrowserClient* c) override { Add("recoverHeartbeat", c, ""); }
  void OnSuggestUpgrade(BrowserClient* c, const std::string& v, const std::string& u) override {
    Add("suggest", c, v + " " + u);
  }
  void OnRequireUpgrade(BrowserClient* c, const std::string& v, const std::string& u) override {
    Add("require", c, v + " " + u);
  }
  void OnDidRemovePage(BrowserClient* c, BrowserPage* p) override { Add("removePage", c, Hex(p)); }
  void OnCorvelClientTalvoIdChanged(BrowserClient* c, const std::string& id) override { Add("id", c, id); }
  void OnCorvelDataChanged(BrowserClient* c) override { Add("corvelData", c, ""); }
  void OnNeedAuth(BrowserClient* c, const std::string& h, const std::string& r, BrowserFrame* f) override {
    Add("auth", c, h + " " + r + " " + Hex(f));
  }
  void OnWriteLocalClipboard(BrowserClient* c, int32_t t, const std::string& text) override {
    Add("clipboard", c, std::to_string(t) + " " + text);
  }
  void OnSetDownloadState(BrowserClient* c, int32_t s, std::shared_ptr<talvo::ZRDownloadID> id, int32_t r) override {
    Add("downloadState", c, std::to_string(s) + " " + std::to_string(id->requestId) + " " + id->uuid + " " +
                                std::to_string(r));
  }
  void OnSetDownloadProgress(BrowserClient* c, int64_t b, std::shared_ptr<talvo::ZRDownloadID> id) override {
    Add("downloadProgress", c, std::to_string(b) + " " + std::to_string(id->requestId));
  }
  void OnDownloadWithRequest(BrowserClient* c, std::shared_ptr<talvo::ZRDownloadRequest> r) override {
    Add("download", c, std::to_string(r->downloadId->requestId) + " " + r->url + " " + r->referrer + " " +
                           r->filename + " " + r->mimetype + " [" + r->cookie + "] " +
                           std::to_string(r->contentLength));
  }
  // This message has no client argument, so its line always carries the "(no client)" mark.
  void OnD2CTokenIsCanceled(int32_t p) override { Add("d2cCanceled", nullptr, std::to_string(p)); }
  // The delegate takes the credential before the key, while the engine passes the key first. The
  // labels in the line make a mix-up of two plain strings visible.
  void OnSaveCredential(BrowserClient* c, const std::string& credential, const std::string& key) override {
    Add("save", c, "credential=" + credential + " key=" + key);
  }
  // The result goes into the caller's string, so this also checks that the bridge hands on the
  // engine's own variable.
  void OnLoadCredential(BrowserClient* c, std::string& output, const std::string& key) override {
    Add("load", c, key);
    output = "loaded:" + key;
  }
  void OnDeleteCredential(BrowserClient* c, const std::string& key) override { Add("delete", c, key); }
  void OnWarnMemoryUsage(BrowserClient* c, float ratio) override { Add("memory", c, std::to_string(ratio)); }
  void OnWallpaper(BrowserClient* c, const std::string& image) override { Add("wallpaper", c, image); }
  std::vector<std::shared_ptr<talvo::ZodidOdarerePageInfo>> OnGetOpenedPages(BrowserClient* c) override {
    Add("openedPages", c, "");
    return openPages;
  }
  // The list is filled in place. One entry is appended, and the test expects exactly that one back
  // from the bridge.
  void OnGetProxySettings(BrowserClient* c, std::vector<ProxySocketStream::ProxySetting>& settings,
                          const std::string& url) override {
    Add("proxies", c, url);
    ProxySocketStream::ProxySetting setting;
    setting.kind = ProxySocketStream::KIND_HTTP_PROXY;
    setting.host = "proxy.example";
    setting.port = 3128;
    settings.push_back(setting);
  }
  void OnNeedProxyAuthentication(BrowserClient* c,
                                 const std::vector<ProxySocketStream::ProxyAuthRequest>& requests) override {
    Add("proxyAuth", c, std::to_string(requests.size()));
  }
  void OnPromptInsecureConnection(BrowserClient* c) override { Add("insecure", c, ""); }
  void OnEnableGPS(BrowserClient* c, bool enable) override { Add("gps", c, enable ? "1" : "0"); }
  bool OnInstallApp(BrowserClient* c, const std::string& id) override { return Query("install", c, id); }
  bool OnUninstallApp(BrowserClient* c, const std::string& id) override { return Query("uninstall", c, id); }
  bool OnIsAppInstalled(BrowserClient* c, const std::string& id) override { return Query("isInstalled", c, id); }
  void OnReceiveWebNotification(BrowserClient* c, const std::string& text) override { Add("webNotice", c, text); }
  // Notes the thread next to the text, because the bridge has to move this message to the main
  // loop.
  std::optional<std::string> OnReceiveWebMessage(BrowserClient* c, const std::string& text) override {
    Add("webMessage", c, text + (RunLoop::IsMainThread() ? " (main)" : " (elsewhere)"));
    return webAnswer;
  }
  void OnTalvoAccountLoginStatusChanged(BrowserClient* c) override { Add("accountStatus", c, ""); }
  void OnReceiveConsoleLog(BrowserClient* c, int level, const std::string& text, const std::string& source,
                           int line) override {
    Add("console", c, std::to_string(level) + " " + text + " " + source + ":" + std::to_string(line));
  }
  void OnSignInTalvoSync(BrowserClient* c, bool r) override { Add("signIn", c, r ? "1" : "0"); }
  void OnTalvoSyncChromeExtensionActivated(BrowserClient* c, bool r) override { Add("extension", c, r ? "1" : "0"); }
  void OnTalvoSyncDataUpdate(BrowserClient* c, int32_t t, bool first, int64_t v) override {
    Add("syncData", c, std::to_string(t) + " " + (first ? "1" : "0") + " " + std::to_string(v));
  }

 private:
  // Shared by the three application queries. The thread is noted before the answer is returned, so
  // a test that has seen the answer can rely on the flag.
  bool Query(const std::string& name, BrowserClient* c, const std::string& id) {
    queryOnQueueThread = platform::GlobalQueue::Get().IsCurrent() && !RunLoop::IsMainThread();
    Add(name, c, id);
    return appAnswer;
  }
  // Marks the line when the client is not kClient, so a bridge that loses or swaps the pointer
  // fails the comparison. Empty arguments leave no trailing space: a lost connection is just
  // "lost".
  void Add(const std::string& name, BrowserClient* c, const std::string& args) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_lines.push_back(name + (c == kClient ? "" : "(no client)") + (args.empty() ? "" : " " + args));
  }
  // Guards m_lines, which grows on queue threads as well as on the main thread.
  std::mutex m_lock;
  std::vector<std::string> m_lines;
};

// Answer objects record and never delete themselves here (the test owns them).
struct AppResult final : BrowserClientDelegate::SetAppApiResult {
  // -1 until the engine's answer arrives, then 0 or 1. Atomic, because the answer to a queued
  // question need not come on the thread that waits for it.
  std::atomic<int> answer{-1};
  void SetResult(bool result) override { answer = result ? 1 : 0; }
};
struct MessageReply final : BrowserClientDelegate::SetMessageReply {
  // Tells "no reply yet" from an empty reply, which is a valid answer.
  std::optional<std::string> reply;
  void SetReply(const std::string& text) override { reply = text; }
};

// Builds an id from its number and its first bytes; the rest of the uuid keeps its initial zeros.
// The index is not checked, so the list must not be longer than the 16 bytes of the uuid.
DownloadID IdOf(uint64_t request, std::initializer_list<uint8_t> first) {
  DownloadID id;
  id.requestId = request;
  size_t i = 0;
  for (uint8_t b : first) id.uuid[i++] = b;
  return id;
}

class ZRBrowserClientBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { m_bridge.SetDelegate(m_recorder); }
  // Turns the main loop while it waits, so work queued there can run, and returns false if 30
  // seconds pass first.
  bool WaitFor(const std::function<bool()>& done) { return RunLoop::Main().RunUntil(done, 30s); }

  // The only lasting owner of the recorder. A test that resets this pointer destroys the delegate
  // under the bridge.
  std::shared_ptr<Recorder> m_recorder = std::make_shared<Recorder>();
  ZRBrowserClientBridge m_bridge;
};

TEST_F(ZRBrowserClientBridgeTest, EveryOperationSendsItsMessage) {
  // Called through the engine's interface, so the bridge is reached by the same virtual calls as
  // in the app.
  BrowserClientDelegate& engine = m_bridge;
  struct Case {
    std::function<void()> call;
    // nullptr means that the operation must not reach the delegate at all.
    const char* line;
  };
  // Some rows check more than plain forwarding. A memory warning of 50, 70 and 100 arrives as the
  // ratio 50 / 100. The text "bad \xC3" ends in half of a two-byte UTF-8 character and arrives
  // empty, so its line is only "webNotice". A negative progress of -3 is passed on unchanged.
  const std::vector<Case> cases = {
      {[&] { engine.OnBrowserClientDidChangeConnectionState(kClient, BrowserClient::ConnectionConnected); },
       "state 2"},
      {[&] { engine.OnBrowserClientReportConnectionError(kClient, 7); }, "error 7"},
      {[&] { engine.OnBrowserClientReportConnectionProgress(kClient, 0.25f); }, "progress 0.250000"},
      {[&] { engine.OnBrowserClientDidConnect(kClient, BrowserClientDelegate::ConnectResultResumed); },
       "connect 1"},
      {[&] { engine.OnBrowserClientLostConnection(kClient); }, "lost"},
      {[&] { engine.OnBrowserClientLostHeartbeat(kClient); }, "lostHeartbeat"},
      {[&] { engine.OnBrowserClientRecoverHeartbeat(kClient); }, "recoverHeartbeat"},
      {[&] { engine.OnBrowserClientSuggestUpgrade(kClient, "2.1", "https://u/"); }, "suggest 2.1 https://u/"},
      {[&] { engine.OnBrowserClientRequireUpgrade(kClient, "3.0", "https://r/"); }, "require 3.0 https://r/"},
      {[&] { engine.OnBrowserClientDidRemovePage(kClient, kPage); }, "removePage 8192"},
      {[&] { engine.OnBrowserClientCorvelClientTalvoIdChanged(kClient, "cid-9"); }, "id cid-9"},
      {[&] { engine.OnBrowserClientCorvelTalvoFBInstallReferralSet(kClient); }, nullptr},
      {[&] { engine.OnBrowserClientCorvelDataChanged(kClient); }, "corvelData"},
      {[&] { engine.OnBrowserClientNeedShowAuthPrompt(kClient, kFrame, "h.example", "R"); },
       "auth h.example R 12288"},
      {[&] { engine.OnBrowserClientWriteLocalClipboard(kClient, BrowserInputEvent::kClipboardPlainText, "copied"); },
       "clipboard 0 copied"},
      {[&] { engine.OnBrowserClientPingTimeout(kClient, 5); }, nullptr},
      {[&] { engine.OnBrowserClientAckPing(kClient, 5); }, nullptr},
      {[&] { engine.OnBrowserClientSetDownloadProgress(kClient, IdOf(4, {1}), -3); }, "downloadProgress -3 4"},
      {[&] {
         // The length does not fit into 32 bits, so any narrowing on the way would change the
         // number. The cookie is printed in brackets, so that an empty one would still be visible.
         engine.OnBrowserClientNeedShowDownloadPrompt(kClient, IdOf(5, {2}), "https://d/f.zip", "https://ref/",
                                                     "f.zip", "application/zip", "a=b", 1234567890123);
       },
       "download 5 https://d/f.zip https://ref/ f.zip application/zip [a=b] 1234567890123"},
      {[&] { engine.OnBrowserClientD2CTokenIsCanceled(kCloudStorageGoogleDrive); }, "d2cCanceled(no client) 2"},
      {[&] { engine.OnBrowserClientReceiveD2CToken(kCloudStorageDropbox, "t"); }, nullptr},
      {[&] { engine.OnBrowserClientD2CTokenIsValid(kCloudStorageDropbox, true); }, nullptr},
      // The two strings change places.
      {[&] { engine.OnBrowserClientSaveCredential(kClient, "K", "V"); }, "save credential=V key=K"},
      {[&] { engine.OnBrowserClientDeleteCredential(kClient, "K"); }, "delete K"},
      {[&] { engine.OnBrowserClientWarnMemoryLimit(kClient, 50, 70, 100); }, "memory 0.500000"},
      {[&] { engine.OnBrowserClientSetWallpaper(kClient, "img"); }, "wallpaper img"},
      {[&] { engine.OnBrowserClientNeedProxyAuthentication(kClient, {{}, {}}); }, "proxyAuth 2"},
      {[&] { engine.OnBrowserClientPromptInsecureConnection(kClient); }, "insecure"},
      {[&] { engine.OnBrowserClientDelegateEnableGPS(kClient, true); }, "gps 1"},
      {[&] { engine.OnBrowserClientShowTalvoAccountLoginUI(kClient); }, nullptr},
      {[&] { engine.OnBrowserClientReceiveWebNotification(kClient, "note"); }, "webNotice note"},
      {[&] { engine.OnBrowserClientReceiveWebNotification(kClient, "bad \xC3"); }, "webNotice"},
      {[&] { engine.OnBrowserClientTalvoAccountLoginStatusChanged(kClient); }, "accountStatus"},
      {[&] { engine.OnSignInTalvoSync(kClient, true); }, "signIn 1"},
      {[&] { engine.OnTalvoSyncChromeExtensionActivated(kClient, false); }, "extension 0"},
      {[&] { engine.OnTalvoSyncDataUpdate(kClient, static_cast<SyncType>(2), true, -9); }, "syncData 2 1 -9"},
  };
  for (const Case& c : cases) {
    m_recorder->Clear();
    c.call();
    std::vector<std::string> expected;
    // With no line expected the list stays empty, which then proves that the recorder heard
    // nothing.
    if (c.line) expected.push_back(c.line);
    EXPECT_EQ(m_recorder->Lines(), expected);
  }

  // From here on the operations give something back to the engine, through a return value or an
  // output argument.
  EXPECT_EQ(engine.GetBrowserPageDelegateFactory(), kPages);
  std::string output = "before";
  engine.OnBrowserClientLoadCredential(kClient, "K2", output);
  EXPECT_EQ(output, "loaded:K2");
  EXPECT_EQ(engine.OnBrowserClientQueryProxySettings(kClient, "https://t/").size(), 1u);

  Cookies cookies(2);
  engine.OnBrowserClientBeforeUploadCookies(kClient, cookies);  // not implemented: unchanged
  EXPECT_EQ(cookies.size(), 2u);
}

// The engine and the app number download states and failure reasons differently. The tables are
// checked directly first, and then once through a full message.
TEST_F(ZRBrowserClientBridgeTest, DownloadStatesReasonsAndIds) {
  // Pairs of engine and app value. The numbers are reordered and not shifted (2 becomes 4, 3
  // becomes 2, 5 becomes 3), and a state the app has no number for gives -1.
  const int32_t states[][2] = {{0, -1}, {1, 1}, {2, 4}, {3, 2}, {4, -1}, {5, 3}, {6, -1}, {-1, -1}};
  for (const auto& [engine, app] : states) EXPECT_EQ(ZRDownloadStateOf(static_cast<DownloadState>(engine)), app);
  // The tested reasons up to 5 keep their number and those from 6 to 8 move up by one, so 8
  // becomes 9. Anything outside, such as 9, -1 or 100, gives -1.
  const int32_t reasons[][2] = {{0, 0}, {3, 3}, {5, 5}, {6, 7}, {7, 8}, {8, 9}, {9, -1}, {-1, -1}, {100, -1}};
  for (const auto& [engine, app] : reasons) {
    EXPECT_EQ(ZRDownloadFailReasonOf(static_cast<DownloadFailReason>(engine)), app) << engine;
  }

  auto id = createZRDownloadID(IdOf(77, {0x00, 0x1A, 0xFF}));
  EXPECT_EQ(id->requestId, 77);
  EXPECT_EQ(id->uuid.size(), 32u);
  // Two upper-case digits for each byte, with leading zeros kept: 0x00, 0x1A and 0xFF become
  // "001AFF". The 16 bytes make 32 characters.
  EXPECT_EQ(id->uuid.substr(0, 6), "001AFF");

  // State 2 becomes 4 and reason 6 becomes 7, so the line starts with 4, goes on with request 3
  // and the uuid, and ends with 7. The text argument does not appear in it.
  m_bridge.OnBrowserClientSetDownloadState(kClient, IdOf(3, {0xAB}), "not forwarded", static_cast<DownloadState>(2),
                                           static_cast<DownloadFailReason>(6));
  EXPECT_EQ(m_recorder->Lines(),
            (std::vector<std::string>{"downloadState 4 3 AB000000000000000000000000000000 7"}));
}

// The engine gets one entry for each page that exists, in the delegate's order. The null in the
// middle is left out and does not become an empty page, so three entries come back as two.
TEST_F(ZRBrowserClientBridgeTest, OpenPagesInArrayOrder) {
  EXPECT_TRUE(m_bridge.GetOpenedPages(kClient).empty());
  m_recorder->openPages = {std::make_shared<talvo::ZodidOdarerePageInfo>(talvo::ZodidOdarerePageInfo{"A", "u1", "r1", 7}),
                           nullptr,
                           std::make_shared<talvo::ZodidOdarerePageInfo>(talvo::ZodidOdarerePageInfo{"B", "u2", "", 3})};
  auto pages = m_bridge.GetOpenedPages(kClient);
  // Guards the indexed access below.
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0]->pageId, 7);
  EXPECT_EQ(pages[0]->title, "A");
  EXPECT_EQ(pages[0]->url, "u1");
  EXPECT_EQ(pages[0]->referrer, "r1");
  EXPECT_EQ(pages[1]->pageId, 3);
  EXPECT_EQ(pages[1]->title, "B");
}

// Installing, uninstalling and asking for an app take the same route: the bridge queues the
// question, the delegate returns a bool on a queue thread, and the result object receives it.
TEST_F(ZRBrowserClientBridgeTest, AppQueriesAnswerFromABackgroundQueue) {
  struct Case {
    // The three operations share one signature, so a member pointer lets a single loop cover them.
    void (ZRBrowserClientBridge::*call)(BrowserClient*, const std::string&, BrowserClientDelegate::SetAppApiResult*);
    const char* line;
  } cases[] = {{&ZRBrowserClientBridge::OnBrowserClientInstallApp, "install com.app"},
               {&ZRBrowserClientBridge::OnBrowserClientUninstallApp, "uninstall com.app"},
               {&ZRBrowserClientBridge::OnBrowserClientIsAppInstalled, "isInstalled com.app"}};
  for (const Case& c : cases) {
    m_recorder->Clear();
    // Reset for every row, because a true left from the row before would hide a query on the wrong
    // thread.
    m_recorder->queryOnQueueThread = false;
    // The bridge holds a pointer to this stack object until it has answered, so the wait below
    // must come before the end of the round.
    AppResult result;
    (m_bridge.*c.call)(kClient, "com.app", &result);
    ASSERT_TRUE(WaitFor([&] { return result.answer != -1; }));
    EXPECT_EQ(result.answer, 1);
    EXPECT_TRUE(m_recorder->queryOnQueueThread);
    EXPECT_EQ(m_recorder->Lines(), (std::vector<std::string>{c.line}));
  }
  // A null result: the question is still asked.
  m_recorder->Clear();
  // With no result object there is nothing to poll, so the test waits for the recorder's line
  // instead.
  m_bridge.OnBrowserClientInstallApp(kClient, "x", nullptr);
  ASSERT_TRUE(WaitFor([&] { return !m_recorder->Lines().empty(); }));
}

// Both kinds are put off to the main loop and keep their order, and the engine's reply object is
// answered from there.
TEST_F(ZRBrowserClientBridgeTest, WebMessagesAndConsoleLogsGoToTheMainLoopLater) {
  MessageReply reply;
  m_recorder->webAnswer = std::nullopt;
  m_bridge.OnBrowserClientReceiveWebMessage(kClient, "hello", &reply);
  m_bridge.OnBrowserClientReceiveConsoleLog(kClient, 2, "msg", "src.js", 12);
  EXPECT_TRUE(m_recorder->Lines().empty());  // after the call returned
  // Waiting for the second line is enough for the reply as well: the console log was queued after
  // the message, so the message has been dealt with by the time the log appears.
  ASSERT_TRUE(WaitFor([&] { return m_recorder->Lines().size() == 2; }));
  EXPECT_EQ(m_recorder->Lines(), (std::vector<std::string>{"webMessage hello (main)", "console 2 msg src.js:12"}));
  ASSERT_TRUE(reply.reply.has_value());
  EXPECT_EQ(*reply.reply, "");  // nothing answered: ""

  MessageReply second;
  m_recorder->webAnswer = "answer";
  m_bridge.OnBrowserClientReceiveWebMessage(kClient, "again", &second);
  // No console log follows this message, so the test waits for the reply itself.
  ASSERT_TRUE(WaitFor([&] { return second.reply.has_value(); }));
  EXPECT_EQ(*second.reply, "answer");
}

// Once the delegate is gone the engine still needs an answer to whatever it waits for. Pointers
// come back null, lists empty and output strings untouched, while result and reply objects are
// still called.
TEST_F(ZRBrowserClientBridgeTest, WithoutADelegateAnswersAreEmpty) {
  m_recorder.reset();
  EXPECT_EQ(m_bridge.GetBrowserPageDelegateFactory(), nullptr);
  EXPECT_TRUE(m_bridge.GetOpenedPages(kClient).empty());
  EXPECT_TRUE(m_bridge.OnBrowserClientQueryProxySettings(kClient, "https://t/").empty());
  std::string output = "as passed";
  m_bridge.OnBrowserClientLoadCredential(kClient, "K", output);
  EXPECT_EQ(output, "as passed");

  AppResult result;
  // The recorder would have said true, so the 0 below is the bridge's own answer. Without it the
  // engine would wait on this object for good.
  m_bridge.OnBrowserClientInstallApp(kClient, "com.app", &result);
  ASSERT_TRUE(WaitFor([&] { return result.answer != -1; }));
  EXPECT_EQ(result.answer, 0);

  MessageReply reply;
  m_bridge.OnBrowserClientReceiveWebMessage(kClient, "hello", &reply);
  ASSERT_TRUE(WaitFor([&] { return reply.reply.has_value(); }));
  EXPECT_EQ(*reply.reply, "");
}

TEST_F(ZRBrowserClientBridgeTest, AQuestionWhoseDelegateWentMeanwhileAnswersFalse) {
  // The delegate dies between the engine's call and the queued question. The
  // queue runs closures on several threads: every one of them is held, so the
  // question stays queued until the delegate is gone.
  // The gate is shared with the held closures, so that it outlives them
  // even when the test ends early.
  struct Gate {
    // Locked by the test thread; a closure that tries to take it blocks its queue thread.
    std::mutex mutex;
    // How many closures have started, and so how many queue threads are occupied.
    std::atomic<int> held{0};
  };
  platform::GlobalQueue& queue = platform::GlobalQueue::Get();
  auto gate = std::make_shared<Gate>();
  // Taken before anything is posted, otherwise the closures would run straight through and hold
  // nobody.
  gate->mutex.lock();
  // One closure for each thread. With fewer, a free thread could take the question before the
  // delegate is gone.
  for (int i = 0; i < queue.ThreadCount(); ++i) {
    queue.Post([gate] {
      // Counted before blocking, because a closure that is stuck on the lock could no longer
      // report itself.
      ++gate->held;
      std::lock_guard<std::mutex> wait(gate->mutex);
    });
  }
  const bool allHeld = WaitFor([&] { return gate->held.load() == queue.ThreadCount(); });
  // The ASSERT below leaves the test at once, so the gate is opened first. Otherwise the closures
  // would block the shared queue for the tests that follow.
  if (!allHeld) gate->mutex.unlock();
  ASSERT_TRUE(allHeld);
  AppResult result;
  // Asked while the delegate is still alive. The question can only wait in the queue, because
  // every thread is held.
  m_bridge.OnBrowserClientIsAppInstalled(kClient, "com.app", &result);
  // Destroys the delegate, as the test holds the only pointer to it. This has to happen before the
  // gate opens.
  m_recorder.reset();
  // The closures now take the lock one after another and finish, which frees the threads for the
  // waiting question.
  gate->mutex.unlock();
  ASSERT_TRUE(WaitFor([&] { return result.answer != -1; }));
  // The live recorder would have answered true, so 0 shows that the bridge looked for its delegate
  // when the question ran and not when it was asked.
  EXPECT_EQ(result.answer, 0);
}

// Plays the delegate of both small bridges at once, so the lines show the order of calls across
// the two.
struct BookmarkRecorder final : ZRBrowserBookmarkBridgeDelegate, ZRBrowserExtensionBridgeDelegate {
  std::vector<std::string> lines;
  bool OnBrowserBookmarkImport(const std::string& xml) override {
    lines.push_back("import " + xml);
    return true;
  }
  // Reports success without touching the string, to check that the bridge then leaves the engine's
  // text as it was.
  bool OnBrowserBookmarkExport(std::string&) override { return true; }  // writes nothing
  bool OnBrowserExtensionAdd(const std::string& json) override {
    lines.push_back("add " + json);
    return true;
  }
  bool OnBrowserExtensionRemove(const std::string& json) override {
    lines.push_back("remove " + json);
    return true;
  }
  bool OnBrowserExtensionExport(std::string& json) override {
    json = "[]";
    return true;
  }
};

// The two small bridges forward their requests inside the call, so no waiting is needed here.
TEST(ZRSmallBridgesTest, BookmarkAndExtensionRequests) {
  auto recorder = std::make_shared<BookmarkRecorder>();
  ZRBrowserBookmarkBridge bookmarks;
  ZRBrowserExtensionBridge extensions;
  bookmarks.SetDelegate(recorder);
  extensions.SetDelegate(recorder);
  EXPECT_TRUE(bookmarks.OnBrowserBookmarkImport("<b/>"));
  std::string xml = "as passed";
  bookmarks.OnBrowserBookmarkExport(xml);
  // The delegate returned true but wrote nothing, so the engine's own text has to survive.
  EXPECT_EQ(xml, "as passed");
  extensions.OnBrowserExtensionAdd("{\"a\":1}");
  extensions.OnBrowserExtensionRemove("{\"a\":1}");
  std::string list;
  extensions.OnBrowserExtensionExport(list);
  EXPECT_EQ(list, "[]");
  EXPECT_EQ(recorder->lines, (std::vector<std::string>{"import <b/>", "add {\"a\":1}", "remove {\"a\":1}"}));

  recorder.reset();  // the application object is gone
  // The same import that succeeded above now reports failure, since nobody is left to carry it
  // out.
  EXPECT_FALSE(bookmarks.OnBrowserBookmarkImport("<b/>"));
  // Has no result to check; the call only has to return without touching the destroyed recorder.
  extensions.OnBrowserExtensionAdd("{}");
  std::string kept = "kept";
  // The live recorder would have written "[]", so an unchanged string shows that it was not asked.
  extensions.OnBrowserExtensionExport(kept);
  EXPECT_EQ(kept, "kept");
}

}  // namespace
}  // namespace quorvex
