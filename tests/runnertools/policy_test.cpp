/*
 * Pins down how a Policy decides which tools a session may use, which limits and timeouts hold,
 * and how its commands are found. Most tests fill a Policy by hand, call normalized() or a query
 * on it, and compare the outcome with a table of cases. Tool sets are compared as one string of
 * blank-separated names, so their order counts as well as their membership. The queries run on raw
 * policies in some tests and on normalized ones in others, since both kinds have to give defined
 * answers. Each test builds its own data, so they can run in any order.
 */
#include "runnertools/policy.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using runnerprotocol::ProfileCommand;
using runnertools::Policy;
using std::chrono::seconds;

// The separator is chosen while out still lacks the new name, so the first name gets no leading
// blank: {"a", "b"} gives "a b", and an empty list gives "".
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : " ") + name;
  return out;
}

// The map iterates in key order, which makes the string predictable whatever the order of
// insertion. An entry that is present but false shows up as "name=false", so a test that expects
// it to be dropped fails visibly instead of passing over it.
std::string keys(const std::map<std::string, bool>& entries) {
  std::vector<std::string> names;
  for (const auto& [name, value] : entries) names.push_back(name + (value ? "" : "=false"));
  return joined(names);
}

// Every tool of both surfaces, plus a name on neither.
Policy everythingAllowed(std::string profile) {
  Policy policy;
  // The caller picks the surface through the profile; the tool map is the same for both, so
  // whatever is missing from a result was removed by the surface or a switch, not by the map.
  policy.RuntimeProfile = std::move(profile);
  policy.CodeExecEnabled = true;
  policy.ShellExecEnabled = true;
  for (const char* name : {"profile.commands",
                           "workspace.read_file",
                           "workspace.write_file",
                           "workspace.list_files",
                           "workspace.search",
                           "workspace.replace",
                           "workspace.run_command",
                           "git.status",
                           "git.diff",
                           "git.add",
                           "git.commit",
                           "git.log",
                           "test.run",
                           "sandbox.files.list",
                           "sandbox.files.read",
                           "sandbox.files.write",
                           "sandbox.files.search",
                           "sandbox.run",
                           "sandbox.package",
                           "sandbox.status",
                           "shell.exec"}) {
    policy.AllowedTools[name] = true;
  }
  return policy;
}

// Builds a command with a fixed argv, as these tests depend only on the id, the timeout and the
// required flag. The designated initializers must stay in the order in which ProfileCommand
// declares its fields, or this no longer compiles.
ProfileCommand policyCommand(std::string id, int64_t timeoutSeconds, bool required = false) {
  return {.command_id = std::move(id), .argv = {"make"}, .timeout_seconds = timeoutSeconds, .required = required};
}

// The profile picks the surface by exact match: "" gives the coding tools, "sandbox-v1" the
// sandbox tools, and another value none. Code execution is the main switch, so turning it off
// empties both surfaces even while the shell is on. The shell switch removes just the tools that
// run commands.
TEST(Policy, EnabledToolsFollowSurfaceAndSwitches) {
  const std::string kCoding =
      "git.add git.commit git.diff git.log git.status profile.commands test.run workspace.list_files "
      "workspace.read_file workspace.replace workspace.run_command workspace.search workspace.write_file";
  // Compared with kCoding, this lacks test.run and workspace.run_command. The git tools stay, so
  // they don't depend on the shell switch.
  const std::string kCodingWithoutShell =
      "git.add git.commit git.diff git.log git.status profile.commands workspace.list_files workspace.read_file "
      "workspace.replace workspace.search workspace.write_file";
  const std::string kSandbox =
      "sandbox.files.list sandbox.files.read sandbox.files.search sandbox.files.write sandbox.package sandbox.run "
      "sandbox.status";
  struct Case {
    std::string name;
    std::string profile;
    bool codeExec;
    bool shellExec;
    std::string want;
  };
  const Case cases[] = {
      {"coding", "", true, true, kCoding},
      {"sandbox", "sandbox-v1", true, true, kSandbox},
      {"other profile", "software-development-v1", true, true, ""},
      {"profile case matters", "Sandbox-v1", true, true, ""},
      {"code exec off", "", false, true, ""},
      {"code exec off in sandbox", "sandbox-v1", false, true, ""},
      {"shell off", "", true, false, kCodingWithoutShell},
      {"shell off in sandbox", "sandbox-v1", true, false,
       "sandbox.files.list sandbox.files.read sandbox.files.search sandbox.files.write sandbox.package "
       "sandbox.status"},
  };
  for (const Case& c : cases) {
    Policy policy = everythingAllowed(c.profile);
    // The switches are overwritten after everythingAllowed() has turned both on, so each row
    // differs from a fully open policy only in what it names.
    policy.CodeExecEnabled = c.codeExec;
    policy.ShellExecEnabled = c.shellExec;
    EXPECT_EQ(joined(policy.enabledToolNames()), c.want) << c.name;
  }
}

