// What the launcher reads of the child's output: bounded buffers, stop
// signals and the probe line.
#include "runner/runtime/output.h"

#include <gtest/gtest.h>

#include "testkit/records.h"
#include "testkit/table.h"

namespace runner::runtime {
namespace {

// Checks a byte-capped buffer, a parser and a chunked scanner for stop-signal lines, and a
// validator for a probe's result. The signal tests work at two levels: parseRuntimeSignal gets a
// single line, while RuntimeSignalScanner gets chunks and has to find the lines itself. Both use
// this sample, which has no line feed, so a case can add an ending or leave the line open. The
// probe tests alter one matching result line by text replacement and compare the whole error text,
// where an empty string means accepted.
const std::string kSignal = R"({"talvendo_runtime_signal":"step_budget_exhausted"})";

TEST(LimitedBuffer, KeepsTheFirstBytesAndNotesTheRest) {
  LimitedBuffer buffer(5);
  buffer.write("abc");
  EXPECT_FALSE(buffer.truncated());
  buffer.write("de");
  // Exactly full is not truncated: 3 + 2 bytes reach the limit of 5 with nothing dropped yet.
  EXPECT_FALSE(buffer.truncated());
  buffer.write("f");
  // A write after the first dropped byte must neither change the kept bytes nor clear the flag.
  buffer.write("gh");
  EXPECT_EQ(buffer.bytes(), "abcde");
  EXPECT_TRUE(buffer.truncated());
}

TEST(ParseRuntimeSignal, AcceptsOnlyAKnownReasonInAJSONObject) {
  struct Case {
    // An empty want means no signal. Whitespace around the object is accepted, but other text
    // before it or a second value after it voids the line.
    std::string line, want;
  } cases[] = {
      {kSignal, "step_budget_exhausted"},
      {"  " + kSignal + "\r", "step_budget_exhausted"},
      {R"({"a":1,"talvendo_runtime_signal":"step_budget_exhausted","b":[]})", "step_budget_exhausted"},
      {R"({"talvendo_runtime_signal":"tired"})", ""},
      {R"({"talvendo_runtime_signal":1})", ""},
      {R"({"talvendo_runtime_signal":"step_budget_exhausted"} {})", ""},
      {R"(["talvendo_runtime_signal"])", ""},
      {R"(x {"talvendo_runtime_signal":"step_budget_exhausted"})", ""},
      {R"({"other":"step_budget_exhausted"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRuntimeSignal(c.line), c.want) << c.line;
}

TEST(RuntimeSignalScanner, FollowsLinesAcrossChunks) {
  struct Case {
    std::string name;
    // Chunk borders carry no meaning: the first case cuts the key name in two, and only a line
    // feed ends a line.
    std::vector<std::string> chunks;
    std::string want;
  } cases[] = {
      {"split line", {"noise\n{\"talvendo_runtime_", "signal\":\"step_budget_exhausted\"}\nmore\n"},
       "step_budget_exhausted"},
      {"unterminated last line", {"noise\n", kSignal}, "step_budget_exhausted"},
      {"unknown reason later keeps the earlier", {kSignal + "\n", R"({"talvendo_runtime_signal":"x"})" "\n"},
       "step_budget_exhausted"},
      {"line over 4096 bytes ignored whole",
       {R"({"talvendo_runtime_signal":"step_budget_exhausted","pad":")", std::string(4096, 'x'), "\"}\n"}, ""},
      {"a long line does not hide the next", {std::string(5000, 'x'), "\n", kSignal, "\n"}, "step_budget_exhausted"},
      {"no signal", {"hello\nworld"}, ""},
  };
  for (const auto& c : cases) {
    // The scanner keeps state between writes, so each case needs a fresh one.
    RuntimeSignalScanner scanner;
    for (const auto& chunk : c.chunks) scanner.write(chunk);
    // No call marks the end of input, so an unterminated last line must already count here.
    EXPECT_EQ(scanner.stopReason(), c.want) << c.name;
  }
  // Exactly 4096 bytes is still a line.
  std::string padded = R"({"talvendo_runtime_signal":"step_budget_exhausted","pad":")";
  // The prefix is 58 bytes and the closing quote and brace are 2, so 4036 fill bytes make 4096.
  // The line feed written later is not part of that count.
  padded += std::string(4096 - padded.size() - 2, 'x') + "\"}";
  ASSERT_EQ(padded.size(), 4096u);
  RuntimeSignalScanner scanner;
  scanner.write(padded + "\n");
  EXPECT_EQ(scanner.stopReason(), "step_budget_exhausted");
}

// Only the profile follows the assignment; the identifiers are fixed and must equal those of
// testkit::probeAssignment. The unknown field "extra" shows that additional members are tolerated.
std::string probeLine(const runnerprotocol::Assignment& a) {
  return R"({"protocol_version":"v2","runtime_profile":")" + a.runtime_profile +
         R"(","status":"completed","cwd_verified":true,"extra":1,"correlations":{"organization_uuid":"org-1",)"
         R"("runner_group_uuid":"group-1","runner_instance_uuid":"instance-1","runner_execution_uuid":"execution-1",)"
         R"("workspace_lease_uuid":"lease-1","actor_uuid":"actor-1","session_uuid":"session-1","ticket_uuid":"ticket-1",)"
         R"("ticket_git_work_uuid":"work-1","repository_uuid":"repo-1","worktree_uuid":"worktree-1"}})";
}

TEST(ValidateRuntimeProbe, ChecksTheOneLineAgainstTheAssignment) {
  const auto assignment = testkit::probeAssignment();
  const std::string good = probeLine(assignment);
  const std::string oneLine = "runtime_result_invalid: agent runtime must return exactly one JSON line";
  const std::string mismatch = "runtime_result_mismatch: agent runtime result does not match the owned assignment";
  // Changes the first occurrence only, in a copy of the good line. The text must occur in it:
  // otherwise find returns npos and replace throws std::out_of_range.
  auto replaced = [&](std::string from, std::string to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    // The line check comes before parsing: the pretty-printed case is still valid JSON but fails
    // for its inner line feed, while " {}" on the same line gets as far as the JSON error.
    std::string name, output, want;
  } cases[] = {
      {"one line and a line feed", good + "\n", ""},
      {"empty", " \n", oneLine},
      {"two lines", good + "\n" + good + "\n", oneLine},
      {"pretty-printed", replaced(",\"status\"", ",\n\"status\""), oneLine},
      {"not JSON", "done", "runtime_result_invalid: agent runtime result is not valid JSON"},
      {"trailing data", good + " {}", "runtime_result_invalid: agent runtime result is not valid JSON"},
      {"other protocol", replaced("\"v2\"", "\"v3\""), mismatch},
      {"other profile", replaced("workspace-probe-v1", "software-development-v1"), mismatch},
      {"not completed", replaced("\"completed\"", "\"failed\""), mismatch},
      {"cwd not verified", replaced("true", "false"), mismatch},
      {"other session", replaced("session-1", "session-2"), mismatch},
      {"no ticket", replaced(R"("ticket_uuid":"ticket-1",)", ""), mismatch},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testkit::errorText(validateRuntimeProbe(c.output, assignment)), c.want) << c.name;
  }
  // Without a ticket on both sides it matches.
  auto noTicket = assignment;
  // An empty ticket in the assignment has to match a result that lacks the member altogether; the
  // "no ticket" case above shows that leaving it out on one side is a mismatch.
  noTicket.ticket_uuid.clear();
  EXPECT_EQ(testkit::errorText(validateRuntimeProbe(replaced(R"("ticket_uuid":"ticket-1",)", ""), noTicket)), "");
}

}  // namespace
}  // namespace runner::runtime
