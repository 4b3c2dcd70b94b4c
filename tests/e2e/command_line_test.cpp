// How the command line is read, run as a user runs it: the root's version
// flag, flag values the parser refuses before a command does anything,
// repeatable and empty flag values, help usage lines and the JSON writer.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "base/process.h"
#include "runner/state/store.h"
#include "testkit/background.h"
#include "testkit/binary.h"
#include "testkit/serve.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using testkit::runBinary;

// A private configuration directory; nothing else in it.
struct Home {
  testkit::TempDir dir;
  // Names a directory that nothing here creates, so entries() stays empty until the program under
  // test, or the test itself, writes below the home.
  std::string config() const { return dir.join("config"); }
  // Built afresh on each call, so a test can add or replace variables in its copy without touching
  // another run's.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"XDG_CONFIG_HOME", config()}, {"QUARNEL_API_KEY", "api-key-1"}, {"QUARNEL_API_KEY_FILE", std::nullopt}};
  }
  // Every file and directory below the home, relative.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
      out.push_back(std::filesystem::relative(e.path(), dir.path()).string());
    }
    // Directory iteration has no specified order; sorting gives the comparisons a stable list.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Runs git in dir for at most 30 seconds and returns its output with standard error mixed in, or
// the error text when the process could not be run. The exit code is not passed on. The arguments
// are split at single blanks without any quoting, so no argument may contain a blank, and two
// blanks in a row would yield an empty argument.
std::string git(const std::string& dir, const std::string& args) {
  auto ctx = base::Context::withTimeout(base::Context::background(), 30s);
  std::vector<std::string> argv = {"git", "-C", dir};
  for (size_t start = 0; start < args.size();) {
    // Without a further blank, find returns npos, which min cuts back to the end of the string.
    // For "init -q" the first round takes "init" and moves start to 5; the second finds no blank,
    // takes "-q" and moves start to 8, past the size of 7, which ends the loop.
    const size_t blank = std::min(args.find(' ', start), args.size());
    argv.push_back(args.substr(start, blank - start));
    start = blank + 1;
  }
  auto r = base::runProcess(ctx, {.argv = argv, .stderrMode = base::StderrMode::MergeIntoStdout});
  return r ? r->stdoutData : r.error().text();
}

// A Git repository the registry accepts, at root/name.
std::string makeRepository(const std::string& root, const std::string& name) {
  const std::string repo = root + "/" + name;
  // Creates the root as well when it is missing, and must come first because git -C needs an
  // existing directory.
  std::filesystem::create_directories(repo);
  git(repo, "init -q");
  // Stored in the repository's own configuration, so it has to follow init. For the name "app" the
  // value is "fp-app".
  git(repo, "config talvendo.repositoryFingerprint fp-" + name);
  // Adding a remote just records its URL and contacts nothing; the .invalid domain is reserved and
  // never resolves.
  git(repo, "remote add origin https://example.invalid/" + name + ".git");
  return repo;
}

TEST(CommandLine, VersionBelongsToTheRootAlone) {
  Home home;
  auto before = runBinary({"--version", "runner", "status"}, {.env = home.env()});
  EXPECT_EQ(before.exitCode, 1);
  EXPECT_EQ(before.err, "Error: unknown flag: --version\n");
  EXPECT_EQ(before.out, "");
  EXPECT_EQ(home.entries(), std::vector<std::string>{});  // status never ran

  auto root = runBinary({"--version"}, {.env = home.env()});
  EXPECT_EQ(root.exitCode, 0);
  // Checks the prefix alone, so the test holds for whatever version the binary was built with.
  EXPECT_TRUE(root.out.starts_with("quarnel-sabrel version ")) << root.out;
}

