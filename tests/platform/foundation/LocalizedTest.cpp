/*
 * Exercises text lookup in per-language tables and the formatter that fills in %-directives. The
 * fixture writes small property lists under the test's data root; the tests that use it point
 * TALVO_RESOURCES there, choose languages through the environment or a device profile, and compare
 * the text returned. The Environment is reset once the files are written, so that lookups read the
 * new tables. The formatter cases need neither files nor fixture.
 */
#include "platform/foundation/Localized.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <optional>
#include <string>

#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/PropertyList.h"
#include "testing/fakes/ScopedEnv.h"

namespace platform {
namespace {

using testing_support::ScopedEnv;

class LocalizedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_resources = AppDataRoot() + "/resources";
    WriteTable("en", "Localizable", {{"OK", "OK"}, {"Cancel", "Cancel"}, {"only-en", "english"}});
    WriteTable("pt", "Localizable", {{"OK", "Certo"}, {"Cancel", "Cancelar"}});
    WriteTable("pt_BR", "Localizable", {{"OK", "Beleza"}});
    WriteTable("de-AT", "Localizable", {{"OK", "Passt"}});
    WriteTable("en", "Other", {{"OK", "fine"}});
    Environment::Current().Reset();  // no tables read before this test
  }
  void TearDown() override {
    // Takes back the profile LanguagesFallBackInOrder installs, so its configured languages do not
    // reach later tests.
    SetDeviceProfileForTesting(nullptr);
    Environment::Current().Reset();
  }
  // With "en" and "Other" this makes strings/en/Other.plist under m_resources. ASSERT_TRUE leaves
  // only this helper, so after a failed write the caller carries on, with the test already marked
  // as failed.
  void WriteTable(const std::string& language, const std::string& table, Dictionary entries) {
    ASSERT_TRUE(PropertyList::WriteFileAtomically(
        m_resources + "/strings/" + language + "/" + table + ".plist", Value(std::move(entries)),
        PropertyList::Format::kXml));
  }
  std::string m_resources;
};

TEST_F(LocalizedTest, LanguagesFallBackInOrder) {
  ScopedEnv resources("TALVO_RESOURCES", m_resources.c_str());
  // An empty fallback makes an unknown key come back as itself, while "missing.id" gives way to
  // its fallback text. A LANG of "C", or one holding path parts, ends at the en table.
  struct Case {
    std::vector<std::string> configured;
    const char* language;  // $LANGUAGE
    const char* messages;  // $LC_MESSAGES
    const char* lang;      // $LANG
    const char* key;
    const char* fallback;
    const char* expected;
  } cases[] = {
      {{}, nullptr, nullptr, nullptr, "OK", "", "OK"},
      {{}, nullptr, nullptr, "pt_BR.UTF-8", "OK", "", "Beleza"},
      {{}, nullptr, nullptr, "pt_BR.UTF-8", "Cancel", "", "Cancelar"},   // pt_BR lacks it: pt
      {{}, nullptr, nullptr, "pt_BR.UTF-8", "only-en", "", "english"},   // then en
      {{}, nullptr, nullptr, "pt_PT.UTF-8", "OK", "", "Certo"},
      {{}, nullptr, nullptr, "de_AT.UTF-8", "OK", "", "Passt"},          // found as de-AT
      {{}, nullptr, "pt_BR", "de_AT.UTF-8", "OK", "", "Beleza"},         // LC_MESSAGES before LANG
      {{}, "de_AT:pt", nullptr, "pt_BR.UTF-8", "OK", "", "Passt"},       // LANGUAGE before both
      {{"pt-BR"}, "de_AT", nullptr, nullptr, "OK", "", "Beleza"},        // configured first
      {{}, nullptr, nullptr, "C", "OK", "", "OK"},
      {{}, nullptr, nullptr, "../../etc", "OK", "", "OK"},
      {{}, nullptr, nullptr, nullptr, "Missing key", "", "Missing key"},
      {{}, nullptr, nullptr, nullptr, "missing.id", "Shown instead", "Shown instead"},
  };
  for (const Case& c : cases) {
    ScopedEnv language("LANGUAGE", c.language);
    ScopedEnv messages("LC_MESSAGES", c.messages);
    ScopedEnv lang("LANG", c.lang);
    DeviceProfile profile;
    profile.languages = c.configured;
    SetDeviceProfileForTesting(&profile);
    EXPECT_EQ(Localized(c.key, "Localizable", c.fallback), c.expected)
        << c.key << " LANGUAGE=" << (c.language ? c.language : "") << " LANG=" << (c.lang ? c.lang : "");
  }
  ScopedEnv language("LANGUAGE", nullptr);
  ScopedEnv messages("LC_MESSAGES", nullptr);
  ScopedEnv lang("LANG", nullptr);
  EXPECT_EQ(Localized("OK", "Other"), "fine");
  // Joined to the language folder, this name would reach en/Other.plist, where OK is "fine".
  // Getting the key back shows that a table name with path parts is not followed.
  EXPECT_EQ(Localized("OK", "../en/Other"), "OK");
}

