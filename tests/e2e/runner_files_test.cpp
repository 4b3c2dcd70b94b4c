// The files the runner commands read and secure, given as a user might give
// them by mistake: a state database path that names a directory, a text
// file, a FIFO or a link; a config.json or executor-id that is no regular
// file. Each is refused with exit 10 and left exactly as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include "runner/state/store.h"
#include "testkit/binary.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using testkit::runBinary;

using Env = std::map<std::string, std::optional<std::string>>;

Env homeEnv(const testkit::TempDir& dir) {
  return {{"XDG_CONFIG_HOME", dir.join("config")},
          {"QUARNEL_API_KEY", std::nullopt},
          {"QUARNEL_API_KEY_FILE", std::nullopt},
          {"QUARNEL_EXECUTOR_KEY", std::nullopt}};
}


TEST(RunnerFiles, AStateDatabasePathThatIsNoDatabaseIsLeftAsItWas) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    std::string wantError;  // %s stands for the path, %r for the file it leads to
  };
  // A plain status names the file and what to do, as its check does.
  const std::string notADatabase =
      "Error: the runner state database %r is damaged: file is not a database; stop the runner, then move the file "
      "and its -wal and -shm files aside (the next start makes a new one) or restore them from a backup\n";
  const std::string notRegular = "Error: open runner state database: open %s: not a regular file\n";
  const Case cases[] = {
      {"directory",
       [](const std::string& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0755);
         testkit::writeFile(p + "/inside", "kept", 0644);
       },
       notRegular},
      {"text file", [](const std::string& p) { testkit::writeFile(p, "just some notes\n", 0644); }, notADatabase},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, notRegular},
      {"link to a text file",
       [](const std::string& p) {
         testkit::writeFile(p + ".target", "just some notes\n", 0640);
         fs::create_symlink(p + ".target", p);
       },
       notADatabase},
  };
  // The flag and the variable lead to the same open.
  for (const bool byVariable : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (byVariable ? " (variable)" : " (flag)"));
      testkit::TempDir dir;
      fs::create_directory(dir.join("target"));
      const std::string path = dir.join("target/state");
      c.make(path);
      const auto before = testkit::snapshotTree(dir.join("target"));

      Env env = homeEnv(dir);
      std::vector<std::string> args = {"runner", "status"};
      if (byVariable) {
        env["QUARNEL_RUNNER_STATE_DB"] = path;
      } else {
        args.insert(args.end(), {"--state-db", path});
      }
      auto r = runBinary(args, {.env = env});
      EXPECT_EQ(r.exitCode, 10);
      std::string want = c.wantError;
      if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, path);
      if (auto at = want.find("%r"); at != std::string::npos) want.replace(at, 2, testkit::real(path));
      EXPECT_EQ(r.err, want);
      EXPECT_EQ(testkit::snapshotTree(dir.join("target")), before);
    }
  }
}

TEST(RunnerFiles, TheStateDatabaseEndsPrivate) {
  testkit::TempDir dir;
  // A fresh path.
  const std::string fresh = dir.join("fresh/runner.db");
  auto r = runBinary({"runner", "status", "--state-db", fresh}, {.env = homeEnv(dir)});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(testkit::fileMode(fresh), 0600);
  EXPECT_EQ(testkit::fileMode(dir.join("fresh")), 0700);

  // A database an older run left readable, its -wal and -shm kept in place
  // by a connection of this test: the command makes all three private.
  auto store = runner::state::Store::open(fresh);
  ASSERT_TRUE(store) << store.error().text();
  ASSERT_TRUE(store->saveMeta(base::Context::background(), {.ExecutorKey = "executor-1"}));
  for (const char* suffix : {"", "-wal", "-shm"}) ASSERT_EQ(::chmod((fresh + suffix).c_str(), 0644), 0);
  r = runBinary({"runner", "status", "--state-db", fresh}, {.env = homeEnv(dir)});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\"executor-1\""), std::string::npos) << r.out;
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(testkit::fileMode(fresh + suffix), 0600) << suffix;
}

TEST(RunnerFiles, AConfigFileThatIsNoRegularFileExits10) {
  testkit::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.join("fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir.join("zero"));
  struct Case {
    std::vector<std::string> args;
    std::string file;
    std::string want;
  } cases[] = {
      // A FIFO once hung the command; a link to /dev/zero grew without end.
      {{"runner", "status"}, "fifo", "Error: open " + dir.join("fifo") + ": not a regular file\n"},
      {{"runner", "status"}, "zero", "Error: open " + dir.join("zero") + ": not a regular file\n"},
      {{"configure"}, "zero", "Error: load existing config: open " + dir.join("zero") + ": not a regular file\n"},
  };
  for (const auto& c : cases) {
    Env env = homeEnv(dir);
    env["QUARNEL_CONFIG"] = dir.join(c.file);
    auto r = runBinary(c.args, {.env = env});
    EXPECT_EQ(r.exitCode, 10) << c.args[0] << " " << c.file;
    EXPECT_EQ(r.err, c.want);
  }
}

// `runner serve` up to the point where it would reach the control plane,
// which is unreachable here.
testkit::BinaryRun serveUntilRegistration(const testkit::TempDir& dir) {
  Env env = homeEnv(dir);
  env["QUARNEL_API_KEY"] = "api-key-1";
  env["QUARNEL_WORKFLOW_API_BASE_URL"] = "http://127.0.0.1:1";
  env["QUARNEL_RUNNER_RUNTIME_COMMAND"] = "/bin/true";
  env["XDG_RUNTIME_DIR"] = std::nullopt;
  fs::create_directories(dir.join("repos"));
  return runBinary({"runner", "serve", "--group", "group-1", "--allowed-root", dir.join("repos")}, {.env = env});
}

TEST(RunnerFiles, ServeChecksTheExecutorIdentityFile) {
  testkit::TempDir dir;
  const std::string configDir = dir.join("config/quarnel-sabrel");
  fs::create_directories(configDir);
  ASSERT_EQ(::mkfifo((configDir + "/executor-id").c_str(), 0600), 0);
  auto r = serveUntilRegistration(dir);
  EXPECT_EQ(r.exitCode, 10);
  EXPECT_EQ(r.err, "Error: open " + configDir + "/executor-id: not a regular file\n");

  // What a write stopped before its rename left is gone at the next start.
  fs::remove(configDir + "/executor-id");
  testkit::writeFile(configDir + "/executor-id", "key-1\n", 0600);
  testkit::writeFile(configDir + "/.executor-id.tmp-Ab12Cd", "key-never-used\n", 0600);
  r = serveUntilRegistration(dir);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_FALSE(fs::exists(configDir + "/.executor-id.tmp-Ab12Cd"));
  EXPECT_EQ(testkit::readFile(configDir + "/executor-id"), "key-1\n");
}

}  // namespace
