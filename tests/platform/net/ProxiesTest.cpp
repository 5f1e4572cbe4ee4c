#include "platform/net/Proxies.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/net/PacEvaluator.h"
#include "platform/net/ProxyService.h"
#include "testing/fakes/LogCapture.h"
#include "testing/peers/PythonOracle.h"

namespace platform {
namespace {

ProxyEntry Http(std::string host, int port, std::string user = "", std::string password = "") {
  ProxyEntry e;
  e.kind = ProxyKind::kHttp;
  e.host = std::move(host);
  e.port = port;
  e.user = std::move(user);
  e.password = std::move(password);
  return e;
}
ProxyEntry Https(std::string host, int port) {
  ProxyEntry e = Http(std::move(host), port);
  e.kind = ProxyKind::kHttps;
  return e;
}
ProxyEntry Other(std::string scheme, std::string host, int port) {
  ProxyEntry e = Http(std::move(host), port);
  e.kind = ProxyKind::kOther;
  e.scheme = std::move(scheme);
  return e;
}
const ProxyEntry kDirect{};

std::string Describe(const std::optional<std::vector<ProxyEntry>>& entries) {
  if (!entries) return "(none)";
  std::string out;
  for (const ProxyEntry& e : *entries) {
    out += (out.empty() ? "" : ", ") + DescribeProxy(e);
    if (!e.password.empty()) out += " pw=" + e.password;
  }
  return out;
}

TEST(ProxiesTest, TheEnvironmentChoosesByScheme) {
  ProxySettings s;
  s.httpProxy = "http://proxy.example:3128";
  s.httpsProxy = "https://User:p%40ss@Secure.Example:8443/";
  s.noProxy = "localhost,.internal.example, 10.1.2.3,*.corp,onlyport:8080";
  struct Case {
    const char* url;
    std::optional<std::vector<ProxyEntry>> expected;
  } cases[] = {
      {"http://www.example.com/a", std::vector{Http("proxy.example", 3128)}},
      {"ws://www.example.com/", std::vector{Http("proxy.example", 3128)}},
      {"https://www.example.com/", std::vector{[] {
         ProxyEntry e = Https("secure.example", 8443);
         e.user = "User";
         e.password = "p@ss";
         return e;
       }()}},
      {"wss://www.example.com/", std::vector{[] {
         ProxyEntry e = Https("secure.example", 8443);
         e.user = "User";
         e.password = "p@ss";
         return e;
       }()}},
      {"ftp://files.example/", std::vector{kDirect}},
      {"http://localhost:8000/", std::vector{kDirect}},
      {"http://a.internal.example/", std::vector{kDirect}},
      {"http://internal.example/", std::vector{kDirect}},
      {"http://notinternal.example/", std::vector{Http("proxy.example", 3128)}},
      {"http://10.1.2.3/", std::vector{kDirect}},
      {"http://10.1.2.30/", std::vector{Http("proxy.example", 3128)}},
      {"http://x.CORP/", std::vector{kDirect}},
      {"http://onlyport:8080/", std::vector{kDirect}},
      {"http://onlyport/", std::vector{Http("proxy.example", 3128)}},
      {"not a url", std::nullopt},
      {"http://host:99999/", std::nullopt},
      {"http://[::1/", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(ProxiesForUrl(c.url, s)), Describe(c.expected)) << c.url;
    EXPECT_EQ(ProxiesForUrl(c.url, s), c.expected) << c.url;
  }
}

TEST(ProxiesTest, ProxySettingsFormsAndDefaults) {
  struct Case {
    const char* setting;
    std::vector<ProxyEntry> expected;
  } cases[] = {
      {"", {kDirect}},
      {"proxy:8080", {Http("proxy", 8080)}},
      {"proxy", {Http("proxy", 1080)}},
      {"https://proxy", {Https("proxy", 443)}},
      {"socks5://sock.example:1081", {Other("socks5", "sock.example", 1081)}},
      {"http://al%20ice:se:cret@proxy:1", {Http("proxy", 1, "al ice", "se:cret")}},
      {"http://[2001:db8::1]:3128", {Http("2001:db8::1", 3128)}},
      {"  http://spaced:81  ", {Http("spaced", 81)}},
      {"http://bad:port", {kDirect}},
  };
  for (const Case& c : cases) {
    ProxySettings s;
    s.httpProxy = c.setting;
    EXPECT_EQ(Describe(ProxiesForUrl("http://example.com/", s)), Describe(c.expected)) << c.setting;
    EXPECT_EQ(ProxiesForUrl("http://example.com/", s), c.expected) << c.setting;
  }
}

TEST(ProxiesTest, NoProxyEverywhereAndPacUrlFirst) {
  ProxySettings s;
  s.httpProxy = "proxy:1";
  s.noProxy = "*";
  EXPECT_EQ(ProxiesForUrl("http://example.com/", s), std::vector{kDirect});
  s.pacUrl = "http://wpad/wpad.dat";
  ProxyEntry pac;
  pac.kind = ProxyKind::kPacUrl;
  pac.pac = s.pacUrl;
  EXPECT_EQ(ProxiesForUrl("http://example.com/", s), std::vector{pac});
}

TEST(ProxiesTest, PacAnswersParseInOrder) {
  struct Case {
    const char* answer;
    std::vector<ProxyEntry> expected;
  } cases[] = {
      {"DIRECT", {kDirect}},
      {"PROXY a.example:8080; DIRECT", {Http("a.example", 8080), kDirect}},
      {" proxy A:1 ;HTTPS b:443;SOCKS5 s:1080; ", {Http("a", 1), Https("b", 443), Other("SOCKS5", "s", 1080)}},
      {"HTTP h:80", {Http("h", 80)}},
      {"PROXY nohost; PROXY :12; PROXY x:70000; DIRECT", {kDirect}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParsePacAnswer(c.answer), c.expected) << c.answer;
}

// Scripts and URLs whose answers must equal libpacparser's own Python binding.
const char* const kScripts[] = {
    R"(function FindProxyForURL(url, host) {
         if (isPlainHostName(host)) return "DIRECT";
         if (dnsDomainIs(host, ".example.com")) return "PROXY a.example:8080; DIRECT";
         if (shExpMatch(url, "https://*")) return "HTTPS s.example:443";
         return "PROXY b.example:3128";
       })",
    R"(function FindProxyForURL(url, host) {
         if (isInNet(host, "10.0.0.0", "255.0.0.0")) return "DIRECT";
         if (localHostOrDomainIs(host, "www.corp.example")) return "SOCKS5 socks:1080";
         return "PROXY " + host.length + ".example:" + (url.length % 1000 + 1);
       })",
    R"(function FindProxyForURL(url, host) { return host.toUpperCase() + " " + url.substring(0, 12); })",
};
const char* const kUrls[] = {
    "http://intranet/", "http://www.example.com/page", "https://secure.test/x", "http://10.2.3.4/a",
    "http://www/", "http://www.corp.example/", "ftp://other.test/file", "http://plain.test:8080/q?x=1",
};

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

