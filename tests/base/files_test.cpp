#include "base/files.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/oserror.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;

// Sets the umask for one test and restores it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicPrivateWrite, CreatesAndReplacesWithMode0600) {
  testkit::TempDir tmp;
  ScopedUmask umask(0);
  const std::string target = tmp.join("token");

  ASSERT_TRUE(base::atomicPrivateWrite(target, "first"));
  EXPECT_EQ(testkit::readFile(target), "first");
  EXPECT_EQ(testkit::fileMode(target), 0600);

  testkit::writeFile(target, "old", 0644);
  std::string big(3 << 20, 'x');
  big[12345] = '\0';
  ASSERT_TRUE(base::atomicPrivateWrite(target, big));
  EXPECT_EQ(testkit::readFile(target), big);
  EXPECT_EQ(testkit::fileMode(target), 0600);

  ASSERT_TRUE(base::atomicPrivateWrite(target, ""));
  EXPECT_EQ(testkit::readFile(target), "");
  EXPECT_EQ(entries(tmp.str()), std::vector<std::string>{"token"});
}

TEST(AtomicPrivateWrite, ExactModeUnderStrictUmask) {
  testkit::TempDir tmp;
  ScopedUmask umask(0277);
  ASSERT_TRUE(base::atomicPrivateWrite(tmp.join("f"), "x"));
  EXPECT_EQ(testkit::fileMode(tmp.join("f")), 0600);
}

TEST(AtomicPrivateWrite, FailureLeavesNoTemporaryFile) {
  testkit::TempDir tmp;
  // Renaming a file over a directory fails only after the temp file exists.
  fs::create_directory(tmp.join("occupied"));
  testkit::writeFile(tmp.join("occupied/inner"), "keep");
  auto got = base::atomicPrivateWrite(tmp.join("occupied"), "new");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "rename " + tmp.join("occupied") + ": is a directory");
  EXPECT_EQ(entries(tmp.str()), std::vector<std::string>{"occupied"});
  EXPECT_EQ(testkit::readFile(tmp.join("occupied/inner")), "keep");

  got = base::atomicPrivateWrite(tmp.join("missing/f"), "x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "open " + tmp.join("missing/f") + ": no such file or directory");
  EXPECT_TRUE(base::isNotExist(got.error()));
}

TEST(AtomicPrivateWrite, ReadOnlyDirectoryKeepsOldContent) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  testkit::TempDir tmp;
  const std::string dir = tmp.join("ro");
  fs::create_directory(dir);
  testkit::writeFile(dir + "/f", "old", 0600);
  ASSERT_EQ(chmod(dir.c_str(), 0500), 0);
  auto got = base::atomicPrivateWrite(dir + "/f", "new");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "open " + dir + "/f: permission denied");
  EXPECT_EQ(base::errnoOf(got.error()), EACCES);
  EXPECT_EQ(testkit::readFile(dir + "/f"), "old");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"f"});
}

TEST(MakePrivateDir, CreatesMissingDirsWith0700AndLeavesExistingOnes) {
  testkit::TempDir tmp;
  ScopedUmask umask(0277);
  const std::string existing = tmp.join("shared");
  ASSERT_EQ(mkdir(existing.c_str(), 0755), 0);
  ASSERT_EQ(chmod(existing.c_str(), 0755), 0);

  ASSERT_TRUE(base::makePrivateDir(existing + "/a/b/c/"));
  EXPECT_EQ(testkit::fileMode(existing), 0755);
  for (const char* d : {"/a", "/a/b", "/a/b/c"})
    EXPECT_EQ(testkit::fileMode(existing + d), 0700) << d;

  // Existing: nothing to do, modes untouched.
  ASSERT_EQ(chmod((existing + "/a").c_str(), 0750), 0);
  ASSERT_TRUE(base::makePrivateDir(existing + "/a"));
  ASSERT_TRUE(base::makePrivateDir(existing + "/a/."));
  EXPECT_EQ(testkit::fileMode(existing + "/a"), 0750);
}

TEST(MakeTempDir, MakesDistinctDirectoriesAndNamesTheFailingPattern) {
  testkit::TempDir tmp;
  const std::string a = *base::makeTempDir(tmp.path(), "run-");
  const std::string b = *base::makeTempDir(tmp.path(), "run-");
  EXPECT_NE(a, b);
  for (const auto& dir : {a, b}) {
    EXPECT_TRUE(dir.starts_with(tmp.join("run-"))) << dir;
    EXPECT_EQ(dir.size(), tmp.join("run-").size() + 6) << dir;
    EXPECT_EQ(testkit::fileMode(dir), 0700) << dir;
  }
  auto missing = base::makeTempDir(tmp.join("gone"), "run-");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "mkdtemp " + tmp.join("gone/run-XXXXXX") + ": no such file or directory");
}

