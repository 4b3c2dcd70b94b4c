/*
 * Builds an executor over a resolved workspace root and routes each tool call to the method that
 * performs it. Creation checks the settings and resolves the root, then the private Git directory
 * if a Git tool is enabled, and hands the results to a constructor that only stores them. A call
 * then passes the policy gate, is routed by its name's prefix, has its raw JSON decoded into that
 * tool's argument record, and reaches the tool only if decoding succeeded. The set of partially
 * read files changes between calls and has its own mutex.
 */
#include "runnertools/executor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>

#include "base/files.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/strings.h"

namespace runnertools {

namespace {

// Serves both as the largest accepted link size and as the read buffer's length, so a file that
// passes the size check fits whole in one buffer.
constexpr int64_t kMaxGitLinkBytes = 4096;
constexpr size_t kMaxEmailBytes = 254;

// Every symbolic link in path evaluated; errors name the path as lstat does.
base::Result<std::string> evalSymlinks(const std::string& path) {
  char resolved[PATH_MAX];
  // realpath needs every component of the path to exist, so a dangling link or a missing directory
  // fails here.
  if (::realpath(path.c_str(), resolved) == nullptr) return base::fail(base::pathError("lstat", path, errno));
  return base::filepath::clean(resolved);
}

// Describes the entry itself rather than what it points to, so a ".git" that is a symbolic link
// shows up as a link and gitLinkTarget refuses it as an unsupported type.
base::Result<struct stat> lstatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::fail(base::pathError("lstat", path, errno));
  return st;
}

// The link was seen as a regular file; reading it never follows a link that
// replaced it since, nor reads more than a link may hold.
base::Result<std::string> readGitLink(const std::string& link) {
  // O_NOFOLLOW makes the open fail if the last component has become a symbolic link. O_NONBLOCK
  // keeps the open from waiting for a writer if it has become a FIFO.
  base::UniqueFd fd(::open(link.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return base::fail(base::pathError("open", link, errno));
  std::string content(kMaxGitLinkBytes, '\0');
  size_t done = 0;
  // A read may return fewer bytes than asked for, so this continues until end of file or a full
  // buffer. A file that grew after its size was checked is cut at 4096 bytes.
  while (done < content.size()) {
    const ssize_t n = ::read(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::pathError("read", link, errno));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  // Drops the unread part of the buffer, which is still filled with NULs, a byte gitLinkTarget
  // rejects.
  content.resize(done);
  return content;
}

// Turns the content of a ".git" file into a path that is not yet resolved. With root "/srv/ws" and
// content "gitdir: ../store/ws.git\n", trimming removes the newline, the prefix is cut off, and
// the relative rest is joined to root, which cleans to "/srv/store/ws.git". An absolute target is
// returned as it stands, without root.
base::Result<std::string> gitLinkTarget(const std::string& root, const std::string& link, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return base::fail("private Git metadata has an unsupported type");
  if (st.st_size < 1 || st.st_size > kMaxGitLinkBytes) return base::fail("private Git link has an invalid size");
  auto content = base::wrapped("read private Git link", readGitLink(link));
  if (!content) return base::fail(content.error());
  const std::string_view text = base::trimSpace(*content);
  constexpr std::string_view kPrefix = "gitdir: ";
  // The text is already trimmed, so a link that names nothing has lost the prefix's final space
  // and is refused here too.
  if (!text.starts_with(kPrefix)) return base::fail("private Git link is invalid");
  const std::string_view rest = text.substr(kPrefix.size());
  // The closing newline is gone by now, so a line break found here means a second line. The
  // explicit length 3 is needed because the NUL would otherwise end the literal after two
  // characters.
  if (rest.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return base::fail("private Git link is invalid");
  }
  const std::string candidate(base::trimSpace(rest));
  return base::filepath::isAbs(candidate) ? candidate : base::filepath::join({root, candidate});
}

// Tells create whether the Git directory is needed at all; names starting with "sandbox." do not
// count.
bool anyGitTool(const Policy& policy) {
  for (const auto& name : policy.enabledToolNames()) {
    if (name.starts_with("git.")) return true;
  }
  return false;
}

ToolResult unavailable() { return std::unexpected(toolError(kUnknownTool)); }

// Decodes the arguments into Args, then runs the operation.
template <class Args, class Operation>
ToolResult decodedThen(std::string_view raw, Operation&& operation) {
  // Starts from the record's default values. A decoding failure returns before the operation is
  // invoked, so a tool never sees half-decoded arguments.
  Args args;
  if (auto decoded = decodeArguments(raw, args); !decoded) return std::unexpected(decoded.error());
  return std::invoke(std::forward<Operation>(operation), args);
}

}  // namespace

// Expects a value that decodeArguments has already refused: null would be reported as a number,
// and an empty object has no first key to read. For example, {"a":1} gives: json: unknown field
// "a".
base::Error noArgumentsError(const base::json::Value& value) {
  if (value.is_object()) return base::Error("json: unknown field \"" + value.begin().key() + "\"");
  return base::Error("json: cannot unmarshal " +
                     std::string(value.is_array()     ? "array"
                                 : value.is_string()  ? "string"
                                 : value.is_boolean() ? "bool"
                                                      : "number") +
                     " into Go value of type struct {}");
}

ToolError toolError(std::string code, std::string message, std::optional<base::Error> cause) {
  return ToolError{std::move(code), std::move(message), false, std::move(cause)};
}

ToolError toolError(const ProtocolError& error, std::optional<base::Error> cause) {
  return toolError(std::string(error.code), std::string(error.message), std::move(cause));
}

base::Result<std::string> resolveExecutorGitDir(const std::string& root) {
  const std::string link = base::filepath::join({root, ".git"});
  auto st = base::wrapped("resolve private Git directory", lstatPath(link));
  if (!st) return base::fail(st.error());
  std::string candidate = link;
  // Only a real directory is taken directly; any other kind of entry goes through the link checks.
  if (!S_ISDIR(st->st_mode)) candidate = TRY(gitLinkTarget(root, link, *st));
  auto resolved = base::wrapped("resolve private Git directory", evalSymlinks(base::filepath::clean(candidate)));
  if (!resolved) return base::fail(resolved.error());
  struct stat target {};
  // realpath also succeeds for a regular file, so the resolved target must still be shown to be a
  // directory.
  if (::stat(resolved->c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) {
    return base::fail("private Git directory is unavailable");
  }
  return resolved;
}

Executor::Executor(std::string root, std::string gitDir, Policy policy, std::shared_ptr<const CommandRunner> runner,
                   WorkspaceRoot workspace, std::string commitUserEmail)
    : root_(std::move(root)),
      gitDir_(std::move(gitDir)),
      policy_(std::move(policy)),
      commandRunner_(std::move(runner)),
      workspace_(std::move(workspace)),
      commitUserEmail_(std::move(commitUserEmail)) {}

base::Result<std::shared_ptr<Executor>> Executor::create(std::string_view root,
                                                         std::shared_ptr<const CommandRunner> runner,
                                                         const Policy& policy, const ExecutorSettings& settings) {
  std::string email =
      settings.CommitUserEmail.empty() ? std::string(kDefaultCommitUserEmail) : settings.CommitUserEmail;
  // It becomes one line of Git's configuration.
  if (email.size() > kMaxEmailBytes || email.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return base::fail("commit e-mail address is invalid");
  }
  auto absolute = base::wrapped("resolve workspace root", base::filepath::abs(root));
  if (!absolute) return base::fail(absolute.error());
  auto resolved = base::wrapped("resolve workspace root symlinks", evalSymlinks(*absolute));
  if (!resolved) return base::fail(resolved.error());
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) {
    return base::fail(base::Error::wrap("stat workspace root: " + base::pathError("stat", *resolved, errno).text(),
                                        {base::pathError("stat", *resolved, errno)}));
  }
  if (!S_ISDIR(st.st_mode)) return base::fail("workspace root must be a directory");
  Policy normalized = policy.normalized();

  std::string gitDir;
  if (anyGitTool(normalized)) {
    const std::string link = base::filepath::join({*resolved, ".git"});
    struct stat entry {};
    // lstat also finds a dangling link, which then fails in the resolver instead of passing for an
    // absent ".git". With no entry at all, creation goes on with an empty gitDir, even though Git
    // tools are enabled.
    if (::lstat(link.c_str(), &entry) == 0) {
      gitDir = TRY(resolveExecutorGitDir(*resolved));
    } else if (errno != ENOENT) {
      return base::fail(base::pathError("lstat", link, errno));
    }
  }
  auto workspace = base::wrapped("open workspace root", WorkspaceRoot::open(*resolved));
  if (!workspace) return base::fail(workspace.error());
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Executor>(new Executor(std::move(*resolved), std::move(gitDir), std::move(normalized),
                                                std::move(runner), std::move(*workspace), std::move(email)));
}

ToolResult Executor::execute(const base::Context& ctx, std::string_view toolName, std::string_view rawArguments) {
  // The gate judges the name exactly as the caller gave it, before any argument is parsed, so a
  // refused tool reports nothing about its arguments.
  if (!policy_.allows(toolName)) return std::unexpected(toolError(kToolNotAllowed));
  if (toolName.starts_with("sandbox.")) return executeSandbox(ctx, toolName, rawArguments);
  return executeWorkspace(ctx, toolName, rawArguments);
}

ToolResult Executor::executeWorkspace(const base::Context& ctx, std::string_view name, std::string_view raw) {
  if (name == "profile.commands") return decodedThen<NoArguments>(raw, [&](auto&) { return profileCommands(); });
  if (name == "workspace.read_file") return decodedThen<ReadFileArguments>(raw, [&](auto& a) { return readFile(a); });
  if (name == "workspace.write_file") {
    return decodedThen<WriteFileArguments>(raw, [&](auto& a) { return writeFile(a); });
  }
  if (name == "workspace.list_files") {
    return decodedThen<ListFilesArguments>(raw, [&](auto& a) { return listFiles(a); });
  }
  if (name == "workspace.search") return decodedThen<SearchArguments>(raw, [&](auto& a) { return search(a); });
  if (name == "workspace.replace") {
    return decodedThen<ReplaceArguments>(raw, [&](auto& a) { return replaceInFile(a); });
  }
  if (name == "workspace.run_command" || name == "test.run") {
    // Both names share one argument record and one method; the flag alone tells runCommand which
    // was called.
    const bool test = name == "test.run";
    return decodedThen<CommandArguments>(raw, [&](auto& a) { return runCommand(ctx, a.CommandID, test); });
  }
  if (name == "git.status") return decodedThen<NoArguments>(raw, [&](auto&) { return gitStatus(ctx); });
  if (name == "git.diff") return decodedThen<GitDiffArguments>(raw, [&](auto& a) { return gitDiff(ctx, a); });
  if (name == "git.add") return decodedThen<GitAddArguments>(raw, [&](auto& a) { return gitAdd(ctx, a); });
  if (name == "git.commit") return decodedThen<GitCommitArguments>(raw, [&](auto& a) { return gitCommit(ctx, a); });
  if (name == "git.log") return decodedThen<GitLogArguments>(raw, [&](auto& a) { return gitLog(ctx, a); });
  // Reached when the policy allows a name that no branch above handles.
  return unavailable();
}

ToolResult Executor::executeSandbox(const base::Context& ctx, std::string_view name, std::string_view raw) {
  if (name == "sandbox.run") return decodedThen<SandboxRunArguments>(raw, [&](auto& a) { return sandboxRun(ctx, a); });
  if (name == "sandbox.package") {
    return decodedThen<SandboxPackageArguments>(raw, [&](auto& a) { return sandboxPackage(ctx, a); });
  }
  if (name == "sandbox.status") return decodedThen<NoArguments>(raw, [&](auto&) { return sandboxStatus(); });
  // The file aliases are the workspace tools themselves, given the raw
  // arguments unchanged.
  if (name == "sandbox.files.list") return executeWorkspace(ctx, "workspace.list_files", raw);
  // The gate has already judged the sandbox name; the workspace name used here is not checked
  // against the policy again.
  if (name == "sandbox.files.read") return executeWorkspace(ctx, "workspace.read_file", raw);
  if (name == "sandbox.files.write") return executeWorkspace(ctx, "workspace.write_file", raw);
  if (name == "sandbox.files.search") return executeWorkspace(ctx, "workspace.search", raw);
  return unavailable();
}

std::expected<base::json::Value, ResponseError> ExecutorHandler::execute(const base::Context& ctx,
                                                                         std::string_view toolName,
                                                                         std::string_view arguments) {
  auto result = executor_->execute(ctx, toolName, arguments);
  if (!result) return std::unexpected(result.error().toResponseError());
  return std::move(*result);
}

// Entries are compared as exact strings, so marking, asking and clearing must all use the same
// spelling of a path. Marking a file twice has no further effect.
void Executor::markPartialRead(const std::string& relative) {
  std::lock_guard lock(partialMu_);
  partialReads_.insert(relative);
}

bool Executor::wasReadPartially(const std::string& relative) const {
  // The lock covers only this lookup; another call may mark or clear the file as soon as the
  // answer is returned.
  std::lock_guard lock(partialMu_);
  return partialReads_.contains(relative);
}

void Executor::clearPartialRead(const std::string& relative) {
  std::lock_guard lock(partialMu_);
  // Erasing a path that was never marked does nothing, so callers need not ask first.
  partialReads_.erase(relative);
}

}  // namespace runnertools