// A tool passes when its entry is true, it belongs to the policy's surface, and the switches it
// needs are on. Each refused row breaks one of these conditions, and the final check shows that
// enabledToolNames() agrees with allows(): of the 13 coding tools, git.log, test.run and
// workspace.run_command drop out, leaving 10.
TEST(Policy, GateNeedsEveryCondition) {
  Policy policy = everythingAllowed("");
  // This overwrites the existing entry, so the key stays in the map with the value false. A gate
  // that tested only for the key's presence would let git.log through.
  policy.AllowedTools["git.log"] = false;
  policy.ShellExecEnabled = false;
  struct Case {
    std::string tool;
    bool want;
  };
  const Case cases[] = {
      {"git.status", true},
      {"git.log", false},                // allowed only when true
      {"workspace.run_command", false},  // command tool without shell
      {"test.run", false},
      {"sandbox.files.read", false},  // allowed but on the other surface
      {"shell.exec", false},          // allowed but on no surface
      {"git.push", false},            // not allowed at all
  };
  for (const Case& c : cases) EXPECT_EQ(policy.allows(c.tool), c.want) << c.tool;
  EXPECT_EQ(joined(policy.enabledToolNames()),
            "git.add git.commit git.diff git.status profile.commands workspace.list_files workspace.read_file "
            "workspace.replace workspace.search workspace.write_file");
}

// Normalizing trims the allow map itself, in contrast to the gate, which decides per query. False
// entries, names of the other surface and names on no surface go; what is left depends on
// RuntimeProfile alone here, as the tool map is filled once.
TEST(Policy, NormalizedKeepsOnlyTrueToolsOfItsSurface) {
  Policy policy;
  policy.AllowedTools = {{"git.status", true}, {"git.log", false}, {"sandbox.run", true},
                         {"shell.exec", true}, {"test.run", true}, {"", true}};
  EXPECT_EQ(keys(policy.normalized().AllowedTools), "git.status test.run");
  // The same policy can be normalized again for another surface because the first call worked on a
  // copy: sandbox.run was dropped from that result but is still in policy.
  policy.RuntimeProfile = "sandbox-v1";
  EXPECT_EQ(keys(policy.normalized().AllowedTools), "sandbox.run");
  policy.RuntimeProfile = "v3";
  EXPECT_EQ(keys(policy.normalized().AllowedTools), "");
}

