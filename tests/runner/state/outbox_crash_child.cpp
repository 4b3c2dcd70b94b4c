// The child of the outbox crash test: queues a fixed, numbered stream of
// events into a state database, flushing as it goes through the
// control-plane adapter to the workflow API at a URL, then flushes until
// nothing is pending. The parent kills it with SIGKILL at random points and
// starts it again; each start resumes the stream after the events queued.
//
//   outbox_crash_child <runner.db> <workflow API URL> <events>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "runner/controlplane/adapter.h"
#include "runner/state/outbox.h"
#include "runner/state/store.h"
#include "testkit/manual_clock.h"
#include "testkit/records.h"
#include "workflowapi/client.h"

namespace {

constexpr int kExecutions = 4;

runnerprotocol::Assignment assignment(int execution) {
  const std::string id = "exec-" + std::to_string(execution);
  return testkit::probeAssignment({.execution = id,
                                   .lease = "lease-" + id,
                                   .work = "work-" + std::to_string(execution % 2),
                                   .worktree = "worktree-" + id});
}

// Events already queued: each is one committed row.
int64_t queuedEvents(const std::string& path) {
  sqlite3* db = nullptr;
  int64_t count = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM outbox", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      count = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return count;
}

int die(const std::string& what, const base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.text().c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: outbox_crash_child <runner.db> <workflow API URL> <events>\n");
    return 2;
  }
  const std::string path = argv[1];
  const int64_t events = std::atoll(argv[3]);
  const auto ctx = base::Context::background();

  auto store = runner::state::Store::open(path);
  if (!store) return die("open", store.error());
  for (int e = 0; e < kExecutions; ++e) {
    if (auto saved = store->saveClaim(ctx, assignment(e)); !saved) return die("claim", saved.error());
  }
  // Start retries and run polls cost no real time (the runs' limits count
  // on the same manual clock): the child is killed mid-flush.
  auto client = workflowapi::Client::NewClient(argv[2], "test-key", std::make_shared<testkit::ManualClock>());
  runner::controlplane::WorkflowControlPlane plane(runner::controlplane::wrapWorkflowClient(std::move(client)));
  runner::state::OutcomeLedger ledger(*store);
  runner::state::Outbox outbox(ledger, plane, [] { return std::string("control-token"); });

  const int64_t queued = queuedEvents(path);
  if (queued < 0) return die("count", base::Error("cannot count queued events"));
  for (int64_t i = queued; i < events; ++i) {
    const int e = static_cast<int>(i % kExecutions);
    const std::string execution = "exec-" + std::to_string(e);
    if (i % 2 == 0) {
      runnerprotocol::GitObservationInput o;
      o.work_uuid = assignment(e).ticket_git_work_uuid;
      o.ref_name = "refs/heads/work";
      o.head_oid = std::string(40 - std::to_string(i).size(), '0') + std::to_string(i);
      o.source = "sabrel";
      if (auto q = store->queueObservation(ctx, execution, o); !q) return die("queue observation", q.error());
    } else {
      runnerprotocol::ExecutionCompleteInput c;
      c.runner_instance_uuid = "instance-1";
      c.runner_execution_uuid = execution;
      c.workspace_lease_uuid = "lease-" + execution;
      c.outcome = "completed";
      c.failure_summary = "event " + std::to_string(i);
      if (auto q = store->queueCompletion(ctx, execution, c); !q) return die("queue completion", q.error());
    }
    if (i % 3 == 2) (void)outbox.Flush(ctx);
  }
  for (;;) {
    auto pending = store->pendingOutbox(ctx, 1);
    if (!pending) return die("pending", pending.error());
    if (pending->empty()) return 0;
    if (!outbox.Flush(ctx)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}
