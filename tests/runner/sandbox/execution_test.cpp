/*
 * Drives a whole sandbox execution against fakes and checks what the flow asked of its broker, as
 * an ordered list of strings. Harness builds a real ZIP, puts its hash and size into the
 * assignment and calls Execute. The runtime then downloads through FakeTransport, gets a token
 * from FakeIssuer and runs a scripted agent through FakeLauncher. FakeBroker records the steps and
 * supplies a manual clock, so ticks, grace periods and limits are tested without real waiting. The
 * later tests cover the tool policy, creation of the runtime and teardown of a very deep directory
 * tree.
 */
#include "runner/sandbox/execution.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "base/secrets.h"
#include "runner/diagnostics.h"
#include "runnerprotocol/canonical.h"
#include "runnerprotocol/fixtures.h"
#include "runnertools/executor.h"
#include "testkit/deep_chain.h"
#include "testkit/manual_clock.h"
#include "testkit/testkit.h"

namespace runner::sandbox {
namespace {

using runnerprotocol::Assignment;

// A ZIP of the given files, written by python3's zipfile.
void writeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
  // The script relies on %q giving a literal that Python can read: the newline ending "hello\n"
  // has to arrive escaped, or the string would break across two lines of the script.
  std::string script = "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z:\n";
  for (const auto& [name, content] : files) script += base::sprintf("    z.writestr(%q, %q)\n", name, content);
  base::ProcessOptions options;
  // With -c, Python puts "-c" in sys.argv[0], so the path lands in sys.argv[1], where the script
  // looks for it.
  options.argv = {"python3", "-c", script, path};
  auto ran = MUST(base::runProcess(testkit::ctx(), options));
  // A fatal assertion returns only from the function it stands in, which must therefore return
  // void. The caller carries on after a failure here.
  ASSERT_TRUE(ran.success()) << ran.stderrData;
}

// Serves a local archive as the download and hands out an uploader that keeps the manifests. Both
// entry points append to refs, so a run that downloads and then packages leaves two entries.
class FakeTransport : public SandboxBrokerTransport {
 public:
  std::string archive;  // copied on download
  std::optional<base::Error> downloadError;
  std::vector<SandboxExecutionRef> refs;
  std::vector<std::string> uploadedManifests;

  base::Result<> DownloadSource(const base::Context&, const SandboxExecutionRef& ref,
                                const runnerprotocol::SandboxSource&, const std::string& destination) const override {
    // The interface methods are const, yet the fake has to record. The cast is defined because the
    // tests create the object through make_shared as a non-const FakeTransport.
    const_cast<FakeTransport*>(this)->refs.push_back(ref);
    if (downloadError) return base::fail(*downloadError);
    // This overload of copy_file throws when the destination already exists, so a leftover archive
    // at that path has to be removed before the download.
    std::filesystem::copy_file(archive, destination);
    return {};
  }
  SandboxPackaging Packaging(const SandboxExecutionRef& ref) const override {
    const_cast<FakeTransport*>(this)->refs.push_back(ref);
    // The uploader holds a plain pointer back to the transport, so the transport must outlive it.
    // Harness keeps the transport in a shared_ptr for the whole test.
    auto uploader = std::make_shared<Uploader>(const_cast<FakeTransport*>(this));
    return {uploader, nullptr};
  }

