/*
 * Checks the FileSystem singleton and its PathString type against the real POSIX file system. Most
 * tests build their starting state with raw calls such as mkdir, symlink and chmod inside the
 * fixture's temporary directory, call FileSystem, and then look at the result through stat or a
 * plain stream, so that a mistake shared by FileSystem's reading and writing cannot hide itself.
 * Some tests change state of the whole process, such as the file-size limit or the app data root,
 * and the order of their steps matters. The save without privileges runs in a child process,
 * because the test runner could not take its privileges back.
 */
#include "base/system/FileSystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/foundation/AppDataRoot.h"
#include "testing/fakes/TempDir.h"
#include "testing/process/ChildMain.h"
#include "testing/process/ChildProcess.h"

namespace quorvex {
namespace {

using PathString = FileSystem::PathString;

FileSystem& Fs() { return *FileSystem::Instance(); }

// Binary mode and the explicit length keep embedded zero bytes, which the loading tests depend on.
// The stream closes on return, so the bytes are in the file before the next call looks at it.
void WriteRaw(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A missing file reads as an empty string, because the stream iterator equals the end at once.
// Comparing with non-empty content therefore also proves that the file exists.
std::string ReadRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Keeps the permission bits plus setuid, setgid and sticky, and follows links. When stat fails the
// result is ~0u, which no value masked with 07777 can equal, so a missing path fails every mode
// comparison.
unsigned ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : ~0u;
}

// The mask can only be read by setting it, so it is set to 0 and put back at once. It belongs to
// the whole process: a file created by another thread between the two calls would get no mask.
unsigned CurrentUmask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Directories are listed in no particular order, so names are sorted before they are compared with
// a literal list.
std::vector<std::string> SortedNames(const std::vector<PathString>& names) {
  std::vector<std::string> out;
  for (const PathString& name : names) out.push_back(name.GetString());
  std::sort(out.begin(), out.end());
  return out;
}

// The framework builds a new fixture object for each test, so each one works in its own directory
// and may use names like "file" or "dir" freely.
class FileSystemTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return m_dir.path() + "/" + name; }
  testing_support::TempDir m_dir;
};

// A separator is added unless the base already ends in one: "a/" and "a" both give "a/b". An empty
// base counts as not ending in one, so "" plus "b" becomes the absolute path "/b".
TEST(PathStringTest, AppendAddsOneSeparator) {
  struct Case {
    const char* base;
    const char* name;
    const char* expected;
  } cases[] = {
      {"a/", "b", "a/b"},
      {"a", "b", "a/b"},
      {"", "b", "/b"},
      {"/", "b", "/b"},
      {"/x/y", "z.txt", "/x/y/z.txt"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PathString(c.base).Append(c.name).GetString(), c.expected) << c.base << " + " << c.name;
}

TEST(PathStringTest, JoinAndOrdering) {
  // The first part is taken as it is. Starting from an empty path and appending each part would
  // give "/x/y/z" by the rule in the table above.
  EXPECT_EQ(Fs().PathJoin({"x", "y", "z"}).GetString(), "x/y/z");
  EXPECT_EQ(Fs().PathJoin({"x"}).GetString(), "x");
  EXPECT_TRUE(Fs().PathJoin({}).empty());
  EXPECT_EQ(FileSystem::kPathSeparator, '/');

  // Plain byte comparison: upper case before lower case, prefixes first.
  std::vector<PathString> paths = {"b", "B", "a/b", "a"};
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<PathString>{"B", "a", "a/b", "b"}));
}

