// `runner serve` running sandbox executions end to end: the fake workflow
// API hands out a sandbox assignment, the core API fake mints the runtime
// token and serves the sandbox endpoints, the TLS object store holds the
// source archive and receives the packages, and a stand-in agent runtime
// calls the sandbox tools over the local tool socket.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/json_record.h"
#include "base/process.h"
#include "base/timefmt.h"
#include "e2e/tool_agent.h"
#include "fakes/core_api.h"
#include "fakes/object_store.h"
#include "fakes/sandbox_api.h"
#include "fakes/workflow_api.h"
#include "runner/state/store.h"
#include "runnerprotocol/canonical.h"
#include "runnerprotocol/fixtures.h"
#include "testkit/background.h"
#include "testkit/binary.h"
#include "testkit/serve.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using FJson = fakes::Json;
using fakes::sandboxExecutionPath;
using fakes::sandboxReply;

// Goes through text, so the value ends up as fakes::Json whatever JSON type the testkit returns.
// Register, heartbeat and drain are all answered with this one instance.
const FJson kInstance = FJson::parse(testkit::registeredInstance().dump());

FJson tool(const std::string& name, FJson arguments = FJson::object()) {
  return {{"tool", name}, {"arguments", std::move(arguments)}};
}
// The script goes through `sh -c` so that redirections and `&&` work. The manifest then records
// three argv elements, with the whole script as the last one.
FJson run(const std::string& script) { return tool("sandbox.run", {{"argv", {"sh", "-c", script}}}); }

// The fakes, the assignment and the serve process of one test. A test first adjusts the
// assignment, the agent program or the scripts, then calls startServe, waits on what the fakes or
// the store recorded, and reads the results. The handlers capture `this` and read the assignment
// when a request comes in, so the object must stay where it is and the assignment should not
// change while a serve runs.
struct SandboxServe {
  testkit::TempDir dir;
  fakes::FakeWorkflowAPI api;
  fakes::HttpServer core;
  fakes::ObjectStore objects;
  std::unique_ptr<testkit::BackgroundProcess> serve;
  runnerprotocol::Assignment assignment = fixtures::sandboxAssignment();
  std::atomic<int> claims = 0;
  std::mutex mu;
  // Request bodies in order of arrival, guarded by mu in the handlers. The count after each push
  // numbers the package, and the last body supplies the digests that the confirmation repeats.
  std::vector<FJson> packageRequests;
  std::string runtime = e2e::kToolAgent;       // the agent runtime's program
  std::vector<std::string> serveWrapper;       // runs the serve, e.g. under lowered limits

  SandboxServe() {
    const std::string zip = dir.join("source.zip");
    base::ProcessOptions python;
    python.argv = {"python3", "-c",
                   "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                   "    z.writestr('README', 'hello\\n')\n    z.writestr('src/main.sh', 'echo main\\n')\n",
                   zip};
    EXPECT_TRUE(MUST(base::runProcess(testkit::ctx(), python)).success());
    setSource(testkit::readFile(zip));
    // A one-second heartbeat lets a test that depends on a second "running" beat get it well
    // within the 60 seconds waitFor allows.
    assignment.timings = {.heartbeat_interval_seconds = 1, .lease_timeout_seconds = 90};
    scriptControlPlane();
    scriptCoreAPI();
  }

  // Stores the archive and sets its digest and size in the assignment together. If they drifted
  // apart, a test about the archive's contents could fail on a mismatch instead.
  void setSource(const std::string& bytes) {
    objects.put("/source", bytes);
    assignment.sandbox->source.sha256 = runnerprotocol::sha256Hex(bytes);
    assignment.sandbox->source.size_bytes = static_cast<int64_t>(bytes.size());
  }

  // The worktree UUID comes from the runner, not from the fixture: a claim carries it as input,
  // and a restart must be given the one already stored. The change is made on a copy, so the
  // shared assignment keeps its own value.
  FJson assignmentJSON(const std::string& worktreeUUID) const {
    auto a = assignment;
    a.worktree_uuid = worktreeUUID;
    return FJson::parse(MUST(base::json::encode(base::json::toValue(a))));
  }
  static fakes::WorkflowScript answer(FJson data) { return fakes::WorkflowScript::completed(std::move(data)); }