TEST(CommandLine, BadFlagValuesAreRefusedBeforeTheCommandRuns) {
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  };
  // The duration cases fail at different points: "5x" has a number but an unknown unit, "5" has no
  // unit, and the empty value has no number. An empty value is tried both as a separate word and
  // after "=". For the integer flag, "0x10" is a syntax error because just decimal digits are
  // read, while the twenty nines are well formed but exceed a 64-bit integer, whose maximum has 19
  // digits.
  const Case cases[] = {
      {{"--claim-interval", "5x"},
       "Error: invalid argument \"5x\" for \"--claim-interval\" flag: time: unknown unit \"x\" in duration \"5x\"\n"},
      {{"--claim-interval", "5"},
       "Error: invalid argument \"5\" for \"--claim-interval\" flag: time: missing unit in duration \"5\"\n"},
      {{"--claim-interval", ""},
       "Error: invalid argument \"\" for \"--claim-interval\" flag: time: invalid duration \"\"\n"},
      {{"--claim-interval-max="},
       "Error: invalid argument \"\" for \"--claim-interval-max\" flag: time: invalid duration \"\"\n"},
      {{"--runtime-timeout", "bogus"},
       "Error: invalid argument \"bogus\" for \"--runtime-timeout\" flag: time: invalid duration \"bogus\"\n"},
      // A later good value does not excuse an earlier bad one.
      {{"--runtime-timeout=1x", "--runtime-timeout", "1h"},
       "Error: invalid argument \"1x\" for \"--runtime-timeout\" flag: time: unknown unit \"x\" in duration \"1x\"\n"},
      {{"--max-concurrency", "5x"},
       "Error: invalid argument \"5x\" for \"--max-concurrency\" flag: strconv.ParseInt: parsing \"5x\": invalid "
       "syntax\n"},
      {{"--max-concurrency", "0x10"},
       "Error: invalid argument \"0x10\" for \"--max-concurrency\" flag: strconv.ParseInt: parsing \"0x10\": invalid "
       "syntax\n"},
      {{"--max-concurrency", "99999999999999999999"},
       "Error: invalid argument \"99999999999999999999\" for \"--max-concurrency\" flag: strconv.ParseInt: parsing "
       "\"99999999999999999999\": value out of range\n"},
  };
  for (const auto& c : cases) {
    // A new home for each case, so the check for an empty directory cannot see what an earlier
    // case left.
    Home home;
    std::vector<std::string> args = {"runner", "serve", "--group", "group-1", "--allowed-root", home.dir.str()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = runBinary(args, {.env = home.env()});
    EXPECT_EQ(r.exitCode, 1) << c.flags[0];
    EXPECT_EQ(r.err, c.err) << c.flags[0];
    // No state database, executor-id or worktree root: nothing ran.
    EXPECT_EQ(home.entries(), std::vector<std::string>{}) << c.flags[0];
  }
}

TEST(CommandLine, AllowedRootsKeepTheirArgumentsAndEveryUse) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // "{a}" and "{b}" stand for two roots, "{repo}" for a repository in a
    int code;
    std::string err;
  };
  // The repository lies under {a}, and {b} holds none. The two mixed cases give the roots in
  // opposite orders: if a later flag replaced an earlier one, "group and command" would lose {a};
  // if the first one won, "command and group" would lose it. Both pass just when the uses add up
  // across command levels.
  const Case cases[] = {
      // The flag's value only: the two words after it stay the arguments.
      {"before the arguments", {"runner", "repositories", "add", "--allowed-root", "{a}", "u1", "{repo}"}, 0, ""},
      // The group's root is kept beside the command's: the repository lies in
      // the group's.
      {"group and command",
       {"runner", "--allowed-root", "{a}", "repositories", "add", "--allowed-root", "{b}", "u1", "{repo}"},
       0,
       ""},
      {"command and group",
       {"runner", "--allowed-root", "{b}", "repositories", "--allowed-root", "{a}", "add", "u1", "{repo}"},
       0,
       ""},
      // And each root is checked, the group's too.
      {"group root missing",
       {"runner", "--allowed-root", "{missing}", "repositories", "add", "--allowed-root", "{a}", "u1", "{repo}"},
       10,
       "Error: invalid_allowed_root: an allowed repository root is unavailable\n"},
  };
  for (const auto& c : cases) {
    Home home;
    const std::string a = home.dir.join("a"), b = home.dir.join("b");
    // Made by hand because no repository goes in it; {a} comes into being through makeRepository,
    // and {missing} is never created.
    std::filesystem::create_directories(b);
    const std::string repo = makeRepository(a, "app");
    std::vector<std::string> args;
    // The paths differ for each home, so the table holds placeholders. They are matched as whole
    // words; a placeholder inside a longer word would be passed on unchanged.
    for (const auto& word : c.args) {
      if (word == "{a}") {
        args.push_back(a);
      } else if (word == "{b}") {
        args.push_back(b);
      } else if (word == "{repo}") {
        args.push_back(repo);
      } else if (word == "{missing}") {
        args.push_back(home.dir.join("missing"));
      } else {
        args.push_back(word);
      }
    }
    auto r = runBinary(args, {.env = home.env()});
    EXPECT_EQ(r.exitCode, c.code) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.name;
    if (c.code == 0) {
      // Shows that "u1" was taken as the first argument and not swallowed as another value of
      // --allowed-root.
      EXPECT_NE(r.out.find("\"repository_uuid\": \"u1\""), std::string::npos) << c.name << r.out;
    }
  }
}

