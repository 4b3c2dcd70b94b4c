// The executor of one local tool session: the gate, the strict decoding of
// each tool's arguments and the dispatch to the tools, over one leased
// workspace. Tasks that run a call hold the executor by shared_ptr, so a call
// still finishing after the session stopped waiting never outlives it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"
#include "runnerprotocol/execution_profile.h"
#include "runnertools/command_runner.h"
#include "runnertools/policy.h"
#include "runnertools/protocol.h"
#include "runnertools/server.h"
#include "runnertools/workspace_root.h"

namespace runnertools {

// The failure of one tool call. Its text is Message alone; the server copies
// Code, Message and Retryable into the response and drops Cause.
struct ToolError {
  std::string Code;  // stable snake_case
  std::string Message;
  bool Retryable = false;
  std::optional<base::Error> Cause;

  ResponseError toResponseError() const { return {Code, Message, Retryable}; }
};

ToolError toolError(std::string code, std::string message, std::optional<base::Error> cause = std::nullopt);
ToolError toolError(const ProtocolError& error, std::optional<base::Error> cause = std::nullopt);
// The failed form of a tool's answer: `return toolFailure("git_failed", "local Git operation failed", err);`.
inline std::unexpected<ToolError> toolFailure(std::string code, std::string message,
                                              std::optional<base::Error> cause = std::nullopt) {
  return std::unexpected(toolError(std::move(code), std::move(message), std::move(cause)));
}

// A tool's result (any JSON value) or its failure, never both.
using ToolResult = std::expected<base::json::Value, ToolError>;

// Tool results are maps: their keys are written in byte order.
inline base::json::Value resultObject(std::map<std::string, base::json::Value> members) {
  base::json::Value out = base::json::Value::object();
  for (auto& [key, value] : members) out[key] = std::move(value);
  return out;
}

// Tools without arguments take {} or null only.
struct NoArguments {};

// Decodes exactly one JSON value into record, refusing undeclared keys;
// null leaves the record empty. Errors (none retryable):
//   kArgumentsInvalid        malformed, wrong types, undeclared keys, no value
//                            (the decoder's error as cause)
//   kArgumentsTrailingData   anything but white space after the value
template <class T>
requires base::json::Record<T> || std::is_same_v<T, NoArguments>
[[nodiscard]] std::expected<void, ToolError> decodeArguments(std::string_view raw, T& record);

// One sandbox.run as the package manifest records it.
struct SandboxCommandRecord {
  std::vector<std::string> Argv;
  std::string WorkingDir;  // relative to the workspace, "/"-separated
  int64_t ExitCode = 0;    // -1 when timed out or over the output bound
  int64_t DurationMS = 0;
  bool TimedOut = false;
  bool Exceeded = false;
  std::string LogSHA256;
  int64_t LogBytes = 0;
  std::string LogPath;  // never serialised

  static constexpr std::string_view kName = "SandboxCommandRecord";
  static constexpr auto kFields = std::make_tuple(base::json::field("argv", &SandboxCommandRecord::Argv),
                                                  base::json::field("cwd", &SandboxCommandRecord::WorkingDir),
                                                  base::json::field("exit_code", &SandboxCommandRecord::ExitCode),
                                                  base::json::field("duration_ms", &SandboxCommandRecord::DurationMS),
                                                  base::json::field("timed_out", &SandboxCommandRecord::TimedOut),
                                                  base::json::field("output_exceeded", &SandboxCommandRecord::Exceeded),
                                                  base::json::field("log_sha256", &SandboxCommandRecord::LogSHA256),
                                                  base::json::field("log_bytes", &SandboxCommandRecord::LogBytes));
};

struct SandboxPackageRequest {
  std::vector<std::string> Paths;  // workspace-relative, "/"-separated
  bool IncludeInput = false;
  std::vector<SandboxCommandRecord> Commands;
};

struct SandboxPackageResult {
  std::string Status;
  bool Changed = false;
  std::string InputOID;
  std::string ResultOID;
  std::string Format;
  std::string ArtifactSHA256;
  std::string ManifestSHA256;
  int64_t SizeBytes = 0;
  std::string StorageObjectUUID;

  static constexpr std::string_view kName = "SandboxPackageResult";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("status", &SandboxPackageResult::Status),
      base::json::field("changed", &SandboxPackageResult::Changed),
      base::json::field("input_oid", &SandboxPackageResult::InputOID),
      base::json::field("result_oid", &SandboxPackageResult::ResultOID),
      base::json::field("format", &SandboxPackageResult::Format),
      base::json::field("artifact_sha256", &SandboxPackageResult::ArtifactSHA256, base::json::OmitEmpty),
      base::json::field("manifest_sha256", &SandboxPackageResult::ManifestSHA256, base::json::OmitEmpty),
      base::json::field("size_bytes", &SandboxPackageResult::SizeBytes, base::json::OmitEmpty),
      base::json::field("storage_object_uuid", &SandboxPackageResult::StorageObjectUUID, base::json::OmitEmpty));
};