  void scriptControlPlane() {
    for (const char* type : {"runner.instance-register", "runner.instance-heartbeat", "runner.instance-drain"}) {
      api.script(type, answer(kInstance));
    }
    fakes::WorkflowScript claim;
    claim.respond = [this](const FJson& input) {
      // The post-increment makes the first claim see 0 and get the assignment; later ones,
      // including those of a second serve on the same fixture, find nothing. With a claim every 50
      // ms, the same execution would otherwise be handed out again and again.
      if (claims++ > 0) return std::vector<fakes::FakeState>{{.state_data = {{"found", false}}}};
      return std::vector<fakes::FakeState>{
          {.state_data = {{"found", true},
                          {"claimable", true},
                          {"assignment", assignmentJSON(input.value("worktree_uuid", ""))}}}};
    };
    api.script("runner.execution-claim-next", claim);
    api.script("runner.execution-heartbeat", answer(FJson::object()));
    api.script("runner.execution-complete", answer({{"outcome", "completed"}}));
  }

  void scriptCoreAPI() {
    core.on("POST", fakes::runtimeTokenPath("session-1"), fakes::runtimeTokenReply("agent-token-1"));
    // Digest and size are read per request, so a setSource call made after construction still
    // reaches the reply. The `sig=secret` in the URL is the marker the first test looks for in the
    // log.
    core.on("POST", sandboxExecutionPath("execution-1", "source-download"), [this](const fakes::RecordedRequest&) {
      return sandboxReply(FJson{{"storage_object_uuid", "object-1"},
                               {"sha256", assignment.sandbox->source.sha256},
                               {"size_bytes", assignment.sandbox->source.size_bytes},
                               {"download_url", objects.url("/source?sig=secret")},
                               {"expires_at", expiry()}}
                              .dump());
    });
    // The number is taken after the push, so the first request gets package-1 with /bundle-1 and
    // /manifest-1, and the second would get package-2.
    core.on("POST", sandboxExecutionPath("execution-1", "packages"), [this](const fakes::RecordedRequest& r) {
      std::lock_guard lock(mu);
      packageRequests.push_back(FJson::parse(r.body));
      const std::string n = std::to_string(packageRequests.size());
      return sandboxReply(FJson{{"package_uuid", "package-" + n},
                               {"bundle_upload_url", objects.url("/bundle-" + n + "?sig=secret")},
                               {"manifest_upload_url", objects.url("/manifest-" + n + "?sig=secret")},
                               {"expires_at", expiry()}}
                              .dump());
    });
    // Package numbers are not known up front, so confirmations are matched by prefix and suffix:
    // `packages/package-1/complete` passes, and another POST that lands here gets a 404.
    core.on("POST", "*", [this](const fakes::RecordedRequest& r) {
      const std::string prefix = sandboxExecutionPath("execution-1", "packages/package-");
      if (r.path.rfind(prefix, 0) != 0 || !r.path.ends_with("/complete")) return fakes::Reply::json(404, "{}");
      std::lock_guard lock(mu);
      // Repeats the digests of the latest package request, whatever number the path names. This
      // relies on a package having been requested, and on each being confirmed before the next is
      // requested.
      const FJson& sent = packageRequests.back();
      return sandboxReply(FJson{{"package_uuid", "package-" + std::to_string(packageRequests.size())},
                               {"storage_object_uuid", "stored-" + std::to_string(packageRequests.size())},
                               {"sha256", sent["artifact_sha256"]},
                               {"size_bytes", sent["size_bytes"]},
                               {"manifest_storage_object_uuid", "manifest-object"},
                               {"manifest_sha256", sent["manifest_sha256"]}}
                              .dump());
    });
  }
  // Computed for each reply, so a URL handed out late in a test still has its full 300 seconds.
  static std::string expiry() { return base::formatRFC3339(base::now() + 300s); }

