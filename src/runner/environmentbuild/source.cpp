/*
 * Turns a claimed build into a checked-out source directory without Git metadata. The acquirer
 * leases a repository credential, validates it and hands it to the transport, which fetches one
 * commit into a directory named by build and lease, proves that the commit is the requested one,
 * checks it out and validates the profile file. The order matters: the commit is proved before
 * checkout, and the metadata is deleted only when Git has no more work to do. A failed step
 * returns at once and leaves its directory in place; Cleanup removes the whole directory of the
 * build.
 */
#include "runner/environmentbuild/source.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "base/git_command.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/tree.h"
#include "runner/diagnostics.h"
#include "runner/repositories/git_command.h"
#include "runner/repositories/remote_git.h"
#include "runnerprotocol/repository_profile_source.h"

namespace runner::environmentbuild {
namespace {

using runnerprotocol::EnvironmentBuild;

// The fetch writes the commit to this ref and rev-parse reads it back from here. The fetch runs
// with --no-write-fetch-head, so FETCH_HEAD cannot serve for that.
constexpr std::string_view kSourceRef = "refs/talvendo/environment-source";
constexpr std::string_view kProfileFile = "talvendo.runner.json";
constexpr off_t kMaxProfileBytes = 262144;

base::Error sourceUnavailable(std::string_view summary, std::optional<base::Error> cause = std::nullopt) {
  return newDiagnostic("git_source_unavailable", summary, std::move(cause));
}

base::Result<std::string> sourceGit(const base::Context& ctx, const std::string& dir,
                                    const std::vector<std::string>& args) {
  // A checkout of the exact commit the runner fetched, in a repository it made.
  return repositories::runDeliveryGit(ctx, {.extraVariables = kSourceGitVariables},
                                      {.profile = base::kGitObjects, .args = args, .dir = dir});
}

// The profile file: a regular file (not followed through a link) of 1 to
// 262144 bytes.
base::Result<std::string> readProfile(const std::string& dir) {
  const std::string path = base::filepath::join({dir, kProfileFile});
  struct stat st {};
  // lstat reports a symbolic link as a link, so S_ISREG refuses it even when it points to a
  // regular file. A size of 0 is refused and exactly 262144 is accepted.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > kMaxProfileBytes) {
    return base::fail(buildFailed("repository execution profile is unavailable or unsafe"));
  }
  // The limit is passed again because the file could grow between the lstat above and this read.
  auto bytes = base::readFileBounded(path, kMaxProfileBytes);
  if (!bytes) return base::fail(buildFailed("repository execution profile could not be read", bytes.error()));
  return *bytes;
}


}  // namespace

// An empty resolver is replaced here, so MaterializeEnvironmentSource can call resolver_ without
// testing it.
GitCLIEnvironmentBuildSourceTransport::GitCLIEnvironmentBuildSourceTransport(repositories::RemoteResolver resolver)
    : resolver_(resolver ? std::move(resolver) : repositories::providerRemoteResolver()) {}

