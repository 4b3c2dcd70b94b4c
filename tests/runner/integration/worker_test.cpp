// The worker over a real Git snapshot and a scripted command runner: the
// written result, and every refusal before the test runs leaving no result
// file and starting no command.
#include "runner/integration/worker.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/table.h"
#include "worker_fixture.h"

namespace runner::integration {
namespace {

using runnertools::CommandOutcome;

// The worker checks expiry against the real clock.
const std::string kFarFuture = "2099-01-01T00:00:00Z";

// The snapshot must stay the first member, as the paths below are built from it and members are
// initialised in order of declaration. The three JSON files lie beside the workspace, not in it,
// where they would count as untracked files and make the snapshot unclean.
struct WorkerFiles {
  testing::Snapshot snapshot;
  std::string config = snapshot.dir.join("config.json");
  std::string secret = snapshot.dir.join("secret.json");
  std::string result = snapshot.dir.join("result.json");
  std::string workspace = snapshot.path;

  // The configuration names the commit really checked out, so an unchanged set of files passes the
  // checks up to the run. No result file is created, which lets the tests take its existence as
  // proof of a write.
  WorkerFiles() {
    testing::writeJSON(config, testing::validConfig(snapshot.head));
    testing::writeJSON(secret, testing::validEnvelope(kFarFuture));
  }
};

TEST(RunIntegrationTestWorker, PassedTestWritesItsResultAndSucceeds) {
  WorkerFiles files;
  auto config = testing::validConfig(files.snapshot.head);
  // The head is given in upper case, while Git and the expected result use lower case: the
  // comparison ignores case and the result carries the lower-case form. The cast to unsigned char
  // is needed because toupper is undefined for negative values.
  for (char& c : config.head_oid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  testing::writeJSON(files.config, config);
  auto runner = std::make_shared<testing::ScriptedRunner>(CommandOutcome{{0, "", ""}, std::nullopt});
  const IntegrationTestExecutor executor(runner);

  // The slash at the end shows that the workspace path is normalised rather than compared as text;
  // the command below still gets the resolved directory.
  auto run = runIntegrationTestWorker(base::Context::background(), &executor, files.config, files.secret,
                                      files.workspace + "/", files.result);
  ASSERT_FALSE(run.error) << run.error->text();
  // Compares the whole file byte by byte, including the order of the members, the final newline
  // and the absence of a failure code. A change to the result's format has to be repeated here.
  EXPECT_EQ(testkit::readFile(files.result),
            R"({"schema":"runner-integration-test-result-v1","integration_test_attempt_uuid":"attempt-1",)"
            R"("runner_execution_uuid":"execution-1","workspace_lease_uuid":"lease-1","test_id":"api-smoke",)"
            R"("head_oid":")" +
                files.snapshot.head +
                R"(",)"
                R"("command_digest":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",)"
                R"("secret_binding_digest":"dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",)"
                R"("outcome":"passed","exit_code":0,)"
                R"("result_digest":"9408dcb55b8678deff90f95d0df5ced5c48851867d5bdd86b983e766546998e3"})"
                "\n");
  EXPECT_EQ(run.result.outcome, "passed");
  const auto seen = runner->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].WorkspaceRoot, testkit::real(files.workspace));
  // The command gets the envelope's variables and nothing else, so no variable of the worker's own
  // environment is passed in the specification.
  EXPECT_EQ(seen[0].Environment,
            (std::map<std::string, std::string>{{"API_TOKEN", "token-value-1"}, {"DB_PASSWORD", "db-password-2"}}));
}

