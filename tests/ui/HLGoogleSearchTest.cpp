#include "ui/Search/HLGoogleSearch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "testing/fakes/TempDir.h"
#include "testing/peers/PythonOracle.h"
#include "testing/servers/HttpsTestServer.h"
#include "testing/servers/ProcessCertificates.h"
#include "testing/ui/TestEnvironment.h"
#include "tests/ui/UiTestSupport.h"

namespace talvo {
namespace {

const std::string kThree =
    "<?xml version=\"1.0\"?><toplevel>\n"
    "  <CompleteSuggestion><suggestion data=\"talvo\"/></CompleteSuggestion>\n"
    "  <CompleteSuggestion><suggestion data=\"talvo browser\" other=\"x\"/></CompleteSuggestion>\n"
    "  <CompleteSuggestion><suggestion data=\"caf&#233; &amp; more\"/></CompleteSuggestion>\n"
    "</toplevel>";

const std::string kBomb =
    "<?xml version=\"1.0\"?><!DOCTYPE toplevel [<!ENTITY a \"aaaaaaaaaa\">"
    "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
    "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
    "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">"
    "<!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">]>"
    "<toplevel><CompleteSuggestion><suggestion data=\"&h;\"/></CompleteSuggestion></toplevel>";

TEST(HLGoogleSearchParseTest, AnswerTable) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> suggestions;
  };
  const Case cases[] = {
      {"three children", kThree, {"talvo", "talvo browser", "café & more"}},
      {"a child without an element",
       "<toplevel><a><b data=\"1\"/></a><a>text only</a><a><b/></a><a><b x=\"2\" data=\"3\"/></a></toplevel>",
       {"1", "", "", "2"}},
      {"not XML", "{\"suggestions\": []}", {}},
      {"another root", "<results><a><b data=\"1\"/></a></results>", {}},
      {"entity bomb", kBomb, {}},
      {"external entity",
       "<!DOCTYPE toplevel [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><toplevel><a><b d=\"&x;\"/></a></toplevel>",
       {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(HLGoogleSearch::ParseAnswer(c.body), c.suggestions) << c.name;
}

// Suggestions from the project's Python test server over TLS; its routes
// are keyed by the query python3's urllib.parse.quote makes.
class HLGoogleSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs = testing_support::ProcessTestCertificates();
    ASSERT_TRUE(certs);
  }
  std::string Quote(const std::string& text) {
    std::string out;
    EXPECT_TRUE(testing_support::RunPython(
        "import sys, urllib.parse\n"
        "sys.stdout.write(urllib.parse.quote(sys.stdin.buffer.read(), safe=\"!*'();:@&=+$,/?%#[]\"[0:0]))\n",
        text, out));
    return out;
  }
  std::vector<std::string> SuggestOffMain(const HLGoogleSearch& search, const std::string& text) {
    auto future = std::async(std::launch::async, [&] {
      auto found = search.Suggest(text);
      platform::RunLoop::Main().Post([] {});
      return found;
    });
    EXPECT_TRUE(testing_ui::WaitFor(
        [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return future.get();
  }
  std::string Requests() const {
    std::ifstream in(dir.path() + "/requests.log");
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  testing_support::ui::TestEnvironment env;
  const testing_support::TestCertificates* certs = nullptr;
  testing_support::TempDir dir;
  testing_support::HttpsTestServer server;
};

TEST_F(HLGoogleSearchTest, RequestsAndAnswers) {
  const std::string text = "two words & caf\xc3\xa9 a+b/c";
  const std::string quoted = Quote(text);
  ASSERT_FALSE(quoted.empty());
  auto escape = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\n') {
        out += "\\n";
      } else {
        out += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
      }
    }
    return out;
  };
  {
    std::ofstream routes(dir.path() + "/routes.json");
    routes << "{\"/complete/search?output=toolbar&q=" << quoted << "\": {\"status\": 200, \"body\": \""
           << escape(kThree) << "\"}, \"/complete/search?output=toolbar&q=big\": {\"status\": 200, \"body\": \"<toplevel>"
           << std::string(10 << 20, ' ') << "</toplevel>\"}, \"/complete/search?output=toolbar&q=bomb\": {\"status\": 200, "
           << "\"body\": \"" << escape(kBomb) << "\"}}";
  }
  ASSERT_TRUE(server.Start(certs->serverCert, certs->serverKey, dir.path() + "/routes.json", 120,
                           dir.path() + "/requests.log"));
  auto search = HLGoogleSearch::Create({"127.0.0.1:" + std::to_string(server.httpsPort()), certs->caCertDer});
  // Empty text: nothing sent.
  EXPECT_TRUE(search->Suggest("").empty());
  EXPECT_EQ(Requests(), "");
  EXPECT_EQ(SuggestOffMain(*search, text), (std::vector<std::string>{"talvo", "talvo browser", "café & more"}));
  EXPECT_EQ(Requests(), "GET /complete/search?output=toolbar&q=" + quoted + "\n");
  EXPECT_TRUE(SuggestOffMain(*search, "big").empty());   // over the cap
  EXPECT_TRUE(SuggestOffMain(*search, "bomb").empty());
  EXPECT_TRUE(SuggestOffMain(*search, "unknown").empty());  // 404
  // Another CA: no answer.
  auto untrusted = HLGoogleSearch::Create({"127.0.0.1:" + std::to_string(server.httpsPort()), ""});
  EXPECT_TRUE(SuggestOffMain(*untrusted, text).empty());
}

}  // namespace
}  // namespace talvo
