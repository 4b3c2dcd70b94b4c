// What both bubblewrap forms add: /proc's protection as the host's /proc
// has it, and the mount points made for missing private entries.
#include "runnertools/bubblewrap_hardening.h"

#include <gtest/gtest.h>

#include <filesystem>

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
