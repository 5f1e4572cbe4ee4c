/*
 * Runs PAC scripts from a local peer through the fetcher and then through the proxy service that
 * uses it. PacServer writes a JSON description of three paths to a temporary directory and starts
 * the peer on it, so a test must check started before it asks for a URL. Answers arrive through
 * the main run loop, which each test pumps for up to 60 s until its result is there.
 */
#include "clientlib/ZRPacFetcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "platform/foundation/RunLoop.h"
#include "testing/fakes/TempDir.h"
#include "testing/peers/ServicePeer.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;

// The service peer's PAC role: one script, a missing one and one over the
// size bound.
class PacServer {
 public:
  PacServer() {
    // The padding is one comment line ahead of a well-formed function, so the script's length is
    // what sets it apart from one that is accepted.
    const std::string huge = "// " + std::string(ZRPacFetcher::kMaxScriptBytes + 16, 'x') +
                             "\nfunction FindProxyForURL(url, host) { return \"PROXY huge.example:1\"; }";
    const std::string script = m_dir.path() + "/service.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the peer is started with its path.
    std::ofstream(script) << R"({"pac": {"paths": {"/proxy.pac": {"body": )" << Json(kScript)
                          << R"(}, "/huge.pac": {"body": )" << Json(huge)
                          << R"(}, "/missing.pac": {"status": 404}}}})";
    started = m_peer.Start({"pac=127.0.0.1/pac"}, "", "", script);
  }
  std::string Url(const std::string& name) const { return "http://" + m_peer.HostPort("pac") + "/" + name; }
  static constexpr const char* kScript =
      "function FindProxyForURL(url, host) { return \"PROXY pac.example:3128; DIRECT\"; }";
  bool started = false;

 private:
  // A JSON string of text made of printable ASCII.
  static std::string Json(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return out + "\"";
  }
  // Declared before the peer, so it is destroyed after it: the script file's directory outlives
  // the peer.
  testing_support::TempDir m_dir;
  testing_support::ServicePeer m_peer;
};

TEST(ZRPacFetcherTest, ScriptsComeThroughTheUrlFetcher) {
  PacServer server;
  ASSERT_TRUE(server.started);
  struct Case {
    const char* file;
    std::optional<std::string> body;  // what the fetcher hands over
  } cases[] = {
      {"proxy.pac", PacServer::kScript},
      {"missing.pac", std::nullopt},  // 404
      {"huge.pac", std::nullopt},     // over the size bound
  };
  platform::PacFetcher fetcher = ZRPacFetcher::Make("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    bool answered = false;
    std::optional<std::string> body;
    // The callback writes to this iteration's locals by reference, so the loop waits for the
    // answer before they go out of scope.
    fetcher(server.Url(c.file), [&](std::optional<std::string> text) {
      body = std::move(text);
      answered = true;
    });
    ASSERT_TRUE(platform::RunLoop::Main().RunUntil([&] { return answered; }, 60s));
    EXPECT_EQ(body, c.body);
  }
}

TEST(ZRPacFetcherTest, TheProxyServiceAnswersFromAFetchedScript) {
  PacServer server;
  ASSERT_TRUE(server.started);
  platform::ProxySettings settings;
  settings.pacUrl = server.Url("proxy.pac");
  auto service = std::make_shared<platform::SystemProxyService>(settings);
  service->SetPacFetcher(ZRPacFetcher::Make(""));
  service->Prefetch();
  std::optional<std::vector<platform::ProxyEntry>> entries = service->ProxiesForUrl("https://site.example/");
  ASSERT_TRUE(entries && entries->size() == 1);
  std::optional<std::vector<platform::ProxyEntry>> answer;
  // RunPac gives nullopt while it has no answer, so it is called again as the loop runs.
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil(
      [&] {
        answer = service->RunPac(entries->front(), "https://site.example/");
        return answer.has_value();
      },
      60s));
  ASSERT_EQ(answer->size(), 2u);
  EXPECT_EQ((*answer)[0].kind, platform::ProxyKind::kHttp);
  EXPECT_EQ((*answer)[0].host, "pac.example");
  EXPECT_EQ((*answer)[0].port, 3128);
  EXPECT_EQ((*answer)[1].kind, platform::ProxyKind::kDirect);
}

}  // namespace
}  // namespace talvo