 private:
  struct Uploader : SandboxArtifactUploader {
    explicit Uploader(FakeTransport* t) : transport(t) {}
    FakeTransport* transport;
    base::Result<std::string> Upload(const base::Context&, const sandboxworkspace::Package& package) override {
      transport->uploadedManifests.push_back(package.ManifestJSON);
      return std::string("object-9");
    }
  };
};

class FakeIssuer : public runner::interfaces::RuntimeTokenIssuer {
 public:
  std::optional<base::Error> error;
  std::vector<runner::interfaces::RuntimeTokenRequest> requests;
  std::string token = "agent-token";
  // Remembered as the real issuer does, when a test asks.
  bool rememberToken = false;
  base::Result<std::string> Issue(const base::Context&,
                                  const runner::interfaces::RuntimeTokenRequest& request) override {
    // The request is recorded before the error is considered, so a refused request is in the list
    // too.
    requests.push_back(request);
    if (error) return base::fail(*error);
    if (rememberToken) base::secrets::remember(token);
    return token;
  }
};

// Runs the scripted agent in the calling thread.
class FakeLauncher : public runner::interfaces::RuntimeLauncher {
 public:
  // Must be set before a run reaches the launch, because calling an empty std::function throws.
  // Tests that stop earlier, such as the restart test, leave it empty.
  std::function<runner::interfaces::RuntimeLaunchOutcome(const base::Context&,
                                                         const runner::interfaces::RuntimeLaunchRequest&)>
      agent;
  // Stays empty until Run is called, which lets a test prove that no agent was launched. It holds
  // a copy, so the request can still be inspected after the run.
  std::optional<runner::interfaces::RuntimeLaunchRequest> seen;
  runner::interfaces::RuntimeLaunchOutcome Run(const base::Context& ctx,
                                               const runner::interfaces::RuntimeLaunchRequest& request) override {
    seen = request;
    return agent(ctx, request);
  }
};

// SessionStopped keeps its default here. The flow has to see that default as stopped, since an
// outcome with false is reported as runner_local_server_shutdown_failed even when its status is
// "completed".
runner::interfaces::RuntimeLaunchOutcome completed() { return {{.Status = "completed"}, std::nullopt}; }

// Records what the broker was asked to do, in order.
class FakeBroker : public runner::interfaces::SandboxBrokerServices {
 public:
  std::shared_ptr<FakeIssuer> issuer = std::make_shared<FakeIssuer>();
  std::shared_ptr<FakeLauncher> runtime = std::make_shared<FakeLauncher>();
  // When false, the token issuer and the launcher are both null, which is how a runner without an
  // agent runtime looks to the flow.
  bool withRuntime = true;
  base::Duration timeout = std::chrono::hours(1);
  // The answer of the "running" heartbeats sent while the agent runs.
  std::function<base::Result<>()> runningBeat = [] { return base::Result<>{}; };
  // Each tick moves it on by the tick's length.
  std::shared_ptr<testkit::ManualClock> clock = std::make_shared<testkit::ManualClock>();
  // How long a tick really waits: by default until the agent ends.
  base::Duration tickWait = std::chrono::hours(1);

  FakeBroker() {
    // Manual time moves by the tick's length while the thread really waits tickWait. With the
    // default hour the wait lasts until the context ends, so a quick agent sees no tick heartbeat.
    // With 1 ms, a tick of 30 s passes almost at once. The result is dropped because either way
    // the tick is over.
    clock->onSleep([this](const base::Context& ctx, base::Duration) { (void)ctx.sleep(tickWait); });
  }

