// What both bubblewrap forms add: /proc's protection as the host's /proc
// has it, the masks over the private entries and the mount points made for
// missing ones.
#include "runnertools/bubblewrap_hardening.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testkit/table.h"
#include "testkit/testkit.h"

namespace runnertools {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(ProcfsProtection, ReadOnlyWithWhatTheHostHasMasked) {
  testkit::TempDir proc;
  EXPECT_EQ(procfsProtection(proc.str()), (Args{"--remount-ro", "/proc"}));

  fs::create_directory(proc.join("acpi"));
  testkit::writeFile(proc.join("kcore"), "");
  testkit::writeFile(proc.join("slabinfo"), "");
  testkit::writeFile(proc.join("timer_list"), "");
  testkit::writeFile(proc.join("vmallocinfo"), "");
  fs::create_directory(proc.join("sys"));  // read-only with the rest, not masked
  EXPECT_EQ(procfsProtection(proc.str()),
            (Args{"--remount-ro", "/proc", "--tmpfs", "/proc/acpi", "--remount-ro", "/proc/acpi", "--ro-bind",
                  "/dev/null", "/proc/kcore", "--ro-bind", "/dev/null", "/proc/slabinfo", "--ro-bind", "/dev/null",
                  "/proc/timer_list", "--ro-bind", "/dev/null", "/proc/vmallocinfo"}));
}

// /tmp and /dev/shm take at most three quarters of the run's memory
// together; a run allowed next to nothing still gets usable ones.
TEST(MemoryFileSystems, BoundedByTheRunsMemory) {
  EXPECT_EQ(tmpOptions(int64_t(4) << 30), (Args{"--size", "2147483648", "--tmpfs", "/tmp"}));
  EXPECT_EQ(devOptions(int64_t(4) << 30),
            (Args{"--size", "1073741824", "--tmpfs", "/dev/shm", "--remount-ro", "/dev"}));
  EXPECT_EQ(tmpOptions(4096), (Args{"--size", "1048576", "--tmpfs", "/tmp"}));
  EXPECT_EQ(devOptions(4096)[1], "1048576");
}

// A private entry is hidden by its type: a directory under an empty
// read-only tmpfs, a file under the null device bound read-only; a link or
// anything else cannot be masked.
TEST(PrivateEntryMask, ByTypeOfTheEntry) {
  testkit::TempDir ws;
  testkit::writeFile(ws.join("file"), "x");
  fs::create_directory(ws.join("dir"));
  fs::create_symlink("file", ws.join("link"));
  ASSERT_EQ(::mkfifo(ws.join("fifo").c_str(), 0600), 0);
  const struct {
    std::string name;
    Args want;
    std::string error;
  } cases[] = {
      {"file", {"--ro-bind", "/dev/null", "/workspace/file"}, ""},
      {"dir", {"--tmpfs", "/workspace/dir", "--remount-ro", "/workspace/dir"}, ""},
      {"absent", {}, ""},
      {"link", {}, "private workspace metadata cannot be a symlink"},
      {"fifo", {}, "private workspace metadata has an unsupported type"},
  };
  for (const auto& c : cases) {
    auto mask = privateEntryMask(ws.str(), c.name);
    EXPECT_EQ(testkit::errorText(mask), c.error) << c.name;
    if (mask) {
      EXPECT_EQ(*mask, c.want) << c.name;
    }
  }
  // What could not be inspected says why beneath.
  auto unreadable = privateEntryMask(ws.join("file"), "under");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), "private workspace metadata could not be inspected");
  ASSERT_EQ(unreadable.error().causes().size(), 1u);
  EXPECT_EQ(unreadable.error().causes()[0].text(), "lstat " + ws.join("file/under") + ": not a directory");
}

// Each private entry the workspace lacks gets a placeholder; one it has is
// left as it is.
TEST(PrivateEntryPlaceholders, MissingEntriesExistWhileTheyLast) {
  testkit::TempDir ws;
  testkit::writeFile(ws.join(".git"), "gitdir: /elsewhere\n");
  {
    auto made = privateEntryPlaceholders(ws.str());
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->made(), (Args{".talvendo"}));
    EXPECT_TRUE(fs::is_directory(ws.join(".talvendo")));
  }
  EXPECT_FALSE(fs::exists(ws.join(".talvendo")));
  EXPECT_EQ(testkit::readFile(ws.join(".git")), "gitdir: /elsewhere\n");

  EXPECT_EQ(privateEntryPlaceholders(ws.join("missing")).error().text(),
            "open " + ws.join("missing") + ": no such file or directory");
}

}  // namespace
}  // namespace runnertools