TEST(MakePrivateDir, RefusesFilesInTheWay) {
  testkit::TempDir tmp;
  testkit::writeFile(tmp.join("file"), "");
  auto got = base::makePrivateDir(tmp.join("file"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "mkdir " + tmp.join("file") + ": not a directory");

  got = base::makePrivateDir(tmp.join("file/sub/dir"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "mkdir " + tmp.join("file") + ": not a directory");
}

TEST(ReadFileBounded, ReadsUpToTheBound) {
  testkit::TempDir tmp;
  const std::string f = tmp.join("f");
  testkit::writeFile(f, "0123456789");
  EXPECT_EQ(*base::readFileBounded(f, 10), "0123456789");
  EXPECT_EQ(*base::readFileBounded(f, 100), "0123456789");

  struct Case {
    std::string path;
    size_t max;
    std::string err;
    bool notExist;
  } cases[] = {
      {f, 9, "read " + f + ": file larger than 9 bytes", false},
      {tmp.join("nope"), 9, "open " + tmp.join("nope") + ": no such file or directory", true},
      {tmp.str(), 9, "read " + tmp.str() + ": is a directory", false},
      // No size to trust up front: the bound holds while reading.
      {"/dev/zero", 100, "read /dev/zero: file larger than 100 bytes", false},
  };
  for (const auto& c : cases) {
    auto got = base::readFileBounded(c.path, c.max);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().text(), c.err);
    EXPECT_EQ(base::isNotExist(got.error()), c.notExist) << c.path;
  }
}

// Contents longer than one read: a file, a stream that grows each read, and a
// file whose size is not known up front.
TEST(ReadFileBounded, ReadsWhatSpansManyReadsWhole) {
  testkit::TempDir tmp;
  std::string big(300 * 1024 + 7, 'x');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  testkit::writeFile(tmp.join("big"), big);
  EXPECT_EQ(*base::readRegularFile(tmp.join("big"), big.size()), big);
  EXPECT_FALSE(base::readRegularFile(tmp.join("big"), big.size() - 1));

  ASSERT_EQ(::mkfifo(tmp.join("fifo").c_str(), 0600), 0);
  for (size_t max : {big.size(), big.size() - 1}) {
    std::thread writer([&] {
      // The reader that refuses stops reading: a broken pipe, not a signal.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      const int fd = ::open(tmp.join("fifo").c_str(), O_WRONLY | O_CLOEXEC);
      size_t off = 0;
      // Short writes, so that the reader sees the stream in pieces.
      while (fd >= 0 && off < big.size()) {
        const ssize_t n = ::write(fd, big.data() + off, std::min<size_t>(5000, big.size() - off));
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      if (fd >= 0) ::close(fd);
    });
    auto got = base::readFileBounded(tmp.join("fifo"), max);
    writer.join();
    if (max == big.size()) {
      EXPECT_EQ(got.value_or("?"), big);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "read " + tmp.join("fifo") + ": file larger than " + std::to_string(max) + " bytes");
    }
  }

  // A /proc file says its size is zero.
  std::ifstream in("/proc/self/status");
  const std::string firstLine = [&] { std::string l; std::getline(in, l); return l; }();
  auto status = base::readRegularFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->starts_with(firstLine + "\n")) << *status;
  EXPECT_NE(status->find("\nVmRSS:"), std::string::npos);
}

