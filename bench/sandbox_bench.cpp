// The command sandbox's own cost: /bin/true through the runner (validation,
// scratch directory, prlimit and bubblewrap with the full argument vector,
// the outer control group switch on) against the very launch it makes
// (prlimit and bubblewrap with the same vector and options, prepared once)
// and against plain bubblewrap running /bin/true with the sandboxes' base
// options (runnertools::bubblewrapBaseOptions) alone, in the same run. The Landlock backend's /bin/true is
// set beside plain bubblewrap too. And a workspace.run_command of /bin/true through a session's socket
// against the steps it is made of run directly: HEAD and status, the
// sandboxed run, HEAD and status again.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/process.h"
#include "ratio_reporter.h"
#include "runnertools/bubblewrap_hardening.h"
#include "runnertools/command_sandbox.h"
#include "runnertools/session.h"

namespace {

struct Fixture {
  std::string dir;
  std::string workspace;
  std::shared_ptr<runnertools::SandboxCommandRunner> runner;
  std::shared_ptr<runnertools::SandboxCommandRunner> landlock;  // null where it cannot be made
  std::string landlockMissing;
  std::unique_ptr<runnertools::Session> session;
  uint64_t nextRequest = 0;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool git(const std::vector<std::string>& args) {
  base::ProcessOptions p;
  p.argv = {"git", "-C", fixture().workspace};
  p.argv.insert(p.argv.end(), args.begin(), args.end());
  auto r = base::runProcess(base::Context::background(), p);
  return r && r->success();
}

// A committed, clean work tree and a session whose one command is /bin/true.
bool startSession() {
  Fixture& f = fixture();
  std::ofstream(f.workspace + "/a.txt") << "a\n";
  if (!git({"init", "-q"}) || !git({"add", "a.txt"}) ||
      !git({"-c", "user.name=b", "-c", "user.email=b@example.com", "commit", "-qm", "a"})) {
    return false;
  }
  runnertools::Policy policy;
  policy.CodeExecEnabled = true;
  policy.ShellExecEnabled = true;
  policy.AllowedTools = {{"workspace.run_command", true}, {"git.status", true}};  // a Git tool gives Git access
  policy.ProfileCommands["true"] = {
      .command_id = "true", .argv = {"/bin/true"}, .timeout_seconds = 30, .max_output_bytes = 4096};
  auto session = runnertools::Session::start(base::Context::background(), {.ControlRoot = f.dir + "/control",
                                                                           .ExecutionIdentity = "bench",
                                                                           .WorkspaceRoot = f.workspace,
                                                                           .Policy = policy,
                                                                           .CommandRunner = f.runner});
  if (!session) {
    std::fprintf(stderr, "sandbox_bench: %s\n", session.error().text().c_str());
    return false;
  }
  f.session = std::move(*session);
  return true;
}

// Sends line on a new connection and reads until the peer closes it.
std::string roundTrip(const std::string& path, const std::string& line) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return "";
  if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return "";
  std::string answer;
  char buffer[8192];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  return answer;
}

bool setUp() {
  Fixture& f = fixture();
  const char* tmp = ::getenv("TMPDIR");
  f.dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/sandbox-bench-XXXXXX";
  if (::mkdtemp(f.dir.data()) == nullptr) return false;
  f.workspace = f.dir + "/ws";
  std::filesystem::create_directories(f.workspace);
  runnertools::SandboxConfig config = runnertools::defaultCommandSandboxConfig();
  config.OuterCgroupEnforced = true;
  const char* path = ::getenv("PATH");
  // The helpers are built beside the program, where the runner looks first.
  const std::string built = std::filesystem::path(QS_BINARY_PATH).parent_path().string();
  const auto helpers = runnertools::findCommandSandboxHelpers(path ? path : "", built);
  auto runner =
      runnertools::SandboxCommandRunner::create(helpers, std::string(runnertools::kBubblewrapBackend), config);
  if (!runner) {
    std::fprintf(stderr, "sandbox_bench: %s\n", runner.error().text().c_str());
    return false;
  }
  f.runner = std::make_shared<runnertools::SandboxCommandRunner>(std::move(*runner));
  auto landlock =
      runnertools::SandboxCommandRunner::create(helpers, std::string(runnertools::kLandlockBackend), config);
  if (landlock) {
    f.landlock = std::make_shared<runnertools::SandboxCommandRunner>(std::move(*landlock));
  } else {
    f.landlockMissing = landlock.error().text();
  }
  return startSession();
}

// /bin/true in the fixture's workspace.
runnertools::CommandSpec trueSpec() {
  runnertools::CommandSpec spec;
  spec.Argv = {"/bin/true"};
  spec.WorkspaceRoot = fixture().workspace;
  spec.Timeout = std::chrono::seconds(30);
  spec.MaxOutputBytes = 4096;
  return spec;
}

void runTrue(benchmark::State& state, const runnertools::SandboxCommandRunner& runner) {
  const runnertools::CommandSpec spec = trueSpec();
  for (auto _ : state) {
    auto outcome = runner.Run(base::Context::background(), spec);
    if (outcome.error || outcome.result.ExitCode != 0) {
      state.SkipWithError(outcome.error ? outcome.error->text().c_str() : "the sandboxed /bin/true failed");
      return;
    }
  }
}

void BM_SandboxRunnerTrue(benchmark::State& state) { runTrue(state, *fixture().runner); }

void BM_LandlockRunnerTrue(benchmark::State& state) {
  if (!fixture().landlock) {
    state.SkipWithError(fixture().landlockMissing.c_str());
    return;
  }
  runTrue(state, *fixture().landlock);
}

// The runner's launch vector for /bin/true, run directly: what the runner
// adds is the difference.
void BM_LaunchTrue(benchmark::State& state) {
  const runnertools::CommandSpec spec = trueSpec();
  auto command = fixture().runner->validate(spec);
  const std::string scratch = fixture().dir + "/scratch";
  std::filesystem::create_directories(scratch);
  auto plan = command ? fixture().runner->launch(*command, spec, scratch) : base::fail(command.error());
  if (!plan) {
    state.SkipWithError(plan.error().text().c_str());
    return;
  }
  base::ProcessOptions p;
  p.argv = plan->Argv;
  p.dir = command->WorkingDirectory;
  const char* path = ::getenv("PATH");
  p.env = {std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
  // Bubblewrap reads its options and its filter to the end: each run gets
  // them afresh, as descriptors 3 and 4, which the options name.
  const auto input = [](const std::string& content) {
    base::UniqueFd fd(::memfd_create("sandbox-input", MFD_CLOEXEC));
    if (fd && (!base::writeAll(fd.get(), content) || ::lseek(fd.get(), 0, SEEK_SET) != 0)) fd.reset();
    return fd;
  };
  for (auto _ : state) {
    base::UniqueFd options = input(plan->OptionsFile);
    base::UniqueFd seccomp = input(plan->SeccompFile);
    if (!options || !seccomp) {
      state.SkipWithError("the options could not be written");
      return;
    }
    p.extraFiles = {options.get(), seccomp.get()};
    auto r = base::runProcess(base::Context::background(), p);
    if (!r || !r->success()) {
      const std::string why = r ? "the launch failed: " + r->stderrData : r.error().text();
      state.SkipWithError(why.c_str());
      return;
    }
  }
}

void BM_PlainBubblewrapTrue(benchmark::State& state) {
  base::ProcessOptions p;
  // The options every sandbox starts with, as the runner builds them: a
  // floor built from its own list would drift from what is measured.
  p.argv = {"bwrap"};
  const auto base = runnertools::bubblewrapBaseOptions("bench", runnertools::defaultCommandSandboxConfig().MemoryBytes);
  p.argv.insert(p.argv.end(), base.begin(), base.end());
  p.argv.insert(p.argv.end(),
                {"--unshare-net", "--bind", fixture().workspace, "/workspace", "--chdir", "/workspace", "/bin/true"});
  for (auto _ : state) {
    auto r = base::runProcess(base::Context::background(), p);
    if (!r || !r->success()) {
      state.SkipWithError("plain bwrap failed");
      return;
    }
  }
}

void BM_RunCommandRoundTrip(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const std::string request = R"({"protocol_version":"runner-local-tools-v2","request_id":"r)" +
                                std::to_string(++f.nextRequest) + R"(","authorization":")" +
                                f.session->authorization() +
                                R"(","tool_name":"workspace.run_command","arguments":{"command_id":"true"}})" + "\n";
    const std::string answer = roundTrip(f.session->socketPath(), request);
    if (answer.find(R"("passed":true)") == std::string::npos) {
      std::fprintf(stderr, "%s\n", answer.c_str());
      state.SkipWithError("the command did not pass");
      return;
    }
  }
}

