#include "ui/Favicon/HLFaviconCacheManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Log.h"
#include "testing/fakes/TempDir.h"
#include "testing/peers/PythonOracle.h"
#include "testing/servers/HttpsTestServer.h"
#include "testing/servers/ProcessCertificates.h"
#include "testing/ui/TestEnvironment.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/Utility/HLImageUtils.h"

namespace talvo {
namespace {

using testing_ui::NoticeLog;
using testing_ui::WaitFor;

TEST(HLFaviconSiteKeyTest, KeysOfUrls) {
  struct Case {
    const char* url;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"http://example.com/a/b", "example.com"},
      {"https://example.com", "example.com"},
      {"http://Example.COM:8080/x", "Example.COM:8080"},
      {"HTTP://example.com/", std::nullopt},
      {"Https://example.com/", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"about:blank", std::nullopt},
      {"http://user:secret@example.com/x", "example.com"},
      {"https://user@example.com:444/", "example.com:444"},
      {"http://a@b@example.com/", "example.com"},
      {"http://../x", ".."},
      {"http:///x", std::nullopt},
      {"http://user@/x", std::nullopt},
      {"http://example.com?q=/a", "example.com"},
      {"http://example.com#/a", "example.com"},
      {"http://exa mple.com/", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HLFaviconCacheManager::SiteKey(c.url), c.key) << c.url;
  }
}

TEST(HLFaviconSiteKeyTest, FileNamesStayInsideTheDirectory) {
  struct Case {
    const char* key;
    const char* name;
  };
  const Case cases[] = {
      {"example.com", "example.com"},
      {"example.com:8080", "example.com:8080"},
      {"..", "%2E."},
      {".", "%2E"},
      {".hidden", "%2Ehidden"},
      {"a.b", "a.b"},
      {"a%2Fb", "a%252Fb"},
      {"a/b", "a%2Fb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HLFaviconCacheManager::FileNameOfKey(c.key), c.name) << c.key;
    EXPECT_EQ(HLFaviconCacheManager::KeyOfFileName(c.name), std::string(c.key)) << c.name;
  }
  // Names the cache never writes are not keys.
  for (const char* name : {"..", ".", ".x", "%2e.", "%2", "a%zz", "a%", ""}) {
    EXPECT_EQ(HLFaviconCacheManager::KeyOfFileName(name), std::nullopt) << name;
  }
}

// One loopback site: the project's test server answering "/favicon.ico"
// as told, logging every request.
class Site {
 public:
  // route: the JSON object of "/favicon.ico" in the server's routes.
  bool Start(const std::string& route, bool tls = false) {
    {
      std::ofstream out(m_dir.path() + "/routes.json");
      out << "{\"/favicon.ico\": " << route << "}";
    }
    if (tls) {
      const testing_support::TestCertificates* certs = testing_support::ProcessTestCertificates();
      if (!certs) return false;
      return m_server.Start(certs->serverCert, certs->serverKey, m_dir.path() + "/routes.json", 120, LogPath());
    }
    return m_server.Start("", "", m_dir.path() + "/routes.json", 120, LogPath());
  }
  std::string HttpUrl(const std::string& path) const { return m_server.HttpUrl(path); }
  std::string HttpsUrl(const std::string& path) const { return m_server.HttpsUrl(path); }
  std::string Key() const { return "127.0.0.1:" + std::to_string(m_server.httpPort()); }
  int Requests() const {
    std::ifstream in(LogPath());
    int lines = 0;
    std::string line;
    while (std::getline(in, line)) lines += !line.empty();
    return lines;
  }
  std::string Dir() const { return m_dir.path(); }
  void Stop() { m_server.Stop(); }

 private:
  std::string LogPath() const { return m_dir.path() + "/requests.log"; }
  testing_support::TempDir m_dir;
  testing_support::HttpsTestServer m_server;
};

std::string Route(int status, const std::string& body, const std::string& type) {
  return "{\"status\": " + std::to_string(status) + ", \"headers\": [[\"Content-Type\", \"" + type +
         "\"]], \"body_hex\": \"" + testing_ui::ToHex(body) + "\"}";
}

class HLFaviconCacheManagerTest : public ::testing::Test {
 protected:
  std::string CacheDir() const { return env.DataRoot() + "/favicons"; }

  std::shared_ptr<HLFaviconCacheManager> StartCache() {
    auto cache = HLFaviconCacheManager::Create(CacheDir());
    EXPECT_TRUE(WaitFor([&] { return cache->IsCacheLoaded(); }));
    return cache;
  }
  // Waits until the site saw `requests` requests and no fetch runs.
  bool Settle(HLFaviconCacheManager& cache, const Site& site, int requests) {
    return WaitFor([&] { return site.Requests() >= requests && cache.RunningFetches() == 0; });
  }
  std::optional<std::string> CacheFile(const std::string& key) const {
    return platform::ReadWholeFile(CacheDir() + "/" + HLFaviconCacheManager::FileNameOfKey(key));
  }
  size_t FilesInCache() const {
    size_t n = 0;
    std::error_code error;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(CacheDir(), error)) ++n;
    return n;
  }

  testing_support::ui::TestEnvironment env;
};

// What a site's answer leaves behind: an icon, a known miss (an empty file
// that still holds after a restart) or a miss for this process only.
TEST_F(HLFaviconCacheManagerTest, AnswersBecomeIconsOrMisses) {
  enum class Outcome { kIcon, kKnownMiss, kProcessMiss };
  struct Case {
    const char* name;
    std::string route;
    Outcome outcome;
  };
  const Case cases[] = {
      {"icon", Route(200, testing_ui::PatternIco(), "image/x-icon"), Outcome::kIcon},
      {"icon with an error status", Route(404, testing_ui::PatternIco(), "image/x-icon"), Outcome::kIcon},
      {"png", Route(200, testing_ui::PatternPng(), "image/png"), Outcome::kKnownMiss},
      {"html page", Route(200, "<html><body>Not here</body></html>", "text/html"), Outcome::kKnownMiss},
      {"not found", Route(404, "not found", "text/plain"), Outcome::kKnownMiss},
      {"empty body", Route(200, "", "image/x-icon"), Outcome::kKnownMiss},
      {"server error", Route(503, "busy", "text/plain"), Outcome::kProcessMiss},
      {"too large", Route(200, std::string(HLFaviconCacheManager::kMaxIconBytes + 1, 'x'), "image/x-icon"),
       Outcome::kProcessMiss},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(CacheDir());
    Site site;
    ASSERT_TRUE(site.Start(c.route));
    NoticeLog notices({HLFaviconCacheManager::kGetFavicon});
    {
      auto cache = StartCache();
      // Twenty lookups of one site, with and without paths: one request.
      for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(cache->FaviconForUrl(site.HttpUrl(i % 2 ? "/page" + std::to_string(i) : "")));
      }
      ASSERT_TRUE(Settle(*cache, site, 1));
      EXPECT_EQ(site.Requests(), 1);
      platform::ui::Picture icon = cache->FaviconForUrl(site.HttpUrl("/other?x=1"));
      // The https form of the site shares its key.
      platform::ui::Picture secure = cache->FaviconForUrl("https://" + site.Key() + "/");
      EXPECT_EQ(static_cast<bool>(icon), c.outcome == Outcome::kIcon);
      EXPECT_EQ(static_cast<bool>(secure), c.outcome == Outcome::kIcon);
      std::optional<std::string> file = CacheFile(site.Key());
      ASSERT_TRUE(WaitFor([&] { return notices.Count(HLFaviconCacheManager::kGetFavicon) >= (c.outcome == Outcome::kIcon ? 1u : 0u); }));
      switch (c.outcome) {
        case Outcome::kIcon:
          EXPECT_EQ(icon.Image()->Width(), 48);
          ASSERT_TRUE(file && !file->empty());
          EXPECT_EQ(notices.Notices()[0].info.Get("site"), platform::Value(site.Key()));
          EXPECT_EQ(notices.Notices()[0].sender, cache);
          break;
        case Outcome::kKnownMiss:
          ASSERT_TRUE(file);
          EXPECT_EQ(*file, "");
          break;
        case Outcome::kProcessMiss:
          EXPECT_FALSE(file);
          break;
      }
      platform::RunLoop::Main().RunUntilIdle();
      EXPECT_EQ(notices.Count(HLFaviconCacheManager::kGetFavicon), c.outcome == Outcome::kIcon ? 1u : 0u);
    }
    // After a restart only a miss for that process is asked again.
    notices.Clear();
    auto cache = StartCache();
    platform::ui::Picture icon = cache->FaviconForUrl(site.HttpUrl("/"));
    EXPECT_EQ(static_cast<bool>(icon), c.outcome == Outcome::kIcon);
    int expected = c.outcome == Outcome::kProcessMiss ? 2 : 1;
    ASSERT_TRUE(Settle(*cache, site, expected));
    EXPECT_EQ(site.Requests(), expected);
    if (c.outcome == Outcome::kIcon) {
      ASSERT_TRUE(WaitFor([&] { return notices.Count(HLFaviconCacheManager::kGetFavicon) == 1; }));
    }
  }
}