TEST(PacEvaluatorTest, AnswersEqualTheReferenceBinding) {
  std::string input = "[";
  for (const char* script : kScripts) {
    input += std::string(input.size() > 1 ? "," : "") + "[" + JsonString(script) + ",[";
    bool first = true;
    for (const char* url : kUrls) {
      input += std::string(first ? "" : ",") + JsonString(url);
      first = false;
    }
    input += "]]";
  }
  input += "]";
  std::string output;
  ASSERT_TRUE(testing_support::RunPython(R"(
import json, sys, urllib.parse
import pacparser
pacparser.init()
for script, urls in json.load(sys.stdin):
    pacparser.parse_pac_string(script)
    for url in urls:
        print(pacparser.find_proxy(url, urllib.parse.urlsplit(url).hostname))
    pacparser.cleanup()
    pacparser.init()
)",
                                         input, output));
  PacEvaluator evaluator;
  std::string ours;
  for (const char* script : kScripts) {
    for (const char* url : kUrls) {
      PacEvaluator::Result r = evaluator.FindProxy(script, url);
      ASSERT_EQ(r.status, PacEvaluator::Status::kOk) << script << " " << url;
      ours += r.answer + "\n";
    }
  }
  EXPECT_EQ(ours, output);
}

TEST(PacEvaluatorTest, FailingScriptsGiveErrorsAndALoopStopsAtTheTimeOut) {
  // Only the loops meet the short time-out; the others must not depend on it.
  PacEvaluator evaluator;
  PacEvaluator impatient(300);
  struct Case {
    const char* what;
    PacEvaluator* evaluator;
    const char* script;
    PacEvaluator::Status expected;
  } cases[] = {
      {"throws", &evaluator, "function FindProxyForURL(u, h) { throw new Error('no'); }",
       PacEvaluator::Status::kScriptError},
      {"syntax error", &evaluator, "function FindProxyForURL(u, h) { return ", PacEvaluator::Status::kScriptError},
      {"no function", &evaluator, "var x = 1;", PacEvaluator::Status::kScriptError},
      {"loops", &impatient, "function FindProxyForURL(u, h) { for (;;) {} }", PacEvaluator::Status::kTimeout},
      {"loops while loading", &impatient, "for (;;) {}", PacEvaluator::Status::kTimeout},
      {"fine", &evaluator, "function FindProxyForURL(u, h) { return 'DIRECT'; }", PacEvaluator::Status::kOk},
  };
  for (const Case& c : cases) {
    PacEvaluator::Result r = c.evaluator->FindProxy(c.script, "http://example.com/");
    EXPECT_EQ(PacStatusName(r.status), std::string(PacStatusName(c.expected))) << c.what;
  }
}

