// The serve lock holds the database file, whatever path reaches it, and tells
// when the path no longer leads to the file it holds.
#include "runner/state/serve_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using runner::state::ServeLock;

// Every lock here is taken by this one process, so a refusal has to hold between two acquisitions
// of the same process too. The last expectation also shows that the refused attempt, and the loss
// of the lock file, leave the first lock's check() passing.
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
         // With the lock file gone, a second serve could make and lock a fresh one, so the refusal
         // has to rest on the database file itself.
         fs::remove(db + ".lock");
         return db;
       }},
      {"the lock file replaced",
       [](const std::string&, const std::string& db) {
         fs::remove(db + ".lock");
         // The new lock file names process 1, yet the refusal must still name this process: the
         // text found at the lock path does not decide who the holder is.
         testkit::writeFile(db + ".lock", "1\n", 0600);
         return db;
       }},
  };
  const std::string self = std::to_string(::getpid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const std::string db = dir.join("state/runner.db");
    // The test makes no database of its own. The hard link case depends on acquire leaving one,
    // since create_hard_link throws when its target is missing.
    auto first = ServeLock::acquire(db);
    ASSERT_TRUE(first) << first.error().text();
    const std::string path = c.reach(dir.str(), db);

    auto second = ServeLock::acquire(path);
    ASSERT_FALSE(second);
    // The message quotes the path as the caller gave it, such as the one ending in /link.db, not
    // the file it resolves to.
    EXPECT_EQ(second.error().text(), "runner state database " + path + " is already served by process " + self);
    EXPECT_TRUE(first->check());
  }
}

// Each database has its own lock file, "<database>.lock" beside it, holding
// the pid: two databases never share one, however alike their paths.
TEST(ServeLock, EachDatabaseGetsItsOwnLockFileBesideIt) {
  struct Case {
    std::string name;
    std::string other;  // the second database, below the temporary directory
  };
  const Case cases[] = {
      {"the same name in another directory", "other/runner.db"},
      {"another name in the same directory", "state/second.db"},
  };
  const std::string pid = std::to_string(::getpid()) + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const std::string db = dir.join("state/runner.db");
    const std::string other = dir.join(c.other);
    auto first = ServeLock::acquire(db);
    ASSERT_TRUE(first) << first.error().text();
    // The first lock is still held here, so success shows the two do not conflict.
    auto second = ServeLock::acquire(other);
    ASSERT_TRUE(second) << second.error().text();

    EXPECT_EQ(testkit::readFile(db + ".lock"), pid);
    EXPECT_EQ(testkit::readFile(other + ".lock"), pid);
  }
}

// A relative path names the database it reaches from the working directory.
TEST(ServeLock, ARelativePathLocksTheDatabaseItReaches) {
  testkit::TempDir dir;
  const std::string db = dir.join("state/runner.db");
  const fs::path before = fs::current_path();
  // The directory must exist before acquire runs, because the test has to step into it first.
  fs::create_directory(dir.join("state"));
  fs::current_path(dir.join("state"));
  auto first = ServeLock::acquire("runner.db");
  // The working directory belongs to the whole process, so it is put back before any assertion can
  // leave the test early.
  fs::current_path(before);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(testkit::readFile(db + ".lock"), std::to_string(::getpid()) + "\n");

  auto second = ServeLock::acquire(db);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "runner state database " + db + " is already served by process " + std::to_string(::getpid()));
}