TEST(CommandLine, AnEmptyDrainReasonIsSentAsTheRedactedEmptyReason) {
  Home home;
  {
    // The inner block destroys this handle before the program opens the same database file.
    auto store = runner::state::Store::open(home.dir.join("config/quarnel-sabrel/runner.db"));
    ASSERT_TRUE(store) << store.error().text();
    // Of these values, the instance UUID is the one that appears in the recorded start below; the
    // bearer token there is the API key from the environment, not the control token.
    ASSERT_TRUE(store->saveMeta(base::Context::background(), {.ExecutorKey = "key-1",
                                                              .RunnerGroupUUID = "group-1",
                                                              .RunnerInstanceUUID = "instance-1",
                                                              .ControlToken = "ctl-1"}));
  }
  testkit::FakeWorkflowProcess fake(
      home.dir.str(), nlohmann::json::parse(std::string(
                          R"({"runner.instance-drain":{"states":[{"state_name":"completed","state_data":)"
                          R"({"runner_instance_uuid":"instance-1","protocol_version":"v2","drain":true}}]}})")));
  const std::string url = fake.url();
  ASSERT_FALSE(url.empty());
  auto env = home.env();
  env["QUARNEL_WORKFLOW_API_BASE_URL"] = url;
  // The trailing "=" passes an empty value, which differs from leaving the flag out.
  auto r = runBinary({"runner", "drain", "--reason="}, {.env = env});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The fake is a separate process that writes the record, so it is ended before the file is read.
  fake.stop();
  // Comparing the whole file also proves that exactly one start was sent.
  EXPECT_EQ(testkit::readFile(home.dir.join("starts.jsonl")),
            "{\"workflow_type\":\"runner.instance-drain\",\"initial_data\":{\"drain_reason\":\"runner operation "
            "failed\",\"runner_instance_uuid\":\"instance-1\"},\"triggered_by\":\"sabrel:runner-v1\",\"bearer_token\":"
            "\"api-key-1\"}\n");
}

TEST(CommandLine, HelpNamesTheArgumentsOfEachCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string usage;
  };
  const Case cases[] = {
      {{"runner", "repositories", "add", "--help"},
       "Usage: quarnel-sabrel runner repositories add <repository-uuid> <path> [OPTIONS]\n"},
      {{"runner", "repositories", "--help"}, "Usage: quarnel-sabrel runner repositories [OPTIONS] [SUBCOMMAND]\n"},
      {{"runner", "serve", "-h"}, "Usage: quarnel-sabrel runner serve [OPTIONS]\n"},
  };
  for (const auto& c : cases) {
    auto r = runBinary(c.args);
    EXPECT_EQ(r.exitCode, 0) << c.usage;
    EXPECT_NE(r.out.find(c.usage), std::string::npos) << r.out;
    // The usage line must name the real arguments, with no generic placeholder for them.
    EXPECT_EQ(r.out.find("[args"), std::string::npos) << r.out;
  }
}

TEST(CommandLine, AFailedWriteOfTheResultKeepsTheOSError) {
  Home home;
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + home.config()};
  auto ctx = base::Context::withTimeout(base::Context::background(), 60s);
  // The shell receives the binary's path as $0 and "runner status" as "$@". Because of exec the
  // program replaces the shell, so the exit code and standard error are its own. Writes to
  // /dev/full fail with "no space left on device", and standard error is not redirected, so the
  // message can still be read.
  auto r = base::runProcess(
      ctx, {.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", testkit::binaryPath(), "runner", "status"},
            .env = env});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exitCode, 1);
  EXPECT_EQ(r->stderrData, "Error: encode output: write /dev/stdout: no space left on device\n");
}

// Part of the launcher's check at the start of runner serve: the configured
// backend is lower-cased character by character as Unicode does, so a
// Kelvin sign K names landlock, whose helper is not installed here.
TEST(CommandLine, ProcessSandboxBackendIsLowerCasedAsUnicode) {
  struct Case {
    std::string backend;  // JSON string contents
    std::string err;
  };
  // The escapes reach the program through JSON. U+212A lower-cases to an ASCII k and yields
  // "landlock"; " LandLock " shows that surrounding blanks are dropped. U+FF22 is a fullwidth B
  // whose lower case is a fullwidth b, not the ASCII letter, so that name stays unsupported. A
  // blank value is refused too, instead of selecting a default.
  const Case cases[] = {
      {"LANDLOC\\u212a",
       "Error: runtime_process_sandbox_unavailable: hosted runner requires the Landlock helper for child-process "
       "isolation\n"},
      {" LandLock ",
       "Error: runtime_process_sandbox_unavailable: hosted runner requires the Landlock helper for child-process "
       "isolation\n"},
      {"\\uff22UBBLEWRAP",
       "Error: runtime_process_sandbox_unavailable: hosted runner process sandbox backend is "
       "unsupported\n"},
      {"  ", "Error: runtime_process_sandbox_unavailable: hosted runner process sandbox backend is unsupported\n"},
  };
  for (const auto& c : cases) {
    Home home;
    testkit::writeFile(home.dir.join("config.json"),
                       "{\"runner_runtime_sandbox_required\": true, "
                       "\"runner_runtime_sandbox_backend\": \"" +
                           c.backend + "\"}");
    auto env = home.env();
    env["QUARNEL_CONFIG"] = home.dir.join("config.json");
    env["PATH"] = "/usr/bin:/bin";
    env["QUARNEL_RUNNER_RUNTIME_COMMAND"] = "/bin/true";
    auto r = runBinary({"-q", "runner", "serve", "--group", "group-1", "--allowed-root", home.dir.str()}, {.env = env});
    // The flags themselves parse here, so the failure comes from the command with code 10, unlike
    // the code 1 of a refused flag value.
    EXPECT_EQ(r.exitCode, 10) << c.backend;
    EXPECT_EQ(r.err, c.err) << c.backend;
  }
}

}  // namespace