TEST(ReadRegularFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  testkit::TempDir tmp;
  const std::string f = tmp.join("f");
  testkit::writeFile(f, "0123456789");
  fs::create_symlink(f, tmp.join("link"));
  EXPECT_EQ(*base::readRegularFile(f, 10), "0123456789");
  EXPECT_EQ(*base::readRegularFile(tmp.join("link"), 10), "0123456789");

  // A FIFO without a writer would block a plain open for ever.
  ASSERT_EQ(::mkfifo(tmp.join("fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", tmp.join("zero"));
  fs::create_symlink(tmp.join("fifo"), tmp.join("fifo-link"));
  using Step = base::RegularFileStep;
  struct Case {
    std::string path;
    size_t max;
    std::string err;
    Step step;
  } cases[] = {
      {f, 9, "read " + f + ": file larger than 9 bytes", Step::TooLarge},
      {tmp.join("nope"), 9, "open " + tmp.join("nope") + ": no such file or directory", Step::Open},
      {tmp.str(), 9, "open " + tmp.str() + ": not a regular file", Step::NotRegular},
      {tmp.join("fifo"), 9, "open " + tmp.join("fifo") + ": not a regular file", Step::NotRegular},
      {tmp.join("fifo-link"), 9, "open " + tmp.join("fifo-link") + ": not a regular file", Step::NotRegular},
      {tmp.join("zero"), 9, "open " + tmp.join("zero") + ": not a regular file", Step::NotRegular},
  };
  for (const auto& c : cases) {
    auto got = base::readRegularFile(c.path, c.max);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().text(), c.err);
    const auto* failure = base::find<base::RegularFileFailure>(got.error());
    ASSERT_NE(failure, nullptr) << c.path;
    EXPECT_EQ(failure->step, c.step) << c.path;
    EXPECT_EQ(base::isNotExist(got.error()), c.step == Step::Open) << c.path;
  }
}

TEST(RemoveInterruptedWrites, RemovesOnlyTheTemporaryFilesOfThatTarget) {
  testkit::TempDir tmp;
  const std::string target = tmp.join("key");
  testkit::writeFile(target, "kept");
  testkit::writeFile(tmp.join("elsewhere"), "outside");
  // What a write stopped before its rename leaves, and look-alikes that
  // belong to someone else.
  const char* leftovers[] = {".key.tmp-a1B2c3", ".key.tmp-ZZZZZZ"};
  const char* others[] = {".key.tmp-a1B2c", ".key.tmp-a1B2c34", ".key.tmp-a1B2-3", "key.tmp-a1B2c3",
                          ".other.tmp-a1B2c3", ".key.next.tmp-a1B2c3"};
  for (const char* name : leftovers) testkit::writeFile(tmp.join(name), "partial");
  for (const char* name : others) testkit::writeFile(tmp.join(name), "someone else's");
  // A link is never a write's leftover; its target stays too.
  fs::create_symlink(tmp.join("elsewhere"), tmp.join(".key.tmp-L1nk00"));
  ASSERT_TRUE(fs::create_directory(tmp.join(".key.tmp-D1r000")));

  ASSERT_TRUE(base::removeInterruptedWrites(target));
  std::vector<std::string> want = {".key.next.tmp-a1B2c3", ".key.tmp-D1r000", ".key.tmp-L1nk00", ".key.tmp-a1B2-3",
                                   ".key.tmp-a1B2c",       ".key.tmp-a1B2c34", ".other.tmp-a1B2c3", "elsewhere",
                                   "key",                  "key.tmp-a1B2c3"};
  EXPECT_EQ(entries(tmp.str()), want);
  EXPECT_EQ(testkit::readFile(tmp.join("elsewhere")), "outside");

  // Nothing to do in a directory that does not exist.
  EXPECT_TRUE(base::removeInterruptedWrites(tmp.join("missing/key")));
}

TEST(FollowLinks, GivesThePathOpeningWouldReach) {
  testkit::TempDir tmp;
  fs::create_directories(tmp.join("real/conf"));
  fs::create_directories(tmp.join("real/dot"));
  testkit::writeFile(tmp.join("real/dot/file"), "");
  // "conf" reached through a linked directory: ".." in a link's target
  // climbs from where that directory really is.
  fs::create_directory_symlink(tmp.join("real/conf"), tmp.join("conf"));
  fs::create_symlink("../dot/file", tmp.join("real/conf/relative"));
  fs::create_symlink(tmp.join("real/conf/relative"), tmp.join("chain"));
  fs::create_symlink("../dot/new", tmp.join("real/conf/dangling"));
  fs::create_symlink("loop-b", tmp.join("loop-a"));
  fs::create_symlink("loop-a", tmp.join("loop-b"));

  const std::string real = fs::canonical(tmp.path()).string();
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {tmp.join("real/dot/file"), tmp.join("real/dot/file")},
      {tmp.join("missing"), tmp.join("missing")},
      {tmp.join("conf/relative"), real + "/real/dot/file"},
      {tmp.join("chain"), real + "/real/dot/file"},
      {tmp.join("conf/dangling"), real + "/real/dot/new"},
  };
  for (const auto& c : cases) {
    auto got = base::followLinks(c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.path;
  }
  auto loop = base::followLinks(tmp.join("loop-a"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().text(), "open " + tmp.join("loop-a") + ": too many levels of symbolic links");
}

TEST(RealPath, ResolvesEveryLinkAndDotOrNamesTheMissingPath) {
  testkit::TempDir tmp;
  fs::create_directories(tmp.join("real/dir"));
  testkit::writeFile(tmp.join("real/dir/file"), "");
  fs::create_directory_symlink(tmp.join("real"), tmp.join("via"));
  fs::create_symlink("dir/file", tmp.join("real/relative"));
  fs::create_symlink(tmp.join("gone"), tmp.join("dangling"));

  const std::string real = fs::canonical(tmp.path()).string();
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {tmp.join("real/dir/file"), real + "/real/dir/file"},
      {tmp.join("via/dir/../relative"), real + "/real/dir/file"},
      {tmp.join("via/dir/"), real + "/real/dir"},
  };
  for (const auto& c : cases) {
    auto got = base::realPath(c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.path;
  }
  for (const std::string& missing : {tmp.join("missing"), tmp.join("dangling"), tmp.join("via/missing/file")}) {
    auto got = base::realPath(missing);
    ASSERT_FALSE(got) << missing;
    EXPECT_EQ(got.error().text(), "realpath " + missing + ": no such file or directory");
    EXPECT_TRUE(base::isNotExist(got.error())) << missing;
  }
}

TEST(WriteAll, WritesEverythingAndReportsTheFailingWrite) {
  // More than a pipe holds at once: the write waits on a reader.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  base::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  const std::string payload(1 << 20, 'p');
  std::string received;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;) received.append(buf, static_cast<size_t>(n));
  });
  auto written = base::writeAll(writeEnd.get(), payload);
  writeEnd.reset();
  reader.join();
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(received.size(), payload.size());
  EXPECT_EQ(received, payload);
  // Nothing to write touches no descriptor.
  EXPECT_TRUE(base::writeAll(-1, ""));

  testkit::TempDir tmp;
  testkit::writeFile(tmp.join("f"), "old");
  base::UniqueFd readOnly(::open(tmp.join("f").c_str(), O_RDONLY | O_CLOEXEC));
  auto failed = base::writeAll(readOnly.get(), "new");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "bad file descriptor");
  EXPECT_EQ(base::errnoOf(failed.error()), EBADF);
  EXPECT_EQ(testkit::readFile(tmp.join("f")), "old");
}

