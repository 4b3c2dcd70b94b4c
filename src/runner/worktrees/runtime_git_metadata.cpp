/*
 * Moves a worktree's Git link file into a private sibling directory and back by rename; the
 * directory's presence marks an isolation. protectRuntimeGitMetadata runs
 * recoverRuntimeGitMetadata first, then records the link's bytes, makes the directory and renames
 * the link into it. The function it returns runs the same recovery and compares the bytes, so an
 * orderly restore and the cleanup after a killed run share one path.
 */
#include "runner/worktrees/runtime_git_metadata.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "base/files.h"
#include "base/oserror.h"
#include "base/path.h"
#include "runner/diagnostics.h"

namespace runner::worktrees {
namespace {

constexpr std::string_view kPrivateSuffix = ".talvendo-runtime-private";

constexpr std::string_view kMetadataInvalid = "runtime_private_metadata_invalid";
constexpr std::string_view kCollision = "runtime_private_metadata_collision";
constexpr std::string_view kMetadataUnavailable = "runtime_private_metadata_unavailable";

// An entry examined without following a final link.
struct Entry {
  bool exists = false;
  struct stat st {};
  std::optional<base::Error> error;  // set when examining failed otherwise
};

// ENOENT is an answer here: exists stays false and error unset. Other lstat failures also leave
// exists false but set error, so callers must look at both before they take the path as free.
Entry examineEntry(const std::string& path) {
  Entry e;
  if (::lstat(path.c_str(), &e.st) == 0) {
    e.exists = true;
  } else if (errno != ENOENT) {
    e.error = base::pathError("lstat", path, errno);
  }
  return e;
}

std::string linkPath(const std::string& worktree) { return base::filepath::join({worktree, ".git"}); }
std::string isolatedPath(const std::string& worktree) {
  return base::filepath::join({runtimePrivateDir(worktree), "git-link"});
}

base::Result<> renameEntry(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Saved before the message is built, since string work may change errno.
    const int err = errno;
    return base::fail(base::Error::wrap("rename " + from + " " + to + ": " + base::errnoText(err),
                                        {base::osError(err)}));
  }
  return {};
}

// An existing path makes mkdir fail, so success also means the directory is new.
base::Result<> makeExactPrivateDir(const std::string& path) {
  // The umask must not take bits away: recovery insists on exactly 0700.
  if (::mkdir(path.c_str(), 0700) != 0) return base::fail(base::pathError("mkdir", path, errno));
  if (::chmod(path.c_str(), 0700) != 0) return base::fail(base::pathError("chmod", path, errno));
  return {};
}

}  // namespace

std::string runtimePrivateDir(const std::string& worktreePath) {
  // The suffix is added to the text as it stands, so worktreePath must not end in a slash: "/w/a"
  // gives a sibling of the worktree, "/w/a/" would give an entry inside it.
  return worktreePath + std::string(kPrivateSuffix);
}

base::Result<> recoverRuntimeGitMetadata(const std::string& worktreePath) {
  const std::string privateDir = runtimePrivateDir(worktreePath);
  const Entry dir = examineEntry(privateDir);
  if (!dir.exists && !dir.error) return {};
  // The mask takes in the setuid, setgid and sticky bits, so 01700 is refused just as 0750 is. A
  // symbolic link to a directory fails too, because lstat does not follow it.
  if (dir.error || !S_ISDIR(dir.st.st_mode) || (dir.st.st_mode & 07777) != 0700) {
    return base::fail(newDiagnostic(kMetadataInvalid, "private runtime metadata directory is invalid", dir.error));
  }
  const std::string isolated = isolatedPath(worktreePath);
  const Entry link = examineEntry(isolated);
  if (!link.exists || !S_ISREG(link.st.st_mode)) {
    std::optional<base::Error> cause = link.error;
    // examineEntry reports plain absence without an error, so the cause is made here.
    if (!link.exists && !cause) cause = base::pathError("lstat", isolated, ENOENT);
    return base::fail(newDiagnostic(kMetadataInvalid, "private runtime Git link is invalid", cause));
  }
  Entry current = examineEntry(linkPath(worktreePath));
  // An empty directory there is the mount point of the Landlock helper's
  // mask, left when the helper was killed.
  if (current.exists && S_ISDIR(current.st.st_mode) && ::rmdir(linkPath(worktreePath).c_str()) == 0) {
    // rmdir takes away only an empty directory; one with content stays and is reported as a
    // collision below.
    current = examineEntry(linkPath(worktreePath));
  }
  // rename would silently replace a file at the destination, so the path must be known to be free
  // before the move.
  if (current.exists || current.error) {
    return base::fail(newDiagnostic(kCollision, "workspace private Git path changed while isolated", current.error));
  }
  if (auto moved = renameEntry(isolated, linkPath(worktreePath)); !moved) {
    return base::fail(newDiagnostic(kMetadataUnavailable, "private Git metadata could not be restored", moved.error()));
  }
  if (::rmdir(privateDir.c_str()) != 0) {
    return base::fail(newDiagnostic(kMetadataUnavailable, "private runtime metadata directory could not be removed",
                                    base::pathError("remove", privateDir, errno)));
  }
  return {};
}

