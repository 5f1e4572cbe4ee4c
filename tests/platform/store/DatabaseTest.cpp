/*
 * Tests the SQLite store from three sides: through its own interface, through Python's sqlite3
 * module reading the same files independently, and through a copy of the test binary that kills
 * itself halfway into a transaction. The tests open files below a temporary directory, mostly with
 * a list of migration steps whose length is the version the file must reach, and then check rows,
 * error kinds or the bytes on disk. The killed child takes its path from DATABASE_TEST_PATH, and
 * its fixed numbers of transactions and rows are what the tests that start it count on.
 */
#include "platform/store/Database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/foundation/AtomicFile.h"
#include "testing/fakes/TempDir.h"
#include "testing/peers/PythonOracle.h"
#include "testing/process/ChildMain.h"
#include "testing/process/ChildProcess.h"

namespace platform::store {
namespace {

using testing_support::ChildProcess;

// lstat looks at the path itself, so a symbolic link counts as existing even when its target is
// gone.
bool FileExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Answers the permission bits alone, so a regular file with st_mode 0100600 gives 0600. A path
// that cannot be examined gives -1, which matches no expected mode.
int ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// A missing file reads as "<missing>", so a comparison of before and after fails if the file
// vanished in between.
std::string ReadFile(const std::string& path) { return ReadWholeFile(path).value_or("<missing>"); }

// Runs a short python3 program with the database path as its argument and
// answers its output.
std::string Python(const std::string& script, const std::string& path) {
  std::string output;
  // The path travels through standard input instead of being pasted into the script, so it needs
  // no quoting for Python.
  std::string program = "import sys\npath = " + std::string("sys.stdin.read().strip()\n") + script;
  EXPECT_TRUE(testing_support::RunPython(program, path, output)) << output;
  return output;
}

Database::MigrationStep Sql(std::string sql) {
  // The text is captured by value because the step runs later, inside Open, when this function's
  // parameter is gone.
  return [sql](Database& db) { return db.Execute(sql); };
}

class DatabaseTest : public ::testing::Test {
 protected:
  // PathOf("") names the directory itself. Tests that put a file there before any Open call
  // MakeDirectories on it first.
  std::string PathOf(const std::string& name) { return m_dir.path() + "/data/" + name; }
  testing_support::TempDir m_dir;
};

TEST_F(DatabaseTest, MigrationsRunPendingStepsEachInItsOwnTransaction) {
  std::string path = PathOf("m.sqlite");
  std::vector<int> ran;
  // n and sql are copied into the step while ran is held by reference, so the steps of both opens
  // below append to the one list in the order they run.
  auto step = [&](int n, std::string sql) {
    return [&ran, n, sql](Database& db) {
      ran.push_back(n);
      return db.Execute(sql);
    };
  };
  {
    // The enclosing block closes this database before the second open, which therefore has to
    // learn the version from the file.
    auto db = Database::Open(path, {step(1, "CREATE TABLE a(x)")});
    ASSERT_TRUE(db.ok()) << db.error().message;
    EXPECT_EQ((*db)->UserVersion(), 1);
  }
  EXPECT_EQ(ran, std::vector<int>{1});
  ran.clear();
  {
    // A file at version 1 gets steps 2 and 3 only.
    auto db = Database::Open(path, {step(1, "CREATE TABLE a(x)"), step(2, "CREATE TABLE b(x)"),
                                    step(3, "CREATE TABLE c(x)")});
    ASSERT_TRUE(db.ok()) << db.error().message;
    EXPECT_EQ((*db)->UserVersion(), 3);
  }
  EXPECT_EQ(ran, (std::vector<int>{2, 3}));
  // An independent SQLite connection reads back the version and the table names, so this check
  // does not rest on the class under test.
  EXPECT_EQ(Python("import sqlite3\nc = sqlite3.connect(path)\n"
                   "print(c.execute('PRAGMA user_version').fetchone()[0], "
                   "sorted(r[0] for r in c.execute(\"SELECT name FROM sqlite_master WHERE type='table'\")))",
                   path),
            "3 ['a', 'b', 'c']\n");
}

TEST_F(DatabaseTest, AFailingStepLeavesTheVersionBeforeItWithItsTables) {
  std::string path = PathOf("fail.sqlite");
  auto failing = [](Database& db) -> Status {
    // Half of the step is done before it fails: none of it may stay.
    if (Status s = db.Execute("CREATE TABLE c(x)"); !s.ok()) return s;
    return db.Execute("INSERT INTO no_such_table VALUES (1)");
  };
  auto db = Database::Open(path, {Sql("CREATE TABLE a(x)"), Sql("CREATE TABLE b(x)"), failing});
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind, ErrorKind::kMigrationFailed);
  EXPECT_NE(db.error().message.find(path), std::string::npos) << db.error().message;
  // Steps are counted from 1, so the third entry of the list is "step 3".
  EXPECT_NE(db.error().message.find("step 3"), std::string::npos) << db.error().message;
  // Steps 1 and 2 were committed on their own and stay, hence version 2 with a and b. Table c was
  // created by step 3 but went away with the rollback of its failed INSERT.
  EXPECT_EQ(Python("import sqlite3\nc = sqlite3.connect(path)\n"
                   "print(c.execute('PRAGMA user_version').fetchone()[0], "
                   "sorted(r[0] for r in c.execute(\"SELECT name FROM sqlite_master WHERE type='table'\")))",
                   path),
            "2 ['a', 'b']\n");
}

TEST_F(DatabaseTest, AFileOfANewerVersionIsRefusedUntouched) {
  std::string path = PathOf("newer.sqlite");
  ASSERT_TRUE(MakeDirectories(PathOf("")));
  // Version 9 is above the two steps offered below, so none of them can apply. Python commits and
  // closes before the bytes are taken as the reference.
  Python("import sqlite3\nc = sqlite3.connect(path)\nc.execute('CREATE TABLE t(x)')\n"
         "c.execute('PRAGMA user_version=9')\nc.commit()\nc.close()\n",
         path);
  std::string before = ReadFile(path);
  auto db = Database::Open(path, {Sql("CREATE TABLE a(x)"), Sql("CREATE TABLE b(x)")});
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind, ErrorKind::kNewerVersion);
  EXPECT_EQ(ReadFile(path), before);
  // Still in its rollback journal mode: nothing switched it to WAL.
  EXPECT_EQ(Python("import sqlite3\nprint(sqlite3.connect(path).execute('PRAGMA journal_mode').fetchone()[0])",
                   path),
            "delete\n");
}