TEST_F(FileSystemTest, ExistenceAndSizeDistinguishFilesFromDirectories) {
  WriteRaw(Path("file"), "12345");
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0700), 0);
  ASSERT_EQ(symlink(Path("file").c_str(), Path("link").c_str()), 0);

  EXPECT_TRUE(Fs().IsFileExist(Path("file")));
  EXPECT_FALSE(Fs().IsFileExist(Path("dir")));
  EXPECT_FALSE(Fs().IsFileExist(Path("missing")));
  EXPECT_TRUE(Fs().IsFileExist(Path("link")));  // follows the link to the file

  EXPECT_TRUE(Fs().IsDirectoryExist(Path("dir")));
  EXPECT_FALSE(Fs().IsDirectoryExist(Path("file")));
  EXPECT_FALSE(Fs().IsDirectoryExist(Path("missing")));

  EXPECT_EQ(Fs().GetFileSize(Path("file")), 5u);
  // A directory and a missing path both report 0, the same as an empty file, so a size of 0 says
  // nothing about existence.
  EXPECT_EQ(Fs().GetFileSize(Path("dir")), 0u);
  EXPECT_EQ(Fs().GetFileSize(Path("missing")), 0u);
}

TEST_F(FileSystemTest, GetFileSizeKeepsLowThirtyTwoBits) {
  // A sparse file of 4 GiB + 7 bytes.
  int fd = open(Path("big").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // Extending with ftruncate writes no data, so the file takes almost no disk space. The shift is
  // done in off_t because 1 << 32 does not fit an int.
  ASSERT_EQ(ftruncate(fd, (off_t{1} << 32) + 7), 0);
  close(fd);
  // The size is 4294967303, and modulo 2^32 that leaves 7. A caller cannot tell this file from one
  // of 7 bytes.
  EXPECT_EQ(Fs().GetFileSize(Path("big")), 7u);
}

TEST_F(FileSystemTest, RemoveFileRemovesFilesAndEmptyDirectoriesOnly) {
  WriteRaw(Path("file"), "x");
  ASSERT_EQ(mkdir(Path("empty").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(Path("full").c_str(), 0700), 0);
  WriteRaw(Path("full/inner"), "y");

  EXPECT_TRUE(Fs().RemoveFile(Path("file")));
  EXPECT_TRUE(Fs().RemoveFile(Path("empty")));
  // The directory still holds "inner", so the call is refused; the last check shows that nothing
  // inside was deleted on the way.
  EXPECT_FALSE(Fs().RemoveFile(Path("full")));
  EXPECT_FALSE(Fs().RemoveFile(Path("missing")));
  EXPECT_FALSE(Fs().IsFileExist(Path("file")));
  EXPECT_FALSE(Fs().IsDirectoryExist(Path("empty")));
  EXPECT_TRUE(Fs().IsFileExist(Path("full/inner")));
}

TEST_F(FileSystemTest, GetFilesInDirectoryListsNamesOnly) {
  WriteRaw(Path("a.txt"), "");
  WriteRaw(Path(".hidden"), "");
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0700), 0);
  WriteRaw(Path("sub/deep"), "");

  // Hidden entries are listed, "." and ".." are not, and "sub" appears as one name without its
  // content "deep".
  EXPECT_EQ(SortedNames(Fs().GetFilesInDirectory(m_dir.path())),
            (std::vector<std::string>{".hidden", "a.txt", "sub"}));
  // A missing directory and a plain file both give an empty list, just like an empty directory, so
  // the list alone does not report an error.
  EXPECT_TRUE(Fs().GetFilesInDirectory(Path("sub/nothing-here")).empty());
  EXPECT_TRUE(Fs().GetFilesInDirectory(Path("a.txt")).empty());
}

// The tree is nested two levels deep because rmdir refuses a directory with entries: d2 has to be
// emptied and removed before d1 can go.
TEST_F(FileSystemTest, RemoveAllFilesInDirectoryEmptiesTreeButKeepsIt) {
  std::string root = Path("root");
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root + "/d1").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root + "/d1/d2").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root + "/empty").c_str(), 0700), 0);
  WriteRaw(root + "/f", "1");
  WriteRaw(root + "/d1/f", "2");
  WriteRaw(root + "/d1/d2/f", "3");

  // A link to a directory outside the tree: the link goes, its target stays.
  std::string outside = Path("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  WriteRaw(outside + "/keep", "precious");
  // The link sits below d1 so that the recursion meets it, not just the top level. Following it
  // would delete "keep".
  ASSERT_EQ(symlink(outside.c_str(), (root + "/d1/link").c_str()), 0);

  Fs().RemoveAllFilesInDirectory(root);

  EXPECT_TRUE(Fs().IsDirectoryExist(root));
  EXPECT_TRUE(Fs().GetFilesInDirectory(root).empty());
  EXPECT_EQ(ReadRaw(outside + "/keep"), "precious");

  Fs().RemoveAllFilesInDirectory(Path("missing"));  // nothing happens
}

