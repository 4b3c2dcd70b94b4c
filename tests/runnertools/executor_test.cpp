#include "runnertools/executor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testkit/git_repo.h"
#include "testkit/testkit.h"

namespace {

using testkit::real;

namespace fs = std::filesystem;
using runnertools::Executor;
using runnertools::Policy;

Policy allowing(std::vector<std::string> tools, std::string profile = "") {
  Policy policy;
  policy.RuntimeProfile = std::move(profile);
  policy.CodeExecEnabled = true;
  policy.ShellExecEnabled = true;
  for (auto& tool : tools) policy.AllowedTools[tool] = true;
  return policy;
}

const std::vector<std::string> kSoftwareTools = {"profile.commands",
                                                 "workspace.read_file",
                                                 "workspace.write_file",
                                                 "workspace.list_files",
                                                 "workspace.search",
                                                 "workspace.replace",
                                                 "workspace.run_command",
                                                 "test.run",
                                                 "git.status",
                                                 "git.diff",
                                                 "git.add",
                                                 "git.commit",
                                                 "git.log"};
const std::vector<std::string> kSandboxTools = {"sandbox.run",         "sandbox.package",    "sandbox.status",
                                                "sandbox.files.list",  "sandbox.files.read", "sandbox.files.write",
                                                "sandbox.files.search"};

std::string created(const std::string& root, const Policy& policy) {
  auto executor = Executor::create(root, nullptr, policy);
  return executor ? "ok" : executor.error().text();
}

// ---- construction ----

TEST(ExecutorCreate, RootIsResolvedAndMustBeADirectory) {
  testkit::TempDir dir;
  fs::create_directory(dir.join("real"));
  fs::create_directory_symlink(dir.join("real"), dir.join("link"));
  testkit::writeFile(dir.join("file"), "x");

  auto executor = Executor::create(dir.join("link"), nullptr, allowing(kSoftwareTools));
  ASSERT_TRUE(executor) << executor.error().text();
  EXPECT_EQ((*executor)->root(), real(dir.join("real")));

  EXPECT_EQ(created(dir.join("file"), allowing(kSoftwareTools)), "workspace root must be a directory");
  EXPECT_EQ(created(dir.join("missing"), allowing(kSoftwareTools)),
            "resolve workspace root symlinks: lstat " + real(dir.str()) + "/missing: no such file or directory");
}

TEST(ExecutorCreate, FindsThePrivateGitDirectoryOfARepositoryAndOfALinkedWorktree) {
  testkit::TempDir dir;
  testkit::GitRepo repo(dir.join("repo"));
  repo.commitFile("a.txt", "a\n");
  const std::string worktree = repo.addWorktree(dir.join("wt"), "feature");

  auto main = Executor::create(repo.dir(), nullptr, allowing({"git.status"}));
  ASSERT_TRUE(main) << main.error().text();
  EXPECT_EQ((*main)->gitDir(), real(repo.dir()) + "/.git");

  auto linked = Executor::create(worktree, nullptr, allowing({"git.log"}));
  ASSERT_TRUE(linked) << linked.error().text();
  EXPECT_EQ((*linked)->gitDir(), real(repo.dir()) + "/.git/worktrees/wt");

  // Without a Git tool the Git directory is not looked for.
  auto noGit = Executor::create(worktree, nullptr, allowing({"workspace.read_file"}));
  ASSERT_TRUE(noGit) << noGit.error().text();
  EXPECT_EQ((*noGit)->gitDir(), "");
}

TEST(ExecutorCreate, GitLinkRules) {
  testkit::TempDir dir;
  const std::string root = real(dir.str());
  fs::create_directories(dir.join("meta/gitdir"));
  testkit::writeFile(dir.join("meta/plain"), "x");

  struct Row {
    const char* name;
    std::string link;  // content of the ".git" file
    std::string want;  // the Git directory, or the error text
  };
  const std::vector<Row> rows = {
      {"relative with final line feed", "gitdir: meta/gitdir\n", root + "/meta/gitdir"},
      {"absolute, spaces trimmed", "  gitdir: " + root + "/meta/gitdir  \n", root + "/meta/gitdir"},
      {"empty", "", "private Git link has an invalid size"},
      {"4097 bytes", "gitdir: " + std::string(4089, 'a'), "private Git link has an invalid size"},
      {"two lines", "gitdir: meta\ngitdir", "private Git link is invalid"},
      {"carriage return", "gitdir: meta\rgitdir", "private Git link is invalid"},
      {"no prefix", "meta/gitdir", "private Git link is invalid"},
      {"prefix without space", "gitdir:meta/gitdir", "private Git link is invalid"},
      {"missing target", "gitdir: meta/none",
       "resolve private Git directory: lstat " + root + "/meta/none: no such file or directory"},
      {"target not a directory", "gitdir: meta/plain", "private Git directory is unavailable"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::writeFile(dir.join(".git"), row.link);
    auto executor = Executor::create(dir.str(), nullptr, allowing({"git.status"}));
    EXPECT_EQ(executor ? (*executor)->gitDir() : executor.error().text(), row.want);
    // A broken link matters only to Git tools.
    EXPECT_EQ(created(dir.str(), allowing({"workspace.read_file"})), "ok");
  }

  fs::remove(dir.join(".git"));
  EXPECT_EQ(created(dir.str(), allowing({"git.status"})), "ok");
  fs::create_directory_symlink(dir.join("meta/gitdir"), dir.join(".git"));
  EXPECT_EQ(created(dir.str(), allowing({"git.status"})), "private Git metadata has an unsupported type");
}

// ---- the gate and the dispatch ----

struct Call {
  const char* tool;
  std::string arguments;
  std::string code;  // "" when the call passes the gate and the decoder
  std::string message;
};

std::string outcome(Executor& executor, const Call& call) {
  auto result = executor.execute(base::Context::background(), call.tool, call.arguments);
  if (result) return "success";
  return result.error().Code + ": " + result.error().Message + (result.error().Retryable ? " (retryable)" : "");
}

void expectCalls(Executor& executor, const std::vector<Call>& calls) {
  for (const auto& call : calls) {
    SCOPED_TRACE(std::string(call.tool) + " " + call.arguments);
    const std::string got = outcome(executor, call);
    if (call.code.empty()) {
      EXPECT_TRUE(!got.starts_with("invalid_arguments") && !got.starts_with("tool_not_allowed")) << got;
    } else {
      EXPECT_EQ(got, call.code + ": " + call.message);
    }
  }
}

const std::string kSchema = "local tool arguments do not match the schema";
const std::string kTrailing = "local tool arguments contain trailing data";
const std::string kNotAllowed = "local tool is disabled by the assignment policy";

TEST(ExecutorExecute, GateAndStrictArgumentsOnTheSoftwareDevelopmentSurface) {
  testkit::TempDir dir;
  auto executor = Executor::create(
      dir.str(), nullptr,
      allowing({"workspace.read_file", "git.status", "git.diff", "git.log", "workspace.search", "profile.commands"}));
  ASSERT_TRUE(executor) << executor.error().text();
  expectCalls(**executor, {
                              {"sandbox.run", R"({"argv":["true"]})", "tool_not_allowed", kNotAllowed},
                              {"workspace.write_file", R"({"path":"a","content":""})", "tool_not_allowed", kNotAllowed},
                              {"no.such_tool", "{}", "tool_not_allowed", kNotAllowed},
                              // Refused before decoding: even malformed arguments get the gate's answer.
                              {"git.add", "{", "tool_not_allowed", kNotAllowed},
                              {"workspace.read_file", R"({"path":"a","extra":1})", "invalid_arguments", kSchema},
                              {"workspace.read_file", R"({"path":5})", "invalid_arguments", kSchema},
                              {"workspace.read_file", R"({"path":"a","offset":1.5})", "invalid_arguments", kSchema},
                              {"workspace.read_file", R"({"path":"a"} {})", "invalid_arguments", kTrailing},
                              {"workspace.read_file", R"({"path":"a"} x)", "invalid_arguments", kTrailing},
                              {"workspace.read_file", "", "invalid_arguments", kSchema},
                              {"workspace.read_file", "   ", "invalid_arguments", kSchema},
                              {"workspace.read_file", R"({"path":)", "invalid_arguments", kSchema},
                              {"workspace.read_file", "[]", "invalid_arguments", kSchema},
                              {"workspace.read_file", "{\"path\":\"a\",\"offset\":null} \n\t", "", ""},
                              {"workspace.search", R"({"query":"q","max_matches":"3"})", "invalid_arguments", kSchema},
                              {"git.status", "{}", "", ""},
                              {"git.status", "null", "", ""},
                              {"git.status", R"({"verbose":true})", "invalid_arguments", kSchema},
                              {"git.status", "[]", "invalid_arguments", kSchema},
                              {"git.status", "{} {}", "invalid_arguments", kTrailing},
                              {"profile.commands", R"({"command_id":"x"})", "invalid_arguments", kSchema},
                              {"git.diff", R"({"paths":["a"],"staged":true})", "", ""},
                              {"git.diff", R"({"paths":"a"})", "invalid_arguments", kSchema},
                              {"git.log", R"({"limit":5})", "", ""},
                              {"git.log", R"({"limit":"5"})", "invalid_arguments", kSchema},
                          });
}

TEST(ExecutorExecute, SandboxSurfaceDispatchesItsToolsAndFileAliases) {
  testkit::TempDir dir;
  auto executor = Executor::create(dir.str(), nullptr, allowing(kSandboxTools, "sandbox-v1"));
  ASSERT_TRUE(executor) << executor.error().text();
  expectCalls(**executor,
              {
                  {"workspace.read_file", R"({"path":"a"})", "tool_not_allowed", kNotAllowed},
                  {"sandbox.run", R"({"argv":["true"],"cwd":".","timeout_s":5,"env":{"A":"b"}})", "", ""},
                  {"sandbox.run", R"({"argv":["true"],"env":{"A":1}})", "invalid_arguments", kSchema},
                  {"sandbox.run", R"({"argv":["true"],"network":"on"})", "invalid_arguments", kSchema},
                  {"sandbox.package", R"({"paths":["a"],"include_input":true})", "", ""},
                  {"sandbox.package", R"({"paths":["a"],"message":"m"})", "invalid_arguments", kSchema},
                  {"sandbox.status", "null", "", ""},
                  {"sandbox.status", R"({"x":1})", "invalid_arguments", kSchema},
                  // The aliases decode exactly as the tools they stand for.
                  {"sandbox.files.read", R"({"path":"a","offset":1,"limit":2})", "", ""},
                  {"sandbox.files.read", R"({"path":"a","extra":1})", "invalid_arguments", kSchema},
                  {"sandbox.files.list", R"({"path":"a","recursive":true})", "", ""},
                  {"sandbox.files.list", R"({"path":"a","max":1})", "invalid_arguments", kSchema},
                  {"sandbox.files.write", R"({"path":"a","content":"x"} 1)", "invalid_arguments", kTrailing},
                  {"sandbox.files.search", R"({"query":"q","old_string":"x"})", "invalid_arguments", kSchema},
              });
}

TEST(ExecutorExecute, ASandboxWithoutItsPackagerCannotPackage) {
  testkit::TempDir dir;
  auto executor = Executor::create(dir.str(), nullptr, allowing({"sandbox.package"}, "sandbox-v1"));
  ASSERT_TRUE(executor) << executor.error().text();
  EXPECT_EQ(outcome(**executor, {"sandbox.package", "{}", "", ""}),
            "sandbox_package_unavailable: this sandbox cannot package results");
}

TEST(DecodeArguments, KeepsTheDecoderErrorAsCauseAndTellsAbsentFromZero) {
  runnertools::ReadFileArguments args;
  auto unknown = runnertools::decodeArguments(R"({"path":"a","extra":1})", args);
  ASSERT_FALSE(unknown);
  ASSERT_TRUE(unknown.error().Cause);
  EXPECT_EQ(unknown.error().Cause->text(), R"(json: unknown field "extra")");
  EXPECT_FALSE(unknown.error().Retryable);

  auto trailing = runnertools::decodeArguments(R"({"path":"a"}{})", args);
  ASSERT_FALSE(trailing);
  EXPECT_FALSE(trailing.error().Cause);

  ASSERT_TRUE(runnertools::decodeArguments(R"({"path":"a","offset":0})", args));
  EXPECT_EQ(args.Path, "a");
  EXPECT_EQ(args.Offset, 0);
  EXPECT_EQ(args.Limit, std::nullopt);
}

}  // namespace