TEST_F(DatabaseTest, FilesArePrivateAndWriteAheadLogged) {
  std::string path = PathOf("private.sqlite");
  auto db = Database::Open(path, {Sql("CREATE TABLE t(x)")});
  ASSERT_TRUE(db.ok()) << db.error().message;
  ASSERT_TRUE((*db)->Execute("INSERT INTO t VALUES (1)").ok());
  EXPECT_EQ(ModeOf(PathOf("")), 0700);
  EXPECT_EQ(ModeOf(path), 0600);
  // db has to stay open during these checks: SQLite deletes the -wal and -shm files when the last
  // connection closes cleanly.
  EXPECT_EQ(ModeOf(path + "-wal"), 0600);
  EXPECT_EQ(ModeOf(path + "-shm"), 0600);
  auto mode = (*db)->Prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok());
  ASSERT_TRUE(mode->Step().value());
  EXPECT_EQ(mode->Text(0).value(), "wal");
  // Unlike WAL mode, the synchronous setting is not stored in the file, so it has to be asked on
  // this connection; another process would see only its own.
  auto sync = (*db)->Prepare("PRAGMA synchronous");
  ASSERT_TRUE(sync->Step().value());
  EXPECT_EQ(sync->Int(0).value(), 2);  // FULL
  // No temporary file of the creation is left beside it.
  EXPECT_EQ(Python("import os\nprint(sorted(os.listdir(os.path.dirname(path))))", path),
            "['private.sqlite', 'private.sqlite-shm', 'private.sqlite-wal']\n");
}