TEST(RunIntegrationTestWorker, FailedTestWritesItsResultAndFails) {
  WorkerFiles files;
  // The scripted answer differs from the passing one in a single field, which holds the value of
  // API_TOKEN. That output alone turns the run into a failure with exit code 125.
  const IntegrationTestExecutor executor(
      std::make_shared<testing::ScriptedRunner>(CommandOutcome{{0, "", "token-value-1\n"}, std::nullopt}));
  auto run = runIntegrationTestWorker(base::Context::background(), &executor, files.config, files.secret,
                                      files.workspace, files.result);
  // A failed test is returned as an error and also as a filled result, unlike the refusals, which
  // come back with an empty one.
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->text(), "integration test failed");
  EXPECT_EQ(run.result.outcome, "failed");
  EXPECT_EQ(run.result.exit_code, 125);
  EXPECT_EQ(run.result.failure_code, "integration_test_secret_output");
  const std::string written = testkit::readFile(files.result);
  EXPECT_NE(written.find(R"("outcome":"failed","exit_code":125,)"), std::string::npos) << written;
  // The file goes to whoever reads results, so the value that caused the failure must not be
  // repeated in it.
  EXPECT_EQ(written.find("token-value-1"), std::string::npos) << "the result holds a secret";
}

// Rows with two faults fix the order of the checks: configuration, executor, workspace path, head,
// clean work tree, remote, envelope. For example, a changed file together with a remote is
// reported as not clean, and a missing workspace without an executor as a missing executor.
TEST(RunIntegrationTestWorker, RefusesBeforeTheTestRunsAndWritesNothing) {
  struct Case {
    std::string name;
    std::function<void(WorkerFiles&)> change;
    std::string want;
    bool noExecutor = false;
  };
  const auto git = [](WorkerFiles& f, std::vector<std::string> args) { testkit::runGitIn(f.workspace, args); };
  // Starts again from an envelope that matches and is far from expiry, so the one change made is
  // the one reason for the refusal.
  const auto envelope = [](WorkerFiles& f, auto change) {
    auto e = testing::validEnvelope(kFarFuture);
    change(e);
    testing::writeJSON(f.secret, e);
  };
  const std::vector<Case> cases = {
      {"configuration missing", [](WorkerFiles& f) { std::filesystem::remove(f.config); },
       "integration worker input file is invalid"},
      {"configuration identity",
       [](WorkerFiles& f) {
         auto c = testing::validConfig(f.snapshot.head);
         c.command_digest = "nope";
         testing::writeJSON(f.config, c);
       },
       "integration worker configuration identity is invalid"},
      {"no executor", [](WorkerFiles&) {}, "integration worker executor is unavailable", true},
      {"bad configuration and no executor",
       [](WorkerFiles& f) {
         auto c = testing::validConfig(f.snapshot.head);
         c.schema = "runner-integration-test-worker-v2";
         testing::writeJSON(f.config, c);
       },
       "integration worker configuration identity is invalid", true},
      {"no executor and no workspace", [](WorkerFiles& f) { f.workspace += "-gone"; },
       "integration worker executor is unavailable", true},
      {"workspace missing", [](WorkerFiles& f) { f.workspace += "-gone"; },
       "integration worker workspace cannot be resolved"},
      {"workspace through a symbolic link to a valid snapshot",
       [](WorkerFiles& f) {
         // The link leads to a snapshot that would pass, so the refusal is for the link and not
         // for what lies behind it.
         const std::string link = f.snapshot.dir.join("link");
         std::filesystem::create_directory_symlink(f.workspace, link);
         f.workspace = link;
       },
       "integration worker workspace cannot be resolved"},
      {"other head", [](WorkerFiles& f) { testing::writeJSON(f.config, testing::validConfig(std::string(40, 'b'))); },
       "integration snapshot head does not match"},
      {"not a repository",
       [](WorkerFiles& f) {
         // The directory exists and resolves, but has no commit to compare; this is reported as a
         // head that does not match, not under a text of its own.
         f.workspace = f.snapshot.dir.join("plain");
         std::filesystem::create_directory(f.workspace);
       },
       "integration snapshot head does not match"},
      {"tracked file changed", [](WorkerFiles& f) { testkit::writeFile(f.workspace + "/README.md", "changed\n"); },
       "integration snapshot is not clean"},
      {"untracked file", [](WorkerFiles& f) { testkit::writeFile(f.workspace + "/new.txt", "x"); },
       "integration snapshot is not clean"},
      {"other head and a changed file",
       [](WorkerFiles& f) {
         testing::writeJSON(f.config, testing::validConfig(std::string(40, 'b')));
         testkit::writeFile(f.workspace + "/README.md", "changed\n");
       },
       "integration snapshot head does not match"},
      {"changed file and a remote",
       [&](WorkerFiles& f) {
         testkit::writeFile(f.workspace + "/README.md", "changed\n");
         // The name origin is free because the fixture removed the clone's own remote.
         git(f, {"remote", "add", "origin", f.snapshot.source.dir()});
       },
       "integration snapshot is not clean"},
      // The remote is found before the (broken) envelope is read.
      {"remote before a broken envelope",
       [&](WorkerFiles& f) {
         // Adding a remote changes only the repository's configuration, not the work tree, so the
         // check for a clean snapshot still passes and the remote is what is found.
         git(f, {"remote", "add", "origin", f.snapshot.source.dir()});
         testkit::writeFile(f.secret, "{");
       },
       "integration snapshot contains a Git remote"},
      {"envelope missing", [](WorkerFiles& f) { std::filesystem::remove(f.secret); },
       "integration worker input file is invalid"},
      {"envelope with trailing data",
       [](WorkerFiles& f) { testkit::writeFile(f.secret, testkit::readFile(f.secret) + "{}"); },
       "integration worker input JSON has trailing data"},
      {"envelope for another attempt",
       [&](WorkerFiles& f) { envelope(f, [](auto& e) { e.integration_test_attempt_uuid = "attempt-2"; }); },
       "integration worker credential identity is invalid"},
      {"envelope expired", [&](WorkerFiles& f) { envelope(f, [](auto& e) { e.expires_at = "2020-01-01T00:00:00Z"; }); },
       "integration worker credential is expired"},
      {"envelope one variable short",
       [&](WorkerFiles& f) { envelope(f, [](auto& e) { e.environment.erase("API_TOKEN"); }); },
       "integration worker credential names do not match"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, since the changes damage the workspace and the input files for
    // good.
    WorkerFiles files;
    c.change(files);
    // The answer is a success, so a worker that went on by mistake would write a result and leave
    // a trace in the runner, and both are checked below.
    auto runner = std::make_shared<testing::ScriptedRunner>(CommandOutcome{{0, "", ""}, std::nullopt});
    const IntegrationTestExecutor executor(runner);
    auto run = runIntegrationTestWorker(base::Context::background(), c.noExecutor ? nullptr : &executor, files.config,
                                        files.secret, files.workspace, files.result);
    ASSERT_TRUE(run.error) << c.name;
    EXPECT_EQ(run.error->text(), c.want) << c.name;
    // An empty schema shows that the result was left at its defaults, so a caller cannot take a
    // refusal for an outcome.
    EXPECT_EQ(run.result.schema, "") << c.name;
    EXPECT_FALSE(std::filesystem::exists(files.result)) << c.name;
    EXPECT_TRUE(runner->seen().empty()) << c.name;
  }
}

TEST(RunIntegrationTestWorker, AResultThatCannotBeWrittenIsAnErrorWithoutResult) {
  WorkerFiles files;
  // A directory in the result's place makes the write fail while every earlier step still
  // succeeds.
  std::filesystem::create_directory(files.result);
  auto runner = std::make_shared<testing::ScriptedRunner>(CommandOutcome{{0, "", ""}, std::nullopt});
  const IntegrationTestExecutor executor(runner);
  auto run = runIntegrationTestWorker(base::Context::background(), &executor, files.config, files.secret,
                                      files.workspace, files.result);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->text(), "integration worker result cannot be written");
  // The scripted command passed, yet that outcome is withheld: without a written file the caller
  // gets the error and an empty result.
  EXPECT_EQ(run.result.schema, "");
  EXPECT_EQ(run.result.outcome, "");
  // The command did run once, so this error, unlike the refusals above, does not mean that the
  // test was not started.
  EXPECT_EQ(runner->seen().size(), 1u);
}

}  // namespace
}  // namespace runner::integration
