// A state database damaged on disk, against the built program: a damaged
// page is named at the start of `runner serve` and by `runner status`, with
// what to do, before any claim; one row that does not read is named by its
// execution and set aside while the serve and the status go on with the rest.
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

testkit::BinaryRun status(const RecoveryRun& run) {
  return testkit::runBinary({"runner", "status"}, {.env = {{"XDG_CONFIG_HOME", run.configHome()}}});
}

TEST(RunnerStateDamage, ADamagedPageIsNamedAtTheStartWithWhatToDo) {
  RecoveryRun run;
  LoopbackControlPlane control = run.offerProbes(6);
  serveProbes(run, control, 6);
  const auto pages = std::stoll(run.sql("PRAGMA page_count;"));
  const auto pageSize = std::stoll(run.sql("PRAGMA page_size;"));
  ASSERT_GT(pages, 4);
  {
    // 64 bytes over the head of a page in the middle of the file.
    std::fstream file(run.dbPath(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((pages / 2) * pageSize);
    const std::string garbage(64, '\x5a');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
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

  const auto shown = status(run);
  EXPECT_EQ(shown.exitCode, 10) << shown.out << shown.err;
  EXPECT_NE(shown.err.find(damaged), std::string::npos) << shown.err;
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