TEST_F(DatabaseTest, ASymbolicLinkAtThePathIsRefused) {
  std::string target = PathOf("target.sqlite");
  // The result is not kept, so the target is closed again at once, before its bytes are read
  // below.
  ASSERT_TRUE(Database::Open(target).ok());
  std::string link = PathOf("link.sqlite");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  std::string before = ReadFile(target);
  // The step would create a table, so following the link would show up as changed bytes in the
  // target.
  auto db = Database::Open(link, {Sql("CREATE TABLE t(x)")});
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind, ErrorKind::kCannotOpen);
  EXPECT_EQ(ReadFile(target), before);
}

TEST_F(DatabaseTest, ValuesReachSqlOnlyAsData) {
  auto db = Database::Open(PathOf("values.sqlite"), {Sql("CREATE TABLE t(k INTEGER PRIMARY KEY, v)")});
  ASSERT_TRUE(db.ok());
  const std::string injection = "'); DROP TABLE t; --";
  // The explicit length of 3 keeps the NUL and the b; built from the literal alone, the string
  // would end after "a".
  const std::string withNul("a\0b", 3);
  // bind fills parameter 2 of the INSERT and check reads column 0 of the SELECT: parameters count
  // from 1, columns from 0.
  struct Case {
    const char* name;
    std::function<Status(Statement&)> bind;
    std::function<void(const Statement&)> check;
  };
  const std::vector<Case> cases = {
      {"injection", [&](Statement& s) { return s.BindText(2, injection); },
       [&](const Statement& s) { EXPECT_EQ(s.Text(0).value(), injection); }},
      {"nul inside text", [&](Statement& s) { return s.BindText(2, withNul); },
       [&](const Statement& s) { EXPECT_EQ(s.Text(0).value(), withNul); }},
      {"int64 max", [](Statement& s) { return s.BindInt(2, INT64_MAX); },
       [](const Statement& s) { EXPECT_EQ(s.Int(0).value(), INT64_MAX); }},
      {"int64 min", [](Statement& s) { return s.BindInt(2, INT64_MIN); },
       [](const Statement& s) { EXPECT_EQ(s.Int(0).value(), INT64_MIN); }},
      {"double", [](Statement& s) { return s.BindDouble(2, -0.125); },
       [](const Statement& s) { EXPECT_EQ(s.Double(0).value(), -0.125); }},
      {"bytes", [](Statement& s) { return s.BindBytes(2, "\0\1\xff", 3); },
       [](const Statement& s) { EXPECT_EQ(s.Bytes(0).value(), (std::vector<uint8_t>{0, 1, 0xff})); }},
      {"empty bytes", [](Statement& s) { return s.BindBytes(2, nullptr, 0); },
       [](const Statement& s) {
         // SQLite's own blob binding turns a null pointer into NULL, so the column type is checked
         // too: zero bytes must come back as an empty blob.
         EXPECT_EQ(s.TypeOf(0), ColumnType::kBytes);
         EXPECT_TRUE(s.Bytes(0).value().empty());
       }},
      {"null", [](Statement& s) { return s.BindNull(2); },
       [](const Statement& s) {
         EXPECT_TRUE(s.IsNull(0));
         // Reading NULL as an integer must fail; SQLite by itself would give 0, which could not be
         // told from a stored 0.
         EXPECT_FALSE(s.Int(0).ok());
       }},
  };
  auto insert = (*db)->Prepare("INSERT INTO t(k, v) VALUES (?, ?)");
  ASSERT_TRUE(insert.ok());
  auto select = (*db)->Prepare("SELECT v FROM t WHERE k = ?");
  ASSERT_TRUE(select.ok());
  int64_t key = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++key;
    // SQLite accepts new bindings only on a statement that is not in the middle of a run, so both
    // statements are reset before each reuse.
    insert->Reset();
    ASSERT_TRUE(insert->BindInt(1, key).ok());
    ASSERT_TRUE(c.bind(*insert).ok());
    ASSERT_TRUE(insert->Run().ok());
    EXPECT_EQ((*db)->Changes(), 1);
    // k is the INTEGER PRIMARY KEY and therefore the rowid itself, which is why the last inserted
    // id equals key.
    EXPECT_EQ((*db)->LastInsertRowId(), key);
    select->Reset();
    ASSERT_TRUE(select->BindInt(1, key).ok());
    ASSERT_TRUE(select->Step().value());
    c.check(*select);
    // The key is unique, so a second Step must report the end of the rows.
    EXPECT_FALSE(select->Step().value());
  }
  // The table survived the injection text.
  auto count = (*db)->Prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count->Step().value());
  EXPECT_EQ(count->Int(0).value(), static_cast<int64_t>(cases.size()));
}

