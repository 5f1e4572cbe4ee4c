/*
 * Tests a key-value store kept in a property list file: typed reads, defaults, delayed writing,
 * damaged files and use from several threads. Set changes memory at once and leaves the file to a
 * later write, to Flush, or to the end of the store. The fixture counts writes through a hook in
 * the atomic file writer, and a fake clock brings the delayed write forward. Checks of what was
 * saved read the file itself or open a second store on the same path.
 */
#include "platform/foundation/Preferences.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>
#include <string>

#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/LogCapture.h"
#include "testing/peers/PythonOracle.h"
#include "testing/process/ChildMain.h"
#include "testing/process/ChildProcess.h"

namespace platform {

using testing_support::FakeClock;
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class PreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RunLoop::Main().RunUntilIdle();
    m_path = AppDataRoot() + "/prefs/test.plist";
    // The hook holds this fixture's address, so TearDown has to take it out before the fixture
    // goes. The counter is atomic because worker threads flush too.
    SetAtomicWriteHookForTesting([this](const std::string&) { ++m_writes; });
  }
  void TearDown() override {
    SetAtomicWriteHookForTesting(nullptr);
    Environment::Current().Reset();
  }
  // Moving the clock only makes delayed work due; running the main loop is what carries it out, so
  // a due write is done on return.
  void AdvanceMillis(FakeClock& clock, int64_t ms) {
    clock.AdvanceMillis(ms);
    RunLoop::Main().RunUntilIdle();
  }

  std::string m_path;
  std::atomic<int> m_writes{0};
};

TEST_F(PreferencesTest, TypedGettersCoerce) {
  // Numbers are cut toward zero for integers, so -0.5 gives 0 yet is true as a bool. Text counts
  // by its leading number, with "12abc" read as 12, while "yes" and "true" are true but have no
  // numeric value. Bytes and arrays give the zero value of the type asked for.
  struct Case {
    Value stored;
    bool asBool;
    int64_t asInt;
    double asDouble;
    std::string asString;
  } cases[] = {
      {Value(), false, 0, 0, ""},  // missing
      {true, true, 1, 1, "1"},
      {false, false, 0, 0, "0"},
      {7, true, 7, 7, "7"},
      {-3, true, -3, -3, "-3"},
      {0, false, 0, 0, "0"},
      {2.9, true, 2, 2.9, "2.9"},
      {-0.5, true, 0, -0.5, "-0.5"},
      {0.0, false, 0, 0, "0"},
      {"YES", true, 0, 0, "YES"},
      {"yes", true, 0, 0, "yes"},
      {"true", true, 0, 0, "true"},
      {"no", false, 0, 0, "no"},
      {"12abc", true, 12, 12, "12abc"},
      {"  42 ", true, 42, 42, "  42 "},
      {"3.9", true, 3, 3.9, "3.9"},
      {"-5", true, -5, -5, "-5"},
      {"0", false, 0, 0, "0"},
      {"0.0", false, 0, 0, "0.0"},
      {"abc", false, 0, 0, "abc"},
      {"", false, 0, 0, ""},
      {Bytes{1}, false, 0, 0, ""},
      {Array{1}, false, 0, 0, ""},
  };
  auto prefs = std::make_shared<Preferences>(m_path);
  for (const Case& c : cases) {
    ASSERT_TRUE(prefs->Set("k", c.stored));
    SCOPED_TRACE(c.stored.Describe());
    EXPECT_EQ(prefs->GetBool("k"), c.asBool);
    EXPECT_EQ(prefs->GetInt("k"), c.asInt);
    EXPECT_DOUBLE_EQ(prefs->GetDouble("k"), c.asDouble);
    EXPECT_EQ(prefs->GetString("k"), c.asString);
  }
  EXPECT_TRUE(prefs->GetArray("missing").Empty());
  // The last case left an array under "k", so a value of the wrong kind reads as empty, just as a
  // missing one does.
  EXPECT_TRUE(prefs->GetDictionary("k").Empty());
}

