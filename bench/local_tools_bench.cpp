// The local tool server against the raw tools, in the same run:
// - a workspace.read_file of a small file through a real session's socket
//   against a minimal one-thread server making the same checks (framing,
//   strict decoding, token, replay guard, then the executor's policy gate
//   and read), against a Unix-socket echo of the same request bytes (one
//   connection each, as the protocol has it), and against the tool called
//   directly;
// - workspace.search over a tree of 10,000 files against `git grep -F` on
//   the same tree, and over a clone of this project against `git grep -F`
//   in that clone;
// - git.status called directly on a small repository against a plain
//   `git status --porcelain` there, and against the former form (the
//   configuration query before every status, two processes).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/process.h"
#include "line_server.h"
#include "ratio_reporter.h"
#include "runnertools/executor.h"
#include "runnertools/session.h"
#include "unix_round_trip.h"

namespace {

constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 100;

class NoCommands final : public runnertools::CommandRunner {
 public:
  runnertools::CommandOutcome Run(const base::Context&, const runnertools::CommandSpec&) const override {
    return {{}, runnertools::commandRunnerError("command_invalid", "no commands in this benchmark")};
  }
};

using bench::EchoServer;
using bench::MinimalServer;
using bench::roundTrip;

struct Fixture {
  std::string dir;
  std::string workspace;
  std::string repository;  // small, for the Git tools
  std::string project;     // a clone of this project, a workspace of its own
  std::shared_ptr<runnertools::Executor> gitExecutor;
  std::shared_ptr<runnertools::Executor> projectExecutor;
  std::unique_ptr<runnertools::Session> session;
  std::shared_ptr<runnertools::Executor> executor;
  std::unique_ptr<EchoServer> echo;
  std::unique_ptr<MinimalServer> minimal;
  uint64_t nextRequest = 0;

  std::string readRequest() {
    return R"({"protocol_version":"runner-local-tools-v2","request_id":"r)" + std::to_string(++nextRequest) +
           R"(","authorization":")" + session->authorization() +
           R"(","tool_name":"workspace.read_file","arguments":{"path":"small.txt"}})" + "\n";
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool gitIn(const std::string& dir, const std::vector<std::string>& args) {
  base::ProcessOptions p;
  p.argv = {"git", "-C", dir};
  p.argv.insert(p.argv.end(), args.begin(), args.end());
  auto r = base::runProcess(base::Context::background(), p);
  return r && r->success();
}

bool git(const std::vector<std::string>& args) { return gitIn(fixture().workspace, args); }

// A committed repository of twenty small files.
bool makeRepository() {
  const std::string& dir = fixture().repository;
  std::filesystem::create_directories(dir);
  for (int i = 0; i < 20; ++i) std::ofstream(dir + "/f" + std::to_string(i) + ".txt") << "file " << i << "\n";
  return gitIn(dir, {"init", "-q"}) && gitIn(dir, {"add", "-A"}) &&
         gitIn(dir, {"-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q", "-m", "one"});
}

// A Git work tree with a small file and 10,000 files of text, ten of which
// hold the needle.
bool makeTree() {
  std::ofstream(fixture().workspace + "/small.txt") << "a small file the round trip reads\n";
  std::string text;
  for (int line = 0; line < 20; ++line) text += "line " + std::to_string(line) + " of some ordinary source text\n";
  for (int d = 0; d < kDirectories; ++d) {
    const std::string sub = fixture().workspace + "/tree/d" + std::to_string(d);
    std::filesystem::create_directories(sub);
    for (int f = 0; f < kFilesPerDirectory; ++f) {
      std::ofstream out(sub + "/f" + std::to_string(f) + ".txt");
      out << text;
      if (f == 0 && d % 10 == 0) out << "the needle is here\n";
    }
  }
  return git({"init", "-q"}) && git({"add", "-A"});
}

// A clone of this project as an agent's workspace: source text as the tools
// meet it, its .git at the top where searches leave it out.
bool cloneProject() {
  return gitIn(fixture().dir, {"clone", "-q", "--no-hardlinks", QS_SOURCE_DIR, "project"});
}