  std::string configHome() const { return dir.join("config"); }
  std::string sandboxes() const { return dir.join("config/quarnel-sabrel/sandboxes"); }
  // Writes the agent program, makes it executable and puts its plan beside it under the same name
  // plus ".plan". Both files are truncated, so a second serve gets its own plan; an answers file
  // from an earlier run is left as it is.
  std::string agent(const FJson& plan) const {
    const std::string path = dir.join("agent-runtime");
    std::ofstream(path, std::ios::trunc) << runtime;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    std::ofstream(path + ".plan", std::ios::trunc) << plan.dump();
    return path;
  }
  // One JSON value per line, in the order the agent got its answers. A missing file gives an empty
  // list, which is how an agent that never ran looks here. For kRawAgent each value is a string
  // that still has to be parsed.
  std::vector<FJson> answers() const {
    std::vector<FJson> out;
    std::ifstream in(dir.join("agent-runtime.answers"));
    for (std::string line; std::getline(in, line);) out.push_back(FJson::parse(line));
    return out;
  }
  // Has a side effect: through agent() it writes the program and the plan to disk, so `runtime`
  // must be set before this is called. SSL_CERT_FILE points the serve at the fake object store's
  // CA, which its TLS downloads and uploads need.
  std::map<std::string, std::optional<std::string>> environment(const FJson& plan) const {
    auto env = testkit::commandEnvironment(configHome(), api.url());
    env["QUARNEL_API_BASE_URL"] = core.url();
    env["QUARNEL_RUNNER_OUTER_CGROUP_ENFORCED"] = "true";
    env["SSL_CERT_FILE"] = objects.caFile();
    env["QUARNEL_RUNNER_RUNTIME_COMMAND"] = agent(plan);
    return env;
  }
  // The wrapper goes in front, so with prlimit the command reads `prlimit ... -- <binary> runner
  // serve ...`. The run number only picks the log file. Starting again replaces the process
  // object, so stop the earlier serve first.
  void startServe(const FJson& plan, int run = 1) {
    std::vector<std::string> argv = serveWrapper;
    // Every element is spelled as a std::string because the braced list must deduce a single
    // element type, and bare literals next to strings would not.
    for (const std::string& arg : {testkit::binaryPath(), std::string("runner"), std::string("serve"),
                                   std::string("--group"), std::string("group-1"), std::string("--allowed-root"),
                                   dir.str(), std::string("--claim-interval"), std::string("50ms"), std::string("-v")}) {
      argv.push_back(arg);
    }
    serve = std::make_unique<testkit::BackgroundProcess>(
        argv,
        testkit::environmentWith(environment(plan)),
        log(run));
  }
  std::string log(int run) const { return dir.join("serve-" + std::to_string(run) + ".log"); }
  std::string logText(int run = 1) const { return testkit::readFile(log(run)); }
  // SIGTERM must lead to a clean exit with 0. Another signal is expected to show as 128 plus its
  // number, so SIGKILL gives 137.
  void stop(int run = 1, int sig = SIGTERM) {
    serve->signal(sig);
    EXPECT_EQ(serve->wait(20s), sig == SIGTERM ? 0 : 128 + sig) << logText(run);
  }
  // std::stoi throws on an empty or missing number, so wait until the pid file exists before
  // calling this.
  void killOrphanedAgent() const {
    const pid_t pid = std::stoi(testkit::readFile(dir.join("agent-runtime.pid")));
    ::kill(pid, SIGKILL);
  }
  // Polls every 50 ms for up to 60 seconds on the steady clock, so a change of the wall clock
  // cannot shorten the wait. The condition runs many times and should have no side effects.
  bool waitFor(const std::function<bool()>& done) const {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::vector<fakes::StartCall> completions() const { return api.starts("runner.execution-complete"); }
  // Folds repeats of the same phase: preparing, running, running becomes preparing, running. Only
  // neighbours are folded, so a phase that came back later would be listed again.
  std::vector<std::string> heartbeatPhases() const {
    std::vector<std::string> out;
    for (const auto& s : api.starts("runner.execution-heartbeat")) {
      const std::string phase = s.initialData.value("phase", "");
      if (out.empty() || out.back() != phase) out.push_back(phase);
    }
    return out;
  }
  // Reads the row from the serve's own database and fails the test when it is not there. Use it
  // once the claim is known to be stored; phase() is the one to poll with.
  runner::state::LocalAssignment row() const {
    auto store = runner::state::Store::open(dir.join("config/quarnel-sabrel/runner.db"));
    EXPECT_TRUE(store) << store.error().text();
    auto r = store->assignment(base::Context::background(), "execution-1");
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : runner::state::LocalAssignment{};
  }
  // The stored phase, "" while the claim is not stored yet.
  std::string phase() const {
    // Polling may begin before the serve has created its database, so a store that does not open
    // counts as "not stored yet" and is no test failure.
    auto store = runner::state::Store::open(dir.join("config/quarnel-sabrel/runner.db"));
    if (!store) return "";
    auto r = store->assignment(base::Context::background(), "execution-1");
    return r ? r->Phase : "";
  }
  // Also true before the sandbox has been created, so on its own it proves nothing. The tests pair
  // it with a completion or an "abandoned" phase.
  bool sandboxGone() const { return !std::filesystem::exists(sandboxes() + "/execution-1"); }
};

TEST(RunnerServeSandbox, RunsASandboxToItsStoredPackageAndCompletion) {
  SandboxServe s;
  s.startServe(FJson::array({run("cat README > copy.txt && echo built > out.txt"), tool("sandbox.package")}));
  ASSERT_TRUE(s.waitFor([&] { return !s.completions().empty(); })) << s.logText();
  // Waited for separately, because the completion can be recorded while the directory still
  // exists, and stopping the serve in between would cut into the cleanup.
  ASSERT_TRUE(s.waitFor([&] { return s.sandboxGone(); })) << s.logText();
  s.stop();

  const auto answers = s.answers();
  ASSERT_EQ(answers.size(), 2u) << s.logText();
  EXPECT_EQ(answers[0]["result"]["exit_code"], 0) << answers[0].dump();
  EXPECT_EQ(answers[1]["result"]["status"], "uploaded") << answers[1].dump();
  EXPECT_EQ(answers[1]["result"]["storage_object_uuid"], "stored-1");
  EXPECT_TRUE(answers[1]["result"]["changed"]);

  // One package: its session asked for sequence 1, the bundle then the
  // manifest went up, and the package was confirmed.
  ASSERT_EQ(s.packageRequests.size(), 1u);
  EXPECT_EQ(s.packageRequests[0]["sequence"], 1);
  EXPECT_EQ(s.packageRequests[0]["runner_instance_uuid"], "instance-1");
  std::vector<std::string> paths;
  for (const auto& r : s.objects.requests()) paths.push_back(r.method + " " + r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /source", "PUT /bundle-1", "PUT /manifest-1"}));
  const std::string manifest = s.objects.object("/manifest-1").value_or("");
  EXPECT_NE(manifest.find(R"("commands":[{"argv":["sh","-c","cat README \u003e copy.txt \u0026\u0026 echo built \u003e )"
                          R"(out.txt"],"cwd":".","exit_code":0,)"),
            std::string::npos)
      << manifest;
  bool confirmed = false;
  for (const auto& r : s.core.requests()) confirmed |= r.path.ends_with("/packages/package-1/complete");
  EXPECT_TRUE(confirmed);

