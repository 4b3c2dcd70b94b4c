/*
 * Runs the commands a repository's execution profile declares and turns each run into validation
 * evidence. A run takes a snapshot of the Git state, builds a sandbox specification from the
 * policy and the command, runs it, then takes a second snapshot; exit code and both snapshots
 * together decide whether it passed. One mutex spans that whole sequence, since another profile
 * command running in between could change what the snapshots compare. Evidence is kept per command
 * under its own mutex, from which it is later copied out. The remaining helpers word status lines,
 * failures and refusals for the caller and the log.
 */
#include "runnertools/command_tools.h"
#include "runnertools/git_tools.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/process.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "logging/logger.h"
#include "runnerprotocol/outside_text.h"
#include "runnerprotocol/redaction.h"
#include "runnertools/executor.h"

namespace runnertools {

namespace {

constexpr int64_t kMaxCommandTimeoutSeconds = 600;

constexpr std::string_view kCommandBusyMessage =
    "another profile command is still running in this workspace; wait for its result instead of starting a second one";


// One side of the before/after comparison around a command. head and clean decide whether the run
// passes; entries only supply the paths named in the gate text.
struct NativeGitState {
  std::string head;
  bool clean = false;
  std::vector<GitStatusEntry> entries;
};

// Any Git failure is returned as it came, so a state is either complete or absent and callers
// never judge a run on half a snapshot.
std::expected<NativeGitState, ToolError> nativeGitState(const base::Context& ctx, const Executor& executor) {
  auto head = runWorkspaceGit(ctx, executor, {"rev-parse", "--verify", "HEAD"});
  if (!head) return std::unexpected(head.error());
  NativeGitState state;
  // rev-parse ends its output with a newline, which must go before the pattern check and before
  // two heads are compared or put into evidence.
  state.head = std::string(base::trimSpace(*head));
  if (!kHeadObjectIDPattern.matches(state.head)) {
    return std::unexpected(toolError("git_state_invalid", "native Git head is invalid"));
  }
  // The runner's private directory at the root is no part of the tree.
  auto status = runWorkspaceGit(ctx, executor,
                              {"status", "--porcelain=v1", "--untracked-files=all", "--", ".", ":(exclude).talvendo"});
  if (!status) return std::unexpected(status.error());
  // Clean means no output at all, not an empty entries list: output the parser drops still counts
  // as dirty. Because of --untracked-files=all, a single new file the command leaves behind is
  // enough to make the tree dirty, unless Git ignores it.
  state.clean = status->empty();
  state.entries = parseGitStatusEntries(*status);
  return state;
}

// The reason a required command did not pass, for the gate text.
std::string commandGateReason(const NativeGitState& before, const NativeGitState& after) {
  // Reached only when the command exited 0 without passing, so the tree was dirty on some side or
  // HEAD differs, and at least one detail is added below.
  std::vector<std::string> details;
  if (before.clean && !after.clean) {
    details.push_back(
        base::sprintf("the worktree became dirty while the command ran (%s)", describeGitStatusEntries(after.entries)));
  } else if (!before.clean && after.clean) {
    details.push_back(base::sprintf("the worktree was already dirty before the command ran (%s) and is clean now",
                                    describeGitStatusEntries(before.entries)));
  } else if (!before.clean && !after.clean) {
    details.push_back(
        base::sprintf("the worktree was already dirty before the command ran (%s) and is still dirty (%s)",
                      describeGitStatusEntries(before.entries), describeGitStatusEntries(after.entries)));
  }
  // Independent of the dirt checks: a command that commits its own changes can be clean on both
  // sides and still fail, because its result belongs to neither commit alone.
  if (before.head != after.head) details.push_back(base::sprintf("HEAD moved from %s to %s", before.head, after.head));
  std::string reason = "ran while the worktree was dirty or HEAD moved: ";
  for (size_t i = 0; i < details.size(); ++i) reason += (i == 0 ? "" : "; ") + details[i];
  return reason;
}

std::string requiredCommandGate(bool required, const runnerprotocol::CommandEvidence& evidence,
                                const NativeGitState& before, const NativeGitState& after) {
  // An empty string means no gate. An optional command that fails gets none, and its exit code
  // alone tells the caller.
  if (!required || evidence.passed) return "";
  // A non-zero exit takes precedence: exit code 2 on a dirty tree reads "exited 2", and the state
  // of the tree is mentioned only for a command that exited 0.
  const std::string reason =
      evidence.exit_code != 0 ? base::sprintf("exited %d", evidence.exit_code) : commandGateReason(before, after);
  return base::sprintf(
      "BLOCKING: required profile command %q %s. The session is refused at verification unless this command exits 0 "
      "on a clean worktree at the final commit -- including failures that predate your change. Fix them (in a "
      "separate commit if unrelated), commit, and rerun it; if that is not safely possible, transition the delivery "
      "to blocked instead of requesting publication.",
      evidence.command_id, reason);
}

// The policy's command environment and read-only roots, the command's own
// environment, then (outside tests) what the policy's Git view grants: its
// roots and the variables that neither of them set.
std::expected<CommandSpec, ToolError> commandSpec(const base::Context& ctx, const Executor& executor,
                                                  const runnerprotocol::ProfileCommand& command, bool test) {
  const Policy& policy = executor.policy();
  CommandSpec spec;
  spec.Argv = command.argv;
  spec.WorkspaceRoot = executor.root();
  spec.WorkingDirectory = command.working_directory;
  // A declared 900 seconds becomes 600 and a negative value becomes 0, so the profile can shorten
  // the limit but not lift it.
  spec.Timeout = std::chrono::seconds(std::clamp<int64_t>(command.timeout_seconds, 0, kMaxCommandTimeoutSeconds));
  // The smaller bound wins, so a command can tighten the policy's output budget but not widen it.
  spec.MaxOutputBytes = std::min(policy.MaxCommandOutputBytes, command.max_output_bytes);
  spec.Test = test;
  spec.Environment = policy.CommandEnvironment;
  // Assignment overwrites, so the command's value replaces the policy's for the same name.
  for (const auto& [name, value] : command.environment) spec.Environment[name] = value;
  spec.ReadOnlyRoots = policy.CommandReadOnlyRoots;
  // Either sign of a test is enough to withhold the Git view: the caller's flag or the command's
  // own class. The callback is asked on each run that qualifies, and its failure stops the command
  // before it starts.
  if (!test && command.command_class != "test" && policy.CommandGit) {
    auto grant = policy.CommandGit(ctx);
    if (!grant) {
      return std::unexpected(
          toolError("command_failed", "repository view for profile commands could not be prepared", grant.error()));
    }
    // emplace leaves existing names alone, unlike the assignment above, so a granted variable
    // cannot replace one the policy or the command has set.
    for (const auto& [name, value] : grant->Environment) spec.Environment.emplace(name, value);
    spec.ReadOnlyRoots.insert(spec.ReadOnlyRoots.end(), grant->ReadOnlyRoots.begin(), grant->ReadOnlyRoots.end());
  }
  return spec;
}

// A coded refusal keeps its code, message and retry hint, so the caller can tell a timeout from an
// unavailable sandbox; other errors share one general code. The original error is passed along in
// both cases.
ToolError runnerFailure(const base::Error& err) {
  if (const auto* coded = base::find<CommandRunnerError>(err)) {
    ToolError failure = toolError(coded->Code, coded->Message, err);
    failure.Retryable = coded->Retryable;
    return failure;
  }
  return toolError("command_failed", "isolated workspace command failed", err);
}

}  // namespace

// Each line is two status letters, a space and a path: " M src/a.cpp" gives code " M" and path
// "src/a.cpp". A rename keeps Git's "old -> new" text as its path.
std::vector<GitStatusEntry> parseGitStatusEntries(std::string_view text) {
  std::vector<GitStatusEntry> entries;
  size_t start = 0;
  // The last line needs no newline: end then becomes text.size(), and start moves one past it,
  // which ends the loop. Empty text gives one empty line, which is skipped.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() <= 3) continue;
    std::string_view path = line.substr(3);
    path = path.substr(0, path.find('\t'));
    // Only the outer quotes go; escapes Git wrote inside them stay as they are.
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
    if (path.empty()) continue;
    entries.push_back({std::string(line.substr(0, 2)), std::string(path)});
  }
  return entries;
}