TEST_F(FileSystemTest, ForceCreateDirectoryCreatesMissingAncestorsPrivately) {
  std::string leaf = Path("d1/d2/d3");
  ASSERT_TRUE(Fs().ForceCreateDirectory(leaf, 0755));
  EXPECT_TRUE(Fs().IsDirectoryExist(Path("d1")));
  EXPECT_TRUE(Fs().IsDirectoryExist(Path("d1/d2")));
  EXPECT_TRUE(Fs().IsDirectoryExist(leaf));
  // The requested mode goes to the leaf only; ancestors made on the way get 0700. The expected
  // values take off the umask as mkdir does: with 022 the leaf has 0755, with 077 it has 0700.
  EXPECT_EQ(ModeOf(Path("d1")), 0700u & ~CurrentUmask());
  EXPECT_EQ(ModeOf(Path("d1/d2")), 0700u & ~CurrentUmask());
  EXPECT_EQ(ModeOf(leaf), 0755u & ~CurrentUmask());

  EXPECT_TRUE(Fs().ForceCreateDirectory(Path("t1/t2/"), 0700));  // trailing separator
  EXPECT_TRUE(Fs().IsDirectoryExist(Path("t1/t2")));
  EXPECT_FALSE(Fs().ForceCreateDirectory("", 0700));
}

TEST_F(FileSystemTest, ForceCreateDirectoryLeavesExistingDirectoryAlone) {
  std::string dir = Path("existing");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // Unlike mkdir, chmod ignores the umask, so the mode is exactly 0750. It differs from the 0700
  // requested below, which makes any change to the existing directory visible.
  ASSERT_EQ(chmod(dir.c_str(), 0750), 0);
  WriteRaw(dir + "/content", "x");

  EXPECT_TRUE(Fs().ForceCreateDirectory(dir, 0700));
  EXPECT_EQ(ModeOf(dir), 0750u);
  EXPECT_EQ(ReadRaw(dir + "/content"), "x");
}

TEST_F(FileSystemTest, ForceCreateDirectoryFailsWhereAFileStandsInTheWay) {
  // The file is the user's data: it is never deleted to make room.
  ASSERT_TRUE(Fs().ForceCreateDirectory(Path("d1"), 0700));
  WriteRaw(Path("d1/d2"), "keep me");
  // The file blocks the path first as an ancestor and then, in the next call, as the leaf itself.
  EXPECT_FALSE(Fs().ForceCreateDirectory(Path("d1/d2/d3"), 0700));
  EXPECT_FALSE(Fs().ForceCreateDirectory(Path("d1/d2"), 0700));
  EXPECT_EQ(ReadRaw(Path("d1/d2")), "keep me");
  EXPECT_FALSE(Fs().IsDirectoryExist(Path("d1/d2/d3")));

  // A dangling link in the way is left alone too.
  ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
  // For stat a dangling link is missing, while mkdir finds the name taken. The call has to report
  // failure, and must not create the link's target either.
  EXPECT_FALSE(Fs().ForceCreateDirectory(Path("dangling"), 0700));
  EXPECT_FALSE(Fs().IsDirectoryExist(Path("nowhere")));
}

