// The workspace Git tools over real repositories, with a `git` on PATH that
// records every start and its environment before running the real one.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "runnertools/executor.h"
#include "runnertools/git_tools.h"
#include "testkit/git_repo.h"
#include "testkit/scoped_env.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using runnertools::Executor;

// Each test's policy allows these by name, both in the fixture's rebuild() and in the tests that
// build a policy of their own.
const std::vector<std::string> kGitTools = {"git.status", "git.diff", "git.add", "git.commit", "git.log"};

// Tools run through call() find the recording git first on PATH, while repo_.git(), used to
// prepare and inspect the repository, runs outside that scope and does not add to the start count.
class GitTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // Later tests rely on this history: gone.txt is the tracked file to delete, and git.log is
    // expected to show exactly "first" and "second".
    repo_.commitFile("tracked.txt", "tracked\n", "first");
    repo_.commitFile("gone.txt", "soon deleted\n", "second");
    fs::create_directories(dir_.join("bin"));
    // The script appends one line per start, so starts add up, but overwrites the environment
    // file, which therefore describes the latest start only. The real git is looked up now and
    // written in as a path, so the script does not find itself on PATH and start over.
    testkit::writeFile(dir_.join("bin/git"),
                       "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + dir_.join("starts") + "'\nenv > '" +
                           dir_.join("env") + "'\nexec '" + MUST(base::lookPath("git")) + "' \"$@\"\n",
                       0755);
    rebuild(0);
  }

  // A maxOutput of 0 does not mean that no output is allowed: the fixture passes it, and the tools
  // still answer with Git's text.
  void rebuild(int64_t maxOutput) {
    runnertools::Policy policy;
    policy.CodeExecEnabled = true;
    for (const auto& tool : kGitTools) policy.AllowedTools[tool] = true;
    policy.MaxGitOutputBytes = maxOutput;
    executor_ = MUST(Executor::create(repo_.dir(), nullptr, policy));
  }

  // The encoded result, or "code: message"; Git is the recording one.
  std::string call(const std::string& tool, const std::string& arguments) {
    // Lives until the return, so it covers the whole execute call, including the starts the
    // executor makes on its own account.
    testkit::ScopedEnv path("PATH", recordingPath());
    auto result = executor_->execute(base::Context::background(), tool, arguments);
    if (!result) return result.error().Code + ": " + result.error().Message;
    return MUST(base::json::encode(*result));
  }

  // How many Git processes the tools started so far.
  size_t gitStarts() const {
    // The file appears with the first start; until then the count is 0.
    std::istringstream in(fs::exists(dir_.join("starts")) ? testkit::readFile(dir_.join("starts")) : "");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  // Read afresh on each use and placed in front of the current PATH, so it yields the same string
  // before a call and after it, when the environment test builds its expected value.
  std::string recordingPath() const { return dir_.join("bin") + ":" + ::getenv("PATH"); }

  std::string ws(const std::string& path) const { return repo_.dir() + "/" + path; }

  // A marker is a file whose existence means that a planted program ran. Returning names instead
  // of a flag lets a failed comparison say which one it was.
  std::vector<std::string> markersThatRan(const std::vector<std::string>& markers) const {
    std::vector<std::string> ran;
    for (const auto& marker : markers) {
      if (fs::exists(marker)) ran.push_back(fs::path(marker).filename().string());
    }
    return ran;
  }

  // Must stay ahead of repo_, whose initializer calls dir_.join(); members are initialized in the
  // order of declaration.
  testkit::TempDir dir_;
  testkit::GitRepo repo_{dir_.join("repo")};
  std::shared_ptr<Executor> executor_;
};

