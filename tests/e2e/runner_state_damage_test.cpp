// A state database damaged on disk, against the built program: a damaged
// page is named at the start of `runner serve` and by `runner status
// --check`, with what to do, before any claim; a plain status names only the
// damage it meets; one row that does not read is named by its execution and
// set aside while the serve and the status go on with the rest.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "e2e/loopback_control_plane.h"
#include "testkit/binary.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using e2e::Json;
using e2e::LoopbackControlPlane;
using e2e::RecoveryRun;

// A runner that served n probes to completion and stopped.
void serveProbes(RecoveryRun& run, LoopbackControlPlane& control, size_t n) {
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(run.waitFor([&] {
    return control.completedWorks().size() == n &&
           run.sql("SELECT COUNT(*) FROM outbox WHERE acknowledged_at IS NULL;") == "0\n";
  })) << run.log(1);
  run.term(1);
}

testkit::BinaryRun status(const RecoveryRun& run, std::vector<std::string> flags = {}) {
  std::vector<std::string> args = {"runner", "status"};
  args.insert(args.end(), flags.begin(), flags.end());
  return testkit::runBinary(args, {.env = {{"XDG_CONFIG_HOME", run.configHome()}}});
}

// 64 bytes over the head of the page.
void damagePage(const RecoveryRun& run, long long page) {
  const auto pageSize = std::stoll(run.sql("PRAGMA page_size;"));
  std::fstream file(run.dbPath(), std::ios::in | std::ios::out | std::ios::binary);
  file.seekp((page - 1) * pageSize);
  const std::string garbage(64, '\x5a');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

TEST(RunnerStateDamage, ADamagedPageIsNamedAtTheStartWithWhatToDo) {
  RecoveryRun run;
  LoopbackControlPlane control = run.offerProbes(6);
  serveProbes(run, control, 6);
  const auto pages = std::stoll(run.sql("PRAGMA page_count;"));
  ASSERT_GT(pages, 4);
  damagePage(run, pages / 2 + 1);
  LoopbackControlPlane later(run.assignments(2));
  run.startServe(later.api.url(), 2);
  const auto exited = run.serve->wait(60s);
  ASSERT_TRUE(exited.has_value()) << run.log(2);
  EXPECT_EQ(*exited, 10) << run.log(2);
  const std::string damaged = "the runner state database " + testkit::real(run.dbPath()) + " is damaged: ";
  EXPECT_NE(run.log(2).find(damaged), std::string::npos) << run.log(2);
  EXPECT_NE(run.log(2).find("Error: " + damaged), std::string::npos) << run.log(2);
  EXPECT_NE(run.log(2).find("move the file and its -wal and -shm files aside"), std::string::npos) << run.log(2);
  // The check runs beside the serve, so a claim may come first; the damaged
  // store burns none of the work offered.
  for (const auto& [execution, sent] : later.completions()) {
    for (const auto& c : sent) EXPECT_NE(c.value("failure_code", ""), "claim_not_stored") << execution;
  }

  const auto shown = status(run, {"--check"});
  EXPECT_EQ(shown.exitCode, 10) << shown.out << shown.err;
  EXPECT_EQ(shown.out, "");
  EXPECT_NE(shown.err.find(damaged), std::string::npos) << shown.err;
}

// A header that no longer reads makes the file no database at all to
// SQLite: the status, checked or not, names it damaged with the advice
// damaged pages get.
TEST(RunnerStateDamage, ADamagedHeaderGetsTheAdviceDamagedPagesGet) {
  RecoveryRun run;
  LoopbackControlPlane control = run.offerProbes(1);
  serveProbes(run, control, 1);
  {
    std::fstream file(run.dbPath(), std::ios::in | std::ios::out | std::ios::binary);
    const std::string garbage(16, '\x5a');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  const std::string advice = "Error: the runner state database " + testkit::real(run.dbPath()) +
                             " is damaged: file is not a database; stop the runner, then move the file and its -wal "
                             "and -shm files aside (the next start makes a new one) or restore them from a backup\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--check"}, std::vector<std::string>{}}) {
    const auto shown = status(run, args);
    EXPECT_EQ(shown.exitCode, 10) << shown.out << shown.err;
    EXPECT_EQ(shown.out, "");
    EXPECT_EQ(shown.err, advice);
  }
}