// Both letters are searched at once, so the order of the tests settles mixed codes: "AD" reads as
// deleted, "AM" as added, "RM" as renamed. Whatever matches none, such as "UU", reads as modified.
std::string GitStatusEntry::label() const {
  const auto has = [&](char letter) { return code.find(letter) != std::string::npos; };
  const std::string quoted = base::quote(path);
  if (has('?')) return "untracked file " + quoted;
  if (has('D')) return "deleted file " + quoted;
  if (has('A')) return "added file " + quoted;
  if (has('R')) return "renamed file " + quoted;
  if (has('C')) return "copied file " + quoted;
  return "modified file " + quoted;
}

std::string describeGitStatusEntries(const std::vector<GitStatusEntry>& entries) {
  constexpr size_t kShown = 8;
  if (entries.empty()) return "no path reported";
  std::string out;
  for (size_t i = 0; i < std::min(entries.size(), kShown); ++i) out += (i == 0 ? "" : ", ") + entries[i].label();
  // With 11 entries, eight are named and the text ends in ", and 3 more".
  if (entries.size() > kShown) out += base::sprintf(", and %d more", entries.size() - kShown);
  return out;
}

// With 240 runes of at most 4 bytes and a newline per line, eight lines need at most 8 * 961 =
// 7688 bytes.
constexpr size_t kExcerptLines = 8;
constexpr size_t kExcerptLineRunes = 240;
// Enough of the end of an output for the excerpt's lines at their longest.
constexpr size_t kExcerptReadBytes = kExcerptLines * (kExcerptLineRunes * 4 + 1);