TEST_F(DatabaseTest, MisusesAreErrorsNotCrashes) {
  auto db = Database::Open(PathOf("misuse.sqlite"), {Sql("CREATE TABLE t(x TEXT UNIQUE)")});
  ASSERT_TRUE(db.ok());
  Database& d = **db;
  // Each call has to answer a failed Status. The cases that read a value answer Ok when the read
  // succeeds, so that the ASSERT_FALSE in the loop catches it.
  struct Case {
    const char* name;
    std::function<Status()> call;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"two statements", [&] { return d.Execute("INSERT INTO t VALUES ('a'); DROP TABLE t"); }, ErrorKind::kMisuse},
      {"two statements, second bad", [&] { return d.Execute("SELECT 1; nonsense"); }, ErrorKind::kMisuse},
      {"syntax", [&] { return d.Execute("SELEC 1"); }, ErrorKind::kMisuse},
      {"empty text", [&] { return d.Execute("  -- nothing\n"); }, ErrorKind::kMisuse},
      {"bad index", [&]() -> Status {
         // The statement has one parameter, numbered 1: index 2 lies past it, and index 0 in the
         // next case lies before it.
         auto s = d.Prepare("INSERT INTO t VALUES (?)");
         return s.ok() ? s->BindInt(2, 1) : s.error();
       }, ErrorKind::kMisuse},
      {"index zero", [&]() -> Status {
         auto s = d.Prepare("INSERT INTO t VALUES (?)");
         return s.ok() ? s->BindText(0, "x") : s.error();
       }, ErrorKind::kMisuse},
      {"read of another type", [&]() -> Status {
         auto s = d.Prepare("SELECT 'text'");
         if (!s.ok()) return s.error();
         // A row is fetched first so that the refusal comes from the column's type and not from a
         // missing row. SQLite itself would convert 'text' to 0.
         s->Step();
         auto v = s->Int(0);
         return v.ok() ? Status::Ok() : v.error();
       }, ErrorKind::kMisuse},
      {"read past the last column", [&]() -> Status {
         auto s = d.Prepare("SELECT 1");
         if (!s.ok()) return s.error();
         s->Step();
         auto v = s->Int(1);
         return v.ok() ? Status::Ok() : v.error();
       }, ErrorKind::kMisuse},
      {"read before a row", [&]() -> Status {
         auto s = d.Prepare("SELECT 1");
         if (!s.ok()) return s.error();
         auto v = s->Int(0);
         return v.ok() ? Status::Ok() : v.error();
       }, ErrorKind::kMisuse},
      {"constraint", [&]() -> Status {
         // This first insert has to succeed for the second to break the UNIQUE rule on x. Its row
         // stays in the table, which is why the count after the loop asks for 'a' only.
         if (Status s = d.Execute("INSERT INTO t VALUES ('dup')"); !s.ok()) return s;
         return d.Execute("INSERT INTO t VALUES ('dup')");
       }, ErrorKind::kConstraint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = c.call();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind, c.kind) << status.error().message;
  }
  // The first statement of the refused text never ran.
  auto count = d.Prepare("SELECT count(*) FROM t WHERE x = 'a'");
  ASSERT_TRUE(count.ok());
  ASSERT_TRUE(count->Step().value());
  EXPECT_EQ(count->Int(0).value(), 0);
}