TEST(PacEvaluatorTest, AKilledChildIsMadeAnew) {
  PacEvaluator evaluator;
  const char* script = "function FindProxyForURL(u, h) { return 'PROXY p:1'; }";
  ASSERT_EQ(evaluator.FindProxy(script, "http://a/").answer, "PROXY p:1");
  pid_t child = evaluator.ChildForTesting();
  ASSERT_GT(child, 0);
  kill(child, SIGKILL);
  EXPECT_EQ(evaluator.FindProxy(script, "http://a/").status, PacEvaluator::Status::kFailed);
  EXPECT_EQ(evaluator.FindProxy(script, "http://a/").answer, "PROXY p:1");
  EXPECT_NE(evaluator.ChildForTesting(), child);
}

// A script whose string doubles without end meets the helper's memory cap
// long before its time-out: the query fails (the engine reports the failed
// allocation, or the helper dies of it) and the next query is answered.
TEST(PacEvaluatorTest, AScriptThatAllocatesWithoutEndMeetsTheMemoryCap) {
  PacEvaluator evaluator(20000);
  const char* fine = "function FindProxyForURL(u, h) { return 'PROXY p:1'; }";
  ASSERT_EQ(evaluator.FindProxy(fine, "http://a/").answer, "PROXY p:1");
  // The cap is on the helper process itself.
  const pid_t child = evaluator.ChildForTesting();
  ASSERT_GT(child, 0);
  std::ifstream limits("/proc/" + std::to_string(child) + "/limits");
  std::string line;
  std::string addressSpace;
  while (std::getline(limits, line)) {
    if (line.starts_with("Max address space")) addressSpace = line;
  }
  EXPECT_NE(addressSpace.find(" " + std::to_string(PacEvaluator::kHelperAddressSpaceBytes) + " "), std::string::npos)
      << addressSpace;
  const char* doubling = "function FindProxyForURL(u, h) { var s = 'x'; for (;;) { s = s + s; } }";
  const PacEvaluator::Result grown = evaluator.FindProxy(doubling, "http://a/");
  EXPECT_TRUE(grown.status == PacEvaluator::Status::kScriptError || grown.status == PacEvaluator::Status::kFailed)
      << PacStatusName(grown.status);
  EXPECT_EQ(evaluator.FindProxy(fine, "http://a/").answer, "PROXY p:1");
}