bool setUp() {
  Fixture& f = fixture();
  const char* tmp = ::getenv("TMPDIR");
  f.dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/local-tools-bench-XXXXXX";
  if (::mkdtemp(f.dir.data()) == nullptr) return false;
  f.workspace = f.dir + "/ws";
  std::filesystem::create_directories(f.workspace);
  f.project = f.dir + "/project";
  if (!makeTree() || !cloneProject()) return false;
  f.repository = f.dir + "/repo";
  if (!makeRepository()) return false;
  runnertools::Policy gitPolicy;
  gitPolicy.CodeExecEnabled = true;
  gitPolicy.AllowedTools = {{"git.status", true}};
  auto gitExecutor = runnertools::Executor::create(f.repository, nullptr, gitPolicy);
  if (!gitExecutor) return false;
  f.gitExecutor = std::move(*gitExecutor);
  runnertools::Policy policy;
  policy.CodeExecEnabled = true;
  policy.AllowedTools = {{"workspace.read_file", true}, {"workspace.search", true}};
  auto session =
      runnertools::Session::start(base::Context::background(), {.ControlRoot = f.dir + "/control",
                                                                .ExecutionIdentity = "bench",
                                                                .WorkspaceRoot = f.workspace,
                                                                .Policy = policy,
                                                                .CommandRunner = std::make_shared<NoCommands>()});
  auto executor = runnertools::Executor::create(f.workspace, nullptr, policy);
  auto projectExecutor = runnertools::Executor::create(f.project, nullptr, policy);
  if (!session || !executor || !projectExecutor) return false;
  f.projectExecutor = std::move(*projectExecutor);
  f.session = std::move(*session);
  f.executor = std::move(*executor);
  f.echo = std::make_unique<EchoServer>(f.dir + "/echo.sock");
  f.minimal = std::make_unique<MinimalServer>(f.dir + "/minimal.sock", f.session->authorization(), f.executor);
  return true;
}

void tearDown() {
  Fixture& f = fixture();
  f.echo.reset();
  f.minimal.reset();
  if (f.session) (void)f.session->close();
  std::error_code ignored;
  if (!f.dir.empty()) std::filesystem::remove_all(f.dir, ignored);
}

// Times workspace.read_file calls through the server at socketPath.
void readFileRoundTrips(benchmark::State& state, const std::string& socketPath, const char* failure) {
  for (auto _ : state) {
    const std::string answer = roundTrip(socketPath, fixture().readRequest());
    if (answer.find(R"("success":true)") == std::string::npos) {
      state.SkipWithError(failure);
      return;
    }
  }
}

void BM_ToolRoundTrip(benchmark::State& state) {
  readFileRoundTrips(state, fixture().session->socketPath(), "the tool call failed");
}

void BM_MinimalServerRoundTrip(benchmark::State& state) {
  readFileRoundTrips(state, fixture().dir + "/minimal.sock", "the minimal server's call failed");
}

void BM_EchoRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    const std::string request = fixture().readRequest();
    if (roundTrip(fixture().dir + "/echo.sock", request) != request) {
      state.SkipWithError("the echo differs");
      return;
    }
  }
}

void BM_ReadFileDirect(benchmark::State& state) {
  for (auto _ : state) {
    if (!fixture().executor->execute(base::Context::background(), "workspace.read_file", R"({"path":"small.txt"})")) {
      state.SkipWithError("the tool failed");
      return;
    }
  }
}

void BM_SearchTool(benchmark::State& state) {
  for (auto _ : state) {
    auto result = fixture().executor->execute(base::Context::background(), "workspace.search",
                                              R"({"query":"needle","path":"tree"})");
    if (!result || (*result)["count"] != 10) {
      state.SkipWithError("the search did not find the ten needles");
      return;
    }
  }
}

void BM_GitGrep(benchmark::State& state) {
  for (auto _ : state) {
    if (!git({"grep", "-F", "needle", "--", "tree"})) {
      state.SkipWithError("git grep failed");
      return;
    }
  }
}

