#include "clientlib/ZRPacFetcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "platform/foundation/RunLoop.h"
#include "testing/fakes/TempDir.h"
#include "testing/servers/LoopbackServer.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP server over a directory of PAC files.
class PacServer {
 public:
  PacServer() {
    Write("proxy.pac", "function FindProxyForURL(url, host) { return \"PROXY pac.example:3128; DIRECT\"; }");
    Write("huge.pac", "// " + std::string(ZRPacFetcher::kMaxScriptBytes + 16, 'x') +
                          "\nfunction FindProxyForURL(url, host) { return \"PROXY huge.example:1\"; }");
    m_port = testing_support::LoopbackServer::FreePort();
    started = m_server.Start({"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(m_port),
                              "--directory", m_dir.path()},
                             {m_port}, 20000);
  }
  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + "/" + name;
  }
  bool started = false;

 private:
  void Write(const std::string& name, const std::string& text) { std::ofstream(m_dir.path() + "/" + name) << text; }
  testing_support::TempDir m_dir;
  unsigned short m_port = 0;
  testing_support::LoopbackServer m_server;
};

TEST(ZRPacFetcherTest, ScriptsComeThroughTheUrlFetcher) {
  PacServer server;
  ASSERT_TRUE(server.started);
  struct Case {
    const char* file;
    std::optional<std::string> body;  // what the fetcher hands over
  } cases[] = {
      {"proxy.pac", "function FindProxyForURL(url, host) { return \"PROXY pac.example:3128; DIRECT\"; }"},
      {"missing.pac", std::nullopt},  // 404
      {"huge.pac", std::nullopt},     // over the size bound
  };
  platform::PacFetcher fetcher = ZRPacFetcher::Make("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    bool answered = false;
    std::optional<std::string> body;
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
