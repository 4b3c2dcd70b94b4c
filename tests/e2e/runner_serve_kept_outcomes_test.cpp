// `runner serve` and what it keeps beside its state database past the
// process: a completion the control plane took whose acknowledgement the
// store refused is never sent again, whatever stops the serve; an outcome
// kept by an earlier serve is reported, not run again; and a kept file that
// cannot be used is set aside, named, and its rows settled, never rerun.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/io_fault.h"
#include "e2e/loopback_control_plane.h"
#include "testkit/background.h"

namespace {

using namespace std::chrono_literals;
using e2e::FJson;
using e2e::IoFault;
using e2e::LoopbackControlPlane;
using e2e::RecoveryRun;
namespace fs = std::filesystem;

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::vector<std::string> setAside(const std::string& file) {
  std::vector<std::string> out;
  const fs::path p(file);
  for (const auto& entry : fs::directory_iterator(p.parent_path())) {
    if (entry.path().filename().string().starts_with(p.filename().string() + ".unreadable-")) {
      out.push_back(entry.path().string());
    }
  }
  return out;
}

constexpr const char* kDeliveredNotStored = "runner outbox event delivered; its acknowledgement is not stored yet";

// Starts the runner again and checks that the one completion the control
// plane has is all it gets: the kept delivery is acknowledged and its row
// settled, with no second send.
void expectAcknowledgedWithoutASecondSend(RecoveryRun& run, LoopbackControlPlane& control, int last) {
  run.startServe(control.api.url(), last);
  ASSERT_TRUE(run.waitFor([&] {
    return run.sql("SELECT COUNT(*) FROM outbox WHERE acknowledged_at IS NULL;") == "0\n";
  })) << run.log(last);
  const size_t beats = control.heartbeats();
  ASSERT_TRUE(run.waitFor([&] { return control.heartbeats() >= beats + 2; })) << run.log(last);
  run.term(last);
  const auto sent = control.completions();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.at("execution-1").size(), 1u) << run.log(last);
  EXPECT_EQ(run.sql("SELECT local_phase, terminal_acknowledged FROM assignments;"), "completed|1\n");
  EXPECT_EQ(run.agentPids().size(), 1u) << run.log(last);
}

// Every write of the database fails from the moment the completion reaches
// the control plane: the acknowledgement is not stored, and neither is the
// row's note of the delivery. The delivery is kept beside the store, so a
// stop by any signal leaves nothing for the next start to send again.
TEST(RunnerServeKeptDelivery, ADeliveryWhoseAcknowledgementFailedIsNotSentAgainAfterAStop) {
  struct Case {
    std::string name;
    int signal;
  };
  const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGKILL", SIGKILL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryRun run;
    IoFault fault(run);
    LoopbackControlPlane control = run.offerProbes(1);
    control.onCompletion([&] { fault.arm("all", "EIO", 0, 0); });
    run.startServe(control.api.url(), 1);
    ASSERT_TRUE(run.waitFor([&] { return run.log(1).find(kDeliveredNotStored) != std::string::npos; })) << run.log(1);
    control.onCompletion(nullptr);
    run.serve->signal(c.signal);
    const auto status = run.serve->wait(30s);
    ASSERT_TRUE(status.has_value());
    if (c.signal != SIGKILL) {
      EXPECT_EQ(*status, 0) << run.log(1);
      EXPECT_NE(run.log(1).find("runner keeps the delivery of outbox event"), std::string::npos) << run.log(1);
    }
    EXPECT_TRUE(fs::exists(run.dbPath() + ".held-outcomes"));
    fault.disarm();
    expectAcknowledgedWithoutASecondSend(run, control, 2);
    EXPECT_NE(run.log(2).find("delivered before its last stop: it is acknowledged, not sent again"), std::string::npos)
        << run.log(2);
    EXPECT_FALSE(fs::exists(run.dbPath() + ".held-outcomes"));
  }
}