TEST_F(FileSystemTest, SaveAndLoadRoundTrip) {
  std::string big;
  // A single line of 5000 bytes shows that loading does not cut long lines or add breaks where it
  // joins pieces.
  for (int i = 0; i < 5000; ++i) big += static_cast<char>('a' + i % 26);  // no line breaks
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"line", "hello\n"},
      {"lines", "one\ntwo\n\nthree"},
      {"long-line", big},
      {"utf8", "\xc3\xa4\xe2\x82\xac\n"},
  };
  for (const Case& c : cases) {
    std::string path = Path(c.name);
    ASSERT_TRUE(Fs().SaveToFile(path, c.content)) << c.name;
    // Checking the raw bytes first tells a failed save from a failed load.
    EXPECT_EQ(ReadRaw(path), c.content) << c.name;
    // The old value must be replaced, not appended to. The "empty" case shows that loading an
    // empty file clears it.
    std::string loaded = "stale";
    ASSERT_TRUE(Fs().LoadFromFile(path, loaded)) << c.name;
    EXPECT_EQ(loaded, c.content) << c.name;
  }
}

TEST_F(FileSystemTest, SaveReplacesContentAndKeepsModeAndLinks) {
  std::string path = Path("settings");
  // Longer than the "new" written below, so a save that did not cut the file would leave a tail.
  WriteRaw(path, "a much longer old content that must not linger");
  // A mode set by hand has to survive the save, even if the content arrives by way of a newly
  // created file.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(Fs().SaveToFile(path, "new"));
  EXPECT_EQ(ReadRaw(path), "new");
  EXPECT_EQ(ModeOf(path), 0640u);

  // Saving through a link writes its target; the link stays a link.
  ASSERT_EQ(symlink(path.c_str(), Path("alias").c_str()), 0);
  ASSERT_TRUE(Fs().SaveToFile(Path("alias"), "via link"));
  EXPECT_EQ(ReadRaw(path), "via link");
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report the regular file.
  ASSERT_EQ(lstat(Path("alias").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // A pipe (like a device) is written in place, never replaced by a file.
  std::string fifo = Path("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The reader must be open before the save, since opening a pipe for writing blocks while nobody
  // reads. O_NONBLOCK lets this open return without a writer.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(Fs().SaveToFile(fifo, "through the pipe"));
  char buffer[64] = {};
  // The text is 16 bytes and fits the pipe's buffer, so the save finishes before anything is read.
  // The zeroed rest of the buffer ends the string for the comparison below.
  EXPECT_EQ(read(reader, buffer, sizeof buffer), 16);
  EXPECT_STREQ(buffer, "through the pipe");
  close(reader);
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(unlink(fifo.c_str()), 0);

  // Nothing but the two entries is left behind.
  EXPECT_EQ(SortedNames(Fs().GetFilesInDirectory(m_dir.path())),
            (std::vector<std::string>{"alias", "settings"}));
}

TEST_F(FileSystemTest, FailedSaveLeavesOldContentAndNoTemporaryFile) {
  std::string dir = Path("store");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::string path = dir + "/data";
  WriteRaw(path, "old content");

  // The write fails part-way: the file-size limit stops it, as a full disk
  // would.
  struct sigaction ignore = {}, previousAction;
  // The default action of SIGXFSZ ends the process. With the signal ignored, the write past the
  // limit fails with an error instead.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previousAction), 0);
  rlimit previousLimit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previousLimit), 0);
  rlimit small = previousLimit;
  // Only the soft limit is lowered, so it can be raised again without privileges. Of the 65536
  // bytes saved below at most 4096 fit.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked only after the limit and the signal action are back, because
  // the limit would also apply to a file the test runner writes its report to.
  bool saved = Fs().SaveToFile(path, std::string(64 * 1024, 'n'));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &previousLimit), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &previousAction, nullptr), 0);

  EXPECT_FALSE(saved);
  EXPECT_EQ(ReadRaw(path), "old content");
  EXPECT_EQ(SortedNames(Fs().GetFilesInDirectory(dir)), (std::vector<std::string>{"data"}));
}

TEST_F(FileSystemTest, SaveOntoDirectoryOrIntoMissingDirectoryFails) {
  std::string dir = Path("dir");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  WriteRaw(dir + "/inside", "kept");
  EXPECT_FALSE(Fs().SaveToFile(dir, "x"));
  EXPECT_TRUE(Fs().IsDirectoryExist(dir));
  EXPECT_EQ(ReadRaw(dir + "/inside"), "kept");
  // Lists the parent of "dir", where a temporary file made next to the target would show up.
  EXPECT_EQ(SortedNames(Fs().GetFilesInDirectory(m_dir.path())), (std::vector<std::string>{"dir"}));

  EXPECT_FALSE(Fs().SaveToFile(Path("no/such/dir/file"), "x"));
  EXPECT_FALSE(Fs().SaveToFile(dir + "/inside/child", "x"));  // a file as a directory
}