TEST_F(GitTools, AddStagesModesRemovalsAndTheBytesOnDiskWithoutRunningFilters) {
  const auto markers = repo_.armMarkerPrograms(dir_.join("markers"));
  testkit::writeFile(ws("run.sh"), "#!/bin/sh\necho hi\n", 0755);
  fs::create_directories(ws("sub"));
  // The carriage return and the capitals are there to be lost: a line-end conversion or a filter
  // that changed case would store other bytes than these.
  testkit::writeFile(ws("sub/plain.txt"), "Mixed Case\r\n", 0644);
  fs::remove(ws("gone.txt"));

  // The answer lists the paths in the order asked, cleaned up: "./sub//plain.txt" comes back as
  // "sub/plain.txt". A deleted tracked file counts as staged too.
  EXPECT_EQ(call("git.add", R"({"paths":["run.sh","./sub//plain.txt","gone.txt"]})"),
            R"({"count":3,"staged_paths":["run.sh","sub/plain.txt","gone.txt"]})");
  // Checked before the repo_.git() calls below, because plain Git could run planted programs
  // itself.
  EXPECT_EQ(markersThatRan(markers), std::vector<std::string>{});
  const std::string staged = repo_.git({"ls-files", "--stage"});
  EXPECT_NE(staged.find("100755 "), std::string::npos) << staged;
  EXPECT_NE(staged.find("\trun.sh\n"), std::string::npos) << staged;
  EXPECT_EQ(staged.find("gone.txt"), std::string::npos) << staged;
  // Each line of this listing starts with the file mode, so seven characters hold the mode and a
  // space.
  EXPECT_EQ(repo_.git({"ls-files", "--stage", "--", "run.sh"}).substr(0, 7), "100755 ");
  EXPECT_EQ(repo_.git({"ls-files", "--stage", "--", "sub/plain.txt"}).substr(0, 7), "100644 ");
  // ":sub/plain.txt" names the blob in the index, so this reads what was staged and not the file
  // on disk.
  EXPECT_EQ(repo_.git({"cat-file", "blob", ":sub/plain.txt"}), "Mixed Case\r\n");
  // --no-renames keeps Git from pairing the deleted file with an added one, which would change the
  // letters.
  EXPECT_EQ(repo_.git({"diff", "--cached", "--name-status", "--no-renames"}),
            "D\tgone.txt\nA\trun.sh\nA\tsub/plain.txt\n");
}

TEST_F(GitTools, PathsAreRefusedBeforeAnyGitRuns) {
  fs::create_directories(dir_.join("outside"));
  testkit::writeFile(dir_.join("outside/f"), "outside\n");
  fs::create_symlink(dir_.join("outside"), ws("out"));
  // Points to a regular tracked file inside the repository and is still refused: the link itself
  // is judged, not its target.
  fs::create_symlink("tracked.txt", ws("link.txt"));
  fs::create_directories(ws("dir"));
  std::string many = R"({"paths":[)";
  // 129 values, one above the limit. They all name the same file, so the limit counts values and
  // not distinct paths.
  for (int i = 0; i < 129; ++i) many += std::string(i ? "," : "") + "\"tracked.txt\"";
  many += "]}";

  struct Case {
    std::string tool, arguments, answer;
  };
  // One bad path refuses the whole call, even after a good one. Pathspec magic is also found
  // behind a leading "./", and "../repo/tracked.txt" is refused although it leads back into this
  // same repository. A message of blanks is empty once trimmed, and 4097 characters is one too
  // many.
  const Case cases[] = {
      {"git.add", many, "path_invalid: Git paths must contain between 1 and 128 values"},
      {"git.add", R"({"paths":[]})", "path_invalid: Git paths must contain between 1 and 128 values"},
      {"git.add", "{}", "path_invalid: Git paths must contain between 1 and 128 values"},
      {"git.add", R"({"paths":["tracked.txt",":(glob)*"]})", "path_invalid: Git pathspec magic is unavailable"},
      {"git.add", R"({"paths":["./:!tracked.txt"]})", "path_invalid: Git pathspec magic is unavailable"},
      {"git.diff", R"({"paths":[":(icase)TRACKED.TXT"]})", "path_invalid: Git pathspec magic is unavailable"},
      {"git.add", R"({"paths":[".git/config"]})", "path_private: workspace private metadata is unavailable"},
      {"git.add", R"({"paths":["../repo/tracked.txt"]})",
       "path_outside_workspace: workspace path escapes the leased root"},
      {"git.add", R"({"paths":["out/f"]})", "path_outside_workspace: git.add path escapes the leased root"},
      {"git.add", R"({"paths":["link.txt"]})",
       "path_invalid: git.add accepts regular files or deleted tracked paths"},
      {"git.add", R"({"paths":["dir"]})", "path_invalid: git.add accepts regular files or deleted tracked paths"},
      {"git.commit", R"({"message":" \n\t "})", "commit_message_invalid: commit message must contain 1 to 4096 characters"},
      {"git.commit", R"({"message":")" + std::string(4097, 'm') + "\"}",
       "commit_message_invalid: commit message must contain 1 to 4096 characters"},
      {"git.commit", R"({"message":"a\u0000b"})",
       "commit_message_invalid: commit message must contain 1 to 4096 characters"},
      {"git.log", R"({"limit":101})", "log_limit_invalid: git.log limit must be between 1 and 100"},
      {"git.log", R"({"limit":-1})", "log_limit_invalid: git.log limit must be between 1 and 100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.tool, c.arguments), c.answer) << c.tool << " " << c.arguments.substr(0, 60);
  }
  // Holds for all cases together, so even the lookup of the configuration's filters must not come
  // before these checks.
  EXPECT_EQ(gitStarts(), 0u);
}

TEST_F(GitTools, CommitCarriesTheBotIdentityAndRunsNoHookOrPager) {
  // The repository gets an identity of its own, so a commit that fell back on the configuration
  // would show this name in the log below.
  repo_.git({"config", "user.name", "Repository User"});
  repo_.git({"config", "user.email", "user@example.invalid"});
  const auto markers = repo_.armMarkerPrograms(dir_.join("markers"));
  // Leaves a marker and then passes its input on, so a pager that did run would not be noticed
  // from the output alone.
  testkit::writeFile(dir_.join("markers/pager"), "#!/bin/sh\ntouch '" + dir_.join("markers/pager-ran") + "'\ncat\n",
                     0755);
  repo_.git({"config", "core.pager", dir_.join("markers/pager")});
  testkit::writeFile(ws("new.txt"), "new\n");

  EXPECT_EQ(call("git.add", R"({"paths":["new.txt"]})"), R"({"count":1,"staged_paths":["new.txt"]})");
  // The message has blanks around it, and the log below shows it stored without them. An error
  // answer is not JSON, so parsing fails and the ASSERT stops before the fields are read.
  auto answer = base::json::parse(call("git.commit", R"({"message":"  add new file\n\n"})"));
  ASSERT_TRUE(answer && answer->is_object()) << call("git.status", "{}");
  EXPECT_EQ((*answer)["head_oid"], repo_.head());
  EXPECT_TRUE((*answer)["summary"].get<std::string>().starts_with("[main ")) << (*answer)["summary"];
  EXPECT_EQ(markersThatRan(markers), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir_.join("markers/pager-ran")));
  // Prints author, committer and raw message, since Git takes the two identities from separate
  // settings. The message ends in a line feed of its own, and log adds another.
  EXPECT_EQ(repo_.git({"log", "-1", "--format=%an <%ae>|%cn <%ce>|%B"}),
            "talvendo-integration-app[bot] <talvendo-integration-app[bot]@users.noreply.github.com>|"
            "talvendo-integration-app[bot] <talvendo-integration-app[bot]@users.noreply.github.com>|add new file\n\n");

  // 4096 bytes after trimming is the longest message.
  testkit::writeFile(ws("second.txt"), "second\n");
  EXPECT_EQ(call("git.add", R"({"paths":["second.txt"]})"), R"({"count":1,"staged_paths":["second.txt"]})");
  // 4098 characters are sent, a blank on each side of 4096, and accepted, so the length is
  // measured after trimming.
  answer = base::json::parse(call("git.commit", R"({"message":" )" + std::string(4096, 'm') + " \"}"));
  ASSERT_TRUE(answer && answer->is_object());
  EXPECT_EQ(repo_.git({"log", "-1", "--format=%B"}), std::string(4096, 'm') + "\n\n");
}