// What workspace.run_command is made of, run directly.
void BM_RunCommandSteps(benchmark::State& state) {
  const runnertools::CommandSpec spec = trueSpec();
  const auto gitState = [] {
    return git({"rev-parse", "--verify", "HEAD"}) &&
           git({"status", "--porcelain=v1", "--untracked-files=all", "--", ".", ":(exclude).talvendo"});
  };
  for (auto _ : state) {
    const bool before = gitState();
    auto outcome = fixture().runner->Run(base::Context::background(), spec);
    if (!before || outcome.error || outcome.result.ExitCode != 0 || !gitState()) {
      state.SkipWithError("a step failed");
      return;
    }
  }
}

BENCHMARK(BM_SandboxRunnerTrue)->Apply(bench::repeated);
BENCHMARK(BM_RunCommandRoundTrip)->Apply(bench::repeated);
BENCHMARK(BM_RunCommandSteps)->Apply(bench::repeated);
BENCHMARK(BM_PlainBubblewrapTrue)->Apply(bench::repeated);
BENCHMARK(BM_LaunchTrue)->Apply(bench::repeated);
BENCHMARK(BM_LandlockRunnerTrue)->Apply(bench::repeated);

}  // namespace

int main(int argc, char** argv) {
  const bool ready = setUp();
  if (ready) {
    bench::runWithRatios(argc, argv,
                         {bench::ratioOf("sandbox runner /bin/true / its prlimit + bwrap launch",
                                         "BM_SandboxRunnerTrue", "BM_LaunchTrue"),
                          bench::ratioOf("sandbox runner /bin/true / plain bwrap /bin/true", "BM_SandboxRunnerTrue",
                                         "BM_PlainBubblewrapTrue"),
                          bench::ratioOf("Landlock runner /bin/true / plain bwrap /bin/true", "BM_LandlockRunnerTrue",
                                         "BM_PlainBubblewrapTrue"),
                          bench::ratioOf("workspace.run_command /bin/true / its steps run directly",
                                         "BM_RunCommandRoundTrip", "BM_RunCommandSteps")});
  }
  if (fixture().session) (void)fixture().session->close();
  std::error_code ignored;
  if (!fixture().dir.empty()) std::filesystem::remove_all(fixture().dir, ignored);
  return ready ? 0 : 1;
}