// A plain status reads only the pages of what it prints: damage elsewhere
// is left to --check, damage on its way is named in the same words.
TEST(RunnerStateDamage, AStatusNamesTheDamageItMeetsAndTheCheckFindsTheRest) {
  struct Case {
    const char* name;
    std::string pageSQL;  // the page damaged
    int plainExit;
  };
  const Case cases[] = {
      {"a delivered report's page",
       "SELECT pageno FROM dbstat WHERE name = 'outbox' AND pagetype = 'leaf' "
       "ORDER BY pageno LIMIT 1 OFFSET 20;",
       0},
      {"the assignments' page",
       "SELECT pageno FROM dbstat WHERE name = 'assignments' AND pagetype = 'leaf' "
       "ORDER BY pageno LIMIT 1;",
       10},
  };
  for (const auto& c : cases) {
    RecoveryRun run;
    LoopbackControlPlane control = run.offerProbes(1);
    serveProbes(run, control, 1);
    // Delivered reports over many pages, as a long-lived runner's.
    run.write(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) INSERT INTO outbox "
        "(runner_execution_uuid, kind, idempotency_key, payload_json, acknowledged_at, created_at) "
        "SELECT 'execution-1', 'execution_completion', 'delivered-' || i, hex(randomblob(1000)), "
        "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM n; PRAGMA wal_checkpoint(TRUNCATE);");
    const std::string page = run.sql(c.pageSQL);
    ASSERT_FALSE(page.empty()) << c.name;
    damagePage(run, std::stoll(page));
    const std::string damaged = "the runner state database " + testkit::real(run.dbPath()) + " is damaged: ";

    const auto plain = status(run);
    EXPECT_EQ(plain.exitCode, c.plainExit) << c.name << ": " << plain.out << plain.err;
    if (c.plainExit == 0) {
      EXPECT_EQ(Json::parse(plain.out)["pending_events"], 0) << c.name << ": " << plain.out;
    } else {
      EXPECT_NE(plain.err.find("Error: " + damaged), std::string::npos) << c.name << ": " << plain.err;
    }
    const auto checked = status(run, {"--check"});
    EXPECT_EQ(checked.exitCode, 10) << c.name << ": " << checked.out << checked.err;
    EXPECT_EQ(checked.out, "") << c.name;
    EXPECT_NE(checked.err.find("Error: " + damaged), std::string::npos) << c.name << ": " << checked.err;
  }
}

TEST(RunnerStateDamage, AnUnreadableRowIsNamedAndSetAsideAndTheRestGoOn) {
  RecoveryRun run;
  LoopbackControlPlane control = run.offerProbes(2);
  run.serveEnv["QUARNEL_RUNNER_CLAIM_INTERVAL_MAX_SECONDS"] = "1";
  serveProbes(run, control, 2);
  run.write(
      "UPDATE assignments SET assignment_json = CAST('{\"runner_execution_uuid\": \"execution-1\", ' AS BLOB) "
      "WHERE runner_execution_uuid = 'execution-1';");

  const auto shown = status(run);
  ASSERT_EQ(shown.exitCode, 0) << shown.out << shown.err;
  const Json answer = Json::parse(shown.out);
  EXPECT_EQ(answer["unreadable_assignments"], Json::array({"execution-1"})) << shown.out;
  ASSERT_EQ(answer["assignments"].size(), 1u) << shown.out;
  EXPECT_EQ(answer["assignments"][0]["assignment"]["runner_execution_uuid"], "execution-2") << shown.out;

  // The next start goes on and serves new work; the log names the row once.
  auto fresh = run.assignments(3);
  for (size_t i = 0; i < fresh.size(); ++i) {
    const std::string k = std::to_string(i + 1);
    fresh[i]["runner_execution_uuid"] = "later-execution-" + k;
    fresh[i]["workspace_lease_uuid"] = "later-lease-" + k;
    fresh[i]["ticket_git_work_uuid"] = "later-work-" + k;
  }
  LoopbackControlPlane later(fresh);
  run.startServe(later.api.url(), 2);
  ASSERT_TRUE(run.waitFor([&] { return later.completions().size() == 3; })) << run.log(2);
  run.term(2);
  const std::string log = run.log(2);
  const std::string named = "the assignment row of execution execution-1 does not read and is set aside";
  ASSERT_NE(log.find(named), std::string::npos) << log;
  EXPECT_EQ(log.find(named, log.find(named) + 1), std::string::npos) << log;
}

}  // namespace