TEST_F(PreferencesTest, RegisteredDefaultsAreReadButNeverWritten) {
  auto prefs = std::make_shared<Preferences>(m_path);
  prefs->RegisterDefaults(Dictionary{{"smartZoom", true}, {"zoom", 2}});
  EXPECT_TRUE(prefs->GetBool("smartZoom"));
  ASSERT_TRUE(prefs->Set("zoom", 1));
  EXPECT_EQ(prefs->GetInt("zoom"), 1);
  // Takes away only the stored 1, which uncovers the registered 2 again.
  prefs->Remove("zoom");
  EXPECT_EQ(prefs->GetInt("zoom"), 2);
  ASSERT_TRUE(prefs->Set("own", "x"));
  ASSERT_TRUE(prefs->Flush());
  std::optional<Value> file = PropertyList::ReadFile(m_path);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, Value(Dictionary{{"own", "x"}}));
}

TEST_F(PreferencesTest, WritesCoalesceForOneSecondUnlessFlushed) {
  FakeClock clock;
  auto prefs = std::make_shared<Preferences>(m_path);
  ASSERT_TRUE(prefs->Set("a", 1));
  AdvanceMillis(clock, 500);
  // The second change does not restart the delay: the write comes 1000 ms after the first Set, not
  // after this one. At 999 ms there is still no file.
  ASSERT_TRUE(prefs->Set("b", 2));
  AdvanceMillis(clock, 499);
  EXPECT_EQ(m_writes, 0);
  EXPECT_FALSE(Exists(m_path));
  AdvanceMillis(clock, 1);
  EXPECT_EQ(m_writes, 1);
  EXPECT_FALSE(prefs->HasUnwrittenChanges());
  EXPECT_EQ(*PropertyList::ReadFile(m_path), Value(Dictionary{{"a", 1}, {"b", 2}}));

  ASSERT_TRUE(prefs->Set("b", 2));  // no change: nothing to write
  ASSERT_TRUE(prefs->Set("c", 3));
  ASSERT_TRUE(prefs->Flush());
  EXPECT_EQ(m_writes, 2);
  AdvanceMillis(clock, 1000);
  EXPECT_EQ(m_writes, 2);  // the scheduled write found nothing left

  struct stat st;
  ASSERT_EQ(stat(m_path.c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PreferencesTest, PythonPlistlibReadsTheFile) {
  auto prefs = std::make_shared<Preferences>(m_path);
  ASSERT_TRUE(prefs->Set("debug_connection", true));
  // 2^40 does not fit in 32 bits, so a narrowed integer would show in Python's output.
  ASSERT_TRUE(prefs->Set("count", 1LL << 40));
  ASSERT_TRUE(prefs->Set("name", "caf\xC3\xA9"));
  ASSERT_TRUE(prefs->Flush());
  std::string out;
  ASSERT_TRUE(testing_support::RunPython(
      "import plistlib,sys\n"
      "d = plistlib.load(open(sys.stdin.read(), 'rb'), fmt=plistlib.FMT_XML)\n"
      "print(sorted(d.items()))\n",
      m_path, out));
  EXPECT_EQ(out, "[('count', 1099511627776), ('debug_connection', True), ('name', 'caf\xC3\xA9')]\n");
}

// Changes the preferences file named by PREFS_TEST_PATH and is killed
// between writing the new file and renaming it over the old one.
TALVO_CHILD_MAIN(PreferencesKilledBeforeRename) {
  const char* path = getenv("PREFS_TEST_PATH");
  // The exit codes 101 and 102 tell a bad setup from the expected kill; the parent prints the
  // status when the signal is not the one it wants.
  if (!path) return 101;
  auto prefs = std::make_shared<Preferences>(path);
  if (prefs->GetString("kept") != "old") return 102;
  // SIGKILL cannot be caught, so no destructor or exit handler gets to finish or tidy the write.
  SetAtomicWriteHookForTesting([](const std::string&) { raise(SIGKILL); });
  prefs->Set("kept", "new");
  prefs->Set("added", Array{1, 2, 3});
  prefs->Flush();
  return 0;  // not reached: the hook kills the child before the rename
}

TEST_F(PreferencesTest, AKillBetweenWriteAndRenameLeavesTheOldFileWhole) {
  auto prefs = std::make_shared<Preferences>(m_path);
  ASSERT_TRUE(prefs->Set("kept", "old"));
  ASSERT_TRUE(prefs->Flush());
  std::string before = *ReadWholeFile(m_path);

  testing_support::ChildProcess child;
  // Runs this same test program again, with the argument choosing the child's body and the
  // variable giving it the file.
  ASSERT_TRUE(child.Start({"/proc/self/exe", "--child=PreferencesKilledBeforeRename"},
                          testing_support::ChildProcess::kDiscardOutput, {"PREFS_TEST_PATH=" + m_path}));
  int status = 0;
  ASSERT_TRUE(child.WaitForExit(60000, &status));
  EXPECT_EQ(child.ExitSignal(), SIGKILL) << "exit status " << status;
  EXPECT_EQ(*ReadWholeFile(m_path), before);
  // A new store has to read from disk; the one above would answer from memory.
  Preferences reread(m_path);
  EXPECT_EQ(reread.GetString("kept"), "old");
  EXPECT_FALSE(reread.Contains("added"));
}

TEST_F(PreferencesTest, ACorruptFileIsSetAsideAndTheStoreStartsEmpty) {
  // The explicit length of 11 in the last entry keeps the three zero bytes, which a plain C string
  // would lose: eight characters of binary header, then nothing usable.
  const std::string bad[] = {
      "this is not a property list",
      *PropertyList::Serialize(Value(Array{1, 2}), PropertyList::Format::kXml),  // not a dictionary
      std::string("bplist00\0\0\0", 11),
  };
  for (const std::string& content : bad) {
    ASSERT_TRUE(WriteFileAtomically(m_path, content));
    // Removes the copy set aside in the pass before, so the comparison below can only see this
    // pass's content.
    unlink((m_path + ".bad").c_str());
    testing_support::LogCapture log;
    auto prefs = std::make_shared<Preferences>(m_path);
    EXPECT_FALSE(prefs->Contains("anything"));
    EXPECT_FALSE(Exists(m_path));
    EXPECT_EQ(*ReadWholeFile(m_path + ".bad"), content);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_NE(log.Lines()[0].find("set aside as " + m_path + ".bad"), std::string::npos) << log.Lines()[0];
    ASSERT_TRUE(prefs->Set("fresh", 1));
    ASSERT_TRUE(prefs->Flush());
    EXPECT_EQ(Preferences(m_path).GetInt("fresh"), 1);
  }
}

TEST_F(PreferencesTest, RefusesValuesAFileCannotHold) {
  class Thing : public Object {};
  auto prefs = std::make_shared<Preferences>(m_path);
  testing_support::LogCapture log;
  EXPECT_FALSE(prefs->Set("object", Make<Thing>()));
  // The check goes into containers: the dictionary could be stored, but the opaque value inside it
  // could not.
  EXPECT_FALSE(prefs->Set("nested", Dictionary{{"o", Opaque{nullptr, "p"}}}));
  EXPECT_FALSE(prefs->Contains("object"));
  // One line for each refused Set.
  EXPECT_EQ(log.Lines().size(), 2u);
  EXPECT_TRUE(prefs->Set("gone", 1));
  EXPECT_TRUE(prefs->Set("gone", Value()));  // null removes
  EXPECT_FALSE(prefs->Contains("gone"));
}

TEST_F(PreferencesTest, StandardLivesUnderApplicationSupportAndIsWrittenWhenItGoes) {
  auto standard = Preferences::Standard();
  EXPECT_EQ(standard->Path(), AppDataRoot() + "/Library/Application Support/Preferences.plist");
  ASSERT_TRUE(standard->Set("HLClearDataLastSelectedOptions", 5));
  standard.reset();
  // With the test's own reference gone, the reset ends the store, and its pending change is
  // written without a call to Flush. The next Standard() then reads the 5 from the file.
  Environment::Current().Reset();
  EXPECT_EQ(Preferences::Standard()->GetInt("HLClearDataLastSelectedOptions"), 5);
}

TEST_F(PreferencesTest, ReadsAndWritesFromSeveralThreads) {
  auto prefs = std::make_shared<Preferences>(m_path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([prefs, t] {
      for (int i = 0; i < 200; ++i) {
        prefs->Set("k" + std::to_string(t), i);
        // Each thread has a key of its own, so no other thread can have put a larger number there.
        EXPECT_LE(prefs->GetInt("k" + std::to_string(t)), i);
        // Flushes at 0, 50, 100 and 150, so writes of the whole file meet changes from the other
        // threads.
        if (i % 50 == 0) prefs->Flush();
      }
    });
  for (auto& th : threads) th.join();
  // Values set after a thread's last flush may still be in memory only; this puts the final 199 of
  // all four keys on disk before they are read back.
  ASSERT_TRUE(prefs->Flush());
  Preferences reread(m_path);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(reread.GetInt("k" + std::to_string(t)), 199);
}

}  // namespace
}  // namespace platform