std::string failureExcerpt(std::string_view stderrText, std::string_view stdoutText) {
  constexpr size_t kLines = kExcerptLines;
  constexpr size_t kLineRunes = kExcerptLineRunes;
  // Standard output is used only when standard error has no line with text; the two are never
  // mixed.
  for (const std::string_view text : {stderrText, stdoutText}) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view line = base::trimSpace(text.substr(start, end - start));
      start = end + 1;
      if (line.empty()) continue;
      size_t cut = 0;
      size_t runes = 0;
      // Counts runes rather than bytes, so the cut falls between characters. A line of 300 runes
      // keeps 240 and gains "...".
      while (cut < line.size() && runes < kLineRunes) {
        cut += base::utf8::decode(line, cut).width;
        ++runes;
      }
      lines.push_back(cut < line.size() ? std::string(line.substr(0, cut)) + "..." : std::string(line));
    }
    if (lines.empty()) continue;
    std::string out;
    // Keeps the last lines, where a failure is usually reported: of 10 lines, the loop starts at
    // index 2. The size test also keeps the unsigned subtraction from wrapping.
    for (size_t i = lines.size() > kLines ? lines.size() - kLines : 0; i < lines.size(); ++i) {
      out += (out.empty() ? "" : " | ") + lines[i];
    }
    return out;
  }
  return "no output";
}

// The requested id is repeated only when it matches the id pattern; otherwise a fixed phrase
// stands in, so arbitrary caller text does not reach the message.
std::string profileCommandUnknownMessage(std::string_view commandID, const std::vector<std::string>& declared) {
  std::string name;
  if (commandID.empty()) {
    name = "an empty command_id";
  } else if (kCommandIDPattern.matches(commandID)) {
    name = std::string(commandID);
  } else {
    name = "an unsafe command_id";
  }
  std::vector<std::string> sorted = declared;
  std::sort(sorted.begin(), sorted.end());
  std::string text = "command_id is not declared by the active repository execution profile: " + name +
                     " is not declared; the active profile declares";
  if (sorted.empty()) return text + " no command";
  text += ": ";
  for (size_t i = 0; i < sorted.size(); ++i) text += (i == 0 ? "" : ", ") + sorted[i];
  return text;
}

ToolResult Executor::profileCommands() {
  base::json::Value commands = base::json::Value::array();
  base::json::Value required = base::json::Value::array();
  std::vector<runnerprotocol::ProfileCommand> declared;
  for (const auto& [key, command] : policy_.ProfileCommands) declared.push_back(command);
  std::stable_sort(declared.begin(), declared.end(),
                   [](const auto& a, const auto& b) { return a.command_id < b.command_id; });
  // Iterates over copies because required is overwritten with the policy's decision, which may
  // differ from what the profile declared.
  for (auto command : declared) {
    command.required = policy_.commandRequired(command);
    if (command.required) required.push_back(command.command_id);
    commands.push_back(base::json::toValue(command));
  }
  base::json::Value out = base::json::Value::object();
  out["command_catalog_digest"] = policy_.CommandCatalogDigest;
  out["commands"] = std::move(commands);
  out["profile_digest"] = policy_.ProfileDigest;
  out["required_commands"] = std::move(required);
  out["required_source"] =
      policy_.RequiredCommandSource.empty() ? std::string("execution_profile") : policy_.RequiredCommandSource;
  return out;
}