// Saves "new content" to the file named by FS_TEST_SAVE_PATH without the
// superuser's privileges (the superuser may write anywhere): exits 1 when the
// save claimed success, 0 when it failed, 100 when privileges stayed.
TALVO_CHILD_MAIN(UnprivilegedSave) {
  const char* path = getenv("FS_TEST_SAVE_PATH");
  if (!path) return 101;
  // The order matters: once the user id is given up, the process may no longer change its groups.
  // A run that is not root skips all three calls, as it has nothing to drop.
  if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) return 100;
  return Fs().SaveToFile(path, "new content") ? 1 : 0;
}

TEST_F(FileSystemTest, SaveIntoReadOnlyDirectoryFailsAndKeepsOldContent) {
  // Others get search permission, so that the child can reach the path below after changing its
  // user.
  ASSERT_EQ(chmod(m_dir.path().c_str(), 0711), 0);
  std::string dir = Path("ro");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::string path = dir + "/data";
  WriteRaw(path, "old content");
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);  // the file itself is writable
  // Without write permission on the directory no entry can be created or renamed in it.
  // Overwriting "data" in place would still work, and the test would notice that.
  ASSERT_EQ(chmod(dir.c_str(), 0555), 0);

  testing_support::ChildProcess child;
  // /proc/self/exe starts this same test program again, and the argument selects the child main
  // above. The path travels in the environment.
  ASSERT_TRUE(child.Start({"/proc/self/exe", "--child=UnprivilegedSave"}, testing_support::ChildProcess::kDiscardOutput,
                          {"FS_TEST_SAVE_PATH=" + path}));
  int status = -1;
  // Only a hang reaches the bound: a sanitizer build's child on a busy
  // machine can take many seconds to start.
  if (!child.WaitForExit(120000, &status)) status = -1;
  child.Stop(0);
  // Write permission is needed again before the directory's entries can be removed.
  chmod(dir.c_str(), 0700);
  EXPECT_EQ(status, 0) << "1: the save claimed success";
  EXPECT_EQ(ReadRaw(path), "old content");
  EXPECT_EQ(SortedNames(Fs().GetFilesInDirectory(dir)), (std::vector<std::string>{"data"}));
}

TEST_F(FileSystemTest, LoadStopsEachChunkAtAZeroByte) {
  // "ab\0cd\nef\n" is read as two lines. The first is cut at the zero and loses its line break
  // too, leaving "ab", and "ef\n" follows, which gives "abef\n". The explicit lengths are needed
  // because a string built from a plain literal would itself end at the zero.
  struct Case {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {std::string("ab\0cd", 5), "ab"},
      // Only the chunk (line) holding the zero is cut; the next line is read.
      {std::string("ab\0cd\nef\n", 9), "abef\n"},
      {std::string("\0xyz", 4), ""},
  };
  for (const Case& c : cases) {
    WriteRaw(Path("text"), c.bytes);
    std::string loaded;
    ASSERT_TRUE(Fs().LoadFromFile(Path("text"), loaded));
    EXPECT_EQ(loaded, c.expected);
  }
}

TEST_F(FileSystemTest, LoadFailureLeavesOutputUntouched) {
  // A non-empty start value tells an output left alone from one that was cleared.
  std::string out = "untouched";
  EXPECT_FALSE(Fs().LoadFromFile(Path("missing"), out));
  EXPECT_EQ(out, "untouched");
  // A directory opens for reading but cannot be read: a failure, not "".
  EXPECT_FALSE(Fs().LoadFromFile(m_dir.path(), out));
  EXPECT_EQ(out, "untouched");
}