  std::vector<std::string> calls() const {
    // The copy is made under the lock, so a caller can compare the list without holding it.
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string instanceUUID() const override { return "instance-1"; }
  runner::interfaces::RuntimeTokenIssuer* tokenIssuer() const override { return withRuntime ? issuer.get() : nullptr; }
  runner::interfaces::RuntimeLauncher* launcher() const override { return withRuntime ? runtime.get() : nullptr; }
  base::Duration runtimeTimeout() const override { return timeout; }
  const base::TimeSource& time() const override { return *clock; }
  base::Result<> heartbeat(const base::Context&, std::string_view phase, const Assignment&) override {
    record("heartbeat " + std::string(phase));
    // The first "running" heartbeat succeeds whatever runningBeat says, because the post-increment
    // yields 0 for it. From the second on, runningBeat decides. Other phases do not reach the
    // counter, since the phase is compared first.
    if (phase == state::kPhaseRunning && beatsRunning_++ > 0) return runningBeat();
    return {};
  }
  std::function<void()> keepClaimAlive(const base::Context&, std::string_view phase, const Assignment&) override {
    record("keep-alive " + std::string(phase));
    // The stop function records its own call, so the lists show that the keep-alive ended before
    // the next phase was stored or a failure was reported. It captures the broker and must not
    // outlive it.
    return [this] { record("keep-alive stopped"); };
  }
  // A lost lease is recognised by this exact text, so a test that wants one has to fail its
  // heartbeat with "lease lost".
  bool leaseLost(const base::Error& err) const override { return err.text() == "lease lost"; }
  base::Result<> dropLost(const base::Context&, const Assignment&, const base::Error& refusal,
                          std::string_view code) override {
    // Dropping itself succeeds, so when a test still sees "lease lost" as the result, the error
    // came from Execute and not from here.
    record("drop " + std::string(code) + " " + refusal.text());
    return {};
  }
  void logHeartbeatDeferred(const base::Error&, const Assignment&) override { record("deferred"); }
  base::Result<> fail(const base::Context&, const base::Error& err, const Assignment&) override {
    record("fail " + diagnosticCode(err) + ": " + FailureSummary(err));
    // The error is handed back after recording, so a flow that returns this result fails with the
    // same error it reported.
    return base::fail(err);
  }
  base::Result<> storePhase(const base::Context&, const Assignment&, std::string_view phase,
                            const std::string& head) override {
    // A 40-character head is written as <head>, which keeps concrete commit ids out of the
    // expected lists. Any other value appears in quotes, so an empty one shows as ''.
    record("store " + std::string(phase) + (head.size() == 40 ? " <head>" : " '" + head + "'"));
    return {};
  }
  base::Result<> complete(const base::Context&, const Assignment&, const std::string& head) override {
    record("complete" + (head.size() == 40 ? std::string(" <head>") : " '" + head + "'"));
    return {};
  }
  base::Result<> flushOutbox(const base::Context&) override {
    record("flush");
    return {};
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  int beatsRunning_ = 0;
};

// Everything one execution needs, on a temporary directory of its own. Members are destroyed in
// reverse order, so dir goes last, after the runtime and the broker that may still use paths below
// it.
struct Harness {
  testkit::TempDir dir;
  // The resolved path is used so that later comparisons with paths reported by the runtime do not
  // fail over a symlink in the temporary directory. The directory is not created here; that is
  // left to the runtime.
  std::string root = testkit::real(dir.str()) + "/sandboxes";
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  FakeBroker broker;
  Assignment assignment = fixtures::sandboxAssignment();
  std::shared_ptr<SandboxExecutionRuntime> runtime;

  Harness() {
    transport->archive = dir.join("source.zip");
    writeZip(transport->archive, {{"src/main.c", "int main(void) { return 0; }\n"}, {"README", "hello\n"}});
    const std::string bytes = testkit::readFile(transport->archive);
    // Hash and size are taken from the archive just written. A fixed value would not do, because
    // zipfile stamps each entry with the current time and the bytes differ from run to run.
    assignment.sandbox->source.sha256 = runnerprotocol::sha256Hex(bytes);
    assignment.sandbox->source.size_bytes = static_cast<int64_t>(bytes.size());
    runtime = MUST(SandboxExecutionRuntime::create(
        {.Root = root, .Transport = transport, .ImageDigest = "sha256:" + std::string(64, 'e'), .GitBinary = ""}));
  }
  base::Result<> run(std::string_view phase = "claimed", const base::Context& ctx = testkit::ctx()) {
    return runtime->Execute(ctx, phase, assignment, broker);
  }
  // "execution-1" is the fixture's execution id. If a test changes the id, this still looks at the
  // original path.
  bool layoutGone() const { return !std::filesystem::exists(root + "/execution-1"); }
};

// The calls every run makes once its source is in place and before a token is requested. The
// keep-alive stops before "ready" is stored, and the heartbeat for "ready" follows the store.
const std::vector<std::string> kPrepared = {
    "heartbeat preparing", "keep-alive preparing", "keep-alive stopped", "store ready <head>", "heartbeat ready",
};

std::vector<std::string> prepared(std::vector<std::string> rest) {
  std::vector<std::string> all = kPrepared;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

// The run's token is masked while the run may print it and let go once its
// tool session stopped and its report was made.
TEST(SandboxExecution, TheAgentTokenIsForgottenOnceTheToolSessionStopped) {
  const struct {
    const char* name;
    bool sessionStopped;
  } cases[] = {{"stopped", true}, {"still running", false}};
  // Remembered tokens outlive a single Harness, and the second case leaves its token remembered on
  // purpose. The counter gives each case its own token, so neither can affect the other's result.
  int n = 0;
  for (const auto& c : cases) {
    Harness h;
    const std::string token = "sandbox-agent-token-" + std::to_string(++n);
    h.broker.issuer->token = token;
    h.broker.issuer->rememberToken = true;
    std::string maskedDuringRun;
    h.broker.runtime->agent = [&](auto&, const runner::interfaces::RuntimeLaunchRequest& request) {
      // Masking is tried from inside the agent, the only moment at which the token has to be
      // masked in both cases.
      maskedDuringRun = base::secrets::mask(request.AgentToken);
      return runner::interfaces::RuntimeLaunchOutcome{
          .Result = {.Status = "completed"}, .Error = std::nullopt, .SessionStopped = c.sessionStopped};
    };
    (void)h.run();
    EXPECT_EQ(maskedDuringRun, "[redacted]") << c.name;
    // After a stopped session mask() returns the token unchanged, which shows it was forgotten.
    // With the session still running the token could yet be printed, so it must stay redacted.
    EXPECT_EQ(base::secrets::mask(token), c.sessionStopped ? token : "[redacted]") << c.name;
  }
}

TEST(SandboxExecution, RunsTheAgentWithTheSandboxToolsAndCompletes) {
  Harness h;
  // A stale layout of a crashed run, with its archive, is made again.
  std::filesystem::create_directories(h.root + "/execution-1/source");
  testkit::writeFile(h.root + "/execution-1/source/upload.zip", "stale");
  std::string workspace;
  h.broker.runtime->agent = [&](const base::Context& ctx, const runner::interfaces::RuntimeLaunchRequest& request) {
    workspace = request.WorktreePath;
    EXPECT_EQ(testkit::readFile(workspace + "/README"), "hello\n");
    EXPECT_FALSE(std::filesystem::exists(h.root + "/execution-1/source/upload.zip"));
    EXPECT_TRUE(std::filesystem::is_directory(request.Sandbox->LogRoot));
    // The new file gives the packager a change to build. Without one, a plain request would come
    // back as "unchanged" and nothing would be uploaded.
    testkit::writeFile(workspace + "/out.txt", "built\n");
    auto packaged = request.Sandbox->Packager->Package(ctx, {});
    EXPECT_TRUE(packaged) << packaged.error().text();
    if (packaged) {
      EXPECT_EQ(packaged->Status, "uploaded");
    }
    return completed();
  };
  auto done = h.run();
  ASSERT_TRUE(done) << done.error().text();
  // The list is compared as a whole, so it also shows that no tick heartbeat, failure or drop took
  // place. The outbox is flushed only after the completion was recorded.
  EXPECT_EQ(h.broker.calls(), prepared({"heartbeat running", "store running <head>", "complete <head>", "flush"}));
  const auto& request = *h.broker.runtime->seen;
  EXPECT_EQ(workspace, h.root + "/execution-1/workspace");
  EXPECT_EQ(request.Sandbox->LogRoot, h.root + "/execution-1/logs");
  EXPECT_EQ(request.AgentToken, "agent-token");
  EXPECT_TRUE(request.LocalToolPolicy.isSandbox());
  ASSERT_EQ(h.broker.issuer->requests.size(), 1u);
  const auto& token = h.broker.issuer->requests[0];
  EXPECT_EQ(token.SessionUUID, "session-1");
  EXPECT_EQ(token.RunnerInstanceUUID, "instance-1");
  EXPECT_EQ(token.WorktreeUUID, "worktree-1");
  EXPECT_EQ(token.WorkspaceLeaseUUID, "");
  // The sandbox has no workspace lease, so the lease id is empty and the request has to say so
  // explicitly.
  EXPECT_TRUE(token.LeaseLess);
  // One reference comes from the download and one from the request for packaging.
  ASSERT_EQ(h.transport->refs.size(), 2u);
  EXPECT_EQ(h.transport->refs[0].RunnerExecutionUUID, "execution-1");
  EXPECT_EQ(h.transport->refs[0].RunnerInstanceUUID, "instance-1");
  EXPECT_EQ(h.transport->refs[0].WorktreeUUID, "worktree-1");
  ASSERT_EQ(h.transport->uploadedManifests.size(), 1u);
  const std::string& manifest = h.transport->uploadedManifests[0];
  // The three fields are matched as one run of text, so their order matters too. The digest is cut
  // after four characters; Harness sets it to 64 times "e".
  EXPECT_NE(manifest.find(R"("sandbox_uuid":"execution-1","source_sha256":")" + h.assignment.sandbox->source.sha256 +
                          R"(","image_digest":"sha256:eeee)"),
            std::string::npos)
      << manifest;
  EXPECT_TRUE(h.layoutGone());
  EXPECT_EQ(testkit::fileMode(h.root), 0700);
}

TEST(SandboxExecution, ReportsEachFailureAndRemovesTheLayout) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> setup;
    std::vector<std::string> calls;
  };
  // Builds a setup step that replaces the default agent with one returning a fixed outcome. The
  // outcome is captured by value in both lambdas, because the row outlives this call.
  auto agentReturns = [](runner::interfaces::RuntimeLaunchOutcome outcome) {
    return [outcome](Harness& h) { h.broker.runtime->agent = [outcome](auto&, auto&) { return outcome; }; };
  };
  // The rows follow the order of the flow, and the recorded calls show how far each one got.
  // Refusals before preparation leave a single "fail" entry, and source failures come after the
  // keep-alive was stopped. Causes such as "status 403" or "core API said no" do not reach the
  // report, which carries a fixed message instead.
  const std::vector<Case> cases = {
      {"no agent runtime",
       [](Harness& h) { h.broker.withRuntime = false; },
       {"fail sandbox_unavailable: this runner cannot run sandbox-v1 executions"}},
      {"unsafe execution id",
       [](Harness& h) { h.assignment.runner_execution_uuid = "../escape"; },
       {"fail sandbox_unavailable: sandbox execution identity is unsafe"}},
      {"download refused",
       [](Harness& h) { h.transport->downloadError = base::Error("sandbox source download failed with status 403"); },
       {"heartbeat preparing", "keep-alive preparing", "keep-alive stopped",
        "fail sandbox_source_unavailable: the sandbox upload could not be downloaded"}},
      {"archive not the frozen one",
       [](Harness& h) { h.assignment.sandbox->source.sha256 = std::string(64, 'a'); },
       {"heartbeat preparing", "keep-alive preparing", "keep-alive stopped",
        "fail sandbox_source_refused: sandbox source archive does not match its recorded SHA-256"}},
      {"token refused", [](Harness& h) { h.broker.issuer->error = base::Error("core API said no"); },
       prepared({"fail runtime_token_unavailable: runtime token could not be issued for the owned sandbox"})},
      {"agent failed", agentReturns({{}, newDiagnostic("runtime_exit_failed", "agent runtime exited unsuccessfully")}),
       prepared({"heartbeat running", "store running <head>",
                 "fail runtime_exit_failed: agent runtime exited unsuccessfully"})},
      {"agent result not completed", agentReturns({{.Status = "stopped"}, std::nullopt}),
       prepared({"heartbeat running", "store running <head>",
                 "fail runtime_result_invalid: agent runtime returned a non-completed result"})},
      // A completed run whose commands may still change the workspace is
      // not packaged.
      {"tool session did not stop",
       agentReturns({.Result = {.Status = "completed"}, .Error = std::nullopt, .SessionStopped = false}),
       prepared({"heartbeat running", "store running <head>",
                 "fail runner_local_server_shutdown_failed: runner-local server did not stop before runtime "
                 "completion"})},
  };
  for (const auto& c : cases) {
    Harness h;
    // The default agent is set before the row's setup runs, so a row may replace it. In the
    // opposite order each agentReturns row would end up with the completing agent.
    h.broker.runtime->agent = [](auto&, auto&) { return completed(); };
    c.setup(h);
    auto done = h.run();
    EXPECT_FALSE(done) << c.name;
    EXPECT_EQ(h.broker.calls(), c.calls) << c.name;
    // For the row with the unsafe id this holds from the start, since nothing is created under
    // "execution-1". For the rows that reach preparation it checks the clean-up.
    EXPECT_TRUE(h.layoutGone()) << c.name;
  }
}

TEST(SandboxExecution, ARestartPastClaimedIsReportedAsInterrupted) {
  for (std::string phase : {"preparing", "ready", "running", "verifying"}) {
    Harness h;
    std::filesystem::create_directories(h.root + "/execution-1/workspace");
    auto done = h.run(phase);
    // The fake's fail() returns the error, so a successful result shows that Execute reports the
    // interruption without passing it on to its caller.
    EXPECT_TRUE(done) << phase << ": " << done.error().text();
    EXPECT_EQ(h.broker.calls(),
              std::vector<std::string>{"fail sandbox_interrupted: the sandbox was interrupted by a runner restart"})
        << phase;
    EXPECT_TRUE(h.layoutGone()) << phase;
    // The scripted agent is left empty here, so an attempt to launch it would throw as well.
    EXPECT_FALSE(h.broker.runtime->seen) << phase;
  }
}

// The agent runs until the flow cancels it (its tool session stopping, or
// not); the flow's ticks come at once.
void agentWaitsForTheEnd(Harness& h, bool sessionStopped = true) {
  h.broker.tickWait = std::chrono::milliseconds(1);
  h.broker.runtime->agent = [sessionStopped](const base::Context& ctx,
                                             const runner::interfaces::RuntimeLaunchRequest&) {
    // Sleeps again for as long as the context is alive. The loop ends only when sleep reports that
    // the context is over, which is why the error read below has a value.
    while (ctx.sleep(std::chrono::seconds(10))) {
    }
    return runner::interfaces::RuntimeLaunchOutcome{
        .Error = newDiagnostic("runtime_exit_failed", "agent runtime exited unsuccessfully", *ctx.err()),
        .SessionStopped = sessionStopped};
  };
}

// A lost lease abandons the run without a completion; where the run's
// commands may still run, the row keeps the code that keeps the clean-ups
// away from its workspace.
TEST(SandboxExecution, ALostLeaseAbandonsTheRunWithoutACompletion) {
  for (const bool sessionStopped : {true, false}) {
    Harness h;
    agentWaitsForTheEnd(h, sessionStopped);
    // Only the tick heartbeats are affected: the first "running" heartbeat still succeeds, so the
    // agent is started before the lease is lost.
    h.broker.runningBeat = [] { return base::Result<>(base::fail("lease lost")); };
    auto done = h.run();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), "lease lost");
    const std::string drop = sessionStopped ? "drop workspace_lease_terminal lease lost"
                                            : "drop runner_local_server_shutdown_failed lease lost";
    // One refused tick is enough. There is neither a "deferred" nor a "fail" entry, so a lost
    // lease gets no grace period.
    EXPECT_EQ(h.broker.calls(), prepared({"heartbeat running", "store running <head>", "heartbeat running", drop}));
    EXPECT_TRUE(h.layoutGone());
  }
}