TEST(FileExists, FollowsSymlinks) {
  testkit::TempDir tmp;
  testkit::writeFile(tmp.join("f"), "");
  fs::create_symlink(tmp.join("f"), tmp.join("good"));
  fs::create_symlink(tmp.join("gone"), tmp.join("dangling"));
  EXPECT_TRUE(base::fileExists(tmp.join("f")));
  EXPECT_TRUE(base::fileExists(tmp.str()));
  EXPECT_TRUE(base::fileExists(tmp.join("good")));
  EXPECT_FALSE(base::fileExists(tmp.join("dangling")));
  EXPECT_FALSE(base::fileExists(tmp.join("missing")));
}

TEST(UniqueFd, ClosesExactlyOnceAcrossMoves) {
  auto isOpen = [](int fd) { return fcntl(fd, F_GETFD) != -1; };
  int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    base::UniqueFd a(raw);
    base::UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    base::UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));

  raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  { EXPECT_EQ(base::UniqueFd(raw).release(), raw); }
  EXPECT_TRUE(isOpen(raw));
  close(raw);
}

TEST(UniqueFd, CloseReportsTheFailureAndOwnsNothingAfter) {
  int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  base::UniqueFd fd(raw);
  EXPECT_TRUE(fd.close());
  EXPECT_FALSE(fd);
  EXPECT_EQ(fcntl(raw, F_GETFD), -1);

  // A descriptor closed behind the owner's back: the failure is reported
  // with its errno, and nothing is closed twice.
  raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  base::UniqueFd stale(raw);
  ASSERT_EQ(close(raw), 0);
  auto bare = stale.close();
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().text(), "close: bad file descriptor");
  EXPECT_EQ(base::errnoOf(bare.error()), EBADF);
  EXPECT_FALSE(stale);

  raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  base::UniqueFd named(raw);
  ASSERT_EQ(close(raw), 0);
  auto withPath = named.close("/x/y");
  ASSERT_FALSE(withPath);
  EXPECT_EQ(withPath.error().text(), "close /x/y: bad file descriptor");
}

}  // namespace