  // The bundle carries the agent's files.
  const std::string bundle = s.dir.join("result.bundle");
  // A bundle that never arrived becomes an empty file. Git lists no heads for that, so the check
  // below fails with it.
  testkit::writeFile(bundle, s.objects.object("/bundle-1").value_or(""));
  base::ProcessOptions list;
  list.argv = {"git", "bundle", "list-heads", bundle};
  EXPECT_NE(MUST(base::runProcess(testkit::ctx(), list)).stdoutData.find("refs/heads/sandbox"), std::string::npos);

  const auto completions = s.completions();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].initialData["outcome"], "completed") << completions[0].initialData.dump();
  EXPECT_EQ(completions[0].initialData["runner_execution_uuid"], "execution-1");
  // A coding run reports the head of its branch in the completion; a sandbox run must leave that
  // field out.
  EXPECT_FALSE(completions[0].initialData.contains("head_oid"));
  EXPECT_EQ(s.heartbeatPhases().front(), "preparing");
  EXPECT_EQ(s.row().Phase, "completed");
  EXPECT_EQ(s.logText().find("sig=secret"), std::string::npos);  // presigned URLs stay out of the log
  const auto registered = s.api.starts("runner.instance-register");
  ASSERT_FALSE(registered.empty());
  const auto caps = registered[0].initialData["capabilities"];
  EXPECT_NE(std::find(caps.begin(), caps.end(), "sandbox-v1"), caps.end()) << caps.dump();
}

// An agent that holds more idle connections to its tool socket than the
// runner has descriptors, then makes one call.
constexpr const char* kFloodingAgent = R"py(#!/usr/bin/python3
import json, os, resource, socket, sys
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
path = os.environ["QUARNEL_RUNNER_LOCAL_TOOL_SOCKET"]
idle = []
for _ in range(1100):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    idle.append(s)
# The runtime runs under a reaper the runner forked for it.
with open("/proc/%d/stat" % os.getppid()) as stat:
    runner = int(stat.read().rsplit(")", 1)[1].split()[1])