TEST_F(FileSystemTest, ReadWholeFileReadsBytesUpToTheBound) {
  const std::string bytes("ab\0c\nd", 6);
  WriteRaw(Path("data"), bytes);
  WriteRaw(Path("empty"), "");
  // The bound is inclusive: 6 bytes pass with a bound of 6 and are refused with 5, without handing
  // out a part. An empty file passes even with 0. The zero byte and line break in the data come
  // through unchanged, unlike with LoadFromFile.
  struct Case {
    std::string path;
    size_t maxBytes;
    bool ok;
    std::string expected;
  } cases[] = {
      {Path("data"), 6, true, bytes},
      {Path("data"), 100, true, bytes},
      {Path("data"), 5, false, "untouched"},
      {Path("empty"), 0, true, ""},
      {Path("missing"), 100, false, "untouched"},
      {m_dir.path(), 1 << 20, false, "untouched"},
  };
  for (const Case& c : cases) {
    std::string out = "untouched";
    EXPECT_EQ(Fs().ReadWholeFile(c.path, c.maxBytes, out), c.ok) << c.path << " " << c.maxBytes;
    EXPECT_EQ(out, c.expected) << c.path << " " << c.maxBytes;
  }
}

TEST_F(FileSystemTest, FileOpenUsesTheGivenMode) {
  FILE* file = Fs().FileOpen(Path("f"), "wb+");
  ASSERT_NE(file, nullptr);
  fputs("abc", file);
  // The caller closes the file, and closing flushes the buffered "abc" before it is read back.
  fclose(file);
  EXPECT_EQ(ReadRaw(Path("f")), "abc");
  EXPECT_EQ(Fs().FileOpen(Path("missing"), "rb"), nullptr);
}

TEST(FileSystemDirectoryTest, SystemDirectoriesLiveUnderThePrivateDataRoot) {
  // The data root does not exist yet: it is made, private, on first use.
  testing_support::TempDir base;
  std::string root = base.path() + "/home/talvo";
  platform::SetAppDataRootForTesting(root);

  std::string support = Fs().GetSystemDirectory(FileSystem::kApplicationSupportDirectory).GetString();
  std::string suffix = "/" + platform::ExecutableName();
  // Guards the subtraction below, which is unsigned and would wrap for a path shorter than the
  // suffix.
  ASSERT_GT(support.size(), suffix.size());
  EXPECT_EQ(support.substr(support.size() - suffix.size()), suffix);
  EXPECT_EQ(support, platform::StandardDirectoryPath(platform::StandardDirectory::kApplicationSupport) +
                         suffix);
  EXPECT_TRUE(Fs().IsDirectoryExist(support));
  EXPECT_EQ(ModeOf(root), 0700u & ~CurrentUmask());
  EXPECT_EQ(ModeOf(support), 0700u & ~CurrentUmask());

  // The same number is cast to both enumerations, so this also pins that their values 1 to 5 mean
  // the same directories. Renumbering one of them breaks the test.
  for (int type = 1; type <= 5; ++type) {
    std::string path = Fs().GetSystemDirectory(static_cast<FileSystem::DirectoryType>(type)).GetString();
    EXPECT_EQ(path, platform::StandardDirectoryPath(static_cast<platform::StandardDirectory>(type)));
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(path.rfind(root + "/", 0), 0u) << path;
    EXPECT_TRUE(Fs().IsDirectoryExist(path)) << path;
    EXPECT_EQ(ModeOf(path), 0700u & ~CurrentUmask()) << path;
  }

  // Taken before the calls with values just outside the range, to show that they give an empty
  // path and create nothing.
  std::vector<PathString> before = Fs().GetFilesInDirectory(root);
  EXPECT_TRUE(Fs().GetSystemDirectory(static_cast<FileSystem::DirectoryType>(6)).empty());
  EXPECT_TRUE(Fs().GetSystemDirectory(static_cast<FileSystem::DirectoryType>(-1)).empty());
  EXPECT_EQ(SortedNames(Fs().GetFilesInDirectory(root)), SortedNames(before));
}

}  // namespace
}  // namespace quorvex