TEST_F(DatabaseTest, ATransactionRollsBackUnlessCommitted) {
  auto db = Database::Open(PathOf("tx.sqlite"), {Sql("CREATE TABLE t(x)")});
  ASSERT_TRUE(db.ok());
  {
    // This object is destroyed without a Commit, so row 1 is rolled back at the closing brace.
    Transaction tx(**db);
    ASSERT_TRUE(tx.Began().ok());
    ASSERT_TRUE((*db)->Execute("INSERT INTO t VALUES (1)").ok());
  }
  {
    Transaction tx(**db);
    ASSERT_TRUE((*db)->Execute("INSERT INTO t VALUES (2)").ok());
    ASSERT_TRUE(tx.Commit().ok());
    // The transaction has already ended, so a second Commit must report an error instead of
    // passing silently.
    EXPECT_FALSE(tx.Commit().ok());
  }
  auto rows = (*db)->Prepare("SELECT group_concat(x) FROM t");
  ASSERT_TRUE(rows->Step().value());
  // group_concat joins the values that stayed: "1,2" would mean the uncommitted insert had been
  // kept.
  EXPECT_EQ(rows->Text(0).value(), "2");
}

// Commits transactions of 50 rows into the database at DATABASE_TEST_PATH
// and is killed inside the 200th.
TALVO_CHILD_MAIN(DatabaseKilledInATransaction) {
  const char* path = getenv("DATABASE_TEST_PATH");
  // Each way to fail has its own exit status, 101 to 106, so a parent that prints the status shows
  // how far the child came.
  if (!path) return 101;
  auto db = Database::Open(path, {Sql("CREATE TABLE t(tx INTEGER, row INTEGER)")});
  if (!db.ok()) return 102;
  auto insert = (*db)->Prepare("INSERT INTO t VALUES (?, ?)");
  if (!insert.ok()) return 103;
  for (int tx = 1; tx <= 200; ++tx) {
    Transaction transaction(**db);
    if (!transaction.Began().ok()) return 104;
    for (int row = 0; row < 50; ++row) {
      // Rows 0 to 24 of transaction 200 are written but not committed here. SIGKILL cannot be
      // caught, so no destructor rolls back and no close folds the log into the main file:
      // SQLite's recovery has to sort it out at the next open.
      if (tx == 200 && row == 25) raise(SIGKILL);
      insert->Reset();
      insert->BindInt(1, tx);
      insert->BindInt(2, row);
      if (!insert->Run().ok()) return 105;
    }
    if (!transaction.Commit().ok()) return 106;
  }
  return 0;  // not reached
}

TEST_F(DatabaseTest, AKilledWriterLeavesExactlyItsCommittedTransactions) {
  std::string path = PathOf("killed.sqlite");
  ChildProcess child;
  // /proc/self/exe starts this same test binary again, and the --child argument picks the child
  // main above by its name.
  ASSERT_TRUE(child.Start({"/proc/self/exe", "--child=DatabaseKilledInATransaction"}, ChildProcess::kDiscardOutput,
                          {"DATABASE_TEST_PATH=" + path}));
  int status = 0;
  ASSERT_TRUE(child.WaitForExit(120000, &status));
  // Death by SIGKILL shows that the child reached row 25 of transaction 200; a failure on the way
  // would have ended in an ordinary exit status.
  ASSERT_EQ(child.ExitSignal(), SIGKILL) << "exit status " << status;
  ASSERT_TRUE(FileExists(path + "-wal"));

  // Another reader first, before anything of ours touches the files.
  const std::string count =
      "import sqlite3\nc = sqlite3.connect(path)\n"
      "print(c.execute('SELECT count(*), count(DISTINCT tx), max(tx) FROM t').fetchone())\n";
  // 199 distinct transactions with 199 as the highest number means that none is missing from 1 on,
  // and 199 * 50 = 9950 rows leaves nothing of the 200th.
  EXPECT_EQ(Python(count, path), "(9950, 199, 199)\n");
  {
    // The file is already at version 1, so the step is not run again; CREATE TABLE t would fail on
    // the existing table.
    auto db = Database::Open(path, {Sql("CREATE TABLE t(tx INTEGER, row INTEGER)")});
    ASSERT_TRUE(db.ok()) << db.error().message;
    auto rows = (*db)->Prepare("SELECT count(*), max(tx) FROM t");
    ASSERT_TRUE(rows->Step().value());
    EXPECT_EQ(rows->Int(0).value(), 199 * 50);
    EXPECT_EQ(rows->Int(1).value(), 199);
  }
}

