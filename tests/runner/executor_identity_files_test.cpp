// The executor-id file on disk: read only as a bounded regular file without
// blocking, and cleared of what interrupted writes left beside it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/files.h"
#include "runner/executor_identity.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;

class ExecutorIdentityFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("QUARNEL_EXECUTOR_KEY");
    ASSERT_TRUE(base::makePrivateDir(dir()));
  }
  std::string dir() const { return dir_.join("config"); }
  std::string file() const { return dir_.join("config/executor-id"); }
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
    const std::string op = c.want.find("larger") != std::string::npos ? "read " : "open ";
    EXPECT_EQ(key.error().text(), op + file() + c.want);
  }
}

TEST_F(ExecutorIdentityFilesTest, LeftoversOfInterruptedWritesAreRemovedAtStart) {
  testkit::writeFile(file(), "key-1\n", 0600);
  // Temporaries of writes of executor-id and of a staged rotation, stopped
  // before their rename; and files that only look alike.
  for (const char* name : {".executor-id.tmp-Ab12Cd", ".executor-id.next.tmp-x9Y8z7"}) {
    testkit::writeFile(dir() + "/" + name, "key-never-used\n", 0600);
  }
  for (const char* name : {".executor-id.tmp-notes", "executor-id.tmp-Ab12Cd", ".executor-id.bak"}) {
    testkit::writeFile(dir() + "/" + name, "someone else's", 0600);
  }

  auto key = runner::EnsureExecutorKey(dir());
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(*key, "key-1");
  EXPECT_EQ(entries(), (std::vector<std::string>{".executor-id.bak", ".executor-id.tmp-notes", "executor-id",
                                                 "executor-id.tmp-Ab12Cd"}));

  // The same when the file itself is still missing: the new key is written.
  fs::remove(file());
  testkit::writeFile(dir() + "/.executor-id.tmp-Zz00Zz", "", 0600);
  key = runner::EnsureExecutorKey(dir());
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(testkit::readFile(file()), *key + "\n");
  EXPECT_EQ(entries(), (std::vector<std::string>{".executor-id.bak", ".executor-id.tmp-notes", "executor-id",
                                                 "executor-id.tmp-Ab12Cd"}));
}

}  // namespace