runner_threads = len(os.listdir("/proc/%d/task" % runner))
s = socket.socket(socket.AF_UNIX)
s.connect(path)
s.sendall((json.dumps({"protocol_version": os.environ["QUARNEL_RUNNER_LOCAL_TOOL_PROTOCOL"],
                       "request_id": "through", "authorization": os.environ["QUARNEL_RUNNER_LOCAL_TOOL_TOKEN"],
                       "tool_name": "sandbox.status", "arguments": {}}) + "\n").encode())
data = b""
while not data.endswith(b"\n"):
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
with open(sys.argv[0] + ".answers", "a") as out:
    out.write(data.decode())
with open(sys.argv[0] + ".threads", "w") as out:
    out.write("%d %d" % (runner, runner_threads))
)py";

TEST(RunnerServeSandbox, AnAgentFloodingItsToolSocketNeitherStopsNorStarvesIt) {
  SandboxServe s;
  s.runtime = kFloodingAgent;
  // The serve starts with a soft limit of 1024 descriptors and a hard one of 4096. The agent
  // raises its own soft limit to the hard one, which lets it hold 1100 idle connections, more than
  // 1024.
  s.serveWrapper = {"/usr/bin/prlimit", "--nofile=1024:4096", "--"};
  // The flooding agent does not read its plan, so an empty one will do.
  s.startServe(FJson::array());
  ASSERT_TRUE(s.waitFor([&] { return !s.completions().empty() && s.sandboxGone(); })) << s.logText();
  const auto answers = s.answers();
  ASSERT_EQ(answers.size(), 1u) << s.logText();
  EXPECT_TRUE(answers[0]["success"]) << answers[0].dump();
  EXPECT_EQ(answers[0]["request_id"], "through");
  // The idle connections held no threads of the runner.
  std::istringstream threads(testkit::readFile(s.dir.join("agent-runtime.threads")));
  pid_t parent = 0;
  size_t count = 0;
  threads >> parent >> count;
  // The agent took the parent of its own parent from /proc. Since prlimit executes the serve in
  // its own place, the pid is unchanged, and equality here shows that the threads counted below
  // are the serve's.
  EXPECT_EQ(parent, s.serve->pid());
  // With one thread per connection the count would be above 1100, so 64 leaves ample room for the
  // runner's regular threads.
  EXPECT_LT(count, 64u);
  EXPECT_EQ(s.completions()[0].initialData["outcome"], "completed");
  s.stop();
}

TEST(RunnerServeSandbox, AskedApprovalsGiveTheirStatuses) {
  SandboxServe s;
  s.assignment.sandbox->requester_bound = true;
  s.assignment.sandbox->package_requires_tap = true;
  const std::string approvals = sandboxExecutionPath("execution-1", "package-approvals");
  // Numbers the approvals across the whole run. The handler holds it by reference, so each new
  // request for approval gets the next id and with it the next of the three scripted statuses.
  int asked = 0;
  s.core.on("POST", approvals, [&](const fakes::RecordedRequest&) {
    return sandboxReply(FJson{{"approval_uuid", "approval-" + std::to_string(++asked)}, {"status", "pending"}}.dump());
  });
  // The first approval lapses, the second is given, the third refused.
  s.core.on("GET", approvals + "/approval-1", sandboxReply(R"({"approval_uuid":"approval-1","status":"expired"})"));
  s.core.on("GET", approvals + "/approval-2", sandboxReply(R"({"approval_uuid":"approval-2","status":"approved"})"));
  s.core.on("GET", approvals + "/approval-3", sandboxReply(R"({"approval_uuid":"approval-3","status":"denied"})"));
  s.startServe(FJson::array({run("echo one > one.txt"), tool("sandbox.package"), tool("sandbox.package"),
                            run("echo two > two.txt"), tool("sandbox.package"), tool("sandbox.package")}));
  ASSERT_TRUE(s.waitFor([&] { return !s.completions().empty() && s.sandboxGone(); })) << s.logText();
  s.stop();

  const auto answers = s.answers();
  // Indexes follow the plan: 0 and 3 are the two commands, and 1, 2, 4 and 5 are the package calls
  // checked below.
  ASSERT_EQ(answers.size(), 6u) << s.logText();
  EXPECT_EQ(answers[1]["error"]["code"], "sandbox_package_awaiting_approval") << answers[1].dump();
  EXPECT_TRUE(answers[1]["error"]["retryable"]);
  EXPECT_EQ(answers[2]["result"]["status"], "uploaded") << answers[2].dump();
  EXPECT_EQ(answers[4]["error"]["code"], "sandbox_package_denied") << answers[4].dump();
  // Calling package again after the refusal answers "unchanged", although two.txt was written
  // since the upload, and sends nothing further.
  EXPECT_EQ(answers[5]["result"]["status"], "unchanged") << answers[5].dump();
  // Only the approved package went up.
  EXPECT_EQ(s.packageRequests.size(), 1u);
  EXPECT_EQ(s.completions()[0].initialData["outcome"], "completed");
}