base::Result<EnvironmentBuildSource> GitCLIEnvironmentBuildSourceTransport::MaterializeEnvironmentSource(
    const base::Context& ctx, const std::string& root, const EnvironmentBuild& build,
    runnerprotocol::EnvironmentBuildRepositoryCredential credential) {
  // The remote is resolved before the file system is touched, so an unknown provider or repository
  // leaves no directory behind.
  auto remote = resolver_(credential.provider, credential.repository);
  if (!remote) return base::fail(sourceUnavailable("repository provider identity is invalid", remote.error()));
  const std::string dir = base::filepath::join({root, build.environment_build_uuid, build.lease_uuid});
  // The path is built from identifiers in the build record. One that leads out of the root, or
  // leaves the path at the root itself, must stop here, before directories are created and later a
  // tree is deleted below it.
  if (!repositories::insideRoots(dir, {root}) || dir == root) {
    return base::fail(sourceUnavailable("environment source path escaped its private root"));
  }
  if (auto made = base::makePrivateDir(dir); !made) {
    return base::fail(sourceUnavailable("environment source path could not be created", made.error()));
  }
  // The mode is set explicitly, so that a directory that already existed also ends up open to its
  // owner alone.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return base::fail(sourceUnavailable("environment source path could not be secured", base::osError(errno)));
  }
  // A symbolic link in any component makes the resolved path differ from the joined one. The
  // comparison works only if root is already canonical, which
  // EnvironmentBuildSourceAcquirer::create ensures by storing the resolved root.
  auto canonical = repositories::canonicalExistingDir(dir);
  if (!canonical || *canonical != dir) {
    return base::fail(sourceUnavailable("environment source path failed canonical verification"));
  }
  const std::string gitDir = base::filepath::join({dir, ".git"});
  struct stat st {};
  // Git metadata left by an earlier attempt under the same lease is reused, and init runs only
  // when nothing is there. A failure other than ENOENT says nothing about whether it exists, so it
  // is an error.
  if (::lstat(gitDir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return base::fail(sourceUnavailable("environment source Git metadata could not be inspected",
                                          base::pathError("lstat", gitDir, errno)));
    }
    if (auto init = sourceGit(ctx, dir, {"init", "--quiet"}); !init) {
      return base::fail(sourceUnavailable("environment source repository could not be initialized", init.error()));
    }
  }
  // The options hold a pointer to this object, so it must live until the fetch has returned.
  const repositories::RemoteCredential answer{credential.username, credential.token};
  const repositories::RemoteGitOptions options{.credential = &answer,
                                               .askPassHost = repositories::remoteHost(*remote),
                                               .extraVariables = kSourceGitVariables};
  // The refspec maps the exact OID to the private ref, and its leading plus lets the ref move even
  // if an earlier attempt set it to an unrelated commit.
  auto fetched = repositories::fetchThroughPrivateRepository(
      ctx, dir, *remote, "+" + build.source_oid + ":" + std::string(kSourceRef), options,
      {"--quiet", "--force", "--no-tags", "--no-write-fetch-head", "--no-recurse-submodules"});
  credential.token.clear();
  if (!fetched) return base::fail(sourceUnavailable("exact environment source could not be acquired", fetched.error()));
  // The ^{commit} suffix peels a tag object to its commit. If source_oid named an annotated tag,
  // the result would be the OID of the commit behind it and the comparison below would fail.
  // Letter case is ignored, so an OID written in capitals still matches.
  auto resolved = sourceGit(ctx, dir, {"rev-parse", "--verify", std::string(kSourceRef) + "^{commit}"});
  if (!resolved || base::toLowerASCII(*resolved) != base::toLowerASCII(build.source_oid)) {
    // A cause is attached only when rev-parse itself failed; a plain mismatch has no underlying
    // error to report.
    return base::fail(sourceUnavailable("acquired environment source does not match its exact OID",
                                        resolved ? std::nullopt : std::optional<base::Error>(resolved.error())));
  }
  // Checking out the OID with --detach needs no branch, and --force overwrites tracked files that
  // an earlier attempt left changed.
  if (auto checkout = sourceGit(ctx, dir, {"checkout", "--quiet", "--detach", "--force", build.source_oid});
      !checkout) {
    return base::fail(sourceUnavailable("exact environment source could not be checked out", checkout.error()));
  }
  // The profile comes from the working tree, so it can be read only after the checkout. Its
  // failures are build_failed, unlike the Git and path failures around it, because the fault then
  // lies in the repository's content.
  const std::string raw = TRY(readProfile(dir));
  auto profile = runnerprotocol::ValidateRepositoryProfileSource(raw, build.repository_profile_source_digest, build);
  if (!profile) return base::fail(buildFailed("repository execution profile does not match the build", profile.error()));
  if (auto removed = base::removeTree(gitDir); !removed) {
    return base::fail(sourceUnavailable("environment source Git metadata could not be removed", removed.error()));
  }
  // The removal is confirmed by looking again: only ENOENT counts as gone. A successful lstat, or
  // a failure of another kind, rejects the source.
  if (::lstat(gitDir.c_str(), &st) == 0 || errno != ENOENT) {
    return base::fail(sourceUnavailable("environment source retained Git metadata"));
  }
  return EnvironmentBuildSource{.Path = dir, .Profile = std::move(*profile)};
}