// The fetched icon is the icon file's largest image, pixel for pixel as
// python3-pil decodes it.
TEST_F(HLFaviconCacheManagerTest, IconPixelsMatchTheLargestImage) {
  Site site;
  ASSERT_TRUE(site.Start(Route(200, testing_ui::PatternIco(), "image/x-icon")));
  auto cache = StartCache();
  cache->FaviconForUrl(site.HttpUrl("/"));
  ASSERT_TRUE(Settle(*cache, site, 1));
  std::optional<std::string> png = CacheFile(site.Key());
  ASSERT_TRUE(png && !png->empty());
  const std::string script = R"(
import io, sys
from PIL import Image
ico_hex, png_hex = sys.stdin.read().split()
ico = Image.open(io.BytesIO(bytes.fromhex(ico_hex)))
png = Image.open(io.BytesIO(bytes.fromhex(png_hex))).convert('RGBA')
ico = ico.convert('RGBA')
# A transparent pixel keeps no colour once premultiplied: compare its alpha.
same = all(a == b if a[3] else a[3] == b[3] for a, b in zip(ico.getdata(), png.getdata()))
print(ico.size, png.size, same)
)";
  std::string output;
  ASSERT_TRUE(testing_support::RunPython(
      script, testing_ui::ToHex(testing_ui::PatternIco()) + " " + testing_ui::ToHex(*png), output));
  EXPECT_EQ(output, "(48, 48) (48, 48) True\n");
}

