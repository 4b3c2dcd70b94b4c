// The start of `runner serve` run as an operator runs it: signals during the
// start, the cause of an identity failure, and what the registration
// advertises.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/process.h"
#include "base/url.h"
#include "fakes/http_server.h"
#include "testkit/background.h"
#include "testkit/binary.h"
#include "testkit/serve.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The fake control plane; registration answers after registerDelay.
Json script(std::chrono::milliseconds registerDelay) {
  Json script = testkit::instanceScript();
  script["runner.instance-register"]["delay_ms"] = registerDelay.count();
  return script;
}

struct ServeStart {
  testkit::TempDir dir;
  std::unique_ptr<testkit::FakeWorkflowProcess> fake;
  std::unique_ptr<testkit::BackgroundProcess> serve;

  std::string configHome() const { return dir.join("config"); }
  std::string startFake(const Json& script) {
    fake = std::make_unique<testkit::FakeWorkflowProcess>(dir.str(), script);
    return fake->url();
  }
  void startServe(const std::string& url, std::map<std::string, std::optional<std::string>> env = {}) {
    env.merge(testkit::commandEnvironment(configHome(), url));
    serve = std::make_unique<testkit::BackgroundProcess>(
        std::vector<std::string>{testkit::binaryPath(), "runner", "serve", "--group", "group-1", "--allowed-root",
                                 dir.str(), "-v"},
        testkit::environmentWith(env), dir.join("serve.log"));
  }
  std::string log() const { return testkit::readFile(dir.join("serve.log")); }
  std::vector<Json> starts() const { return fake->starts(); }
  bool waitForStart(const std::string& type) const { return fake->waitForStart(type); }
  void stopFake() { fake->stop(); }
  // Starts a serve against a fake that answers at once, stops it once it has
  // registered and returns the capabilities it registered with.
  Json registeredCapabilities(std::map<std::string, std::optional<std::string>> env = {}) {
    const std::string url = startFake(script(std::chrono::milliseconds(0)));
    EXPECT_FALSE(url.empty());
    startServe(url, std::move(env));
    EXPECT_TRUE(waitForStart("runner.instance-register")) << log();
    serve->signal(SIGTERM);
    EXPECT_EQ(serve->wait(std::chrono::seconds(20)), 0) << log();
    stopFake();
    const auto all = starts();
    if (all.empty() || all[0]["workflow_type"] != "runner.instance-register") return Json();
    return all[0]["initial_data"]["capabilities"];
  }
};

TEST(RunnerServeStart, ASignalWhileRegisteringEndsTheStartAsAnInterruption) {
  for (int sig : {SIGTERM, SIGINT}) {
    ServeStart run;
    const std::string url = run.startFake(script(10s));  // healthy, only slow
    ASSERT_FALSE(url.empty());
    run.startServe(url);
    ASSERT_TRUE(run.waitForStart("runner.instance-register")) << run.log();
    run.serve->signal(sig);
    EXPECT_EQ(run.serve->wait(20s), 0) << sig << "\n" << run.log();
    const std::string log = run.log();
    EXPECT_NE(log.find("level=INFO msg=\"runner serve interrupted during start\""), std::string::npos) << log;
    EXPECT_EQ(log.find("control_plane_unavailable"), std::string::npos) << log;
    EXPECT_EQ(log.find("Error:"), std::string::npos) << log;
    run.stopFake();
  }
}

// Intervals from a hostile control plane and from settings as large as an
// int64 holds: the timers clamp instead of overflowing, so there is no storm
// of heartbeats or claim ticks and a signal still stops the runner at once.
TEST(RunnerServeStart, HugeIntervalsClampInsteadOfOverflowing) {
  ServeStart run;
  Json huge = script(0ms);
  for (auto& [type, answer] : huge.items()) {
    for (auto& state : answer["states"]) {
      Json& data = state["state_data"];
      if (data.contains("heartbeat_interval_seconds")) data["heartbeat_interval_seconds"] = INT64_MAX;
    }
  }
  const std::string url = run.startFake(huge);
  ASSERT_FALSE(url.empty());
  run.startServe(url, {{"QUARNEL_RUNNER_CLAIM_INTERVAL_SECONDS", "9223372036854775807"},
                       {"QUARNEL_RUNNER_CLAIM_INTERVAL_MAX_SECONDS", "9223372036854775807"}});
  ASSERT_TRUE(run.waitForStart("runner.instance-heartbeat")) << run.log();
  std::this_thread::sleep_for(1500ms);
  int beats = 0;
  for (const auto& s : run.starts()) beats += s["workflow_type"] == "runner.instance-heartbeat";
  EXPECT_EQ(beats, 1) << run.log();
  EXPECT_EQ(run.log().find("runner claim tick"), std::string::npos) << run.log();

  run.serve->signal(SIGTERM);
  EXPECT_EQ(run.serve->wait(20s), 0) << run.log();
  EXPECT_TRUE(run.waitForStart("runner.instance-drain")) << run.log();
  run.stopFake();
}