TEST(PacEvaluatorTest, WorkersShareOneEvaluator) {
  PacEvaluator evaluator;
  const char* scripts[] = {"function FindProxyForURL(u, h) { return 'PROXY one:1'; }",
                           "function FindProxyForURL(u, h) { return 'PROXY two:2'; }"};
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        int which = (t + i) % 2;
        if (evaluator.FindProxy(scripts[which], "http://h/").answer != (which ? "PROXY two:2" : "PROXY one:1")) ++wrong;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(SystemProxyServiceTest, PacScriptsFromFilesFetchesAndText) {
  std::string path = AppDataRoot() + "/proxy.pac";
  ASSERT_TRUE(WriteFileAtomically(path, "function FindProxyForURL(u, h) { return 'PROXY file:1; DIRECT'; }"));
  ProxySettings settings;
  settings.pacUrl = "file://" + path;
  auto service = std::make_shared<SystemProxyService>(settings);
  auto entries = service->ProxiesForUrl("http://example.com/");
  ASSERT_TRUE(entries && entries->size() == 1u);
  EXPECT_EQ(Describe(service->RunPac((*entries)[0], "http://example.com/")), "HTTP file:1, DIRECT");

  // A remote script: nothing until the fetch completes, then its answer.
  std::vector<std::pair<std::string, Callback<void(std::optional<std::string>)>>> fetches;
  service->SetPacFetcher([&](const std::string& url, Callback<void(std::optional<std::string>)> done) {
    fetches.emplace_back(url, std::move(done));
  });
  ProxyEntry remote;
  remote.kind = ProxyKind::kPacUrl;
  remote.pac = "http://wpad.test/wpad.dat";
  EXPECT_EQ(service->RunPac(remote, "http://example.com/"), std::nullopt);
  EXPECT_EQ(service->RunPac(remote, "http://example.com/"), std::nullopt);
  ASSERT_EQ(fetches.size(), 1u) << "one fetch per script at a time";
  EXPECT_EQ(fetches[0].first, remote.pac);
  std::move(fetches[0].second)(std::string("function FindProxyForURL(u, h) { return 'HTTPS r:443'; }"));
  EXPECT_EQ(Describe(service->RunPac(remote, "http://example.com/")), "HTTPS r:443");

  // Scripts that fail connect directly, with a log line.
  testing_support::LogCapture log;
  auto impatient = std::make_shared<SystemProxyService>(ProxySettings{}, 300);
  ProxyEntry text;
  text.kind = ProxyKind::kPacScript;
  struct Case {
    SystemProxyService* service;
    const char* script;
    const char* logged;
  } cases[] = {
      {impatient.get(), "function FindProxyForURL(u, h) { for (;;) {} }", "(time-out)"},
      {service.get(), "function FindProxyForURL(u, h) { throw 1; }", "(script error)"},
      {service.get(), "function FindProxyForURL(u, h) { return 'NONSENSE'; }", "(answer \"NONSENSE\")"},
  };
  for (const Case& c : cases) {
    text.pac = c.script;
    log.Clear();
    EXPECT_EQ(c.service->RunPac(text, "http://example.com/"), std::vector{kDirect}) << c.script;
    ASSERT_EQ(log.Lines().size(), 1u) << c.script;
    EXPECT_NE(log.Lines()[0].find(c.logged), std::string::npos) << log.Lines()[0];
  }
}

}  // namespace
}  // namespace platform