// An https page's site is asked over https, with the certificate checked:
// under an authority the fetch does not trust, nothing arrives and nothing
// is written.
TEST_F(HLFaviconCacheManagerTest, HttpsPagesFetchOverHttps) {
  const testing_support::TestCertificates* certs = testing_support::ProcessTestCertificates();
  ASSERT_TRUE(certs);
  testing_support::TestCertificates other;
  std::string log;
  testing_support::TempDir otherDir;
  ASSERT_TRUE(testing_support::MakeTestCa(otherDir.path(), other, {"localhost"}, {"127.0.0.1"}, &log)) << log;
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    std::filesystem::remove_all(CacheDir());
    Site site;
    ASSERT_TRUE(site.Start(Route(200, testing_ui::PatternIco(), "image/x-icon"), true));
    auto cache = StartCache();
    cache->SetCACertificateFileForTesting(trusted ? certs->caCertDer : other.caCertDer);
    const std::string page = site.HttpsUrl("/page");
    cache->FaviconForUrl(page);
    ASSERT_TRUE(WaitFor([&] { return cache->RunningFetches() == 0; }));
    EXPECT_EQ(site.Requests(), trusted ? 1 : 0);
    EXPECT_EQ(static_cast<bool>(cache->FaviconForUrl(page)), trusted);
    EXPECT_EQ(FilesInCache(), trusted ? 1u : 0u);
  }
}