// An operator's sqlite3 shell holds the write lock from the delivery on, past
// the busy timeout and through the stop: no disk fault at all, and still one
// send.
TEST(RunnerServeKeptDelivery, AnOutsideWriteLockThroughTheStopSendsNothingTwice) {
  RecoveryRun run;
  LoopbackControlPlane control = run.offerProbes(1);
  std::unique_ptr<testkit::BackgroundProcess> holder;
  control.onCompletion([&] {
    if (holder) return;
    holder = std::make_unique<testkit::BackgroundProcess>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "exec sqlite3 -cmd 'BEGIN IMMEDIATE;' -cmd '.shell echo locked' '" + run.dbPath() + "'"},
        testkit::environmentWith({}));
    EXPECT_EQ(holder->readLine(10s), "locked");
  });
  run.startServe(control.api.url(), 1);
  ASSERT_TRUE(run.waitFor([&] { return run.log(1).find(kDeliveredNotStored) != std::string::npos; })) << run.log(1);
  control.onCompletion(nullptr);
  run.term(1);
  EXPECT_NE(run.log(1).find("runner keeps the delivery of outbox event"), std::string::npos) << run.log(1);
  // The shell ends its transaction when its input ends.
  holder->closeStdin();
  ASSERT_TRUE(holder->wait(10s).has_value());
  expectAcknowledgedWithoutASecondSend(run, control, 2);
}

// The serve killed while its agent runs; the kept file then written by
// write(dir) before the next start.
struct KilledRun {
  RecoveryRun run;
  LoopbackControlPlane control = run.offerProbes(1);
  std::string file = run.dbPath() + ".held-outcomes";

  KilledRun() {
    run.runtimeScript = e2e::probeAgent(run.dir.str(), "sleep 30\n");
    run.startServe(control.api.url(), 1);
    EXPECT_TRUE(run.waitFor([&] { return !run.agentPids().empty(); })) << run.log(1);
    run.kill9();
  }
  // A kept outcome of execution-1 as a serve writes it, changed by edit.
  std::string keptOutcome(const std::function<void(FJson&)>& edit = nullptr) const {
    FJson completion = {{"runner_instance_uuid", "instance-1"},
                        {"runner_execution_uuid", "execution-1"},
                        {"workspace_lease_uuid", "lease-1"},
                        {"outcome", "failed"},
                        {"head_oid", ""},
                        {"failure_code", "kept_failure"},
                        {"failure_summary", "kept"},
                        {"validation_evidence", FJson::array()}};
    FJson entry = {
        {"runner_execution_uuid", "execution-1"},
        {"update", {{"phase", "failed"}, {"cleanup_state", "retained"}, {"last_error_code", "kept_failure"}}},
        {"completion", completion}};
    if (edit) edit(entry);
    return FJson{{"outcomes", FJson::array({entry})}}.dump();
  }
};