TEST(RunnerServeSandbox, ALostLeaseAbandonsTheRunWithoutACompletion) {
  SandboxServe s;
  std::atomic<int> running = 0;
  fakes::WorkflowScript beat;
  beat.respond = [&](const FJson& input) {
    // The phase is tested first, so only "running" beats are counted. The first of them passes and
    // the second reports the lease as ended, which means the run is certain to be under way when
    // it loses the lease.
    if (input.value("phase", "") == "running" && running++ > 0) {
      return std::vector<fakes::FakeState>{
          {.state_name = "failed", .terminal_status = "failed", .state_data = {{"error", "workspace lease is already terminal"}}}};
    }
    return std::vector<fakes::FakeState>{{}};
  };
  s.api.script("runner.execution-heartbeat", beat);
  // The agent sleeps for 600 seconds, far beyond the 60 of waitFor, so the run cannot end within
  // the test by the agent finishing.
  s.startServe(FJson::array({FJson{{"tool", "sleep"}, {"seconds", 600}}}));
  ASSERT_TRUE(s.waitFor([&] { return s.phase() == "abandoned" && s.sandboxGone(); })) << s.logText();
  s.stop();
  EXPECT_TRUE(s.completions().empty());
  EXPECT_EQ(s.row().LastErrorCode, "workspace_lease_terminal");
}

TEST(RunnerServeSandbox, ARestartOfARunningSandboxReportsItInterrupted) {
  SandboxServe s;
  s.startServe(FJson::array({FJson{{"tool", "sleep"}, {"seconds", 600}}}));
  // Both conditions are needed: the stored phase decides what the restarted runner finds, and the
  // pid file is what killOrphanedAgent reads.
  ASSERT_TRUE(s.waitFor(
      [&] { return s.phase() == "running" && std::filesystem::exists(s.dir.join("agent-runtime.pid")); })) << s.logText();
  // Shows that the workspace was there before the kill. Otherwise sandboxGone at the end could
  // hold without the second serve having removed anything.
  ASSERT_TRUE(std::filesystem::exists(s.sandboxes() + "/execution-1/workspace/README"));
  s.stop(1, SIGKILL);
  s.killOrphanedAgent();  // nothing of the killed runner stops it

  // The claim put the runner's own worktree UUID into the assignment, so the scripted lookup must
  // return that same UUID to describe the execution the store holds.
  const std::string worktree = s.row().Assignment.worktree_uuid;
  s.api.script("data.runner.execution-assignment.get",
               SandboxServe::answer({{"found", true}, {"assignment", s.assignmentJSON(worktree)}}));
  // The claim script already gave its one assignment to the first serve. A completion seen now can
  // therefore only come from the execution left in the store.
  s.startServe(FJson::array(), 2);
  ASSERT_TRUE(s.waitFor([&] { return !s.completions().empty() && s.sandboxGone(); })) << s.logText(2);
  s.stop(2);
  const FJson completion = s.completions()[0].initialData;
  EXPECT_EQ(completion["outcome"], "failed") << completion.dump();
  EXPECT_EQ(completion["failure_code"], "sandbox_interrupted");
  EXPECT_EQ(completion["failure_summary"], "the sandbox was interrupted by a runner restart");
  EXPECT_EQ(s.row().Phase, "failed");
}

