/*
 * Records a workspace in a Git repository kept outside it and packs the outcome as a bundle with a
 * manifest. initInput must come first: it creates the repository and the input commit.
 * commitResult then adds a second commit if something changed, and buildPackage has bundle write
 * and verify the file before it is hashed and described. All Git commands go through run, which
 * fixes their directories, identity and environment. The state between calls lives in GitDir,
 * where the commits themselves show what input and result are.
 */
#include "sandboxworkspace/git.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/format.h"
#include "base/git_command.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "sandboxworkspace/digest.h"
#include "sandboxworkspace/entry_names.h"
#include "sandboxworkspace/error.h"

namespace sandboxworkspace {
namespace {

constexpr const char* kNullDevice = "/dev/null";
constexpr size_t kOutputLimit = 1048576;
// Must name the branch that initInput creates with --initial-branch, since bundle packs this ref.
constexpr const char* kBranchRef = "refs/heads/sandbox";
constexpr std::array<const char*, 4> kExclusions = {":(exclude,glob,icase)**/.git", ":(exclude,glob,icase)**/.git/**",
                                                    ":(exclude,glob,icase)**/.talvendo",
                                                    ":(exclude,glob,icase)**/.talvendo/**"};

bool isObjectID(std::string_view text) {
  // 40 digits is the length of a SHA-1 object id, 64 that of a SHA-256 one.
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The paths of the submodule entries in `git ls-files --stage -z` output.
std::vector<std::string> gitlinkPaths(std::string_view listed) {
  std::vector<std::string> paths;
  while (!listed.empty()) {
    const std::string_view entry = listed.substr(0, listed.find('\0'));
    // The last entry may lack its NUL, and min keeps the prefix from exceeding what is left.
    listed.remove_prefix(std::min(listed.size(), entry.size() + 1));
    const auto tab = entry.find('\t');
    // Mode 160000 marks a submodule entry: "160000 <id> 0", a tab, then "vendor/lib" yields
    // "vendor/lib". Cutting at the first tab keeps any tab that belongs to the path.
    if (entry.starts_with("160000 ") && tab != std::string_view::npos) paths.emplace_back(entry.substr(tab + 1));
  }
  return paths;
}

bool entryExists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as existing too.
  return ::lstat(path.c_str(), &st) == 0;
}

// A missing directory counts as empty; one that cannot be listed does too,
// and Git then reports what is wrong with it.
bool directoryHasEntries(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Nothing of the host's Git setup reaches the record: no user or system
// configuration or attributes, no home, and a fixed identity.
base::GitSeal gitSeal() {
  const char* path = std::getenv("PATH");
  const std::string email(kSandboxGitEmail);
  const std::string name(kSandboxGitName);
  return {
      .systemFiles = base::GitSystemFiles::Off,
      .locale = base::GitLocale::C,
      .set = {"PATH=" + std::string(path ? path : ""), std::string("HOME=") + kNullDevice, "GIT_AUTHOR_NAME=" + name,
              "GIT_AUTHOR_EMAIL=" + email, "GIT_COMMITTER_NAME=" + name, "GIT_COMMITTER_EMAIL=" + email}};
}

}  // namespace

bool sandboxPathWithin(const std::string& root, const std::string& path) {
  auto relative = base::filepath::rel(root, path);
  if (!relative) return false;
  // Compares whole elements, so a name such as "..data" inside root still counts as within.
  return *relative != ".." && !relative->starts_with("../");
}

base::Result<std::string> Git::run(const base::Context& ctx, const std::string& workspace,
                                   const std::vector<std::string>& args) const {
  // Keeps the repository out of the tree being recorded; inside it, "add --all" could pick up
  // Git's own files and workspace commands could alter the history.
  if (!base::filepath::isAbs(GitDir) || !base::filepath::isAbs(workspace) || sandboxPathWithin(workspace, GitDir)) {
    return base::fail("sandbox git directory must be absolute and outside the workspace");
  }
  // The agent wrote the workspace: a nested repository there brings its own
  // configuration (filters included), so Git never looks into one.
  base::ProcessOptions options =
      base::gitProcess({.profile = base::kGitAgentWorktree,
                        .args = args,
                        .program = Binary.empty() ? "git" : Binary,
                        .dir = workspace,
                        .gitDir = GitDir,
                        .workTree = workspace,
                        .settings = {"-c", "commit.gpgSign=false", "-c", "user.name=" + std::string(kSandboxGitName),
                                     "-c", "user.email=" + std::string(kSandboxGitEmail)},
                        .seal = gitSeal()});
  options.stdoutLimit = kOutputLimit;
  options.stderrLimit = kOutputLimit;
  std::string subcommand = args.empty() ? "" : args.front();
  auto result = base::runProcess(ctx, options);
  if (!result) return base::fail(base::errorf("sandbox git %s failed: %w", subcommand, result.error()));
  if (auto exited = base::checkExit(*result); !exited) {
    return base::fail(base::errorf("sandbox git %s failed: %w", subcommand, exited.error()));
  }
  // Trimming removes Git's final newline, without which isObjectID would reject the output of
  // rev-parse.
  return std::string(base::trimSpace(result->stdoutData));
}

base::Result<std::string> Git::head(const base::Context& ctx, const std::string& workspace) const {
  // "^{commit}" makes Git insist on a commit, so this fails until initInput has made the first
  // one.
  std::string out = TRY(run(ctx, workspace, {"rev-parse", "--verify", "HEAD^{commit}"}));
  if (!isObjectID(out)) return base::fail("sandbox git head is not an exact object id");
  return out;
}

base::Result<std::string> Git::initInput(const base::Context& ctx, const std::string& workspace) const {
  if (entryExists(base::filepath::join({workspace, ".git"}))) {
    return base::fail("sandbox workspace already has Git metadata");
  }
  // Existing history would add other commits, and bundle relies on the input commit being the only
  // root.
  if (directoryHasEntries(GitDir)) return base::fail("sandbox git directory must start empty");
  TRY(run(ctx, workspace, {"init", "--quiet", "--object-format=sha1", "--initial-branch=sandbox"}));
  // --force also records files that an ignore rule in the workspace would hide.
  TRY(run(ctx, workspace, {"add", "--all", "--force", "--", "."}));
  // Has to run between add and commit: add creates the submodule entries, and commit would make
  // them permanent.
  TRY(dropGitlinks(ctx, workspace));
  // --allow-empty gives an empty workspace an input commit as well, which head and bundle need.
  TRY(run(ctx, workspace, {"commit", "--quiet", "--no-verify", "--allow-empty", "--message", "input"}));
  return head(ctx, workspace);
}

base::Result<CommitOutcome> Git::commitResult(const base::Context& ctx, const std::string& workspace,
                                              const std::vector<std::string>& paths) const {
  std::string before = TRY(head(ctx, workspace));
  std::vector<std::string> add = {"add", "--all", "--force", "--"};
  // No paths means the whole workspace.
  if (paths.empty()) add.push_back(".");
  for (const auto& path : paths) {
    auto cleaned = cleanEntryName(path);
    if (!cleaned || reservedPath(cleaned->name)) {
      return base::fail(workspaceError("path_outside_workspace", "package path is not a workspace-relative path"));
    }
    // The literal prefix stops Git from treating characters such as "*" or "[" in a file name as a
    // pattern.
    add.push_back(":(literal)" + cleaned->name);
  }
  add.insert(add.end(), kExclusions.begin(), kExclusions.end());
  TRY(run(ctx, workspace, add));
  TRY(dropGitlinks(ctx, workspace));
  std::string changed =
      TRY(run(ctx, workspace, {"diff", "--cached", "--ignore-submodules=all", "--name-only", "-z"}));
  // Nothing staged differs from HEAD, so no commit is made and the outcome carries the current
  // HEAD with false. This check is needed because commit runs without --allow-empty and would
  // fail.
  if (changed.empty()) return CommitOutcome{before, false};
  TRY(run(ctx, workspace, {"commit", "--quiet", "--no-verify", "--message", "result"}));
  return CommitOutcome{TRY(head(ctx, workspace)), true};
}

base::Result<> Git::dropGitlinks(const base::Context& ctx, const std::string& workspace) const {
  // A nested repository (its .git may name any repository on the host)
  // enters the index as a submodule entry holding that repository's HEAD;
  // a package carries the workspace's files only.
  constexpr size_t kBatch = 256;
  const auto paths = gitlinkPaths(TRY(run(ctx, workspace, {"ls-files", "--stage", "-z"})));
  // Batches keep a single command line from growing too long: 600 paths go out as 256, 256 and 88.
  for (size_t i = 0; i < paths.size(); i += kBatch) {
    // --force-remove drops the index entry even though the path still exists, and leaves the
    // workspace untouched.
    std::vector<std::string> remove = {"--literal-pathspecs", "update-index", "--force-remove", "--"};
    remove.insert(remove.end(), paths.begin() + static_cast<std::ptrdiff_t>(i),
                  paths.begin() + static_cast<std::ptrdiff_t>(std::min(paths.size(), i + kBatch)));
    TRY(run(ctx, workspace, remove));
  }
  return {};
}

base::Result<BundleCommits> Git::bundle(const base::Context& ctx, const std::string& workspace,
                                        const std::string& destination, bool includeInput) const {
  auto roots = run(ctx, workspace, {"rev-list", "--max-parents=0", "HEAD"});
  // A parentless commit is the input. Two roots would come back as two lines, which isObjectID
  // rejects, so exactly one is guaranteed here.
  if (!roots || !isObjectID(*roots)) return base::fail("sandbox input commit is unavailable");
  std::string input = *roots;
  std::string result = TRY(head(ctx, workspace));
  if (entryExists(destination)) return base::fail("sandbox package destination already exists");
  std::vector<std::string> create = {"bundle", "create", "--quiet", "--version=3", destination, kBranchRef};
  if (!includeInput) {
    // With input and result equal, excluding the input would leave no commit to pack.
    if (input == result) return base::fail("an input-excluded package needs a changed result");
    // "^" leaves the input commit out and makes it a prerequisite: whoever reads the bundle must
    // already have it.
    create.push_back("^" + input);
  }
  TRY(run(ctx, workspace, create));
  if (!run(ctx, workspace, {"bundle", "verify", "--quiet", destination})) {
    ::unlink(destination.c_str());
    return base::fail("sandbox package failed its own bundle verification");
  }
  return BundleCommits{input, result};
}

base::Result<FileDigest> fileSHA256(const std::string& path, int64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail("sandbox package is unavailable");
  // One byte beyond the limit is enough to tell a full file from an oversized one. With limit 100,
  // a 100-byte file reports 100 and passes, while a 150-byte file stops at 101 and is refused.
  auto digest = hashFile(fd, limit + 1);
  ::close(fd);
  if (!digest) return base::fail("sandbox package could not be read");
  if (digest->bytes > limit) return base::fail("sandbox package exceeds its size bound");
  return *digest;
}

base::Result<Package> Git::buildPackage(const base::Context& ctx, const std::string& workspace,
                                        const std::string& outputDir, bool includeInput, Manifest manifest) const {
  std::string bundlePath = base::filepath::join({outputDir, "result.bundle"});
  BundleCommits commits = TRY(bundle(ctx, workspace, bundlePath, includeInput));
  auto digest = fileSHA256(bundlePath, kMaxPackageBytes);
  // The bundle is removed on failure; left behind, it would make the next build into the same
  // directory fail, because bundle refuses an existing destination.
  if (!digest) {
    ::unlink(bundlePath.c_str());
    return base::fail(digest.error());
  }
  // These fields are overwritten whatever the caller put there; the manifest's other fields pass
  // through as given.
  manifest.SchemaVersion = 1;
  manifest.Format = "git_bundle_v3";
  manifest.InputOID = commits.input;
  manifest.ResultOID = commits.result;
  manifest.IncludesInput = includeInput;
  manifest.BundleSHA256 = digest->sha256;
  manifest.BundleSizeBytes = digest->bytes;
  auto encoded = base::json::encode(manifest);
  if (!encoded) return base::fail("sandbox manifest could not be encoded");
  base::Sha256 hash;
  // The hash covers the very bytes returned in the package, so it must be taken before they are
  // moved out, and encoding the manifest again later need not reproduce it.
  hash.update(*encoded);
  std::string manifestSHA = hash.hexDigest();
  return Package{bundlePath, std::move(manifest), std::move(*encoded), std::move(manifestSHA)};
}

}  // namespace sandboxworkspace