void BM_GitStatusTool(benchmark::State& state) {
  for (auto _ : state) {
    if (!fixture().gitExecutor->execute(base::Context::background(), "git.status", "{}")) {
      state.SkipWithError("git.status failed");
      return;
    }
  }
}

// An identifier that most source files of the project hold. The search stops
// at the policy's match limit, as an agent's does; git grep reads every file.
constexpr const char* kProjectQuery = "Result";

void BM_SearchProject(benchmark::State& state) {
  for (auto _ : state) {
    auto result = fixture().projectExecutor->execute(base::Context::background(), "workspace.search",
                                                     std::string(R"({"query":")") + kProjectQuery + R"(","path":"."})");
    if (!result || (*result)["count"] == 0) {
      state.SkipWithError("the search of the project found nothing");
      return;
    }
  }
}

void BM_GitGrepProject(benchmark::State& state) {
  for (auto _ : state) {
    if (!gitIn(fixture().project, {"grep", "-F", kProjectQuery})) {
      state.SkipWithError("git grep failed");
      return;
    }
  }
}

void BM_GitStatusPlain(benchmark::State& state) {
  for (auto _ : state) {
    if (!gitIn(fixture().repository, {"status", "--porcelain"})) {
      state.SkipWithError("git status failed");
      return;
    }
  }
}

void BM_GitStatusQueryFirst(benchmark::State& state) {
  for (auto _ : state) {
    (void)gitIn(fixture().repository, {"config", "-z", "--name-only", "--get-regexp", "^(filter|protocol)\\."});
    if (!gitIn(fixture().repository, {"status", "--porcelain"})) {
      state.SkipWithError("git status failed");
      return;
    }
  }
}

BENCHMARK(BM_ToolRoundTrip)->Apply(bench::repeated);
BENCHMARK(BM_MinimalServerRoundTrip)->Apply(bench::repeated);
BENCHMARK(BM_EchoRoundTrip)->Apply(bench::repeated);
BENCHMARK(BM_ReadFileDirect)->Apply(bench::repeated);
BENCHMARK(BM_SearchTool)->Apply(bench::repeated);
BENCHMARK(BM_GitGrep)->Apply(bench::repeated);
BENCHMARK(BM_SearchProject)->Apply(bench::repeated);
BENCHMARK(BM_GitGrepProject)->Apply(bench::repeated);
BENCHMARK(BM_GitStatusTool)->Apply(bench::repeated);
BENCHMARK(BM_GitStatusPlain)->Apply(bench::repeated);
BENCHMARK(BM_GitStatusQueryFirst)->Apply(bench::repeated);

}  // namespace

int main(int argc, char** argv) {
  if (!setUp()) {
    std::fprintf(stderr, "local_tools_bench: cannot prepare the workspace and session\n");
    tearDown();
    return 1;
  }
  bench::runWithRatios(argc, argv, {
      bench::ratioOf("tool round trip / minimal server with the same checks", "BM_ToolRoundTrip",
                     "BM_MinimalServerRoundTrip"),
      bench::ratioOf("tool round trip / socket echo", "BM_ToolRoundTrip", "BM_EchoRoundTrip"),
      {"(tool round trip - tool called directly) / socket echo",
       [](const bench::Medians& m) {
         if (!m.contains("BM_ToolRoundTrip") || !m.contains("BM_ReadFileDirect") || !m.contains("BM_EchoRoundTrip")) {
           return 0.0;
         }
         return (m.at("BM_ToolRoundTrip") - m.at("BM_ReadFileDirect")) / m.at("BM_EchoRoundTrip");
       }},
      bench::ratioOf("workspace.search / git grep -F", "BM_SearchTool", "BM_GitGrep"),
      bench::ratioOf("workspace.search / git grep -F, this project", "BM_SearchProject", "BM_GitGrepProject"),
      bench::ratioOf("git.status / git status --porcelain", "BM_GitStatusTool", "BM_GitStatusPlain"),
      bench::ratioOf("config query + git status / git status --porcelain", "BM_GitStatusQueryFirst",
                     "BM_GitStatusPlain"),
  });
  tearDown();
  return 0;
}