// A store that refuses the "running" write once (a trigger stands in for a
// failing disk) and then takes writes again: the write is tried again within
// the grace, and the execution runs to its completion.
TEST(RunnerServeSandbox, ARunningWriteRefusedForAWhileIsTriedAgainAndTheRunCompletes) {
  SandboxServe s;
  const std::string db = s.dir.join("config/quarnel-sabrel/runner.db");
  // Opening the store creates the database before any serve runs; the trigger below needs its
  // assignments table to exist.
  ASSERT_TRUE(runner::state::Store::open(db));
  // ASSERT_TRUE returns from the lambda only. A failed statement marks the test as failed, but the
  // test body carries on after the call.
  auto sql = [&](const std::string& statement) {
    base::ProcessOptions options;
    options.argv = {"sqlite3", db, statement};
    auto ran = base::runProcess(base::Context::background(), options);
    ASSERT_TRUE(ran && ran->success()) << statement;
  };
  // Refuses only updates that set the phase to "running". Other writes still succeed, so the claim
  // is stored and the run gets as far as the step under test.
  sql("CREATE TRIGGER fault BEFORE UPDATE OF local_phase ON assignments WHEN NEW.local_phase = 'running' "
      "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
  s.startServe(FJson::array({run("echo built > out.txt")}));
  // Also stops on a completion, so a run that got past the trigger fails at the assertion below
  // right away instead of after the full 60 seconds.
  ASSERT_TRUE(s.waitFor([&] {
    return s.logText().find("runner store step deferred, retrying in 1s (execution=execution-1)") !=
               std::string::npos ||
           !s.completions().empty();
  })) << s.logText();
  ASSERT_TRUE(s.completions().empty()) << s.logText();
  sql("DROP TRIGGER fault;");
  ASSERT_TRUE(s.waitFor([&] { return !s.completions().empty() && s.sandboxGone(); })) << s.logText();
  s.stop();
  const FJson completion = s.completions()[0].initialData;
  EXPECT_EQ(completion["outcome"], "completed") << completion.dump() << s.logText();
  EXPECT_EQ(s.row().Phase, "completed");
}

// An agent that writes its own request lines: each step of its plan names
// the request id, whether the session token or a wrong one goes with it, and
// whether data trails the request. Every answer is kept as sent, as a JSON
// string (an empty one when the connection closed without an answer).
constexpr const char* kRawAgent = R"py(#!/usr/bin/python3
import json, os, socket, sys
plan, answers = json.load(open(sys.argv[0] + ".plan")), open(sys.argv[0] + ".answers", "a")
token = os.environ["QUARNEL_RUNNER_LOCAL_TOOL_TOKEN"]
for step in plan:
    s = socket.socket(socket.AF_UNIX)
    s.connect(os.environ["QUARNEL_RUNNER_LOCAL_TOOL_SOCKET"])
    line = json.dumps({"protocol_version": os.environ["QUARNEL_RUNNER_LOCAL_TOOL_PROTOCOL"],
                       "request_id": step["id"], "authorization": token if step.get("token", True) else "w" * 64,
                       "tool_name": step["tool"], "arguments": step["arguments"]})
    s.sendall((line + ("{}" if step.get("trailing") else "") + "\n").encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    answers.write(json.dumps(data.decode()) + "\n")
    answers.flush()
)py";

// A session whose answers may be shorter than its requests (the policy
// allows it) and an agent that sends numbers and ids at their edges: every
// answer stays within the bound, and a timeout the agent names far past the
// limit is refused instead of wrapping into a deadline already past.
TEST(RunnerServeSandbox, HostileNumbersAndIdsGetAnswersWithinTheResponseBound) {
  SandboxServe s;
  constexpr size_t kBound = 600;
  // Requests may be far longer than answers: an id of 3000 characters fits into a request of 65536
  // bytes, but an answer repeating it cannot fit into 600.
  s.assignment.local_tool_policy->max_request_bytes = 65536;
  s.assignment.local_tool_policy->max_response_bytes = static_cast<int64_t>(kBound);
  s.runtime = kRawAgent;
  auto sandboxRun = [](const std::string& id, FJson timeout, bool token = true) {
    return FJson{{"id", id},
                 {"token", token},
                 {"tool", "sandbox.run"},
                 {"arguments", {{"argv", {"sh", "-c", "echo ran >> ran.txt"}}, {"timeout_s", std::move(timeout)}}}};
  };
  const std::string longID(3000, 'x');
  // The answers are checked by position, so keep the order. 10000000000 seconds are 1e19
  // nanoseconds, above the int64 maximum of about 9.22e18, so a careless conversion would wrap.
  // 901 and 900 sit on either side of the limit, and big-output prints 4000 bytes against a bound
  // of 600.
  FJson plan = FJson::array({
      sandboxRun("t-1e10", 10000000000LL),
      sandboxRun("t-max", std::numeric_limits<int64_t>::max()),
      sandboxRun("t-901", 901),
      sandboxRun("t-negative", -1),
      sandboxRun("t-no-token", 10000000000LL, false),
      FJson{{"id", longID}, {"tool", "sandbox.status"}, {"arguments", FJson::object()}},
      FJson{{"id", longID}, {"tool", "sandbox.status"}, {"arguments", FJson::object()}, {"trailing", true}},
      FJson{{"id", "big-output"},
            {"tool", "sandbox.run"},
            {"arguments", {{"argv", {"sh", "-c", "head -c 4000 /dev/zero | tr '\\0' a"}}, {"timeout_s", 900}}}},
      sandboxRun("t-900", 900),
  });
  s.startServe(plan);
  ASSERT_TRUE(s.waitFor([&] { return !s.completions().empty() && s.sandboxGone(); })) << s.logText();
  s.stop();

  std::vector<FJson> answers;
  for (const auto& raw : s.answers()) {
    const std::string line = raw.get<std::string>();
    EXPECT_LE(line.size(), kBound) << line;
    // A connection closed without an answer was recorded as an empty string, which fails here
    // instead of in the parser. The newline counts towards the bound checked above.
    ASSERT_TRUE(line.ends_with("\n")) << line;
    answers.push_back(FJson::parse(line));
  }
  ASSERT_EQ(answers.size(), plan.size()) << s.logText();
  // Joins code and request id with a space, so an answer whose id was dropped reads
  // "response_too_large " with the space at its end.
  auto code = [&](size_t i) {
    return answers[i]["error"].value("code", "") + " " + answers[i]["request_id"].get<std::string>();
  };
  const std::string refused = "timeout_s must be between 1 and 900";
  for (size_t i : {0, 1, 2, 3}) {
    EXPECT_EQ(code(i), "invalid_arguments " + plan[i]["id"].get<std::string>()) << answers[i].dump();
    EXPECT_EQ(answers[i]["error"].value("message", ""), refused) << answers[i].dump();
  }
  // This request has both a wrong token and a timeout out of range. The answer names the token, so
  // authorization is decided before the arguments are looked at.
  EXPECT_EQ(code(4), "authorization_rejected t-no-token");
  // The long id is not a valid one: not echoed once the answer is replaced.
  EXPECT_EQ(code(5), "response_too_large ");
  EXPECT_EQ(code(6), "response_too_large ");
  EXPECT_EQ(code(7), "response_too_large big-output");
  // The largest timeout allowed is accepted, and the session still works after all the refused
  // requests before it.
  EXPECT_TRUE(answers[8]["success"]) << answers[8].dump();
  EXPECT_EQ(s.completions()[0].initialData["outcome"], "completed") << s.completions()[0].initialData.dump();
}

// Each link's own text stays inside the workspace; followed through the
// other, the second leads beside it. The run is refused before the agent
// starts.
TEST(RunnerServeSandbox, AnArchiveWhoseLinksChainOutOfTheWorkspaceIsRefused) {
  SandboxServe s;
  const std::string zip = s.dir.join("links.zip");
  base::ProcessOptions python;
  // Creator system 3 (Unix) and mode 0o120777 in the upper 16 bits mark an entry as a symlink
  // whose content is its target. By its text, d/s2 leads to d/secret. Followed on disk, d/s1 is
  // the workspace itself, and `..` from there leaves it, ending at a `secret` next to the
  // workspace.
  python.argv = {"python3", "-c",
                 "import sys, zipfile\n"
                 "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                 "    z.writestr('README', 'hello\\n')\n"
                 "    for name, target in (('d/s1', '..'), ('d/s2', 's1/../secret')):\n"
                 "        info = zipfile.ZipInfo(name)\n"
                 "        info.create_system = 3\n"
                 "        info.external_attr = 0o120777 << 16\n"
                 "        z.writestr(info, target)\n",
                 zip};
  ASSERT_TRUE(MUST(base::runProcess(testkit::ctx(), python)).success());
  // Digest and size are updated to match the new archive, so the refusal comes from its links and
  // not from a failed integrity check.
  s.setSource(testkit::readFile(zip));
  s.startServe(FJson::array({run("cat d/s2 > copy.txt")}));
  ASSERT_TRUE(s.waitFor([&] { return !s.completions().empty() && s.sandboxGone(); })) << s.logText();
  s.stop();
  const FJson completion = s.completions()[0].initialData;
  EXPECT_EQ(completion["outcome"], "failed") << completion.dump();
  EXPECT_EQ(completion["failure_code"], "sandbox_source_refused") << completion.dump();
  EXPECT_EQ(completion["failure_summary"], "archive symlink points outside the workspace") << completion.dump();
  EXPECT_FALSE(std::filesystem::exists(s.dir.join("agent-runtime.answers")));  // the agent never ran
}

}  // namespace