base::Result<RestoreGitMetadata> protectRuntimeGitMetadata(const std::string& worktreePath) {
  // With an old isolation still in place, the link would be missing below and mkdir would find its
  // directory taken.
  TRY(recoverRuntimeGitMetadata(worktreePath));
  const std::string link = linkPath(worktreePath);
  const Entry current = examineEntry(link);
  if (!current.exists) {
    std::optional<base::Error> cause = current.error;
    if (!cause) cause = base::pathError("lstat", link, ENOENT);
    return base::fail(newDiagnostic(kMetadataUnavailable, "private Git metadata is unavailable", cause));
  }
  // A main checkout has a directory here; only a linked worktree has a regular file.
  if (!S_ISREG(current.st.st_mode)) {
    return base::fail(newDiagnostic(kMetadataInvalid, "hosted worktree private Git metadata must be a regular link"));
  }
  // Read before anything on disk changes, so a failed read leaves the link where it was.
  auto bytes = base::readRegularFile(link, kGitLinkBytes);
  if (!bytes) {
    return base::fail(newDiagnostic(kMetadataUnavailable, "private Git metadata is unavailable", bytes.error()));
  }
  const std::string privateDir = runtimePrivateDir(worktreePath);
  if (auto made = makeExactPrivateDir(privateDir); !made) {
    return base::fail(
        newDiagnostic(kMetadataUnavailable, "private runtime metadata directory could not be created", made.error()));
  }
  const std::string isolated = isolatedPath(worktreePath);
  // The directory was made just now, so an entry in it came from elsewhere, and the rename could
  // overwrite it.
  const Entry destination = examineEntry(isolated);
  if (destination.exists || destination.error) {
    return base::fail(
        newDiagnostic(kCollision, "private runtime metadata destination is not empty", destination.error));
  }
  // On failure the link is still in the worktree. The empty directory is removed again because the
  // next recovery would refuse it for having no link inside.
  if (auto moved = renameEntry(link, isolated); !moved) {
    (void)::rmdir(privateDir.c_str());
    return base::fail(newDiagnostic(kMetadataUnavailable, "private Git metadata could not be isolated", moved.error()));
  }
  // The closure owns its path and bytes, so it outlives this call. Dropping it restores nothing;
  // it has to be called. A second call finds nothing isolated and just compares the bytes again.
  return RestoreGitMetadata([worktreePath, isolatedBytes = std::move(*bytes)]() -> base::Result<> {
    TRY(recoverRuntimeGitMetadata(worktreePath));
    // Read back: what the runner's Git follows from here on is what it
    // isolated, or the run stops.
    auto restored = base::readRegularFile(linkPath(worktreePath), kGitLinkBytes);
    if (!restored || *restored != isolatedBytes) {
      std::optional<base::Error> cause;
      if (!restored) cause = restored.error();
      return base::fail(newDiagnostic(std::string(kGitLinkInvalid),
                                      "restored worktree Git link is not the isolated one", std::move(cause)));
    }
    return {};
  });
}

}  // namespace runner::worktrees