ToolResult Executor::runCommand(const base::Context& ctx, const std::string& commandID, bool test) {
  if (!commandRunner_) {
    return toolFailure("command_executor_unavailable", "no isolated workspace command backend is configured");
  }
  const auto command = policy_.profileCommand(commandID);
  if (!command) {
    std::vector<std::string> declared;
    for (const auto& [key, value] : policy_.ProfileCommands) declared.push_back(key);
    return toolFailure("profile_command_unknown", profileCommandUnknownMessage(commandID, declared));
  }
  // Refuses at once instead of queueing, and marks the refusal retryable. The lock is held until
  // return, covering both snapshots and the run.
  std::unique_lock lock(commandMu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    ToolError busy = toolError("command_busy", std::string(kCommandBusyMessage));
    busy.Retryable = true;
    return std::unexpected(std::move(busy));
  }

  const auto before = nativeGitState(ctx, *this);
  if (!before) return std::unexpected(before.error());
  const auto prepared = commandSpec(ctx, *this, *command, test);
  if (!prepared) return std::unexpected(prepared.error());
  const CommandSpec& spec = *prepared;
  const CommandOutcome outcome = commandRunner_->Run(ctx, spec);
  // Returns before any evidence is stored, as the other early exits do, so an earlier record for
  // this command stays in place.
  if (outcome.error) return std::unexpected(runnerFailure(*outcome.error));
  const CommandResult& result = outcome.result;
  // The budget covers both streams together: with a bound of 1000, 600 and 500 bytes are refused
  // though each fits alone.
  if (static_cast<int64_t>(result.Stdout.size() + result.Stderr.size()) > spec.MaxOutputBytes) {
    return toolFailure("command_output_exceeded", "isolated command output exceeded its bound");
  }
  const auto after = nativeGitState(ctx, *this);
  if (!after) return std::unexpected(after.error());
  auto digest = command->Digest();
  if (!digest) return toolFailure("profile_command_invalid", "profile command digest could not be verified", digest.error());

  runnerprotocol::CommandEvidence evidence{
      .profile_digest = policy_.ProfileDigest,
      .command_catalog_digest = policy_.CommandCatalogDigest,
      .command_id = command->command_id,
      .command_digest = *digest,
      .head_oid = after->head,
      .exit_code = result.ExitCode,
      .passed = result.ExitCode == 0 && before->clean && after->clean && before->head == after->head,
  };
  if (!evidence.passed) {
    // Commands may print the values of their environment and credentials;
    // they are masked before the excerpt is cut into lines and kept short,
    // so that no cut leaves a piece of one (or a name apart from its value).
    std::vector<std::string> values;
    // Taken from the final specification, so values from the policy, the command and the Git grant
    // are all masked.
    for (const auto& [name, value] : spec.Environment) values.push_back(value);
    // The excerpt shows the last lines, so the end is what is read.
    const auto redacted = [&](const std::string& out) {
      return runnerprotocol::outsideText(base::secrets::mask(out, values),
                                         {.bound = kExcerptReadBytes, .keep = runnerprotocol::Keep::Tail});
    };
    const std::string excerpt = failureExcerpt(redacted(result.Stderr), redacted(result.Stdout));
    logging::logf(logging::Level::Warn,
                  "profile command %q did not pass (exit=%d head=%s clean_before=%t clean_after=%t): %s",
                  evidence.command_id, evidence.exit_code, evidence.head_oid, before->clean, after->clean,
                  runnerprotocol::RedactDiagnostic(excerpt));
  }
  {
    // A separate mutex held just for this assignment, so evidence can be read while a command
    // runs. A rerun replaces the command's previous record.
    std::lock_guard evidenceLock(evidenceMu_);
    evidence_[evidence.command_id] = evidence;
  }

  const bool required = policy_.commandRequired(*command);
  const std::string gate = requiredCommandGate(required, evidence, *before, *after);
  base::json::Value out = base::json::Value::object();
  // The key is present only when there is something to block on. A command that did not pass is
  // still a normal result here, not a tool error.
  if (!gate.empty()) out["completion_gate"] = gate;
  out["exit_code"] = result.ExitCode;
  out["required"] = required;
  out["stderr"] = result.Stderr;
  out["stdout"] = result.Stdout;
  out["validation_evidence"] = base::json::toValue(evidence);
  return out;
}

// Returns copies made under the lock, at most one per command: the latest run that got as far as
// storing evidence, passed or not.
std::vector<runnerprotocol::CommandEvidence> Executor::validationEvidence() const {
  std::vector<runnerprotocol::CommandEvidence> out;
  {
    std::lock_guard lock(evidenceMu_);
    for (const auto& [id, evidence] : evidence_) out.push_back(evidence);
  }
  // The map's keys are the command_ids, so the copy is already in byte order.
  return out;
}

}  // namespace runnertools