TEST_F(HLFaviconCacheManagerTest, UnreachableSiteIsAMissForThisProcessOnly) {
  Site site;
  ASSERT_TRUE(site.Start(Route(200, "", "text/plain")));
  const std::string url = site.HttpUrl("/");
  site.Stop();
  auto cache = StartCache();
  cache->FaviconForUrl(url);
  ASSERT_TRUE(WaitFor([&] { return cache->RunningFetches() == 0; }));
  EXPECT_FALSE(cache->FaviconForUrl(url));
  EXPECT_EQ(FilesInCache(), 0u);
}

TEST_F(HLFaviconCacheManagerTest, StalledFetchTimesOutAsProcessMiss) {
  Site site;
  ASSERT_TRUE(site.Start("{\"status\": 200, \"body\": \"late\", \"hold_until\": \"" + site.Dir() + "/never\"}"));
  auto cache = StartCache();
  cache->FaviconForUrl(site.HttpUrl("/"));
  ASSERT_TRUE(WaitFor([&] { return site.Requests() == 1; }));
  // The fetch gives up once its time-out passed on the clock.
  ASSERT_TRUE(WaitFor([&] {
    env.Advance(1);
    return cache->RunningFetches() == 0;
  }));
  EXPECT_EQ(FilesInCache(), 0u);
}

// A fetch still running when the cache is cleared writes nothing when its
// answer arrives; the cleared memory asks again.
TEST_F(HLFaviconCacheManagerTest, ClearAllDuringAStalledFetch) {
  Site site;
  const std::string release = site.Dir() + "/release";
  ASSERT_TRUE(site.Start("{\"status\": 200, \"headers\": [], \"body_hex\": \"" +
                         testing_ui::ToHex(testing_ui::PatternIco()) + "\", \"hold_until\": \"" + release + "\"}"));
  NoticeLog notices({HLFaviconCacheManager::kGetFavicon});
  auto cache = StartCache();
  cache->FaviconForUrl(site.HttpUrl("/"));
  ASSERT_TRUE(WaitFor([&] { return site.Requests() == 1; }));
  cache->ClearAll();
  std::ofstream(release).put('x');
  ASSERT_TRUE(WaitFor([&] { return cache->RunningFetches() == 0; }));
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(FilesInCache(), 0u);
  EXPECT_EQ(notices.Count(HLFaviconCacheManager::kGetFavicon), 0u);
  EXPECT_FALSE(cache->FaviconForUrl(site.HttpUrl("/")));
  ASSERT_TRUE(Settle(*cache, site, 2));
  EXPECT_TRUE(cache->FaviconForUrl(site.HttpUrl("/")));
}

TEST_F(HLFaviconCacheManagerTest, ClearAllForgetsKnownIconsAndEmptiesTheDirectory) {
  auto cache = StartCache();
  platform::ui::Picture icon = HLImageUtils::PictureFromBytes(testing_ui::PatternPng());
  ASSERT_TRUE(icon);
  cache->SetFavicon(icon, "http://known.example/page");
  ASSERT_TRUE(platform::WriteFileAtomically(CacheDir() + "/miss.example", ""));
  std::filesystem::create_directory(CacheDir() + "/stray");
  std::filesystem::create_symlink(env.DataRoot(), CacheDir() + "/link");
  EXPECT_TRUE(cache->FaviconForUrl("http://known.example/"));
  cache->ClearAll();
  EXPECT_EQ(FilesInCache(), 0u);
  EXPECT_TRUE(std::filesystem::exists(env.DataRoot()));
  EXPECT_FALSE(cache->FaviconForUrl("http://known.example/"));
  ASSERT_TRUE(WaitFor([&] { return cache->RunningFetches() == 0; }));
}