// The "Error:" line tells an unreachable or mistyped control plane (its URL
// without user information) from a refused key; -v adds the innermost cause.
TEST(RunnerServeStart, AnUnresolvedIdentityNamesItsCause) {
  fakes::HttpServer refusing;
  refusing.on("GET", "/api/auth/me", fakes::Reply::json(401, R"({"error":"invalid api key"})"));
  const std::string refused =
      R"(Get "http://127.0.0.1:1/api/auth/me": dial tcp 127.0.0.1:1: connect: connection refused)";
  struct Case {
    const char* name;
    std::string url;
    std::string cause;  // on the "Error:" line
    std::string debug;  // the innermost cause, at -v
  };
  // Written with a raw '/': nothing before the last '@' is dialled (no
  // lookup of "deploy") or shown.
  const std::string beyond = std::string(R"(Get "http://127.0.0.1:9/api/auth/me": invalid URL: )") +
                             std::string(base::url::kBeyondAuthorityReason);
  const std::string cutShort =
      std::string(R"(Get "http://127.0.0.1:9/api/auth/me": invalid URL: )") + std::string(base::url::kCutShortReason);
  const std::string beyondReason = "invalid URL: " + std::string(base::url::kBeyondAuthorityReason);
  const std::string cutShortReason = "invalid URL: " + std::string(base::url::kCutShortReason);
  const Case cases[] = {
      {"connection refused", "http://127.0.0.1:1", refused, "connection refused"},
      {"credentials in the URL", "http://someone:s3cr3t-pw@127.0.0.1:1", refused, "connection refused"},
      {"an empty port", "http://deploy:/s3cr3t-pw@127.0.0.1:9/", cutShort, cutShortReason},
      {"a password with '/'", "http://deploy:12345/678s3cr3t-pw@127.0.0.1:9/", beyond, beyondReason},
      {"a raw token with '/'", "http://ghpAbCdEf/gh+ij0s3cr3t-pw@127.0.0.1:9/", beyond, beyondReason},
      {"a refused key", refusing.url(), R"(workflow api GET /api/auth/me: status 401: {"error":"invalid api key"})",
       R"(workflow api GET /api/auth/me: status 401: {\"error\":\"invalid api key\"})"},
      // An unreadable token ends the start earlier, at the runtime token
      // issuer (runner_serve_runtime_test.cpp).
  };
  for (const auto& c : cases) {
    for (bool verbose : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (verbose ? " -v" : ""));
      testkit::TempDir home;
      const std::map<std::string, std::optional<std::string>> env = {{"XDG_CONFIG_HOME", home.join("config")},
                                                                     {"QUARNEL_API_KEY", "api-key-1"},
                                                                     {"QUARNEL_WORKFLOW_API_BASE_URL", c.url},
                                                                     {"QUARNEL_RUNNER_RUNTIME_COMMAND", "/bin/true"}};
      std::vector<std::string> args = {"runner", "serve", "--group", "group-1", "--allowed-root", home.str()};
      if (verbose) args.push_back("-v");
      auto r = testkit::runBinary(args, {.env = env});
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_TRUE(r.err.ends_with(
          "\nError: identity_unavailable: authenticated identity could not be resolved: " + c.cause + "\n"))
          << r.err;
      const std::string debug =
          "level=DEBUG msg=\"runner identity lookup failed: identity_unavailable: authenticated identity could not be "
          "resolved: " +
          c.debug + "\"\n";
      EXPECT_EQ(r.err.find(debug) != std::string::npos, verbose) << r.err;
      for (const char* secret : {"s3cr3t-pw", "deploy", "ghpAbCdEf", "ghpabcdef"}) {
        EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
      }
    }
  }
}

// A group that is given but malformed is not called missing.
TEST(RunnerServeStart, AGroupThatIsNoUUIDIsNamedSo) {
  const std::pair<std::string, std::string> cases[] = {
      {"not a uuid",
       "runner group UUID is not a valid UUID: expected 1 to 128 letters, digits, '.', '_', ':' or '-', a letter or "
       "digit first"},
      {"", "runner group UUID is required"},
  };
  for (const auto& [group, want] : cases) {
    SCOPED_TRACE(group);
    testkit::TempDir home;
    auto r = testkit::runBinary({"runner", "serve", "--group", group, "--allowed-root", home.str()},
                                {.env = {{"XDG_CONFIG_HOME", home.join("config")},
                                         {"QUARNEL_API_KEY", "api-key-1"},
                                         {"QUARNEL_WORKFLOW_API_BASE_URL", "http://127.0.0.1:1"},
                                         {"QUARNEL_RUNNER_RUNTIME_COMMAND", "/bin/true"},
                                         {"QUARNEL_RUNNER_OUTER_CGROUP_ENFORCED", "true"}}});
    EXPECT_EQ(r.exitCode, 10);
    EXPECT_TRUE(r.err.ends_with("Error: " + want + "\n")) << r.err;
  }
}

// Without a user service manager (no XDG_RUNTIME_DIR here) the limits
// cannot be set through systemd-run; the warning says what to set in a
// container, but only when the sandbox would start without it.
TEST(RunnerServeStart, WithoutAUserServiceManagerTheWarningNamesTheWayOut) {
  const std::string hint =
      " (no user service manager to set its limits through systemd-run: inside a container whose control group "
      "already enforces them, set QUARNEL_RUNNER_OUTER_CGROUP_ENFORCED=true)\"";
  for (bool bubblewrapWorks : {true, false}) {
    SCOPED_TRACE(bubblewrapWorks ? "bubblewrap works" : "bubblewrap fails");
    testkit::TempDir home;
    std::map<std::string, std::optional<std::string>> env = {{"XDG_CONFIG_HOME", home.join("config")},
                                                             {"XDG_RUNTIME_DIR", std::nullopt},
                                                             {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                                             {"QUARNEL_API_KEY", "api-key-1"},
                                                             {"QUARNEL_WORKFLOW_API_BASE_URL", "http://127.0.0.1:1"},
                                                             {"QUARNEL_RUNNER_RUNTIME_COMMAND", "/bin/true"}};
    if (!bubblewrapWorks) {
      // A bubblewrap that cannot start, first on the search path.
      std::filesystem::create_directories(home.join("bin"));
      testkit::writeFile(home.join("bin/bwrap"), "#!/bin/sh\necho 'bwrap: no user namespaces' >&2\nexit 1\n", 0755);
      env["PATH"] = home.join("bin") + ":" + std::string(::getenv("PATH"));
    }
    auto r = testkit::runBinary({"runner", "serve", "--group", "group-1", "--allowed-root", home.str()}, {.env = env});
    EXPECT_EQ(r.exitCode, 1);
    const auto warning = r.err.find("runner-local-tools-v2 withheld: sandbox unavailable: command sandbox probe: ");
    ASSERT_NE(warning, std::string::npos) << r.err;
    const std::string line = r.err.substr(warning, r.err.find('\n', warning) - warning);
    EXPECT_EQ(line.ends_with(hint), bubblewrapWorks) << line;
  }
}

// Where the Landlock helper makes no namespaces (a stand-in says so here,
// as the real one does on a host without user namespaces), the serve stops
// at its start with one line naming them and the setting, unless the
// operator set it; a helper with namespaces needs nothing. Past that check
// the serve fails to register with the unreachable control plane (exit 1).
TEST(RunnerServeStart, TheLandlockFormWithoutNamespacesNeedsTheOptIn) {
  struct Case {
    std::string name;
    std::string answer;
    std::optional<std::string> optIn;
    int exitCode;
  };
  const Case cases[] = {
      {"none", "none", std::nullopt, 10},
      {"none, opted out", "none", "false", 10},
      {"none, opted in", "none", "true", 1},
      {"namespaces", "namespaces", std::nullopt, 1},
  };
  const std::string refusal =
      "Error: the Landlock helper gets no namespaces here (no user namespaces), and its form without them, which "
      "leaves the modes and times of the runner's user's files in reach, is not allowed: set "
      "QUARNEL_RUNNER_SANDBOX_WITHOUT_NAMESPACES=true (runner_sandbox_without_namespaces) to allow it\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir home;
    std::filesystem::create_directories(home.join("bin"));
    testkit::writeFile(home.join("bin/quarnel-landlock-exec"),
                       "#!/bin/sh\n[ \"$*\" = --probe-namespaces ] && echo " + c.answer + " && exit 0\nexit 125\n",
                       0755);
    auto r = testkit::runBinary({"runner", "serve", "--group", "group-1", "--allowed-root", home.str()},
                                {.env = {{"XDG_CONFIG_HOME", home.join("config")},
                                         {"PATH", home.join("bin") + ":" + std::string(::getenv("PATH"))},
                                         {"QUARNEL_API_KEY", "api-key-1"},
                                         {"QUARNEL_WORKFLOW_API_BASE_URL", "http://127.0.0.1:1"},
                                         {"QUARNEL_RUNNER_RUNTIME_COMMAND", "/bin/true"},
                                         {"QUARNEL_RUNNER_OUTER_CGROUP_ENFORCED", "true"},
                                         {"QUARNEL_RUNNER_RUNTIME_SANDBOX_REQUIRED", "true"},
                                         {"QUARNEL_RUNNER_RUNTIME_SANDBOX_BACKEND", "landlock"},
                                         {"QUARNEL_RUNNER_SANDBOX_WITHOUT_NAMESPACES", c.optIn}}});
    // As root the helper runs nothing without namespaces, opted in or not.
    const bool rootRefused = ::geteuid() == 0 && c.answer == "none" && c.optIn == "true";
    EXPECT_EQ(r.exitCode, rootRefused ? 10 : c.exitCode) << r.err;
    EXPECT_EQ(r.err.ends_with(refusal), c.exitCode == 10) << r.err;
    EXPECT_EQ(r.err.ends_with("Error: the Landlock helper gets no namespaces here, and as root it runs nothing "
                              "without them: run the runner as an unprivileged user\n"),
              rootRefused)
        << r.err;
  }
}

std::string runGitArgs(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ctx = base::Context::withTimeout(base::Context::background(), 30s);
  auto r = base::runProcess(ctx, {.argv = argv, .stderrMode = base::StderrMode::MergeIntoStdout});
  return r ? r->stdoutData : r.error().text();
}

// A repository with a delivery binding adds the trusted Git delivery
// capabilities; the broker's options add the always-attached delivery
// clean-up janitor's.
TEST(RunnerServeStart, AdvertisesOnlyWhatRunsWithADeliveryBoundRepository) {
  ServeStart run;
  const std::string root = run.dir.join("src");
  const std::string repo = root + "/app";
  std::filesystem::create_directories(repo);
  runGitArgs(repo, {"init", "-q"});
  runGitArgs(repo, {"config", "talvendo.repositoryFingerprint", "fp-1"});
  runGitArgs(repo, {"remote", "add", "origin", "https://example.invalid/app.git"});
  auto added = testkit::runBinary({"runner", "repositories", "add", "repo-1", repo, "--allowed-root", run.dir.str(),
                                   "--delivery-binding-key", "bind-1", "--delivery-remote", "origin"},
                                  {.env = {{"XDG_CONFIG_HOME", run.configHome()}}});
  ASSERT_EQ(added.exitCode, 0) << added.err;
  ASSERT_NE(added.out.find("\"delivery_enabled\": true"), std::string::npos) << added.out;

  // Trusted Git delivery, its clean-up and assignments run: their
  // capabilities join the platform ones.
  EXPECT_EQ(run.registeredCapabilities(),
            Json::array({"arch-amd64", "github-repository-scoped-git-credential-v1", "local-git-retention-v1",
                         "os-linux", "published-git-ref-retention-v1", "runner-outbox-retention-v1",
                         "safe-retry-resume-v1", "trusted-git-delivery-v1", "workspace-probe-v1"}));
}

}  // namespace

