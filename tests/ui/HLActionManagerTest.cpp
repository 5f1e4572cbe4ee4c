/*
 * Checks a store of actions that takes JSON requests, orders its ids by position and keeps them in
 * a documents file, filled from a seed when there is no readable file. The tests build the manager
 * over paths in the test environment's data root, change it directly or through posted
 * notifications, and compare its ids with what python3 reads from the file. Reading with a
 * separate parser keeps a mistake in the app's own JSON code from hiding itself.
 */
#include "ui/Action/HLActionManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "clientlib/ZRBrowserClientApp.h"
#include "clientlib/ZRRecords.h"
#include "platform/foundation/AtomicFile.h"
#include "testing/peers/PythonOracle.h"
#include "testing/ui/TestEnvironment.h"

namespace talvo {
namespace {

class HLActionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(Documents()); }
  // The hook is set through a free function and its lambda refers to a local of the test body, so
  // it must not stay set once the test ends.
  void TearDown() override { platform::SetAtomicWriteHookForTesting({}); }
  std::string Documents() const { return env.DataRoot() + "/docs"; }
  std::string File() const { return Documents() + "/actions.json"; }
  std::string Seed() const { return env.DataRoot() + "/defaultActions.json"; }
  std::shared_ptr<HLActionManager> Make() { return HLActionManager::Create({Documents(), Seed()}); }
  static std::string Ids(const HLActionManager& manager) {
    std::string out;
    for (const std::string& id : manager.ActionIds()) out += (out.empty() ? "" : " ") + id;
    return out;
  }
  // The file's ids and names, read by python3's json.
  std::string FileContent() {
    std::string out;
    // The output is sorted by the id=name text, not by position, and print adds a newline, so a
    // file with no actions gives just "\n".
    EXPECT_TRUE(testing_support::RunPython(
        "import json, sys\n"
        "d = json.load(open(sys.argv[1] if len(sys.argv) > 1 else sys.stdin.readline().strip()))\n"
        "print(' '.join(sorted(k + '=' + str(v.get('name')) for k, v in d['actions'].items())))\n",
        File() + "\n", out));
    return out;
  }

  testing_support::ui::TestEnvironment env;
};

TEST_F(HLActionManagerTest, EdgeCases) {
  // The seed lists b before a, so "a b" can come only from the positions. The temporary stream
  // closes at the end of the statement, before Make reads the file.
  std::ofstream(Seed()) << R"({"actions": {"b": {"name": "B", "position": 2, "extra": [1, 2]},
                                            "a": {"name": "A", "position": 1}}})";
  auto manager = Make();
  EXPECT_EQ(Ids(*manager), "a b");
  EXPECT_EQ(FileContent(), "a=A b=B\n");
  struct Case {
    const char* name;
    bool add;
    std::string json;
    bool result;
    std::string ids;
  };
  // The rows build on each other. From a=1, b=2: a moves to 3 (b a), c joins b at 2 (b c a), d
  // counts as 0 (d b c a), and removing d and b leaves c a.
  const Case cases[] = {
      {"replacing moves to the new position", true, R"({"actions": {"a": {"name": "A2", "position": 3}}})", true, "b a"},
      {"equal positions keep the order of adding", true,
       R"({"actions": {"c": {"name": "C", "position": 2}}})", true, "b c a"},
      {"no position counts as 0", true, R"({"actions": {"d": {"name": "D"}}})", true, "d b c a"},
      {"removing an unknown id", false, R"({"actions": {"zz": {}}})", true, "d b c a"},
      {"not JSON", true, "{actions: nope", false, "d b c a"},
      {"no actions member", true, R"({"other": 1})", true, "d b c a"},
      {"removing two", false, R"({"actions": {"d": {}, "b": {}}})", true, "c a"},
  };
  for (const Case& c : cases) {
    bool result = c.add ? manager->AddAction(c.json) : manager->RemoveAction(c.json);
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(Ids(*manager), c.ids) << c.name;
  }
  EXPECT_EQ(FileContent(), "a=A2 c=C\n");
  // The stored info keeps members the app does not read.
  EXPECT_EQ(manager->GetAction(), R"(["a","c"])");
  // A restart reads the documents file, not the seed.
  manager = Make();
  // The seed has no c, and c before a shows that the positions were saved too.
  EXPECT_EQ(Ids(*manager), "c a");
  manager->RemoveAction(R"({"actions": {"a": 0, "c": 0}})");
  EXPECT_EQ(manager->GetAction(), "[]");
}

TEST_F(HLActionManagerTest, StartsAndRequests) {
  // No seed: empty, and an empty file written so the seed is not tried again.
  auto manager = Make();
  EXPECT_EQ(Ids(*manager), "");
  EXPECT_EQ(FileContent(), "\n");
  // A file that does not read: set aside, the seed loads.
  std::ofstream(Seed()) << R"({"actions": {"s": {"name": "S"}}})";
  std::ofstream(File()) << "{broken";
  manager = Make();
  EXPECT_EQ(Ids(*manager), "s");
  EXPECT_TRUE(std::filesystem::exists(File() + ".bad"));
  // 1,000 actions in one request: one write.
  int writes = 0;
  platform::SetAtomicWriteHookForTesting([&](const std::string&) { ++writes; });
  std::string json = "{\"actions\": {";
  for (int i = 0; i < 1000; ++i) {
    json += (i ? "," : "") + std::string("\"id") + std::to_string(i) + "\": {\"name\": \"N\", \"position\": " +
            std::to_string(i % 7) + "}";
  }
  json += "}}";
  EXPECT_TRUE(manager->AddAction(json));
  EXPECT_EQ(writes, 1);
  // The 1,000 new ids and "s" from the seed.
  EXPECT_EQ(manager->ActionIds().size(), 1001u);
  platform::SetAtomicWriteHookForTesting({});
  // The client library's requests.
  auto request = platform::Make<ZRBrowserAction>();
  request->actionJSON = R"({"actions": {"id5": {}}})";
  platform::NotificationHub::Default()->Post(notify::kRemoveAction, nullptr, {{"action", request}});
  EXPECT_TRUE(request->success);
  EXPECT_EQ(manager->ActionIds().size(), 1000u);
  auto list = platform::Make<ZRBrowserAction>();
  platform::NotificationHub::Default()->Post(notify::kGetAction, nullptr, {{"action", list}});
  EXPECT_TRUE(list->success);
  // Thirteen characters cover two ids with their commas. By position, id7 at 7 % 7 = 0 would come
  // before id1 at 1.
  EXPECT_EQ(list->actionJSON.substr(0, 13), R"(["id0","id1",)");
}

}  // namespace
}  // namespace talvo
