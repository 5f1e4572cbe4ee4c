/*
 * Checks how the data root, the standard directories and the resources directory are derived from
 * environment variables, and that an explicit test root wins over them. The fixture saves and
 * clears this process-wide state before its tests and restores it afterwards, so the cases start
 * from nothing. The two plain tests at the end skip the fixture because they examine the root and
 * executable as the test program really has them.
 */
#include "platform/foundation/AppDataRoot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace platform {
namespace {

// Clears the per-test root and the variables the data root reads, and puts
// everything back afterwards.
class AppDataRootEnvTest : public ::testing::Test {
 protected:
  // The root has to be read first: once the override is dropped, AppDataRoot() answers from the
  // environment and the per-test root could not be put back.
  void SetUp() override {
    m_testRoot = AppDataRoot();
    for (const char* name : kVariables) {
      const char* value = getenv(name);
      // Copies the text before unsetenv, and keeps a variable that was unset (nullopt) apart from
      // one set to an empty string.
      m_saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
    SetAppDataRootForTesting("");
  }
  void TearDown() override {
    // m_saved was filled in the order of kVariables, so the same index pairs a name with its old
    // value.
    for (size_t i = 0; i < std::size(kVariables); ++i) {
      if (m_saved[i])
        setenv(kVariables[i], m_saved[i]->c_str(), 1);
      else
        unsetenv(kVariables[i]);
    }
    SetAppDataRootForTesting(m_testRoot);
  }
  // A null value unsets the variable while "" sets it to empty, two inputs the root cases need to
  // tell apart.
  static void Set(const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }

  static constexpr const char* kVariables[] = {"TALVO_HOME", "XDG_DATA_HOME", "HOME",
                                               "TALVO_RESOURCES"};
  std::string m_testRoot;
  std::vector<std::optional<std::string>> m_saved;
};

TEST_F(AppDataRootEnvTest, RootComesFromTheFirstVariableSet) {
  struct Case {
    const char* talvoHome;
    const char* xdg;
    const char* home;
    const char* expected;
  } cases[] = {
      {"/t/home", "/x/data", "/u/me", "/t/home"},
      {nullptr, "/x/data", "/u/me", "/x/data/talvo"},
      {"", "/x/data", "/u/me", "/x/data/talvo"},  // empty counts as unset
      {nullptr, nullptr, "/u/me", "/u/me/.local/share/talvo"},
      {nullptr, "", "/u/me", "/u/me/.local/share/talvo"},
  };
  // Every case writes all three variables, so nothing is left over from the case before.
  for (const Case& c : cases) {
    Set("TALVO_HOME", c.talvoHome);
    Set("XDG_DATA_HOME", c.xdg);
    Set("HOME", c.home);
    EXPECT_EQ(AppDataRoot(), c.expected);
  }
}

TEST_F(AppDataRootEnvTest, TestRootOverridesTheEnvironment) {
  Set("TALVO_HOME", "/t/home");
  SetAppDataRootForTesting("/tmp/override");
  EXPECT_EQ(AppDataRoot(), "/tmp/override");
  // An empty override means no override, and the environment counts again.
  SetAppDataRootForTesting("");
  EXPECT_EQ(AppDataRoot(), "/t/home");
}

TEST_F(AppDataRootEnvTest, StandardDirectoriesAreSubfoldersOfTheRoot) {
  Set("TALVO_HOME", "/r");
  struct Case {
    StandardDirectory kind;
    const char* expected;
  } cases[] = {
      {StandardDirectory::kApplicationSupport, "/r/Library/Application Support"},
      {StandardDirectory::kDocuments, "/r/Documents"},
      {StandardDirectory::kCaches, "/r/Library/Caches"},
      {StandardDirectory::kMovies, "/r/Movies"},
      {StandardDirectory::kMusic, "/r/Music"},
      {StandardDirectory::kPictures, "/r/Pictures"},
  };
  for (const Case& c : cases) EXPECT_EQ(StandardDirectoryPath(c.kind), c.expected);
  // A number that is none of the kinds above gives an empty path instead of the root.
  EXPECT_EQ(StandardDirectoryPath(static_cast<StandardDirectory>(6)), "");
}

TEST_F(AppDataRootEnvTest, ResourcesDefaultToTheExecutablesDirectory) {
  // The fixture has unset TALVO_RESOURCES, so this is the fallback.
  EXPECT_EQ(ResourcesDirectory(), ExecutableDirectory());
  Set("TALVO_RESOURCES", "/opt/res");
  EXPECT_EQ(ResourcesDirectory(), "/opt/res");
}

TEST(AppDataRootTest, EachTestHasItsOwnExistingRoot) {
  std::string root = AppDataRoot();
  struct stat st;
  ASSERT_EQ(stat(root.c_str(), &st), 0) << root;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(AppDataRootTest, ExecutableNameAndDirectory) {
  // Tied to the name of the test binary; renaming that target means changing this line.
  EXPECT_EQ(ExecutableName(), "platform_foundation_tests");
  std::string full = ExecutableDirectory() + "/" + ExecutableName();
  struct stat st;
  ASSERT_EQ(stat(full.c_str(), &st), 0) << full;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ExecutableDirectory().front(), '/');
}

}  // namespace
}  // namespace platform
