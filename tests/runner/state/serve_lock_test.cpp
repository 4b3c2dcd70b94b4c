// The serve lock holds the database file, whatever path reaches it, and tells
// when the path no longer leads to the file it holds.
#include "runner/state/serve_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using runner::state::ServeLock;

TEST(ServeLock, ASecondLockIsRefusedWhateverPathReachesTheDatabase) {
  struct Case {
    std::string name;
    // Makes a way to the database at db; returns the path a second serve uses.
    std::function<std::string(const std::string& dir, const std::string& db)> reach;
  };
  const Case cases[] = {
      {"the same path", [](const std::string&, const std::string& db) { return db; }},
      {"a symbolic link to the database",
       [](const std::string& dir, const std::string& db) {
         fs::create_symlink(db, dir + "/link.db");
         return dir + "/link.db";
       }},
      {"a hard link to the database",
       [](const std::string& dir, const std::string& db) {
         fs::create_hard_link(db, dir + "/hard.db");
         return dir + "/hard.db";
       }},
      {"a link to the state directory",
       [](const std::string& dir, const std::string&) {
         fs::create_directory_symlink(dir + "/state", dir + "/alias");
         return dir + "/alias/runner.db";
       }},
      {"the lock file deleted",
       [](const std::string&, const std::string& db) {
         fs::remove(db + ".lock");
         return db;
       }},
      {"the lock file replaced",
       [](const std::string&, const std::string& db) {
         fs::remove(db + ".lock");
         testkit::writeFile(db + ".lock", "1\n", 0600);
         return db;
       }},
  };
  const std::string self = std::to_string(::getpid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const std::string db = dir.join("state/runner.db");
    auto first = ServeLock::acquire(db);
    ASSERT_TRUE(first) << first.error().text();
    const std::string path = c.reach(dir.str(), db);

    auto second = ServeLock::acquire(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "runner state database " + path + " is already served by process " + self);
    EXPECT_TRUE(first->check());
  }
}

TEST(ServeLock, CheckFailsWhileThePathLeadsToAnotherFile) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir, const std::string& db)> change;
    std::string want;  // after "runner state database <db> "
  };
  const std::string elsewhere = "no longer leads to the served file";
  const Case cases[] = {
      {"unchanged", [](const std::string&, const std::string&) {}, ""},
      {"the database deleted", [](const std::string&, const std::string& db) { fs::remove(db); },
       elsewhere + ": no such file or directory"},
      {"the database replaced",
       [](const std::string& dir, const std::string& db) {
         testkit::writeFile(dir + "/state/other.db", "", 0600);
         fs::rename(dir + "/state/other.db", db);
       },
       elsewhere},
      {"the state directory moved",
       [](const std::string& dir, const std::string&) { fs::rename(dir + "/state", dir + "/moved"); },
       elsewhere + ": no such file or directory"},
      {"the state directory moved and a new one made in its place",
       [](const std::string& dir, const std::string& db) {
         fs::rename(dir + "/state", dir + "/moved");
         ASSERT_TRUE(ServeLock::acquire(db));
       },
       elsewhere},
      {"the state directory moved and back",
       [](const std::string& dir, const std::string&) {
         fs::rename(dir + "/state", dir + "/moved");
         fs::rename(dir + "/moved", dir + "/state");
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const std::string db = dir.join("state/runner.db");
    auto lock = ServeLock::acquire(db);
    ASSERT_TRUE(lock) << lock.error().text();
    c.change(dir.str(), db);
    auto checked = lock->check();
    if (c.want.empty()) {
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), "runner state database " + db + " " + c.want);
    }
  }
}

}  // namespace