namespace {

// Hosted acquisition adds its own capability; the acquisition root must be
// the one allowed root.
TEST(RunnerServeStart, HostedAcquisitionNeedsExactlyOneRootAndIsAdvertised) {
  ServeStart run;
  EXPECT_EQ(run.registeredCapabilities({{"QUARNEL_RUNNER_REPOSITORY_ACQUISITION_ENABLED", "true"}}),
            Json::array({"arch-amd64", "github-repository-scoped-git-credential-v1",
                         "hosted-repository-acquisition-v1", "local-git-retention-v1", "os-linux",
                         "published-git-ref-retention-v1", "runner-outbox-retention-v1", "safe-retry-resume-v1",
                         "trusted-git-delivery-v1", "workspace-probe-v1"}));

  std::filesystem::create_directories(run.dir.join("second"));
  const std::vector<std::string> args = {"runner",         "serve",       "--group",        "group-1",
                                         "--allowed-root", run.dir.str(), "--allowed-root", run.dir.join("second")};
  auto twoRoots = testkit::runBinary(args, {.env = {{"XDG_CONFIG_HOME", run.configHome()},
                                                    {"QUARNEL_API_KEY", "api-key-1"},
                                                    {"QUARNEL_WORKFLOW_API_BASE_URL", "http://127.0.0.1:9"},
                                                    {"QUARNEL_RUNNER_RUNTIME_COMMAND", "/bin/true"},
                                                    {"QUARNEL_RUNNER_REPOSITORY_ACQUISITION_ENABLED", "true"},
                                                    {"QUARNEL_RUNNER_CODING_ARTIFACTS_ENABLED", "true"}}});
  EXPECT_EQ(twoRoots.exitCode, 10) << twoRoots.err;
  EXPECT_EQ(twoRoots.err, "Error: hosted repository acquisition requires exactly one allowed root\n");
  // The acquirer is refused before the coding-artifact parts are built, so
  // their private directories are never made.
  EXPECT_FALSE(std::filesystem::exists(run.dir.join("config/quarnel-sabrel/coding-artifacts")));
}

}  // namespace