TEST_F(DatabaseTest, SetAsideMovesTheLogWithTheFileAndRemoveLeavesNothing) {
  std::string path = PathOf("aside.sqlite");
  // A writer killed after its commits leaves its rows in the log.
  ChildProcess child;
  ASSERT_TRUE(child.Start({"/proc/self/exe", "--child=DatabaseKilledInATransaction"}, ChildProcess::kDiscardOutput,
                          {"DATABASE_TEST_PATH=" + path}));
  ASSERT_TRUE(child.WaitForExit(120000));
  ASSERT_TRUE(FileExists(path + "-wal"));

  auto aside = Database::SetAside(path);
  ASSERT_TRUE(aside.ok()) << aside.error().message;
  EXPECT_EQ(aside.value(), path + ".bad");
  EXPECT_FALSE(FileExists(path));
  EXPECT_FALSE(FileExists(path + "-wal"));
  // SQLite looks for a log under the database's own name plus "-wal", so committed rows still in
  // the log would be lost if only the main file were renamed. Finding all 9950 under the new name
  // shows that the log went along.
  EXPECT_EQ(Python("import sqlite3\nprint(sqlite3.connect(path).execute('SELECT count(*) FROM t').fetchone()[0])",
                   aside.value()),
            "9950\n");
  {
    // The old path is free now, so Open builds a new file there. It starts without rows and gives
    // the second SetAside something to move.
    auto db = Database::Open(path, {Sql("CREATE TABLE t(tx INTEGER, row INTEGER)")});
    ASSERT_TRUE(db.ok()) << db.error().message;
    auto rows = (*db)->Prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(rows->Step().value());
    EXPECT_EQ(rows->Int(0).value(), 0);
  }
  // A second copy set aside takes a name of its own.
  auto second = Database::SetAside(path);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value(), path + ".bad.2");

  // Remove after writes that are still in the log.
  ChildProcess again;
  ASSERT_TRUE(again.Start({"/proc/self/exe", "--child=DatabaseKilledInATransaction"}, ChildProcess::kDiscardOutput,
                          {"DATABASE_TEST_PATH=" + path}));
  ASSERT_TRUE(again.WaitForExit(120000));
  ASSERT_TRUE(Database::Remove(path).ok());
  // "-journal" is the name SQLite uses in rollback mode. None of the four may stay, or a leftover
  // log would lie beside the next database created at this path.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) EXPECT_FALSE(FileExists(path + suffix)) << suffix;
}

