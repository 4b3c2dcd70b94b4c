// The runner's operator commands run as a user runs them, against a real
// state database and, for drain, the fake workflow API as a process.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/process.h"
#include "runner/state/store.h"
#include "testkit/background.h"
#include "testkit/binary.h"
#include "testkit/serve.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using testkit::runBinary;

struct RunnerHome {
  testkit::TempDir dir;
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"XDG_CONFIG_HOME", dir.join("config")},
            {"QUARNEL_API_KEY", std::nullopt},
            {"QUARNEL_API_KEY_FILE", std::nullopt}};
  }
  std::string db() const { return dir.join("config/quarnel-sabrel/runner.db"); }
  void saveMeta(const runner::state::RunnerMeta& meta) const {
    auto store = runner::state::Store::open(db());
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE(store->saveMeta(base::Context::background(), meta));
  }
  runner::state::RunnerMeta meta() const {
    auto store = runner::state::Store::open(db());
    return *store->meta(base::Context::background());
  }
};

TEST(RunnerCommands, ListAndStatusOnAFreshDatabase) {
  RunnerHome home;
  auto list = runBinary({"runner", "repositories", "list"}, {.env = home.env()});
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_EQ(list.out, "null\n");
  auto verbose = runBinary({"runner", "repositories", "list", "--verbose-paths"}, {.env = home.env()});
  EXPECT_EQ(verbose.out, "[]\n");
  EXPECT_EQ(testkit::fileMode(home.db()), 0600);
  // A new file's status: empty lists are null, nothing is pending.
  auto fresh = runBinary({"runner", "status"}, {.env = home.env()});
  EXPECT_EQ(fresh.exitCode, 0) << fresh.err;
  auto freshJSON = base::json::parse(fresh.out);
  ASSERT_TRUE(freshJSON) << fresh.out;
  EXPECT_EQ((*freshJSON)["runner"].dump(), R"({"executor_key":"","drain_requested":false})");
  EXPECT_TRUE((*freshJSON)["repositories"].is_null()) << fresh.out;
  EXPECT_TRUE((*freshJSON)["assignments"].is_null()) << fresh.out;
  EXPECT_FALSE(freshJSON->contains("unreadable_assignments")) << fresh.out;
  EXPECT_EQ((*freshJSON)["pending_events"], 0) << fresh.out;
  EXPECT_FALSE(freshJSON->contains("integrity_check_stalled")) << fresh.out;

  // A serve's integrity check that a steady writer keeps from ending, as
  // its note beside the database says.
  testkit::writeFile(home.db() + ".integrity-stalled", R"({"gave_way_in_a_row":4,"since":"2026-01-02T03:04:05Z"})",
                     0600);
  auto stalled = runBinary({"runner", "status"}, {.env = home.env()});
  EXPECT_EQ(stalled.exitCode, 0) << stalled.err;
  auto stalledJSON = base::json::parse(stalled.out);
  ASSERT_TRUE(stalledJSON) << stalled.out;
  EXPECT_EQ((*stalledJSON)["integrity_check_stalled"].dump(),
            R"({"gave_way_in_a_row":4,"since":"2026-01-02T03:04:05Z"})");
  std::filesystem::remove(home.db() + ".integrity-stalled");

  home.saveMeta({.ExecutorKey = "key-1", .RunnerInstanceUUID = "instance-1", .ControlToken = "secret-control-token"});
  auto status = runBinary({"runner", "status"}, {.env = home.env()});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_NE(status.out.find("\"instance-1\""), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("secret-control-token"), std::string::npos);

  // A state database that cannot be opened exits 10.
  testkit::writeFile(home.dir.join("not-a-db"), "garbage garbage garbage garbage garbage garbage garbage");
  auto broken = runBinary({"runner", "status", "--state-db", home.dir.join("not-a-db")}, {.env = home.env()});
  EXPECT_EQ(broken.exitCode, 10);
  EXPECT_TRUE(broken.err.starts_with("Error: ")) << broken.err;
}