// A bound of zero or less becomes its default, one above the ceiling is cut to the ceiling, and a
// value in between is kept. Default and ceiling are equal for every bound except the read window,
// where 0 gives 32768 but 262145 gives 262144.
TEST(Policy, BoundsTakeDefaultsAndCeilings) {
  struct Case {
    std::string name;
    // A pointer to member lets one loop set and read whichever bound the row names, so a new bound
    // needs rows and no new code.
    int64_t Policy::*bound;
    int64_t value;
    int64_t want;
  };
  const Case cases[] = {
      {"request 0", &Policy::MaxRequestBytes, 0, 65536},
      {"request -1", &Policy::MaxRequestBytes, -1, 65536},
      {"request over", &Policy::MaxRequestBytes, 65537, 65536},
      {"request at ceiling", &Policy::MaxRequestBytes, 65536, 65536},
      {"request 1", &Policy::MaxRequestBytes, 1, 1},
      {"response 0", &Policy::MaxResponseBytes, 0, 262144},
      {"response over", &Policy::MaxResponseBytes, 262145, 262144},
      {"response inside", &Policy::MaxResponseBytes, 4096, 4096},
      {"file 0", &Policy::MaxFileBytes, 0, 262144},
      {"file over", &Policy::MaxFileBytes, 1 << 30, 262144},
      {"read window 0", &Policy::MaxReadWindowBytes, 0, 32768},
      {"read window negative", &Policy::MaxReadWindowBytes, -5, 32768},
      {"read window over", &Policy::MaxReadWindowBytes, 262145, 262144},
      {"read window 1000", &Policy::MaxReadWindowBytes, 1000, 1000},
      {"read window at ceiling", &Policy::MaxReadWindowBytes, 262144, 262144},
      {"search file 0", &Policy::MaxSearchFileBytes, 0, 1048576},
      {"search file over", &Policy::MaxSearchFileBytes, 1048577, 1048576},
      {"matches 0", &Policy::MaxSearchMatches, 0, 200},
      {"matches over", &Policy::MaxSearchMatches, 201, 200},
      {"matches 7", &Policy::MaxSearchMatches, 7, 7},
      {"entries 0", &Policy::MaxDirectoryEntries, 0, 2000},
      {"entries over", &Policy::MaxDirectoryEntries, 2001, 2000},
      {"git output 0", &Policy::MaxGitOutputBytes, 0, 262144},
      {"git output over", &Policy::MaxGitOutputBytes, INT64_MAX, 262144},
      {"command output 0", &Policy::MaxCommandOutputBytes, 0, 262144},
      {"command output min", &Policy::MaxCommandOutputBytes, INT64_MIN, 262144},
  };
  for (const Case& c : cases) {
    Policy policy;
    policy.*c.bound = c.value;
    // Normalizing a second time must change nothing, so code that receives a policy may normalize
    // it without knowing whether that was done before.
    const Policy once = policy.normalized();
    EXPECT_EQ(once.*c.bound, c.want) << c.name;
    EXPECT_EQ(once.normalized().*c.bound, c.want) << c.name << " normalised twice";
  }
}

TEST(Policy, EmptyPolicyAllowsNothingWithEveryBoundAtItsDefault) {
  const Policy policy = Policy{}.normalized();
  EXPECT_EQ(joined(policy.enabledToolNames()), "");
  // The values are listed in the order of the expected vector below; a bound added here needs its
  // default at the same position there.
  const std::vector<int64_t> bounds = {
      policy.MaxRequestBytes,     policy.MaxResponseBytes,   policy.MaxFileBytes,
      policy.MaxReadWindowBytes,  policy.MaxSearchFileBytes, policy.MaxSearchMatches,
      policy.MaxDirectoryEntries, policy.MaxGitOutputBytes,  policy.MaxCommandOutputBytes};
  EXPECT_EQ(bounds, (std::vector<int64_t>{65536, 262144, 262144, 32768, 1048576, 200, 2000, 262144, 262144}));
  // Absent has to stay absent, because an empty map means something else: see the test of
  // RequiredCommands below.
  EXPECT_FALSE(policy.RequiredCommands.has_value());
}

// Commands are filed again under their command_id, walking the old keys in order, and the first
// one with an id wins. "a" takes "lint" with 10 s, so "c" and even the entry already keyed "lint"
// are dropped. "b" has no id and keeps its key, which leaves two commands.
TEST(Policy, NormalizedFilesCommandsUnderTheirIds) {
  Policy policy;
  policy.ProfileCommands = {
      {"a", policyCommand("lint", 10)},
      {"b", policyCommand("", 20)},
      {"c", policyCommand("lint", 30)},  // a later key of the same id loses
      {"lint", policyCommand("lint", 40)},
  };
  const Policy normalized = policy.normalized();
  ASSERT_EQ(normalized.ProfileCommands.size(), 2u);
  EXPECT_EQ(normalized.ProfileCommands.at("b").timeout_seconds, 20);
  EXPECT_EQ(normalized.ProfileCommands.at("lint").timeout_seconds, 10);
}

// On a policy that isn't normalized, key and id can differ, so the lookup tries the exact key
// first and then the ids in key order. "fmt" is no key, and of "x" and "y", which both carry that
// id, "x" comes first and gives 10. "fmt2" is found as a key and "other" as the id of the same
// entry.
TEST(Policy, ProfileCommandLooksUpKeyThenIdsInKeyOrder) {
  Policy policy;
  policy.ProfileCommands = {
      {"x", policyCommand("fmt", 10)},
      {"y", policyCommand("fmt", 20)},
      {"fmt2", policyCommand("other", 30)},
  };
  struct Case {
    std::string id;
    // Zero can stand for a failed lookup because no command in this table has a timeout of 0.
    int64_t wantTimeout;  // 0: not found
  };
  const Case cases[] = {{"fmt", 10}, {"x", 10}, {"y", 20}, {"fmt2", 30}, {"other", 30}, {"missing", 0}, {"", 0}};
  for (const Case& c : cases) {
    const auto found = policy.profileCommand(c.id);
    EXPECT_EQ(found ? found->timeout_seconds : 0, c.wantTimeout) << c.id;
  }
}