TEST_F(DatabaseTest, DamagedFilesAreReportedAndLeftAsTheyAre) {
  ASSERT_TRUE(MakeDirectories(PathOf("")));
  // A fixed seed gives the same noise on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string noise(8192, '\0');
  for (char& c : noise) c = static_cast<char>(random());

  // A database of several pages, cut in half after its last checkpoint.
  std::string whole = PathOf("whole.sqlite");
  {
    auto db = Database::Open(whole, {Sql("CREATE TABLE t(x)")});
    ASSERT_TRUE(db.ok());
    // One transaction around the 200 inserts avoids a commit, and its sync to disk, for each row.
    Transaction tx(**db);
    for (int i = 0; i < 200; ++i)
      ASSERT_TRUE((*db)->Execute("INSERT INTO t VALUES (randomblob(300))").ok());
    ASSERT_TRUE(tx.Commit().ok());
  }
  // Closing the database at the end of the block moved the log into the main file; until then the
  // file alone could lack the rows.
  std::string halved = ReadFile(whole);
  // 200 blobs of 300 bytes make at least 60000 bytes, so half the file still has a complete header
  // but lacks many of the pages that belong to it.
  ASSERT_GT(halved.size(), 16384u);
  halved.resize(halved.size() / 2);

  struct Case {
    const char* name;
    std::string bytes;
    bool quickCheck;
    ErrorKind kind;
  };
  // SQLite takes an empty file for a new database, but here it must be refused, not filled by the
  // migration step. The halved file appears twice because the damage has to be noticed without the
  // quick check as well.
  const std::vector<Case> cases = {
      {"random bytes", noise, false, ErrorKind::kNotADatabase},
      {"empty file", "", false, ErrorKind::kNotADatabase},
      {"cut in half", halved, false, ErrorKind::kCorrupt},
      {"cut in half, quick check", halved, true, ErrorKind::kCorrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = PathOf("damaged.sqlite");
    // Clears the file of the previous case together with any log, so nothing but the new bytes is
    // there to open. On the first pass there is no file yet, and Remove must still succeed.
    ASSERT_TRUE(Database::Remove(path).ok());
    ASSERT_TRUE(WriteFileAtomically(path, c.bytes));
    Database::Options options;
    options.quickCheck = c.quickCheck;
    auto db = Database::Open(path, {Sql("CREATE TABLE t(x)")}, options);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().kind, c.kind) << db.error().message;
    EXPECT_EQ(ReadFile(path), c.bytes);
  }
}

TEST_F(DatabaseTest, AQuickCheckFindsDamageInsideTheFile) {
  std::string path = PathOf("pages.sqlite");
  {
    auto db = Database::Open(path, {Sql("CREATE TABLE t(x)"), Sql("CREATE INDEX i ON t(x)")});
    ASSERT_TRUE(db.ok());
    Transaction tx(**db);
    for (int i = 0; i < 300; ++i) ASSERT_TRUE((*db)->Execute("INSERT INTO t VALUES (hex(randomblob(40)))").ok());
    ASSERT_TRUE(tx.Commit().ok());
  }
  // Overwrite the middle of the file, keeping its length and header.
  std::string bytes = ReadFile(path);
  // 300 texts of 80 hex digits, held once in the table and once in the index, take at least 48000
  // bytes. The 3000 bytes from the midpoint on therefore lie inside the file and far from its
  // header.
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 3000; ++i) bytes[i] = '\x55';
  ASSERT_TRUE(WriteFileAtomically(path, bytes));
  Database::Options options;
  options.quickCheck = true;
  // The same two steps are passed, so the version fits and neither a migration nor a version error
  // can come before the damage report.
  auto db = Database::Open(path, {Sql("CREATE TABLE t(x)"), Sql("CREATE INDEX i ON t(x)")}, options);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind, ErrorKind::kCorrupt) << db.error().message;
  EXPECT_EQ(ReadFile(path), bytes);
}