TEST(SandboxExecution, HeartbeatFailuresBeyondTheGraceFailTheRun) {
  Harness h;
  agentWaitsForTheEnd(h);
  h.assignment.timings = {};  // 30 s ticks and a grace of 90 s
  h.broker.runningBeat = [] { return base::Result<>(base::fail(newDiagnostic("control_plane_unavailable", "down"))); };
  auto done = h.run();
  ASSERT_FALSE(done);
  // Failures at 30, 60, 90 and 120 s are within the grace of the first,
  // 150 s ends the run.
  EXPECT_EQ(h.broker.calls(),
            prepared({"heartbeat running", "store running <head>", "heartbeat running", "deferred", "heartbeat running",
                      "deferred", "heartbeat running", "deferred", "heartbeat running", "deferred", "heartbeat running",
                      "fail control_plane_unavailable: down"}));
  // Five ticks make 150 s. The first failure is at 30 s, so the one at 120 s is exactly 90 s later
  // and still deferred, while the one at 150 s is 120 s later and ends the run. That gives four
  // "deferred" entries.
  EXPECT_EQ(h.broker.clock->sleeps(), std::vector<base::Duration>(5, std::chrono::seconds(30)));
}

TEST(SandboxExecution, OnlyTheRuntimeLimitIsReportedAsATimeout) {
  {
    // The limit counts on the broker's clock: the first tick (30 s) is
    // within it, the second is not.
    Harness h;
    agentWaitsForTheEnd(h);
    // After one tick the clock stands at 30 s, below 45 s. After the second it stands at 60 s, so
    // exactly two sleeps are expected.
    h.broker.timeout = std::chrono::seconds(45);
    ASSERT_FALSE(h.run());
    EXPECT_EQ(h.broker.calls().back(), "fail runtime_timeout: agent runtime exceeded its bounded execution time");
    EXPECT_EQ(h.broker.clock->sleeps(), std::vector<base::Duration>(2, std::chrono::seconds(30)));
  }
  {
    Harness h;
    agentWaitsForTheEnd(h);
    auto ctx = base::Context::withCancel(testkit::ctx());
    // The context is captured by value, and cancelling the copy has to cancel the run that was
    // given the original. The heartbeat itself succeeds, so the cancellation is the only reason
    // for the end.
    h.broker.runningBeat = [ctx] {
      ctx.cancel();  // the broker shuts down
      return base::Result<>{};
    };
    ASSERT_FALSE(h.run("claimed", ctx));
    // The agent returns the same outcome as in the block before, so the code has to depend on why
    // the run was ended and not on the agent's error.
    EXPECT_EQ(h.broker.calls().back(), "fail runtime_exit_failed: agent runtime exited unsuccessfully");
  }
  {
    // The child failed by itself before the limit was seen (a paused runner).
    Harness h;
    h.broker.tickWait = std::chrono::milliseconds(1);
    // The first tick of 30 s already exceeds this limit, so the limit has passed by the time the
    // agent's outcome is judged.
    h.broker.timeout = std::chrono::seconds(1);
    h.broker.runtime->agent = [](const base::Context& ctx, const runner::interfaces::RuntimeLaunchRequest&) {
      while (ctx.sleep(std::chrono::seconds(10))) {
      }
      // Unlike agentWaitsForTheEnd, no context error is attached as a cause. That marks the
      // failure as the child's own, and it must not be turned into a timeout.
      return runner::interfaces::RuntimeLaunchOutcome{
          {}, newDiagnostic("runtime_exit_failed", "agent runtime exited unsuccessfully"), true};
    };
    ASSERT_FALSE(h.run());
    EXPECT_EQ(h.broker.calls().back(), "fail runtime_exit_failed: agent runtime exited unsuccessfully");
  }
}