TEST_F(HLFaviconCacheManagerTest, PageIconsAreKeptWrittenAndAnnounced) {
  auto cache = StartCache();
  NoticeLog notices({HLFaviconCacheManager::kGetFavicon});
  platform::ui::Picture icon = HLImageUtils::PictureFromBytes(testing_ui::PatternPng());
  cache->SetFavicon(icon, "https://user:pw@page.example:8443/a?b");
  EXPECT_TRUE(cache->FaviconForUrl("http://page.example:8443/"));
  std::optional<std::string> file = CacheFile("page.example:8443");
  ASSERT_TRUE(file);
  EXPECT_EQ(HLImageUtils::PictureFromBytes(*file).Image()->Width(), 48);
  // No picture: the site has none in memory, no file is written, no fetch.
  cache->SetFavicon({}, "http://none.example/");
  EXPECT_FALSE(cache->FaviconForUrl("http://none.example/x"));
  EXPECT_FALSE(CacheFile("none.example"));
  EXPECT_EQ(cache->RunningFetches(), 0u);
  // Pages without a site key change nothing.
  cache->SetFavicon(icon, "file:///etc/passwd");
  ASSERT_TRUE(WaitFor([&] { return notices.Count(HLFaviconCacheManager::kGetFavicon) == 2; }));
  EXPECT_EQ(notices.Notices()[0].info.Get("site"), platform::Value("page.example:8443"));
  EXPECT_EQ(notices.Notices()[1].info.Get("site"), platform::Value("none.example"));
  EXPECT_EQ(FilesInCache(), 1u);
}

// The start-up read: icons come back with their notices, empty files are
// known misses, undecodable files are deleted, unknown names are left alone.
TEST_F(HLFaviconCacheManagerTest, StartUpReadsTheDirectory) {
  std::filesystem::create_directories(CacheDir());
  ASSERT_TRUE(platform::WriteFileAtomically(CacheDir() + "/icon.example", testing_ui::PatternPng()));
  ASSERT_TRUE(platform::WriteFileAtomically(CacheDir() + "/miss.example", ""));
  ASSERT_TRUE(platform::WriteFileAtomically(CacheDir() + "/junk.example", "not an image"));
  ASSERT_TRUE(platform::WriteFileAtomically(CacheDir() + "/.x", "left alone"));
  std::vector<std::string> log;
  auto previous = platform::SetLogHook([&log](std::string_view line) { log.emplace_back(line); });
  NoticeLog notices({HLFaviconCacheManager::kGetFavicon, HLFaviconCacheManager::kCacheLoaded});
  auto cache = StartCache();
  ASSERT_TRUE(WaitFor([&] { return notices.Count(HLFaviconCacheManager::kCacheLoaded) == 1; }));
  platform::SetLogHook(previous);
  ASSERT_EQ(notices.Notices().size(), 2u);
  EXPECT_EQ(notices.Notices()[0].info.Get("site"), platform::Value("icon.example"));
  EXPECT_EQ(notices.Notices()[1].name, HLFaviconCacheManager::kCacheLoaded);
  EXPECT_TRUE(cache->FaviconForUrl("http://icon.example/"));
  EXPECT_FALSE(cache->FaviconForUrl("http://miss.example/"));
  EXPECT_EQ(cache->RunningFetches(), 0u);
  EXPECT_FALSE(std::filesystem::exists(CacheDir() + "/junk.example"));
  EXPECT_TRUE(std::filesystem::exists(CacheDir() + "/.x"));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].rfind("HLFaviconCacheManager load 1 favicons in ", 0), 0u) << log[0];
}

}  // namespace
}  // namespace talvo