// Without RequiredCommands a command's own flag decides. Once the map is present, even empty, it
// decides alone: lint is then optional despite its flag, and test is required if named with true.
TEST(Policy, RequiredCommandsOverrideTheCommandsOwnFlag) {
  const ProfileCommand requiredLint = policyCommand("lint", 10, true);
  const ProfileCommand optionalTest = policyCommand("test", 10, false);
  struct Case {
    std::string name;
    std::optional<std::map<std::string, bool>> required;
    bool wantLint;
    bool wantTest;
    std::string wantSet;  // after normalising; "absent" for none
  };
  const Case cases[] = {
      {"absent", std::nullopt, true, false, "absent"},
      {"present and empty", std::map<std::string, bool>{}, false, false, ""},
      {"only false", std::map<std::string, bool>{{"lint", false}}, false, false, ""},
      {"names test", std::map<std::string, bool>{{"test", true}, {"lint", false}}, false, true, "test"},
  };
  for (const Case& c : cases) {
    Policy policy;
    policy.RequiredCommands = c.required;
    // Normalizing drops false entries, so "only false" ends as an empty map. It must not turn into
    // an absent one, or lint's own flag would count again and make it required.
    const Policy normalized = policy.normalized();
    EXPECT_EQ(normalized.commandRequired(requiredLint), c.wantLint) << c.name;
    EXPECT_EQ(normalized.commandRequired(optionalTest), c.wantTest) << c.name;
    EXPECT_EQ(normalized.RequiredCommands ? keys(*normalized.RequiredCommands) : "absent", c.wantSet) << c.name;
  }
}