// Packages a sandbox execution's results; only sandbox executions have one.
class SandboxPackager {
 public:
  virtual ~SandboxPackager() = default;
  [[nodiscard]] virtual base::Result<SandboxPackageResult> Package(const base::Context& ctx,
                                                                   const SandboxPackageRequest& request) = 0;
};

// Argument records, one per tool. An absent key leaves the zero value;
// optional integers tell absent from 0.
struct ReadFileArguments {
  std::string Path;
  std::optional<int64_t> Offset;
  std::optional<int64_t> Limit;
  static constexpr std::string_view kName = "readFileArgs";
  static constexpr auto kFields = std::make_tuple(base::json::field("path", &ReadFileArguments::Path),
                                                  base::json::field("offset", &ReadFileArguments::Offset),
                                                  base::json::field("limit", &ReadFileArguments::Limit));
};
struct WriteFileArguments {
  std::string Path;
  std::string Content;
  static constexpr std::string_view kName = "writeFileArgs";
  static constexpr auto kFields = std::make_tuple(base::json::field("path", &WriteFileArguments::Path),
                                                  base::json::field("content", &WriteFileArguments::Content));
};
struct ListFilesArguments {
  std::string Path;
  bool Recursive = false;
  static constexpr std::string_view kName = "listFilesArgs";
  static constexpr auto kFields = std::make_tuple(base::json::field("path", &ListFilesArguments::Path),
                                                  base::json::field("recursive", &ListFilesArguments::Recursive));
};
struct SearchArguments {
  std::string Query;
  std::string Path;
  std::optional<int64_t> MaxMatches;
  static constexpr std::string_view kName = "searchArgs";
  static constexpr auto kFields = std::make_tuple(base::json::field("query", &SearchArguments::Query),
                                                  base::json::field("path", &SearchArguments::Path),
                                                  base::json::field("max_matches", &SearchArguments::MaxMatches));
};
struct ReplaceArguments {
  std::string Path;
  std::string OldString;
  std::string NewString;
  static constexpr std::string_view kName = "replaceArgs";
  static constexpr auto kFields = std::make_tuple(base::json::field("path", &ReplaceArguments::Path),
                                                  base::json::field("old_string", &ReplaceArguments::OldString),
                                                  base::json::field("new_string", &ReplaceArguments::NewString));
};
struct CommandArguments {
  std::string CommandID;
  static constexpr std::string_view kName = "commandArgs";
  static constexpr auto kFields = std::make_tuple(base::json::field("command_id", &CommandArguments::CommandID));
};
struct GitDiffArguments {
  std::vector<std::string> Paths;
  bool Staged = false;
  static constexpr std::string_view kName = "gitDiffArgs";
  static constexpr auto kFields = std::make_tuple(base::json::field("paths", &GitDiffArguments::Paths),
                                                  base::json::field("staged", &GitDiffArguments::Staged));
};
struct GitAddArguments {
  std::vector<std::string> Paths;
  static constexpr std::string_view kName = "gitAddArgs";
  static constexpr auto kFields = std::make_tuple(base::json::field("paths", &GitAddArguments::Paths));
};
struct GitCommitArguments {
  std::string Message;
  static constexpr std::string_view kName = "gitCommitArgs";
  static constexpr auto kFields = std::make_tuple(base::json::field("message", &GitCommitArguments::Message));
};
struct GitLogArguments {
  int64_t Limit = 0;
  static constexpr std::string_view kName = "gitLogArgs";
  static constexpr auto kFields = std::make_tuple(base::json::field("limit", &GitLogArguments::Limit));
};
struct SandboxRunArguments {
  std::vector<std::string> Argv;
  std::string WorkingDir;
  int64_t TimeoutSeconds = 0;
  std::map<std::string, std::string> Environment;
  static constexpr std::string_view kName = "sandboxRunArgs";
  static constexpr auto kFields = std::make_tuple(base::json::field("argv", &SandboxRunArguments::Argv),
                                                  base::json::field("cwd", &SandboxRunArguments::WorkingDir),
                                                  base::json::field("timeout_s", &SandboxRunArguments::TimeoutSeconds),
                                                  base::json::field("env", &SandboxRunArguments::Environment));
};
struct SandboxPackageArguments {
  std::vector<std::string> Paths;
  bool IncludeInput = false;
  static constexpr std::string_view kName = "sandboxPackageArgs";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("paths", &SandboxPackageArguments::Paths),
                      base::json::field("include_input", &SandboxPackageArguments::IncludeInput));
};