TEST(FormatTest, Specifiers) {
  // Minus one shows the width a directive reads: %u gives 2^32 - 1 and %lu gives 2^64 - 1. Text
  // given to %d counts by its leading digits. In "%5d|%-4@|" the 42 gets three spaces before it
  // and "ab" two after it.
  struct Case {
    const char* format;
    std::vector<Value> args;
    const char* expected;
  } cases[] = {
      {"Authentication for HTTPS Proxy %@", {"proxy.example:8080"}, "Authentication for HTTPS Proxy proxy.example:8080"},
      {"%@:%d", {"host", 3128}, "host:3128"},
      {"%@ %@ %@", {7, 2.5, Value()}, "7 2.5 (null)"},
      {"%ld %lld", {-5, INT64_MAX}, "-5 9223372036854775807"},
      {"%u", {-1}, "4294967295"},
      {"%lu", {-1}, "18446744073709551615"},
      {"%f", {0.5}, "0.500000"},
      {"%.2f MB", {3.14159}, "3.14 MB"},
      {"%.0f%%", {99.6}, "100%"},
      {"%02X%02x", {10, 255}, "0Aff"},
      {"%2$@ before %1$@", {"one", "two"}, "two before one"},
      {"%1$d/%1$d", {4}, "4/4"},
      {"%d and %d", {1}, "1 and "},          // a missing argument prints nothing
      {"100%% sure", {}, "100% sure"},
      {"50% off", {}, "50% off"},            // "% o" is no directive of ours: copied
      {"trailing %", {}, "trailing %"},
      {"%k", {1}, "%k"},
      {"%d", {"12abc"}, "12"},
      {"%5d|%-4@|", {42, "ab"}, "   42|ab  |"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatValues(c.format, c.args), c.expected) << c.format;
}

TEST_F(LocalizedTest, FormatLocalizedFillsTheLocalizedFormat) {
  ScopedEnv resources("TALVO_RESOURCES", m_resources.c_str());
  ScopedEnv language("LANGUAGE", nullptr);
  ScopedEnv lang("LANG", "pt_BR.UTF-8");
  // Replaces SetUp's pt table whole. The pt_BR table has no such key, so the lookup has to go on
  // to this one.
  WriteTable("pt", "Localizable", {{"Authentication for HTTP Proxy %@", "Autenticação para o proxy HTTP %@"}});
  Environment::Current().Reset();
  EXPECT_EQ(FormatLocalized("Authentication for HTTP Proxy %@", std::string("h:1")),
            "Autenticação para o proxy HTTP h:1");
  // No table has this key, so the key itself serves as the format.
  EXPECT_EQ(FormatLocalized("%d of %d", 1, 3), "1 of 3");
}

}  // namespace
}  // namespace platform