// A file an earlier serve could not have written, or one that is not a
// file, or an entry of it that does not match the row it names: the start
// sets it aside, says so once at ERROR with what to
// do, settles the row it may cover without a report, and neither hangs nor
// runs the agent again.
TEST(RunnerServeKeptOutcomes, AnUnusableFileIsSetAsideAndItsRowIsNotRunAgain) {
  struct Case {
    std::string name;
    std::function<void(KilledRun&)> make;
    std::string cause;
  };
  const Case cases[] = {
      {"empty", [](KilledRun& k) { std::ofstream(k.file); }, ": empty"},
      {"truncated", [](KilledRun& k) { std::ofstream(k.file) << k.keptOutcome().substr(0, 60); },
       "unexpected end of JSON input"},
      {"garbage", [](KilledRun& k) { std::ofstream(k.file) << "PK\x03\x04 garbage"; }, ": not an object"},
      // Refused on a scan of its bytes: decoding them would hold the start
      // for minutes and gigabytes.
      {"4 MiB of tiny claims",
       [](KilledRun& k) {
         std::string many = R"({"claims": [{})";
         while (many.size() < (4 << 20)) many += ",{}";
         std::ofstream(k.file) << many << "]}";
       },
       ": holds more than 512 entries"},
      {"writable by others",
       [](KilledRun& k) {
         std::ofstream(k.file) << k.keptOutcome();
         fs::permissions(k.file, fs::perms::others_write, fs::perm_options::add);
       },
       ": writable by others"},
      {"over 16 MiB",
       [](KilledRun& k) {
         std::ofstream(k.file) << k.keptOutcome();
         fs::resize_file(k.file, (16 << 20) + 4096);
       },
       ": larger than 16777216 bytes"},
      {"a directory", [](KilledRun& k) { fs::create_directory(k.file); }, ": not a regular file"},
      {"a FIFO", [](KilledRun& k) { ASSERT_EQ(::mkfifo(k.file.c_str(), 0600), 0); }, ": not a regular file"},
      {"a symbolic link",
       [](KilledRun& k) {
         std::ofstream(k.run.dir.join("elsewhere")) << k.keptOutcome();
         fs::create_symlink(k.run.dir.join("elsewhere"), k.file);
       },
       ": a symbolic link"},
      {"another execution's report",
       [](KilledRun& k) {
         std::ofstream(k.file) << k.keptOutcome(
             [](FJson& e) { e["completion"]["runner_execution_uuid"] = "execution-other"; });
       },
       "reports execution execution-other"},
      {"an old lease",
       [](KilledRun& k) {
         std::ofstream(k.file) << k.keptOutcome([](FJson& e) { e["completion"]["workspace_lease_uuid"] = "lease-0"; });
       },
       "names lease lease-0, not its lease lease-1"},
      {"no entries", [](KilledRun& k) { std::ofstream(k.file) << R"({"outcomes": null})"; }, ": it holds no entries"},
      {"two outcomes of one execution",
       [](KilledRun& k) {
         auto entry = FJson::parse(k.keptOutcome())["outcomes"][0];
         auto other = entry;
         other["completion"]["failure_code"] = "another_failure";
         std::ofstream(k.file) << FJson{{"outcomes", FJson::array({entry, other})}}.dump();
       },
       "the file holds two different outcomes of execution execution-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KilledRun k;
    c.make(k);
    k.run.startServe(k.control.api.url(), 2);
    ASSERT_TRUE(k.run.waitFor([&] { return k.control.heartbeats() >= 3; }, 60s)) << k.run.log(2);
    const size_t beats = k.control.heartbeats();
    ASSERT_TRUE(k.run.waitFor([&] { return k.control.heartbeats() >= beats + 2; })) << k.run.log(2);
    k.run.term(2);

    const std::string log = k.run.log(2);
    EXPECT_EQ(countOf(log, "runner set the held-outcomes file " + k.file + " aside as " + k.file + ".unreadable-"), 1u)
        << log;
    EXPECT_NE(log.find(c.cause), std::string::npos) << log;
    EXPECT_NE(log.find("settled abandoned (held_outcomes_unreadable), not run again and not reported"),
              std::string::npos)
        << log;
    EXPECT_EQ(k.run.agentPids().size(), 1u) << log;
    EXPECT_TRUE(k.control.completions().empty()) << log;
    EXPECT_EQ(k.run.sql("SELECT local_phase, terminal_acknowledged, last_error_code FROM assignments;"),
              "abandoned|1|held_outcomes_unreadable\n");
    EXPECT_EQ(setAside(k.file).size(), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(k.file)));
  }
}

// The store refuses to settle the row an unusable file may cover: the file
// stays in its place, the ERROR names nothing settled, and the agent is not
// run again, neither by this serve nor by the next, which settles the row
// once the store takes it and only then sets the file aside.
TEST(RunnerServeKeptOutcomes, AFileWhoseRowCannotBeSettledStaysAndItsRowIsNotRunAgain) {
  KilledRun k;
  std::ofstream(k.file) << "garbage";
  k.run.write(
      "CREATE TRIGGER fault BEFORE UPDATE ON assignments WHEN NEW.last_error_code = 'held_outcomes_unreadable' "
      "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
  const size_t executionBeats = k.control.api.starts("runner.execution-heartbeat").size();
  k.run.startServe(k.control.api.url(), 2);
  ASSERT_TRUE(k.run.waitFor([&] { return k.control.heartbeats() >= 3; }, 60s)) << k.run.log(2);
  size_t beats = k.control.heartbeats();
  ASSERT_TRUE(k.run.waitFor([&] { return k.control.heartbeats() >= beats + 2; })) << k.run.log(2);
  k.run.term(2);
  // Held back, its lease is left to run out: no heartbeat keeps it.
  EXPECT_EQ(k.control.api.starts("runner.execution-heartbeat").size(), executionBeats) << k.run.log(2);
  const std::string log = k.run.log(2);
  EXPECT_NE(log.find("runner cannot use the held-outcomes file " + k.file), std::string::npos) << log;
  EXPECT_NE(log.find("left in its place for the next start"), std::string::npos) << log;
  EXPECT_NE(log.find("settled abandoned (held_outcomes_unreadable): none"), std::string::npos) << log;
  EXPECT_EQ(log.find("aside as"), std::string::npos) << log;
  EXPECT_EQ(k.run.sql("SELECT local_phase, terminal_acknowledged FROM assignments;"), "running|0\n");
  EXPECT_TRUE(setAside(k.file).empty());
  ASSERT_TRUE(fs::is_regular_file(k.file));
  EXPECT_EQ(k.run.agentPids().size(), 1u) << log;

  k.run.write("DROP TRIGGER fault;");
  beats = k.control.heartbeats();
  k.run.startServe(k.control.api.url(), 3);
  ASSERT_TRUE(k.run.waitFor([&] { return k.control.heartbeats() >= beats + 3; }, 60s)) << k.run.log(3);
  k.run.term(3);
  EXPECT_EQ(countOf(k.run.log(3), "runner set the held-outcomes file " + k.file + " aside as "), 1u) << k.run.log(3);
  EXPECT_EQ(k.run.sql("SELECT local_phase, terminal_acknowledged, last_error_code FROM assignments;"),
            "abandoned|1|held_outcomes_unreadable\n");
  EXPECT_EQ(setAside(k.file).size(), 1u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(k.file)));
  EXPECT_EQ(k.run.agentPids().size(), 1u) << k.run.log(3);
  EXPECT_TRUE(k.control.completions().empty()) << k.run.log(3);
}

