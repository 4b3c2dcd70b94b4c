/*
 * Checks how the log context is put together from two layers: static fields set once and a
 * correlation set on top of them. Both layers outlive a single test, so the fixture empties them
 * after each one. Context() is compared as a whole map, so an extra key fails a test just as a
 * missing one does.
 */
#include "solvy/correlation.h"

#include <gtest/gtest.h>

namespace {

class SolvyContext : public ::testing::Test {
 protected:
  // Without this reset, fields set by one test would show up in the next one's Context().
  void TearDown() override {
    solvy::ClearCorrelation();
    solvy::SetStatic({});
  }
};

TEST_F(SolvyContext, CorrelationOverStaticFieldsEmptyOnesLeftOut) {
  solvy::SetStatic({{"sabrel_version", "1.2.3"}, {"command", "runner serve"}, {"phase", "static"}});
  solvy::Correlation c;
  c.RunnerExecutionUUID = "exec-1";
  c.TicketGitWorkUUID = "tgw-1";
  c.ExecutorKey = "ek";
  c.Phase = "running";
  solvy::SetCorrelation(c);
  const solvy::Fields want = {{"command", "runner serve"}, {"executor_key", "ek"},
                              {"phase", "running"},        {"runner_execution_uuid", "exec-1"},
                              {"sabrel_version", "1.2.3"}, {"ticket_git_work_uuid", "tgw-1"}};
  EXPECT_EQ(solvy::Context(), want);

  solvy::ClearCorrelation();
  // The static phase is back, so the correlation had only covered it, not overwritten it.
  const solvy::Fields statics = {{"command", "runner serve"}, {"phase", "static"}, {"sabrel_version", "1.2.3"}};
  EXPECT_EQ(solvy::Context(), statics);
}

TEST_F(SolvyContext, EveryCorrelationFieldHasItsKey) {
  // Filled by position, with a different letter per member, so two swapped keys or a reordered
  // struct would fail here.
  solvy::SetCorrelation({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"});
  const solvy::Fields want = {
      {"runner_execution_uuid", "a"}, {"workspace_lease_uuid", "b"}, {"agent_session_uuid", "c"},
      {"ticket_git_work_uuid", "d"},  {"ticket_uuid", "e"},          {"repository_uuid", "f"},
      {"runner_instance_uuid", "g"},  {"runner_group_uuid", "h"},    {"organization_uuid", "i"},
      {"worktree_uuid", "j"},         {"executor_key", "k"},         {"phase", "l"}};
  EXPECT_EQ(solvy::Context(), want);
}

TEST_F(SolvyContext, TheCallerOwnsTheMap) {
  solvy::SetStatic({{"command", "runner serve"}});
  auto fields = solvy::Context();
  fields["command"] = "changed";
  EXPECT_EQ(solvy::Context().at("command"), "runner serve");
}

}  // namespace