TEST(ServeLock, CheckFailsWhileThePathLeadsToAnotherFile) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir, const std::string& db)> change;
    // Empty means check() must pass. The system's reason follows only when nothing is found at the
    // path; another file found there gives the bare sentence.
    std::string want;  // after "runner state database <db> "
  };
  const std::string elsewhere = "no longer leads to the served file";
  const Case cases[] = {
      {"unchanged", [](const std::string&, const std::string&) {}, ""},
      {"the database deleted", [](const std::string&, const std::string& db) { fs::remove(db); },
       elsewhere + ": no such file or directory"},
      {"the database replaced",
       [](const std::string& dir, const std::string& db) {
         // The new file is made while the old one still exists, so the two cannot share an inode
         // number, and the rename swaps them without the path ever being missing.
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
         // This succeeds because the held database moved away with its directory. The second lock
         // is a temporary and ends with the statement, but its new database stays, so check()
         // meets another file instead of none. A failed ASSERT leaves only this lambda, not the
         // test.
         ASSERT_TRUE(ServeLock::acquire(db));
       },
       elsewhere},
      {"the state directory moved and back",
       [](const std::string& dir, const std::string&) {
         // Only where the path leads at the time of the call counts: the same file is back, so
         // check() passes.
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

// Inode numbers repeat across file systems: two fresh tmpfs mounts number
// their files alike. Run in a process of its own (a mount namespace needs a
// single-threaded one) over a private /tmp, so nothing is left behind;
// exits 0 when check() tells the two files apart.
[[noreturn]] void quitServeLockChild(int code, const std::string& why) {
  // Exit codes: 1 when check() answers wrongly, 2 when the setup cannot be had here, 3 when
  // another step fails. _Exit runs no destructors or exit handlers.
  std::fprintf(stderr, "%s\n", why.c_str());
  std::_Exit(code);
}

bool writeProcFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // One write carries the whole text, as the kernel's id map files require; a short write counts
  // as failure.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

bool enterPrivateMounts() {
  // A privileged process needs only the mount namespace. Otherwise a user namespace is added,
  // which grants the right to mount inside it.
  if (::unshare(CLONE_NEWNS) != 0) {
    // The ids are read before unshare, because in a new user namespace they show as the overflow
    // id until mapped.
    const std::string uid = std::to_string(::getuid());
    const std::string gid = std::to_string(::getgid());
    // The order matters: without privileges, gid_map is writable only after setgroups is denied.
    // For user 1000 the map is "0 1000 1", making that one id root inside.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !writeProcFile("/proc/self/setgroups", "deny") ||
        !writeProcFile("/proc/self/uid_map", "0 " + uid + " 1") ||
        !writeProcFile("/proc/self/gid_map", "0 " + gid + " 1")) {
      return false;
    }
  }
  // Propagation is turned off first, so that the tmpfs over /tmp does not spread to the namespace
  // this one was copied from.
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) == 0;
}

void checkAcrossDevicesWithOneInodeNumber() {
  if (!enterPrivateMounts()) quitServeLockChild(2, "no private /tmp");
  const std::string served = "/tmp/served";
  const std::string other = "/tmp/other";
  fs::create_directory(served);
  fs::create_directory(other);
  if (::mount("tmpfs", served.c_str(), "tmpfs", 0, nullptr) != 0 ||
      ::mount("tmpfs", other.c_str(), "tmpfs", 0, nullptr) != 0) {
    quitServeLockChild(2, "no tmpfs mount");
  }
  const std::string db = served + "/runner.db";
  auto lock = ServeLock::acquire(db);
  if (!lock) quitServeLockChild(3, lock.error().text());
  struct stat held {};
  if (::stat(db.c_str(), &held) != 0) quitServeLockChild(3, "stat the database");

  // Files made on the other mount until one has the database's number.
  std::string twin;
  // Each file is kept, so the next gets a new number. If the database had number 5 and the files
  // here got 3, 4 and 5, file2 would be the twin. The device comparison confirms that the mounts
  // really differ.
  for (int i = 0; i < 64 && twin.empty(); ++i) {
    const std::string path = other + "/file" + std::to_string(i);
    testkit::writeFile(path, "", 0600);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) quitServeLockChild(3, "stat " + path);
    if (st.st_ino == held.st_ino && st.st_dev != held.st_dev) twin = path;
  }
  if (twin.empty()) quitServeLockChild(2, "no file with the database's inode number");
  fs::remove(db);
  // Neither a hard link nor a rename can cross file systems, so a symbolic link brings the twin to
  // the database's path.
  fs::create_symlink(twin, db);

  auto checked = lock->check();
  if (checked) quitServeLockChild(1, "check took a file of another device for the served one");
  const std::string want = "runner state database " + db + " no longer leads to the served file";
  if (checked.error().text() != want) quitServeLockChild(1, checked.error().text());
  std::_Exit(0);
}

TEST(ServeLock, CheckTellsFilesOfOneInodeNumberOnTwoDevicesApart) {
  // The threadsafe style starts the test binary afresh for the child, which gives unshare the
  // single-threaded process it needs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit 2: no private mounts could be had here, so the case cannot be set up.
  bool unsetUp = false;
  // The parent runs this on the child's wait status, so the captured flag outlives the child.
  // Codes 1 and 3, or death by a signal, fail the test.
  const auto passedOrUnsetUp = [&unsetUp](int exit) {
    unsetUp = WIFEXITED(exit) && WEXITSTATUS(exit) == 2;
    return unsetUp || (WIFEXITED(exit) && WEXITSTATUS(exit) == 0);
  };
  EXPECT_EXIT(checkAcrossDevicesWithOneInodeNumber(), passedOrUnsetUp, "");
  // Exit 2 satisfies the expectation above, so the skip keeps an unperformed check from being
  // reported as passed.
  if (unsetUp) GTEST_SKIP() << "no private mounts here";
}

}  // namespace