// Command tools get the command's timeout, cut to 600 s, plus 60 s, but not less than 300 s: 240
// gives 300, 241 gives 301, and 601 gives 660 like 600. Unknown ids and timeouts of zero or less
// fall back to 300. Tools that run no profile command ignore the id, and sandbox.run has a fixed
// 960 s.
TEST(Policy, ToolCallTimeouts) {
  Policy policy;
  // INT64_MAX is included because adding to it before cutting it down would overflow.
  for (int64_t timeout : std::vector<int64_t>{-5, 0, 1, 30, 240, 241, 300, 600, 601, 3600, INT64_MAX}) {
    const std::string id = "c" + std::to_string(timeout);
    policy.ProfileCommands[id] = policyCommand(id, timeout);
  }
  struct Case {
    std::string tool;
    std::string commandID;
    seconds want;
  };
  const Case cases[] = {
      {"git.status", "c600", seconds(300)},
      {"workspace.read_file", "", seconds(300)},
      {"sandbox.run", "", seconds(960)},
      {"sandbox.run", "c600", seconds(960)},
      {"workspace.run_command", "undeclared", seconds(300)},
      {"workspace.run_command", "c-5", seconds(300)},
      {"workspace.run_command", "c0", seconds(300)},
      {"workspace.run_command", "c1", seconds(300)},
      {"workspace.run_command", "c30", seconds(300)},
      {"workspace.run_command", "c240", seconds(300)},
      {"workspace.run_command", "c241", seconds(301)},
      {"test.run", "c300", seconds(360)},
      {"test.run", "c600", seconds(660)},
      {"test.run", "c601", seconds(660)},
      {"test.run", "c3600", seconds(660)},
      {"test.run", "c" + std::to_string(INT64_MAX), seconds(660)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(policy.toolCallTimeout(c.tool, c.commandID), c.want) << c.tool << " " << c.commandID;
  }
}

// The client waits 30 s longer than the longest tool call the policy can need, so the call's own
// timeout comes first. For {30, 300} that is 300 + 60 + 30 = 390, and for {600, 10} it is 690, so
// the longest command counts and not the last. A sandbox session gives 960 + 30 = 990 whatever its
// commands.
TEST(Policy, ClientToolTimeouts) {
  struct Case {
    std::string name;
    std::string profile;
    std::vector<int64_t> commandTimeouts;
    seconds want;
  };
  const Case cases[] = {
      {"no commands", "", {}, seconds(330)},
      {"short commands", "", {30, 240}, seconds(330)},
      {"300 s", "", {30, 300}, seconds(390)},
      {"600 s", "", {600, 10}, seconds(690)},
      {"beyond 600 s", "", {3600}, seconds(690)},
      {"sandbox", "sandbox-v1", {}, seconds(990)},
      {"sandbox with a long command", "sandbox-v1", {3600}, seconds(990)},
  };
  for (const Case& c : cases) {
    Policy policy;
    policy.RuntimeProfile = c.profile;
    for (size_t i = 0; i < c.commandTimeouts.size(); ++i) {
      // Keys other than the ids: the budget is looked up by key.
      policy.ProfileCommands["key" + std::to_string(i)] = policyCommand("id" + std::to_string(i), c.commandTimeouts[i]);
    }
    EXPECT_EQ(policy.clientToolTimeout(), c.want) << c.name;
  }
}

// The first argument is the code execution switch and the second the shell switch. With the shell
// off, sandbox.run stays in AllowedTools but is missing from the enabled names, so the map alone
// doesn't tell whether a tool may run.
TEST(Policy, SandboxPolicyAllowsTheSandboxSurfaceAtDefaults) {
  const Policy policy = runnertools::sandboxPolicy(true, false);
  EXPECT_TRUE(policy.isSandbox());
  EXPECT_EQ(keys(policy.AllowedTools),
            "sandbox.files.list sandbox.files.read sandbox.files.search sandbox.files.write sandbox.package "
            "sandbox.run sandbox.status");
  EXPECT_EQ(joined(policy.enabledToolNames()),
            "sandbox.files.list sandbox.files.read sandbox.files.search sandbox.files.write sandbox.package "
            "sandbox.status");
  EXPECT_EQ(policy.MaxRequestBytes, 65536);
  EXPECT_EQ(policy.MaxReadWindowBytes, 32768);
  EXPECT_FALSE(policy.SandboxPackageNeedsApproval);
  EXPECT_EQ(joined(runnertools::sandboxPolicy(false, true).enabledToolNames()), "");
}

// The patterns must match the whole value, so a trailing line feed is refused too. The rows sit on
// both sides of the length limits: request ids of 128 and 129 characters, and object ids of 39,
// 40, 64 and 65. Lengths between 40 and 64, such as 52, are accepted as well.
TEST(Policy, SharedPatterns) {
  struct Case {
    // A reference, so the rows use the shared pattern objects themselves and copy no compiled
    // expression.
    const base::Pattern& pattern;
    std::string value;
    bool want;
  };
  const Case cases[] = {
      {runnertools::kRequestIDPattern, "a", true},
      {runnertools::kRequestIDPattern, "A1._:-z", true},
      {runnertools::kRequestIDPattern, std::string(128, 'r'), true},
      {runnertools::kRequestIDPattern, std::string(129, 'r'), false},
      {runnertools::kRequestIDPattern, ".a", false},
      {runnertools::kRequestIDPattern, "a\n", false},
      {runnertools::kCommandIDPattern, "lint.py-3_x", true},
      {runnertools::kCommandIDPattern, "Lint", false},
      {runnertools::kCommandIDPattern, std::string(65, 'c'), false},
      {runnertools::kHeadObjectIDPattern, std::string(40, 'a'), true},
      {runnertools::kHeadObjectIDPattern, std::string(52, '0'), true},
      {runnertools::kHeadObjectIDPattern, std::string(64, 'f'), true},
      {runnertools::kHeadObjectIDPattern, std::string(39, 'a'), false},
      {runnertools::kHeadObjectIDPattern, std::string(65, 'a'), false},
      {runnertools::kHeadObjectIDPattern, std::string(40, 'A'), false},
      {runnertools::kSandboxEnvironmentNamePattern, "A_1", true},
      {runnertools::kSandboxEnvironmentNamePattern, "_A", false},
      {runnertools::kSandboxEnvironmentNamePattern, "a", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.pattern.matches(c.value), c.want) << c.pattern.regex().pattern() << " " << c.value;
}

}  // namespace