// The private Git directory of a workspace root: ".git" itself when it is a
// directory, else the directory a ".git" file of 1 to 4096 bytes names with
// "gitdir: " (relative to root), resolved. Errors:
//   "resolve private Git directory: <cause>"   ".git" or the target unresolvable
//   "private Git metadata has an unsupported type"
//   "private Git link has an invalid size"
//   "read private Git link: <cause>"
//   "private Git link is invalid"
//   "private Git directory is unavailable"    the target is no directory
[[nodiscard]] base::Result<std::string> resolveExecutorGitDir(const std::string& root);

// The platform bot's no-reply address, the default author and committer
// address of git.commit.
inline constexpr std::string_view kDefaultCommitUserEmail = "talvendo-integration-app[bot]@users.noreply.github.com";

// Settings of the runner that the executor applies.
struct ExecutorSettings {
  // The address git.commit records; empty gives kDefaultCommitUserEmail.
  std::string CommitUserEmail;
};

class Executor {
 public:
  // Resolves root (absolute, links evaluated, cleaned) and opens it; finds
  // the private Git directory when a "git." tool is enabled. Creates
  // nothing on disk. Errors:
  //   "resolve workspace root: <cause>"
  //   "resolve workspace root symlinks: <cause>"
  //   "stat workspace root: <cause>"
  //   "workspace root must be a directory"
  //   "open workspace root: <cause>"
  //   those of resolveExecutorGitDir, and "lstat <root>/.git: <reason>"
  //   "commit e-mail address is invalid"  (a line break or NUL, or over 254 bytes)
  [[nodiscard]] static base::Result<std::shared_ptr<Executor>> create(std::string_view root,
                                                                      std::shared_ptr<const CommandRunner> runner,
                                                                      const Policy& policy,
                                                                      const ExecutorSettings& settings = {});

  // One tool call. Refused before any tool runs: kToolNotAllowed (the
  // gate), the errors of decodeArguments, kUnknownTool (a name without a
  // tool, or a tool this build does not carry). Safe to call from several
  // threads at once.
  ToolResult execute(const base::Context& ctx, std::string_view toolName, std::string_view rawArguments);

  const std::string& root() const { return root_; }
  const std::string& gitDir() const { return gitDir_; }
  const Policy& policy() const { return policy_; }
  const WorkspaceRoot& workspace() const { return workspace_; }
  const std::string& commitUserEmail() const { return commitUserEmail_; }

  // The tools. Each family lives in its own file; a family this build does
  // not carry yet answers kUnknownTool.
  ToolResult readFile(const ReadFileArguments& args);
  ToolResult writeFile(const WriteFileArguments& args);
  ToolResult listFiles(const ListFilesArguments& args);
  ToolResult search(const SearchArguments& args);
  ToolResult replaceInFile(const ReplaceArguments& args);
  ToolResult profileCommands();
  ToolResult runCommand(const base::Context& ctx, const std::string& commandID, bool test);
  // The last completed run of each command, sorted by command_id.
  std::vector<runnerprotocol::CommandEvidence> validationEvidence() const;
  ToolResult gitStatus(const base::Context& ctx);
  ToolResult gitDiff(const base::Context& ctx, const GitDiffArguments& args);
  ToolResult gitAdd(const base::Context& ctx, const GitAddArguments& args);
  ToolResult gitCommit(const base::Context& ctx, const GitCommitArguments& args);
  ToolResult gitLog(const base::Context& ctx, const GitLogArguments& args);
  // Only for "sandbox-v1": keeps the resolved log root (an existing
  // directory neither inside nor around the workspace) and the packager.
  // Errors: "sandbox-v1 requires a packager", "sandbox log root is
  // unavailable: <cause>", "sandbox log root must be a directory", "sandbox
  // log root must be outside the workspace".
  [[nodiscard]] base::Result<> configureSandbox(const std::string& logRoot, std::shared_ptr<SandboxPackager> packager);
  ToolResult sandboxRun(const base::Context& ctx, const SandboxRunArguments& args);
  ToolResult sandboxPackage(const base::Context& ctx, const SandboxPackageArguments& args);
  ToolResult sandboxStatus();

  // Workspace path rules shared by the tools.
  struct ExistingPath {
    std::string relative;  // cleaned, as requested
    BeneathFile file;      // opened O_PATH, links followed; file.relative is where it is
  };
  // An existing file or directory inside the workspace, opened. Errors:
  // those of relativePath, "path_unavailable" "workspace path does not
  // exist" (cause kept), "path_outside_workspace" "workspace symlink escapes
  // the leased root", "path_private".
  [[nodiscard]] std::expected<ExistingPath, ToolError> existingPath(std::string_view path, bool rootAllowed) const;