// Stored free text is shown again redacted and bounded, whatever the file
// holds: ten megabytes with the control token, its upper-cased echo and URL
// credentials in the middle and at both ends.
TEST(RunnerCommands, StatusRedactsAndBoundsStoredTexts) {
  RunnerHome home;
  const std::string token = "ctl-Stored-Token-5e3f9a";
  {
    auto store = runner::state::Store::open(home.db());
    ASSERT_TRUE(store) << store.error().text();
    const auto ctx = base::Context::background();
    ASSERT_TRUE(
        store->saveMeta(ctx, {.ExecutorKey = "key-1", .RunnerInstanceUUID = "instance-1", .ControlToken = token}));
  }
  // The configured API key too, bare: a peer may have echoed it.
  const std::string apiKey = "qsk-Configured-Key-77a1";
  const std::string secrets = "' unknown token " + token + " for " + "CTL-STORED-TOKEN-5E3F9A" +
                              " see https://deploy:Pw-0f-the-url@host.test/x api_key=K3y-value key " + apiKey + " '";
  const std::string filler = "replace(hex(zeroblob(2500000)), '00', 'w ')";
  const std::string big = secrets + " || " + filler + " || " + secrets + " || " + filler + " || " + secrets;
  // The sqlite3 shell leaves foreign keys off: the event needs no assignment.
  for (const std::string& statement :
       {"INSERT INTO outbox (runner_execution_uuid, kind, idempotency_key, payload_json, created_at, last_error) "
        "VALUES ('execution-1', 'execution_completion', 'k-1', '{}', '2026-01-02T03:04:05Z', " +
            big + ")",
        "UPDATE runner_meta SET drain_requested = 1, drain_reason = " + big}) {
    base::ProcessOptions write;
    write.argv = {"sqlite3", home.db(), statement};
    auto wrote = base::runProcess(base::Context::background(), write);
    ASSERT_TRUE(wrote && wrote->success()) << (wrote ? wrote->stderrData : wrote.error().text());
  }
  auto env = home.env();
  env["QUARNEL_API_KEY"] = apiKey;
  auto status = runBinary({"runner", "status"}, {.env = env});
  ASSERT_EQ(status.exitCode, 0) << status.err;
  EXPECT_LT(status.out.size(), 4096u) << status.out.substr(0, 4096);
  for (const char* secret : {"Stored-Token", "STORED-TOKEN", "Pw-0f", "deploy", "K3y-value", "Configured-Key"}) {
    EXPECT_EQ(status.out.find(secret), std::string::npos) << secret << " in " << status.out;
  }
  auto json = base::json::parse(status.out);
  ASSERT_TRUE(json) << status.out;
  EXPECT_TRUE((*json)["runner"].value("drain_reason", "").starts_with("unknown token [redacted] for [redacted]"))
      << status.out;
  EXPECT_TRUE((*json)["outbox_held_by"].value("last_error", "").starts_with("unknown token [redacted] for [redacted]"))
      << status.out;
}

// Without HOME and XDG_CONFIG_HOME there is no configuration folder: a
// command that needs the state database says so instead of making one in
// the working folder; one given a path works.
TEST(RunnerCommands, NoConfigurationFolderIsNamedInsteadOfUsingTheWorkingFolder) {
  testkit::TempDir work;
  const std::map<std::string, std::optional<std::string>> env = {{"HOME", std::nullopt},
                                                                 {"XDG_CONFIG_HOME", std::nullopt},
                                                                 {"QUARNEL_CONFIG", std::nullopt},
                                                                 {"QUARNEL_RUNNER_STATE_DB", std::nullopt}};
  const std::string want =
      "Error: runner state database (runner_state_db or --state-db): no configuration folder: neither "
      "$XDG_CONFIG_HOME nor $HOME are defined; set one of them\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"runner", "status"}, {"runner", "repositories", "list"}, {"runner", "drain"}}) {
    SCOPED_TRACE(args.back());
    auto r = runBinary(args, {.env = env, .dir = work.str()});
    EXPECT_EQ(r.exitCode, 10);
    EXPECT_EQ(r.err, want);
    EXPECT_TRUE(std::filesystem::is_empty(work.str()));
  }
  auto given = runBinary({"runner", "status", "--state-db", work.join("state.db")}, {.env = env, .dir = work.str()});
  EXPECT_EQ(given.exitCode, 0) << given.err;
}