// A nested repository the agent planted brings its own filter, fsmonitor
// and hooks; no tool may make Git look into it, even when .gitmodules asks.
TEST_F(GitTools, ANestedRepositoryRunsNoneOfItsPrograms) {
  const auto markers = repo_.plantNestedRepository("sub", dir_.join("markers"));
  // One changed file and one new one give diff, add and commit something to work on.
  testkit::writeFile(ws("tracked.txt"), "changed\n");
  testkit::writeFile(ws("new.txt"), "new\n");
  // The order matters: the add has to come before the commit, which would otherwise have nothing
  // staged and answer git_failed.
  for (const auto& [tool, arguments] : std::vector<std::pair<std::string, std::string>>{
           {"git.status", "{}"},
           {"git.diff", "{}"},
           {"git.diff", R"({"staged":true})"},
           {"git.diff", R"({"paths":["sub"]})"},
           {"git.add", R"({"paths":["new.txt","tracked.txt"]})"},
           {"git.commit", R"({"message":"beside a nested repository"})"},
           {"git.log", "{}"},
       }) {
    const std::string answer = call(tool, arguments);
    EXPECT_EQ(answer.find("git_failed"), std::string::npos) << tool << ": " << answer;
    // Checked after each call, so that a marker is blamed on the tool that left it.
    EXPECT_EQ(markersThatRan(markers), std::vector<std::string>{}) << tool << " " << arguments;
  }
  // The fixture is armed: plain Git runs the planted filter.
  repo_.git({"status", "--porcelain"});
  // Comes last because markers stay once made. Without this check the loop above would pass just
  // as well with a fixture whose programs could never run.
  const auto ran = markersThatRan(markers);
  EXPECT_NE(std::find(ran.begin(), ran.end(), "filter-ran"), ran.end());
}