TEST(SandboxExecution, NarrowsTheToolPolicyToTheAssignment) {
  auto a = fixtures::sandboxAssignment();
  // git.commit is no sandbox tool and must drop out even though the assignment allows it. The two
  // others are given in reverse, and the expected list has them sorted by name.
  a.local_tool_policy->allowed_tools = {"sandbox.run", "sandbox.files.read", "git.commit"};
  a.local_tool_policy->max_file_bytes = 1000;
  a.sandbox->package_requires_tap = true;
  auto policy = sandboxToolPolicy(a);
  EXPECT_TRUE(policy.isSandbox());
  EXPECT_EQ(policy.enabledToolNames(), (std::vector<std::string>{"sandbox.files.read", "sandbox.run"}));
  EXPECT_TRUE(policy.SandboxPackageNeedsApproval);
  EXPECT_EQ(policy.MaxFileBytes, 1000);
  // The assignment's file limit of 1000 does not pull the read window down with it.
  EXPECT_EQ(policy.MaxReadWindowBytes, 32768);
}

TEST(SandboxExecution, TheRuntimeNeedsATransportAndAnAbsoluteRoot) {
  testkit::TempDir dir;
  auto transport = std::make_shared<FakeTransport>();
  // A plain file stands where the "file/root" row needs a parent directory, so creating that root
  // has to fail.
  testkit::writeFile(dir.join("file"), "");
  struct Case {
    std::string root;
    std::shared_ptr<SandboxBrokerTransport> transport;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"relative/root", transport, "sandbox runtime needs a transport and an absolute private root"},
      {dir.join("root"), nullptr, "sandbox runtime needs a transport and an absolute private root"},
      {dir.join("file/root"), transport, "sandbox private root could not be created"},
      {dir.join("a/b/./root/"), transport, ""},
  };
  for (const auto& c : cases) {
    // Image digest and Git binary are left out, so the rows test only the transport and the root.
    auto made = SandboxExecutionRuntime::create({.Root = c.root, .Transport = c.transport});
    EXPECT_EQ(made ? "" : made.error().text(), c.want) << c.root;
    if (made) {
      // The root is kept in normalised form: "a/b/./root/" loses the dot and the trailing slash.
      // Missing parents are created as well.
      EXPECT_EQ((*made)->config().Root, dir.join("a/b/root"));
      EXPECT_EQ(testkit::fileMode(dir.join("a/b/root")), 0700);
    }
  }
}

}  // namespace
}  // namespace runner::sandbox

namespace runner::sandbox {
namespace {

// An agent's command leaves a chain deeper than the runner has descriptors;
// tearing the sandbox down still removes all of it.
TEST(SandboxLayoutTest, TeardownRemovesAChainDeeperThanTheDescriptorLimit) {
  testkit::TempDir dir;
  const auto layout = MUST(sandboxLayout(dir.str(), "exec-deep"));
  MUST(layout.create());
  // The chain is built before the limit is lowered, so only the teardown has to manage with few
  // descriptors. At 12000 levels, its full path is also longer than the 4096 bytes Linux accepts
  // in one call.
  ASSERT_NO_FATAL_FAILURE(testkit::buildDeepChain(layout.Workspace, 12000));
  // The limit applies to the whole process, so the old value is kept and put back before the
  // result is checked. Otherwise later tests would run with the low one.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be restored without
  // privileges.
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // A removal that held one descriptor open per level would run out after about a thousand of the
  // 12000 levels.
  const auto removed = layout.teardown();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(removed) << removed.error().text();
  EXPECT_FALSE(std::filesystem::exists(layout.Root));
}

}  // namespace
}  // namespace runner::sandbox