TEST(RunnerCommands, DrainNeedsAnInstanceBeforeAnyToken) {
  RunnerHome home;
  auto r = runBinary({"runner", "drain"}, {.env = home.env()});
  EXPECT_EQ(r.exitCode, 10);
  EXPECT_EQ(r.err, "Error: runner has no registered instance\n");
  home.saveMeta({.ExecutorKey = "key-1", .RunnerInstanceUUID = "instance-1"});
  auto noToken = runBinary({"runner", "drain"}, {.env = home.env()});
  EXPECT_EQ(noToken.exitCode, 11);
}

TEST(RunnerCommands, DrainSendsTheRedactedReasonAndRecordsIt) {
  RunnerHome home;
  home.saveMeta({.ExecutorKey = "key-1",
                 .RunnerGroupUUID = "group-1",
                 .RunnerInstanceUUID = "instance-1",
                 .ControlToken = "ctl-1"});
  testkit::FakeWorkflowProcess fake(
      home.dir.str(),
      nlohmann::json::parse(std::string(R"({"runner.instance-drain":{"states":[{"state_name":"completed","state_data":)"
                                        R"({"runner_instance_uuid":"instance-1","protocol_version":"v2","drain":true,)"
                                        R"("control_token":"must-not-print","_meta":1}}]}})")));
  const std::string url = fake.url();
  ASSERT_FALSE(url.empty());
  auto env = home.env();
  env["QUARNEL_API_KEY"] = "api-key-1";
  env["QUARNEL_WORKFLOW_API_BASE_URL"] = url;
  auto r = runBinary({"runner", "drain", "--reason", "moving hosts, see https://wiki.example/x and /etc/runner"},
                     {.env = env});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\"control_token\": \"\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("must-not-print"), std::string::npos);
  fake.stop();
  EXPECT_EQ(testkit::readFile(home.dir.join("starts.jsonl")),
            "{\"workflow_type\":\"runner.instance-drain\",\"initial_data\":{\"drain_reason\":\"moving hosts, see "
            "[redacted] and [redacted]\",\"runner_instance_uuid\":\"instance-1\"},\"triggered_by\":"
            "\"sabrel:runner-v1\",\"bearer_token\":\"api-key-1\"}\n");
  auto meta = home.meta();
  EXPECT_TRUE(meta.DrainRequested);
  EXPECT_EQ(meta.DrainReason, "moving hosts, see [redacted] and [redacted]");
  EXPECT_EQ(meta.ControlToken, "ctl-1");  // only the drain columns change
}

}  // namespace