// The configuration's filter names are asked of Git once, and again only
// after a configuration file changed: a filter added later is still off.
TEST_F(GitTools, ConfigurationIsAskedAgainOnlyAfterItChanged) {
  EXPECT_EQ(call("git.status", "{}"), R"({"status":"## main\n"})");
  // Two starts: one asks the configuration for filter names, one runs the status. The next call
  // needs only its own, making 3, and the changed configuration costs two again, making 5.
  EXPECT_EQ(gitStarts(), 2u);
  EXPECT_EQ(call("git.status", "{}"), R"({"status":"## main\n"})");
  EXPECT_EQ(gitStarts(), 3u);
  // Changes the configuration through plain Git, which adds nothing to the count.
  const auto markers = repo_.armMarkerPrograms(dir_.join("markers"));
  // As long as the old content, 8 bytes, so Git cannot tell from the size and has to read the
  // file, which is when a filter would run.
  testkit::writeFile(ws("tracked.txt"), "TRACKED\n");
  EXPECT_EQ(call("git.status", "{}"), R"({"status":"## main\n M tracked.txt\n"})");
  EXPECT_EQ(gitStarts(), 5u);
  EXPECT_EQ(markersThatRan(markers), std::vector<std::string>{});
}

TEST_F(GitTools, CommitAddressIsASetting) {
  runnertools::Policy policy;
  policy.CodeExecEnabled = true;
  for (const auto& tool : kGitTools) policy.AllowedTools[tool] = true;
  // Replaces the fixture's executor, so call() below uses the one with the address set.
  executor_ = MUST(Executor::create(repo_.dir(), nullptr, policy, {"bot@example.invalid"}));
  testkit::writeFile(ws("new.txt"), "new\n");
  EXPECT_EQ(call("git.add", R"({"paths":["new.txt"]})"), R"({"count":1,"staged_paths":["new.txt"]})");
  ASSERT_TRUE(base::json::parse(call("git.commit", R"({"message":"with a set address"})")));
  // The address changes for author and committer alike, while the name stays the same.
  EXPECT_EQ(repo_.git({"log", "-1", "--format=%an <%ae>|%ce"}),
            "talvendo-integration-app[bot] <bot@example.invalid>|bot@example.invalid\n");

  // The first value would add a section of its own if it were written into a configuration file.
  // The second needs the explicit length 3, because a string built from the literal alone would
  // end at the NUL. The third is one character over the limit.
  for (const std::string& bad :
       {std::string("a@b\n[core]\n\thooksPath = /tmp"), std::string("a\0b", 3), std::string(255, 'a')}) {
    auto refused = Executor::create(repo_.dir(), nullptr, policy, {bad});
    // An executor that was created after all gives an empty string here, which fails the
    // comparison.
    EXPECT_EQ(refused ? "" : refused.error().text(), "commit e-mail address is invalid") << bad;
  }
  // 254 characters pass even without an @, so the form of an address is not what is checked.
  EXPECT_TRUE(Executor::create(repo_.dir(), nullptr, policy, {std::string(254, 'a')}));
}

TEST_F(GitTools, LogDiffAndStatusAnswerGitsOutput) {
  const std::string head = repo_.head();
  // A limit of 0 stands for the default, 20, as the answer shows; -1 and 101 are refused in the
  // test above.
  auto log = base::json::parse(call("git.log", R"({"limit":0})"));
  ASSERT_TRUE(log && log->is_object());
  EXPECT_EQ((*log)["limit"], 20);
  const std::string lines = (*log)["log"];
  // The newest commit comes first. Each line starts with the full commit id and ends with the
  // subject, separated by tabs.
  EXPECT_TRUE(lines.starts_with(head + "\t") && lines.find("\tsecond\n") != std::string::npos) << lines;
  EXPECT_TRUE(lines.ends_with("\tfirst\n")) << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
  // 20 characters are the fixed start, 18 long, and the first two of the commit id.
  EXPECT_EQ(call("git.log", R"({"limit":1})").substr(0, 20), R"({"limit":1,"log":")" + head.substr(0, 2));

  testkit::writeFile(ws("tracked.txt"), "changed\n");
  fs::create_directories(ws("new dir"));
  testkit::writeFile(ws("new dir/u.txt"), "u\n");
  // The new file is listed by itself and not just as its directory. Git puts quotes around a path
  // with a space, and JSON escapes them.
  EXPECT_EQ(call("git.status", "{}"), R"({"status":"## main\n M tracked.txt\n?? \"new dir/u.txt\"\n"})");
  // The ids in the index line depend only on the two contents, so they are the same in every run.
  EXPECT_EQ(call("git.diff", R"({"paths":["tracked.txt"]})"),
            R"({"diff":"diff --git a/tracked.txt b/tracked.txt\nindex 93a9e06..5ea2ed4 100644\n)"
            R"(--- a/tracked.txt\n+++ b/tracked.txt\n@@ -1 +1 @@\n-tracked\n+changed\n","staged":false})");
  // The change above is not staged, and an empty diff is an answer, not an error.
  EXPECT_EQ(call("git.diff", R"({"staged":true})"), R"({"diff":"","staged":true})");
}

TEST_F(GitTools, OutputOneByteOverTheBoundFailsEvenWhenGitSucceeded) {
  testkit::writeFile(ws("a.txt"), "a\n");
  // "## main\n?? a.txt\n" is 17 bytes.
  rebuild(17);
  EXPECT_EQ(call("git.status", "{}"), R"({"status":"## main\n?? a.txt\n"})");
  // The same output is now one byte too long, and the call fails outright instead of returning the
  // first 16 bytes.
  rebuild(16);
  EXPECT_EQ(call("git.status", "{}"), "git_output_exceeded: local Git output exceeded its bound");
  // A failing Git over the bound reports the bound too; within it, the failure.
  EXPECT_EQ(call("git.commit", R"({"message":"nothing staged"})"),
            "git_output_exceeded: local Git output exceeded its bound");
  // With the default bound back, the same failing commit shows its own error, so the answer above
  // came from the bound.
  rebuild(0);
  EXPECT_EQ(call("git.commit", R"({"message":"nothing staged"})"), "git_failed: local Git operation failed");
}

TEST_F(GitTools, GitSeesOnlyItsFixedEnvironment) {
  testkit::GitRepo other(dir_.join("other"));
  // Sets variables that would point Git at another repository or hand it a secret, and fixes or
  // clears those that may differ between machines, so that the exact comparison below does not
  // depend on where the test runs.
  testkit::ScopedEnv env({{"HOME", dir_.join("home")},
                          {"GIT_DIR", other.dir() + "/.git"},
                          {"GIT_WORK_TREE", other.dir()},
                          {"GIT_INDEX_FILE", dir_.join("index")},
                          {"LANG", "C.UTF-8"},
                          {"LC_ALL", std::nullopt},
                          {"LC_CTYPE", std::nullopt},
                          {"PATHEXT", std::nullopt},
                          {"SystemRoot", std::nullopt},
                          {"TEMP", std::nullopt},
                          {"TMP", std::nullopt},
                          {"TMPDIR", "/tmp"},
                          {"WINDIR", std::nullopt},
                          {"SECRET_TOKEN", "s3cret"}});
  EXPECT_EQ(call("git.status", "{}"), R"({"status":"## main\n"})");
  std::set<std::string> seen;
  // The recording is overwritten at each start, so this is the environment of the last Git the
  // call ran, the status itself.
  std::istringstream in(testkit::readFile(dir_.join("env")));
  for (std::string line; std::getline(in, line);) {
    // The name is used only for the filter; the whole line goes into the set, so the values are
    // compared too.
    const std::string name = line.substr(0, line.find('='));
    // What the recording shell itself adds.
    if (name != "PWD" && name != "OLDPWD" && name != "SHLVL" && name != "_") seen.insert(line);
  }
  // Compared as a whole set: HOME, the GIT_ variables from above or the token would fail it by
  // being there. LANG, PATH and TMPDIR are the ones passed on from the caller.
  EXPECT_EQ(seen, (std::set<std::string>{"GIT_ASKPASS=/bin/false", "GIT_CONFIG_GLOBAL=/dev/null",
                                         "GIT_CONFIG_NOSYSTEM=1", "GIT_PAGER=cat", "GIT_TERMINAL_PROMPT=0",
                                         "LANG=C.UTF-8", "PAGER=cat", "PATH=" + recordingPath(),
                                         "SSH_ASKPASS=/bin/false", "TMPDIR=/tmp"}));
}

TEST(GitToolsWithoutMetadata, EveryToolAnswersGitUnavailable) {
  testkit::TempDir dir;
  runnertools::Policy policy;
  policy.CodeExecEnabled = true;
  for (const auto& tool : kGitTools) policy.AllowedTools[tool] = true;
  // Creating an executor over a directory without a repository succeeds; the missing metadata only
  // shows when a Git tool is called.
  auto executor = MUST(Executor::create(dir.str(), nullptr, policy));
  for (const auto& [tool, arguments] : std::vector<std::pair<std::string, std::string>>{
           {"git.status", "{}"}, {"git.diff", "{}"}, {"git.log", "{}"}, {"git.commit", R"({"message":"m"})"}}) {
    auto result = executor->execute(base::Context::background(), tool, arguments);
    ASSERT_FALSE(result) << tool;
    EXPECT_EQ(result.error().Code + ": " + result.error().Message, "git_unavailable: local Git metadata is unavailable")
        << tool;
  }
}

}  // namespace
