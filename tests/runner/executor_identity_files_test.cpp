// The executor-id file on disk: read only as a bounded regular file without
// blocking, and cleared of what interrupted writes left beside it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "runner/executor_identity.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;

class ExecutorIdentityFilesTest : public ::testing::Test {
 protected:
  // A key inherited from the environment would be compared with the one on disk, so the variable
  // is cleared before each test. The folder is created here because several tests write into it
  // before calling EnsureExecutorKey.
  void SetUp() override {
    unsetenv("QUARNEL_EXECUTOR_KEY");
    ASSERT_TRUE(base::makePrivateDir(dir()));
  }
  std::string dir() const { return dir_.join("config"); }
  std::string file() const { return dir_.join("config/executor-id"); }
  // Hidden names are included, and the list is sorted because directory iteration has no defined
  // order. In byte order a leading dot comes before a letter, so ".executor-id.bak" precedes
  // "executor-id".
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  testkit::TempDir dir_;
};

TEST_F(ExecutorIdentityFilesTest, OnlyABoundedRegularFileIsRead) {
  struct Case {
    std::string name;
    void (*make)(const std::string& path);
    std::string want;  // "ok:<key>" or the error after the path
  };
  // "key-1" is 5 bytes, so 65531 newlines make exactly 65536 and the file is accepted, while 65536
  // newlines make 65541 and it is refused. A plain blocking open of the fifo would wait for a
  // writer that never comes and hang the test.
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ": not a regular file"},
      {"link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, ": not a regular file"},
      {"directory", [](const std::string& p) { fs::create_directory(p); }, ": not a regular file"},
      {"over the bound", [](const std::string& p) { testkit::writeFile(p, "key-1" + std::string(65536, '\n'), 0600); },
       ": file larger than 65536 bytes"},
      {"at the bound", [](const std::string& p) { testkit::writeFile(p, "key-1" + std::string(65531, '\n'), 0600); },
       "ok:key-1"},
      {"link to a key file",
       [](const std::string& p) {
         // Links are followed and judged by their target: this one reaches a regular file and is
         // read, the one to /dev/zero reaches a device and is refused.
         testkit::writeFile(p + ".real", "key-2\n", 0600);
         fs::create_symlink(p + ".real", p);
       },
       "ok:key-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    ASSERT_TRUE(base::makePrivateDir(dir()));
    c.make(file());
    auto key = runner::EnsureExecutorKey(dir());
    if (c.want.starts_with("ok:")) {
      ASSERT_TRUE(key) << key.error().text();
      EXPECT_EQ(*key, c.want.substr(3));
      continue;
    }
    ASSERT_FALSE(key);
    // The message names the step that refused: the file kind is rejected at open, the size only
    // while reading.
    const std::string op = c.want.find("larger") != std::string::npos ? "read " : "open ";
    EXPECT_EQ(key.error().text(), op + file() + c.want);
  }
}

TEST_F(ExecutorIdentityFilesTest, LeftoversOfInterruptedWritesAreRemovedAtStart) {
  testkit::writeFile(file(), "key-1\n", 0600);
  // Temporaries of writes of executor-id and of a staged rotation, stopped
  // before their rename; and files that only look alike.
  for (const char* name : {".executor-id.tmp-Ab12Cd", ".executor-id.next.tmp-x9Y8z7"}) {
    // The content differs from "key-1", so a leftover taken for the identity would show up in the
    // returned key.
    testkit::writeFile(dir() + "/" + name, "key-never-used\n", 0600);
  }
  // These must survive: the first has a five-character suffix where the removed names have six,
  // the second lacks the leading dot, the third has no ".tmp-" part.
  for (const char* name : {".executor-id.tmp-notes", "executor-id.tmp-Ab12Cd", ".executor-id.bak"}) {
    testkit::writeFile(dir() + "/" + name, "someone else's", 0600);
  }

  auto key = runner::EnsureExecutorKey(dir());
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(*key, "key-1");
  // The lock file was not written by this test; EnsureExecutorKey leaves it in place, so it
  // belongs in the expected list.
  EXPECT_EQ(entries(), (std::vector<std::string>{".executor-id.bak", ".executor-id.tmp-notes", "executor-id",
                                                 "executor-id.lock", "executor-id.tmp-Ab12Cd"}));

  // The same when the file itself is still missing: the new key is written.
  fs::remove(file());
  testkit::writeFile(dir() + "/.executor-id.tmp-Zz00Zz", "", 0600);
  key = runner::EnsureExecutorKey(dir());
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(testkit::readFile(file()), *key + "\n");
  EXPECT_EQ(entries(), (std::vector<std::string>{".executor-id.bak", ".executor-id.tmp-notes", "executor-id",
                                                 "executor-id.lock", "executor-id.tmp-Ab12Cd"}));
}

// Serves that start together in a fresh configuration folder: one key is
// created, every process reads that one, and none fails on a file another
// removed or renamed.
TEST_F(ExecutorIdentityFilesTest, ProcessesStartingTogetherShareOneKey) {
  constexpr int kProcesses = 8;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(dir());
    // Children block reading the gate until its last write end closes. The parent keeps its end
    // open until all forks are done, so the eight calls overlap as closely as possible.
    int gate[2], results[2];
    ASSERT_EQ(::pipe(gate), 0);
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child closes its own copy of the gate's write end, or its read would never see end of
      // file. It leaves through _exit, so neither the fixture's destructors nor the test framework
      // run a second time.
      if (pid == 0) {
        ::close(gate[1]);
        char go;
        (void)!::read(gate[0], &go, 1);  // returns once the gate closes
        auto key = runner::EnsureExecutorKey(dir());
        // Each child sends its line in one short write. Pipe writes up to PIPE_BUF are atomic, so
        // lines from different processes cannot mix.
        const std::string line = (key ? "key " + *key : "error " + key.error().text()) + "\n";
        (void)!::write(results[1], line.data(), line.size());
        ::_exit(0);
      }
      children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(results[1]);
    ::close(gate[1]);
    // Waiting before reading is possible because the output is small: eight lines of "key ", 36
    // characters and a newline are 328 bytes, which fit in the pipe without blocking a writer.
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(results[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(results[0]);

    std::multiset<std::string> lines;
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.insert(out.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), static_cast<size_t>(kProcesses)) << out;
    // A UUID has 32 hex digits and 4 hyphens, so 36 characters give the key without its newline.
    const std::string expected = "key " + testkit::readFile(file()).substr(0, 36);
    EXPECT_EQ(lines.count(expected), static_cast<size_t>(kProcesses)) << out;
    EXPECT_EQ(entries(), (std::vector<std::string>{"executor-id", "executor-id.lock"}));
  }
}

}  // namespace