namespace {

std::string runGitCommand(const std::string& dir, const std::string& args) {
  const std::string cmd = "git -C '" + dir + "' " + args + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// A fresh clone at <root>/app, without a fingerprint.
std::string initRepository(const std::string& root) {
  const std::string repo = root + "/app";
  std::filesystem::create_directories(repo);
  runGitCommand(repo, "init -q");
  return repo;
}

TEST(RunnerCommands, RepositoriesAddAndList) {
  RunnerHome home;
  const std::string root = home.dir.join("src");
  const std::string repo = initRepository(root);
  runGitCommand(repo, "config talvendo.repositoryFingerprint fp-1");
  runGitCommand(repo, "remote add origin https://example.invalid/app.git");
  auto env = home.env();

  auto one = runBinary({"runner", "repositories", "add", "repo-1"}, {.env = env});
  EXPECT_EQ(one.exitCode, 1);
  EXPECT_EQ(one.err, "Error: accepts 2 arg(s), received 1\n");

  auto half = runBinary(
      {"runner", "repositories", "add", "repo-1", repo, "--allowed-root", root, "--delivery-remote", "origin"},
      {.env = env});
  EXPECT_EQ(half.exitCode, 10);
  EXPECT_EQ(half.err, "Error: delivery-binding-key and delivery-remote are required together\n");

  auto added = runBinary({"runner", "repositories", "add", "repo-1", repo, "--allowed-root", root,
                          "--delivery-binding-key", "bind-1", "--delivery-remote", "origin"},
                         {.env = env});
  ASSERT_EQ(added.exitCode, 0) << added.err;
  EXPECT_NE(added.out.find("\"repository_uuid\": \"repo-1\""), std::string::npos) << added.out;
  EXPECT_NE(added.out.find("\"delivery_enabled\": true"), std::string::npos);
  EXPECT_EQ(added.out.find(repo), std::string::npos);
  EXPECT_EQ(added.out.find("bind-1"), std::string::npos);
  EXPECT_EQ(added.out.find("origin"), std::string::npos);

  auto list = runBinary({"runner", "repositories", "list"}, {.env = env});
  EXPECT_EQ(list.out.find(repo), std::string::npos);
  EXPECT_NE(list.out.find("\"repo-1\""), std::string::npos);
  auto verbose = runBinary({"runner", "repositories", "list", "--verbose-paths"}, {.env = env});
  EXPECT_NE(verbose.out.find("\"local_path\": \"" + std::filesystem::canonical(repo).string() + "\""),
            std::string::npos)
      << verbose.out;
  EXPECT_EQ(verbose.out.find("delivery_enabled"), std::string::npos);

  // One --allowed-root replaces every configured root.
  auto outside = runBinary({"runner", "repositories", "add", "repo-2", repo, "--allowed-root", home.dir.join("config")},
                           {.env = env});
  EXPECT_EQ(outside.exitCode, 1) << outside.err;
}

// A newcomer's first errors keep their code and text and then name the way
// forward: the flag, variable and key of the allowed roots, and the Git
// setting a registered clone needs and the command that sets it.
TEST(RunnerCommands, FirstErrorsNameTheWayForward) {
  RunnerHome home;
  const std::string root = home.dir.join("src");
  const std::string repo = initRepository(root);
  auto env = home.env();
  env["QUARNEL_RUNNER_ALLOWED_ROOTS"] = std::nullopt;
  env["QUARNEL_API_KEY"] = "api-key-1";  // runner serve reads its key first
  const std::string roots =
      "Error: allowed_roots_required: at least one allowed repository root is required (pass --allowed-root "
      "<directory>, or set QUARNEL_RUNNER_ALLOWED_ROOTS or runner_allowed_roots in the configuration file)\n";
  const std::string fingerprint =
      "Error: repository_fingerprint_missing: repository has no valid Talvendo fingerprint (the runner reads the Git "
      "setting talvendo.repositoryFingerprint of the clone, which `ticket work begin` run in it sets)\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  };
  const Case cases[] = {
      {"no allowed root", {"runner", "repositories", "add", "repo-1", repo}, 10, roots},
      {"an ordinary clone", {"runner", "repositories", "add", "repo-1", repo, "--allowed-root", root}, 1, fingerprint},
      {"no allowed root to serve", {"runner", "serve", "--group", "group-1"}, 10, roots},
  };
  for (const Case& c : cases) {
    auto r = runBinary(c.args, {.env = env});
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name;
    EXPECT_TRUE(r.err.ends_with(c.err)) << c.name << "\n" << r.err;
  }
}

}  // namespace