  // A path a package may name: an existing one inside the workspace, or a
  // missing one (a command deleted it) whose nearest existing ancestor
  // resolves inside the workspace and outside its private metadata.
  [[nodiscard]] std::expected<std::string, ToolError> packagePath(std::string_view path) const;

  struct WritePath {
    std::string relative;   // cleaned, as requested
    BeneathFile directory;  // the directory that receives the file, opened O_PATH
    std::string name;       // the file's name in it
  };
  // Where a write of path lands: never a new directory; an existing link is
  // followed to a regular file inside the workspace and the link kept.
  [[nodiscard]] std::expected<WritePath, ToolError> writePath(std::string_view path) const;

  // Files seen only through a partial window this session.
  void markPartialRead(const std::string& relative);
  bool wasReadPartially(const std::string& relative) const;
  void clearPartialRead(const std::string& relative);

  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

 private:
  Executor(std::string root, std::string gitDir, Policy policy, std::shared_ptr<const CommandRunner> runner,
           WorkspaceRoot workspace, std::string commitUserEmail);

  ToolResult executeWorkspace(const base::Context& ctx, std::string_view toolName, std::string_view rawArguments);
  ToolResult executeSandbox(const base::Context& ctx, std::string_view toolName, std::string_view rawArguments);

  const std::string root_;
  const std::string gitDir_;
  const Policy policy_;
  const std::shared_ptr<const CommandRunner> commandRunner_;
  const WorkspaceRoot workspace_;
  const std::string commitUserEmail_;

  // One command at a time per session: only ever try-locked.
  std::mutex commandMu_;
  mutable std::mutex evidenceMu_;
  std::map<std::string, runnerprotocol::CommandEvidence> evidence_;
  mutable std::mutex partialMu_;
  std::set<std::string> partialReads_;

  std::string sandboxLogRoot_;
  std::shared_ptr<SandboxPackager> sandboxPackager_;
  mutable std::mutex sandboxMu_;
  std::vector<SandboxCommandRecord> sandboxCommands_;
  std::string sandboxPackageFormat_;
};

// The executor as the server's handler: a ToolError reaches the server as
// its code, message and retryable flag, the cause stays here.
class ExecutorHandler final : public ToolHandler {
 public:
  explicit ExecutorHandler(std::shared_ptr<Executor> executor) : executor_(std::move(executor)) {}
  const Policy& policy() const override { return executor_->policy(); }
  std::expected<base::json::Value, ResponseError> execute(const base::Context& ctx, std::string_view toolName,
                                                          std::string_view arguments) override;
  const std::shared_ptr<Executor>& executor() const { return executor_; }

 private:
  std::shared_ptr<Executor> executor_;
};

// The cleaned workspace-relative form of path, touching no file. Errors,
// checked in this order (none retryable):
//   "path_invalid" "workspace path contains a NUL byte"
//   "path_invalid" "workspace path is required"            ("" unless rootAllowed)
//   "path_outside_workspace" "workspace path must be relative"
//   "path_invalid" "workspace file path is required"       ("." unless rootAllowed)
//   "path_outside_workspace" "workspace path escapes the leased root"
//   "path_private" "workspace private metadata is unavailable"
[[nodiscard]] std::expected<std::string, ToolError> relativePath(std::string_view path, bool rootAllowed);

// ---- implementation details ----

// The decoder's refusal of a value given where no arguments are declared.
base::Error noArgumentsError(const base::json::Value& value);

template <class T>
requires base::json::Record<T> || std::is_same_v<T, NoArguments> std::expected<void, ToolError> decodeArguments(
    std::string_view raw, T& record) {
  auto first = base::json::parseFirst(raw);
  if (!first) return std::unexpected(toolError(kArgumentsInvalid, first.error()));
  if constexpr (std::is_same_v<T, NoArguments>) {
    if (!first->value.is_null() && !(first->value.is_object() && first->value.empty())) {
      return std::unexpected(toolError(kArgumentsInvalid, noArgumentsError(first->value)));
    }
  } else {
    auto decoded = base::json::fromValue<T>(first->value, base::json::Strictness::Strict);
    if (!decoded) return std::unexpected(toolError(kArgumentsInvalid, decoded.error()));
    record = std::move(*decoded);
  }
  if (!first->rest.empty()) return std::unexpected(toolError(kArgumentsTrailingData));
  return {};
}

}  // namespace runnertools
