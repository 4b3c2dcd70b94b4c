// What opening the state database may touch on disk: only a file that has
// proved to be a database, and the -wal and -shm beside it, ever change
// mode; whatever else the path names is left exactly as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include "runner/state/store.h"
#include "runner/state/store_fixture.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using storetest::ctx;
using storetest::sqlite3;

struct ScopedUmask {
  mode_t old;
  explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old); }
};


TEST(StoreFiles, WhatIsNotADatabaseIsLeftAsItWas) {
  std::string text;
  while (text.size() < 4096) text += "not a database ";

  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    std::string wantError;  // after the path
  };
  const std::string notRegular = ": not a regular file";
  const std::string notADatabase = "initialize runner state schema: file is not a database";
  const Case cases[] = {
      {"directory",
       [](const std::string& p) {
         fs::create_directory(p);
         testkit::writeFile(p + "/inside", "kept", 0644);
         ::chmod(p.c_str(), 0755);
       },
       "open runner state database: open %s" + notRegular},
      {"text file", [&](const std::string& p) { testkit::writeFile(p, text, 0644); }, notADatabase},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "open runner state database: open %s" + notRegular},
      {"link to a text file",
       [&](const std::string& p) {
         testkit::writeFile(p + ".target", text, 0640);
         fs::create_symlink(p + ".target", p);
       },
       notADatabase},
      {"link to a directory",
       [](const std::string& p) {
         fs::create_directory(p + ".target");
         ::chmod((p + ".target").c_str(), 0750);
         fs::create_symlink(p + ".target", p);
       },
       "open runner state database: open %s" + notRegular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir caseDir;
    const std::string path = caseDir.join("state");
    c.make(path);
    const auto before = testkit::snapshotTree(caseDir.str());

    auto store = runner::state::Store::open(path);
    ASSERT_FALSE(store);
    std::string want = c.wantError;
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, path);
    EXPECT_EQ(store.error().text(), want);
    EXPECT_EQ(testkit::snapshotTree(caseDir.str()), before);
  }
}

TEST(StoreFiles, ADeviceNodeIsNeitherOpenedNorChanged) {
  testkit::TempDir dir;
  const std::string path = dir.join("null");
  if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod needs privilege";
  ::chmod(path.c_str(), 0666);
  auto store = runner::state::Store::open(path);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().text(), "open runner state database: open " + path + ": not a regular file");
  EXPECT_EQ(testkit::fileMode(path), 0666);
}

TEST(StoreFiles, ANewFileIsPrivateWhateverTheUmask) {
  testkit::TempDir dir;
  const std::string path = dir.join("runner.db");
  // A mask that would leave a plain create unreadable to its owner.
  ScopedUmask strict(0377);
  auto store = runner::state::Store::open(path);
  ASSERT_TRUE(store) << store.error().text();
  ASSERT_TRUE(store->saveMeta(ctx(), {.ExecutorKey = "executor-1", .ControlToken = "secret"}));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(testkit::fileMode(path + suffix), 0600) << suffix;
  }
  // Securing the files left SQLite's locks alone: another connection that
  // comes and goes finds this one still there and keeps its -wal and -shm.
  EXPECT_EQ(sqlite3(path, "SELECT executor_key FROM runner_meta"), "executor-1\n");
  EXPECT_TRUE(fs::exists(path + "-wal"));
  EXPECT_TRUE(fs::exists(path + "-shm"));
  auto meta = store->meta(ctx());
  ASSERT_TRUE(meta) << meta.error().text();
  EXPECT_EQ(meta->ControlToken, "secret");
}

TEST(StoreFiles, LinksAreFollowedAsSQLiteFollowsThem) {
  testkit::TempDir dir;
  fs::create_directory(dir.join("data"));

  // A dangling link: its target is created, private, and the link stays.
  fs::create_symlink("data/runner.db", dir.join("dangling"));
  {
    auto store = runner::state::Store::open(dir.join("dangling"));
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE(store->saveMeta(ctx(), {.ExecutorKey = "executor-1"}));
    EXPECT_TRUE(fs::is_symlink(dir.join("dangling")));
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(testkit::fileMode(dir.join("data/runner.db") + suffix), 0600) << suffix;
    }
  }

  // A link to a database with loose modes: the database is made private,
  // under the names SQLite gives its siblings; the link is not changed.
  ASSERT_EQ(::chmod(dir.join("data/runner.db").c_str(), 0644), 0);
  fs::create_symlink(dir.join("data/runner.db"), dir.join("link"));
  auto store = runner::state::Store::open(dir.join("link"));
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(store->meta(ctx())->ExecutorKey, "executor-1");
  EXPECT_EQ(fs::read_symlink(dir.join("link")), dir.join("data/runner.db"));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(testkit::fileMode(dir.join("data/runner.db") + suffix), 0600) << suffix;
  }
  EXPECT_FALSE(fs::exists(dir.join("link-wal")));
}

}  // namespace