// An outcome an earlier serve kept, in a file with fields a later build
// added: the start holds it, and while the store still refuses it, recovery
// leaves its row alone (a run resumed now would run the agent again and
// report something else). Once the store takes it, the kept outcome is the
// one report.
TEST(RunnerServeKeptOutcomes, AKeptOutcomeIsReportedAndItsRowIsNeverResumed) {
  KilledRun k;
  std::ofstream(k.file) << k.keptOutcome([](FJson& e) {
    e["kept_by"] = "a later build";
    e["update"]["priority"] = 3;
  });
  k.run.write(
      "CREATE TRIGGER fault BEFORE INSERT ON outbox WHEN NEW.kind = 'execution_completion' "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
  k.run.startServe(k.control.api.url(), 2);
  ASSERT_TRUE(k.run.waitFor([&] {
    return k.run.log(2).find("runner still holds the outcome of execution execution-1") != std::string::npos;
  })) << k.run.log(2);
  const size_t beats = k.control.heartbeats();
  ASSERT_TRUE(k.run.waitFor([&] { return k.control.heartbeats() >= beats + 3; })) << k.run.log(2);
  EXPECT_EQ(k.run.agentPids().size(), 1u) << k.run.log(2);
  EXPECT_EQ(k.run.log(2).find("runner resumes execution execution-1"), std::string::npos) << k.run.log(2);

  k.run.write("DROP TRIGGER fault;");
  ASSERT_TRUE(k.run.waitForDelivered(k.control)) << k.run.log(2);
  k.run.term(2);
  const auto sent = k.control.completions().at("execution-1");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.front().value("failure_code", ""), "kept_failure") << sent.front().dump();
  EXPECT_EQ(k.run.agentPids().size(), 1u) << k.run.log(2);
  EXPECT_FALSE(fs::exists(k.file));
  EXPECT_TRUE(setAside(k.file).empty());
}

// A stop while the start takes up a huge file is honoured promptly: the
// file is refused on a scan of its bytes, never decoded whole.
TEST(RunnerServeKeptOutcomes, AStopDuringTheTakeUpOfAHugeFileEndsTheServePromptly) {
  KilledRun k;
  std::string many = R"({"claims": [{})";
  while (many.size() < (1 << 20)) many += ",{}";
  std::ofstream(k.file) << many << "]}";
  const size_t registered = k.control.api.starts("runner.instance-register").size();
  k.run.startServe(k.control.api.url(), 2);
  ASSERT_TRUE(k.control.api.waitForStarts("runner.instance-register", registered + 1, 60s)) << k.run.log(2);
  k.run.serve->signal(SIGTERM);
  // An upper bound only.
  EXPECT_EQ(k.run.serve->wait(20s), 0) << k.run.log(2);
  EXPECT_EQ(k.run.agentPids().size(), 1u) << k.run.log(2);
}

}  // namespace