TEST_F(DatabaseTest, AnotherProcessHoldingTheWriteLockGivesBusyAfterTheBoundedWait) {
  std::string path = PathOf("busy.sqlite");
  // Creates the table and closes again, so the later Open finds version 1 and has no step to run
  // while the lock is held elsewhere.
  ASSERT_TRUE(Database::Open(path, {Sql("CREATE TABLE t(x)")}).ok());
  ChildProcess holder;
  // BEGIN IMMEDIATE takes the write lock at once. The script prints "locked" only after that and
  // then blocks on its standard input, so it keeps the lock until the test closes that input.
  ASSERT_TRUE(holder.Start({"/usr/bin/python3", "-c",
                            "import sqlite3, sys\n"
                            "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                            "c.execute('BEGIN IMMEDIATE')\n"
                            "print('locked', flush=True)\n"
                            "sys.stdin.read()\n",
                            path}));
  // Without this wait the insert below could run before the other process has the lock, and
  // succeed.
  ASSERT_TRUE(holder.ReadUntil([&] { return !holder.Lines().empty(); }, 30000));
  ASSERT_EQ(holder.Lines().front(), "locked");
  // Opening works despite the lock because in WAL mode a reader is not held up by a writer; only
  // the insert needs the lock.
  auto db = Database::Open(path, {Sql("CREATE TABLE t(x)")}, 50);
  ASSERT_TRUE(db.ok()) << db.error().message;
  Status status = (*db)->Execute("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind, ErrorKind::kBusy) << status.error().message;
  // A constructor has no return value, so a failed begin is kept in the object and asked for
  // through Began, here twice with the same result.
  Transaction tx(**db);
  ASSERT_FALSE(tx.Began().ok());
  EXPECT_EQ(tx.Began().error().kind, ErrorKind::kBusy);
  // End of input lets the script finish, and its lock goes with its connection. The same insert
  // then passes, although tx is still in scope, because tx never began.
  holder.CloseStdin();
  ASSERT_TRUE(holder.WaitForExit(30000));
  EXPECT_TRUE((*db)->Execute("INSERT INTO t VALUES (1)").ok());
}

TEST_F(DatabaseTest, FourThreadsWriteAndReadOneDatabase) {
  auto db = Database::Open(PathOf("threads.sqlite"), {Sql("CREATE TABLE t(thread INTEGER, n INTEGER)")});
  ASSERT_TRUE(db.ok());
  Database& d = **db;
  constexpr int kThreads = 4, kRows = 25;
  // The threads only count their failures and the main thread judges them after the join; the
  // counter is atomic because four threads may add to it at once.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the thread runs; the names taken by reference
    // outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      // Each thread prepares statements of its own, so one thread's bindings and resets cannot
      // disturb another's; what they share is the database.
      auto insert = d.Prepare("INSERT INTO t VALUES (?, ?)");
      auto count = d.Prepare("SELECT count(*) FROM t WHERE thread = ?");
      if (!insert.ok() || !count.ok()) {
        ++failures;
        return;
      }
      for (int n = 0; n < kRows; ++n) {
        insert->Reset();
        insert->BindInt(1, t);
        insert->BindInt(2, n);
        if (!insert->Run().ok()) ++failures;
        count->Reset();
        count->BindInt(1, t);
        auto row = count->Step();
        // No other thread inserts under this thread's number, so after row n its count is n + 1
        // whatever the others do: 1 after the first row, 25 after the last. A failed Step is
        // counted before its value would be read.
        if (!row.ok() || !row.value() || count->Int(0).value() != n + 1) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  auto total = d.Prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(total->Step().value());
  // 4 threads with 25 rows each must give 100; fewer would mean a lost insert.
  EXPECT_EQ(total->Int(0).value(), kThreads * kRows);
}

TEST_F(DatabaseTest, AStatementKeepsTheConnectionPastItsDatabase) {
  auto db = Database::Open(PathOf("outlive.sqlite"), {Sql("CREATE TABLE t(x)")});
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE((*db)->Execute("INSERT INTO t VALUES (42)").ok());
  auto statement = (*db)->Prepare("SELECT x FROM t");
  ASSERT_TRUE(statement.ok());
  // The statement is moved out before the test drops its database handle, so the Step below works
  // only if the statement itself keeps the connection open.
  Statement kept = std::move(statement.value());
  db.value().reset();
  ASSERT_TRUE(kept.Step().value());
  EXPECT_EQ(kept.Int(0).value(), 42);
}

}  // namespace
}  // namespace platform::store