// Prepares the private root once, so that each later Acquire can rely on it. The errors are plain
// text without a diagnostic code, since no build is involved yet.
base::Result<std::shared_ptr<EnvironmentBuildSourceAcquirer>> EnvironmentBuildSourceAcquirer::create(
    std::shared_ptr<controlplane::EnvironmentRepositoryCredentialControl> control, const std::string& root,
    std::shared_ptr<EnvironmentBuildSourceTransport> transport) {
  if (!control || base::trimSpace(root).empty()) {
    return base::fail("environment source control and private root are required");
  }
  auto absolute = base::filepath::abs(root);
  if (!absolute) return base::fail("environment source private root is invalid");
  if (!base::makePrivateDir(*absolute)) return base::fail("environment source private root could not be created");
  if (::chmod(absolute->c_str(), 0700) != 0) return base::fail("environment source private root could not be secured");
  auto canonical = repositories::canonicalExistingDir(*absolute);
  if (!canonical) return base::fail("environment source private root is unavailable");
  std::shared_ptr<EnvironmentBuildSourceAcquirer> acquirer(new EnvironmentBuildSourceAcquirer());
  acquirer->control_ = std::move(control);
  // The resolved path is stored, not the one passed in. With a root reached through a link, the
  // canonical check in MaterializeEnvironmentSource would otherwise reject each build.
  acquirer->root_ = *canonical;
  acquirer->transport_ = transport ? std::move(transport) : std::make_shared<GitCLIEnvironmentBuildSourceTransport>();
  return acquirer;
}

base::Result<EnvironmentBuildSource> EnvironmentBuildSourceAcquirer::Acquire(const base::Context& ctx,
                                                                            const EnvironmentBuild& build) {
  const runnerprotocol::EnvironmentBuildRepositoryCredentialLeaseInput lease{
      .environment_build_uuid = build.environment_build_uuid,
      .environment_build_lease_uuid = build.lease_uuid,
      .repository_uuid = build.repository_uuid};
  auto credential = control_->IssueEnvironmentBuildRepositoryCredential(ctx, lease);
  if (!credential) {
    return base::fail(sourceUnavailable("repository read lease could not be issued", credential.error()));
  }
  // The credential is checked against the same lease input that requested it and against the
  // current time, before the transport can use it.
  if (auto valid = credential->Validate(lease, base::now()); !valid) {
    credential->token.clear();
    return base::fail(sourceUnavailable("repository read lease failed validation", valid.error()));
  }
  auto source = transport_->MaterializeEnvironmentSource(ctx, root_, build, *credential);
  // The token is cleared whether or not the transport succeeded, since source is returned only
  // afterwards with its result or error.
  credential->token.clear();
  return source;
}

// Works on the directory of the build, one level above the lease directory that the transport
// fills, so sources from earlier leases of the same build go with it.
base::Result<> EnvironmentBuildSourceAcquirer::Cleanup(const EnvironmentBuild& build) {
  const std::string target = base::filepath::join({root_, build.environment_build_uuid});
  // Without the comparison with root_, an identifier that adds nothing to the path would delete
  // the sources of all builds.
  if (!repositories::insideRoots(target, {root_}) || target == root_) {
    return base::fail("environment source cleanup target is invalid");
  }
  return base::removeTree(target);
}

}  // namespace runner::environmentbuild
