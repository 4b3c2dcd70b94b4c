// The sandbox's own Git record: the unpacked workspace becomes the input
// commit of a throw-away repository whose metadata lives outside it, the
// agent's changes become result commits, and results ship as a verified
// bundle with its manifest. Git runs with a fixed identity, no hooks, no
// user or system configuration and an exact environment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "sandboxworkspace/digest.h"
#include "sandboxworkspace/package.h"

namespace sandboxworkspace {

inline constexpr std::string_view kSandboxGitName = "Talvendo Sandbox";
inline constexpr std::string_view kSandboxGitEmail = "sandbox@talvendo.invalid";
inline constexpr int64_t kMaxPackageBytes = 536870912;

struct CommitOutcome {
  std::string head;
  bool committed = false;
};

struct BundleCommits {
  std::string input;
  std::string result;
};

// Every operation fails first with "sandbox git directory must be absolute
// and outside the workspace" when GitDir or the workspace is relative or
// GitDir is the workspace or below it; a Git command that cannot run or
// exits non-zero gives "sandbox git <subcommand> failed: <cause>".
struct Git {
  std::string Binary;  // empty: "git" on the search path
  std::string GitDir;  // absolute, outside the workspace

  // Records the whole workspace as the input commit ("input") on branch
  // "sandbox" and returns its id. Errors: "sandbox workspace already has Git
  // metadata" (a .git entry at the root), "sandbox git directory must start
  // empty".
  [[nodiscard]] base::Result<std::string> initInput(const base::Context& ctx, const std::string& workspace) const;

  // Stages the given workspace-relative paths (all when empty), never any
  // .git or .talvendo component, and commits them as "result" when the
  // index changed. A path the entry-name rules refuse or flag as reserved
  // gives the coded Error "path_outside_workspace", "package path is not a
  // workspace-relative path", before anything is staged.
  [[nodiscard]] base::Result<CommitOutcome> commitResult(const base::Context& ctx, const std::string& workspace,
                                                         const std::vector<std::string>& paths) const;

  // Writes a verified version 3 bundle of branch "sandbox" at destination,
  // with the input commit as prerequisite unless includeInput. Errors:
  // "sandbox input commit is unavailable", "sandbox package destination
  // already exists", "an input-excluded package needs a changed result",
  // "sandbox package failed its own bundle verification" (file removed).
  [[nodiscard]] base::Result<BundleCommits> bundle(const base::Context& ctx, const std::string& workspace,
                                                   const std::string& destination, bool includeInput) const;

  // bundle() at outputDir/result.bundle, then the manifest completed and
  // encoded. Errors of bundle(), "sandbox package is unavailable", "... could
  // not be read", "... exceeds its size bound" (the bundle is then removed),
  // "sandbox manifest could not be encoded".
  [[nodiscard]] base::Result<Package> buildPackage(const base::Context& ctx, const std::string& workspace,
                                                   const std::string& outputDir, bool includeInput,
                                                   Manifest manifest) const;

  // HEAD as an exact object id, else "sandbox git head is not an exact object id".
  [[nodiscard]] base::Result<std::string> head(const base::Context& ctx, const std::string& workspace) const;

  // Removes every submodule entry from the index: a nested repository is
  // never recorded, whatever its .git names.
  [[nodiscard]] base::Result<> dropGitlinks(const base::Context& ctx, const std::string& workspace) const;

  // One Git command; its standard output, trimmed.
  [[nodiscard]] base::Result<std::string> run(const base::Context& ctx, const std::string& workspace,
                                              const std::vector<std::string>& args) const;
};

// The SHA-256 and size of a file of at most limit bytes. Errors: "sandbox
// package is unavailable", "sandbox package could not be read", "sandbox
// package exceeds its size bound".
[[nodiscard]] base::Result<FileDigest> fileSHA256(const std::string& path, int64_t limit);

// True when path, cleaned, is root or lies below it.
bool sandboxPathWithin(const std::string& root, const std::string& path);

}  // namespace sandboxworkspace
