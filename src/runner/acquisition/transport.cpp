/*
 * Builds or refreshes the private clone of one assignment with command-line Git and leaves it
 * checked out at the assigned base. Materialize drives the steps: it prepares the directory,
 * fetches into temporary refs, checks the commits against the assignment, pins the refs, replays
 * the work commits if the target has moved, then writes the configuration and checks the result.
 * The provider's URL is passed to the fetch and is not stored as a remote. The steps share the
 * clone's refs, HEAD and working tree, so their order matters.
 */
#include "runner/acquisition/transport.h"

#include <errno.h>
#include <sys/stat.h>

#include <cctype>

#include "base/files.h"
#include "base/git_command.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/process.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "runner/diagnostics.h"
#include "runner/repositories/git_command.h"
#include "runner/repositories/remote_git.h"
#include "runner/worktrees/refs.h"
#include "runnerprotocol/canonical.h"

namespace runner::acquisition {
namespace {

namespace rp = runnerprotocol;
using repositories::RemoteCredential;

// The fixed 16 bytes every installation hashes before the repository UUID.
constexpr std::string_view kFingerprintPrefix = "talvendo-hosted:";
// As the expected old value of update-ref, the all-zero ID tells Git that the ref must not exist
// yet.
constexpr std::string_view kZeroOID = "0000000000000000000000000000000000000000";

constexpr std::string_view kBranchFailed = "repository_acquisition_branch_failed";
constexpr std::string_view kRebaseFailed = "repository_acquisition_rebase_failed";
constexpr std::string_view kRebaseSummary = "the work commits could not be replayed onto the moved provider target tip";

bool blank(std::string_view s) { return base::trimSpace(s).empty(); }

// Hooks, fsmonitor and submodules could start programs the repository's
// configuration names; a credential helper could store or leak a token.
base::Result<std::string> git(const base::Context& ctx, std::string_view dir, const std::vector<std::string>& args) {
  return repositories::runDeliveryGit(ctx, {},
                                      {.profile = base::kGitPrivateClone, .args = args, .dir = std::string(dir)});
}

// Deletes ref on every way out of a scope; a failure changes nothing.
class RefRemoval {
 public:
  // Holds the context by reference and the ref name as a view, so both must outlive this object.
  // The directory is a copy.
  RefRemoval(const base::Context& ctx, std::string dir, std::string_view ref)
      : ctx_(ctx), dir_(std::move(dir)), ref_(ref) {}
  // A destructor has no way to return an error, so the result is dropped on purpose.
  ~RefRemoval() { (void)git(ctx_, dir_, {"update-ref", "-d", std::string(ref_)}); }
  RefRemoval(const RefRemoval&) = delete;
  RefRemoval& operator=(const RefRemoval&) = delete;

 private:
  const base::Context& ctx_;
  std::string dir_;
  std::string_view ref_;
};

// One materialisation: the private repository and the assignment it serves.
class Materialization {
 public:
  // The context and the assignment are held by reference and must outlive this object, which
  // Materialize ensures by keeping it as a local.
  Materialization(const base::Context& ctx, std::string path, const rp::Assignment& assignment,
                  std::string askPassProgram)
      : ctx_(ctx), path_(std::move(path)), a_(assignment), askPassProgram_(std::move(askPassProgram)) {}

  base::Result<> prepareRepository();
  base::Result<> verifyRemotes();
  base::Result<> configureInertRemote();
  base::Result<> fetch(const std::string& url, RemoteCredential& credential, bool acknowledgedHead);
  base::Result<std::string> targetTip();
  base::Result<> pinAcknowledgedHead();
  base::Result<> pinTargetToBase();
  base::Result<std::string> rebaseWorkCommits(const std::string& tip);
  base::Result<> seal(const std::string& fingerprint);
  base::Result<> requireClean();

 private:
  base::Result<> moveBranch(const std::string& local);
  // Serves both the rebase and the sealed configuration, so replayed commits and later ones in the
  // clone carry the same address. An actor_uuid of "u1" gives "u1@" followed by kActorMailDomain.
  std::string actorEmail() const { return a_.actor_uuid + "@" + std::string(kActorMailDomain); }
  bool rebaseInProgress() const;

  const base::Context& ctx_;
  std::string path_;
  const rp::Assignment& a_;
  std::string askPassProgram_;
};

base::Result<> Materialization::prepareRepository() {
  if (auto made = base::makePrivateDir(path_); !made) {
    return base::fail(newDiagnostic("repository_acquisition_unavailable",
                                    "repository acquisition path could not be created", made.error()));
  }
  // The directory may exist from an earlier run with a wider mode, so the mode is set again on
  // every run.
  if (::chmod(path_.c_str(), 0700) != 0) {
    return base::fail(newDiagnostic("repository_acquisition_unavailable",
                                    "repository acquisition path could not be secured",
                                    base::pathError("chmod", path_, errno)));
  }
  auto canonical = repositories::canonicalExistingDir(path_);
  // A symbolic link on the way would make the canonical path differ from the one asked for. The
  // check comes before any Git command runs in the directory.
  if (!canonical || *canonical != path_) {
    std::optional<base::Error> cause;
    if (!canonical) cause = canonical.error();
    return base::fail(newDiagnostic("repository_acquisition_path_changed",
                                    "repository acquisition path failed canonical verification", cause));
  }
  const std::string dotGit = base::filepath::join({path_, ".git"});
  struct stat st {};
  // An existing .git entry means an earlier run, and its objects and refs are reused. lstat does
  // not follow a link, and only ENOENT leads to init; another error stops the run rather than
  // being taken for absence.
  if (::lstat(dotGit.c_str(), &st) == 0) return {};
  if (errno != ENOENT) {
    return base::fail(newDiagnostic("repository_acquisition_unavailable",
                                    "repository private Git directory could not be inspected",
                                    base::pathError("lstat", dotGit, errno)));
  }
  if (auto init = git(ctx_, path_, {"init", "--quiet"}); !init) {
    return base::fail(newDiagnostic("repository_acquisition_init_failed", "private repository could not be initialized",
                                    init.error()));
  }
  return {};
}

// Reads "git remote -v" line by line, where each line holds a name, a URL and a direction. The
// name must be kAcquisitionRemote and the URL must begin with kInertRemotePrefix. A fresh
// repository has no remotes and passes with an empty listing. Materialize calls this before the
// remote is configured and again at the end.
base::Result<> Materialization::verifyRemotes() {
  auto listing = git(ctx_, path_, {"remote", "-v"});
  if (!listing) {
    return base::fail(newDiagnostic("repository_acquisition_remote_failed",
                                    "private repository remotes could not be inspected", listing.error()));
  }
  std::string_view rest = *listing;
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    std::string_view line = base::trimSpace(rest.substr(0, eol));
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    if (line.empty()) continue;
    const size_t nameEnd = line.find_first_of(" \t");
    const std::string_view name = line.substr(0, nameEnd);
    const std::string_view url =
        nameEnd == std::string_view::npos ? std::string_view() : base::trimSpace(line.substr(nameEnd));
    if (name != kAcquisitionRemote || url.empty() || !url.starts_with(kInertRemotePrefix)) {
      return base::fail(newDiagnostic("repository_acquisition_remote_mismatch",
                                      "private repository retained provider or unmanaged remote metadata"));
    }
  }
  return {};
}

base::Result<> Materialization::configureInertRemote() {
  auto names = git(ctx_, path_, {"remote"});
  if (!names) {
    return base::fail(newDiagnostic("repository_acquisition_remote_failed",
                                    "private repository remotes could not be inspected", names.error()));
  }
  const std::string inert = std::string(kInertRemotePrefix) + a_.repository_uuid;
  const std::string remote(kAcquisitionRemote);
  // No remote at all means a new repository. Otherwise the whole listing must equal the one
  // expected name, so a second remote also ends in the mismatch error.
  if (names->empty()) {
    if (auto added = git(ctx_, path_, {"remote", "add", remote, inert}); !added) {
      return base::fail(newDiagnostic("repository_acquisition_remote_failed",
                                      "inert repository remote could not be configured", added.error()));
    }
    return {};
  }
  if (*names != remote) {
    return base::fail(
        newDiagnostic("repository_acquisition_remote_mismatch", "private repository contains an unmanaged remote"));
  }
  // Setting the URL again on a reused clone ties the remote to this repository UUID whatever inert
  // URL it held before.
  if (auto set = git(ctx_, path_, {"remote", "set-url", remote, inert}); !set) {
    return base::fail(newDiagnostic("repository_acquisition_remote_failed",
                                    "inert repository remote could not be refreshed", set.error()));
  }
  return {};
}

// Fetches the target branch, and with acknowledgedHead also the work branch, into refs of their
// own, so no local branch moves yet. Two separate fetches let each failure have its own
// diagnostic. The credential is used by pointer and must still hold its token during both calls.
base::Result<> Materialization::fetch(const std::string& url, RemoteCredential& credential, bool acknowledgedHead) {
  const repositories::RemoteGitOptions options{
      .credential = &credential, .askPassHost = repositories::remoteHost(url), .askPassProgram = askPassProgram_};
  auto withRefspec = [&](const std::string& refspec) {
    // FETCH_HEAD would record the URL fetched from, so it is not written. Tags and submodules are
    // left out because the steps below use only the named refs.
    return repositories::fetchThroughPrivateRepository(
        ctx_, path_, url, refspec, options,
        {"--quiet", "--force", "--no-tags", "--no-write-fetch-head", "--no-recurse-submodules"});
  };
  // The leading "+" accepts a target that was rewritten. With target_ref refs/heads/main, the
  // refspec is "+refs/heads/main:" followed by kTargetRef. Whether the new tip is acceptable is
  // decided later in targetTip.
  if (auto fetched = withRefspec("+" + a_.target_ref + ":" + std::string(kTargetRef)); !fetched) {
    return base::fail(newDiagnostic("repository_acquisition_fetch_failed",
                                    "exact repository target could not be acquired", fetched.error()));
  }
  if (acknowledgedHead) {
    auto fetched = withRefspec("+" + a_.branch_ref + ":" + std::string(kHeadRef));
    // The work branch may be gone at the provider while the commit is still here from an earlier
    // run. That is enough to go on, so the failure counts only when the commit is missing too.
    if (!fetched && !hasCommit(ctx_, path_, a_.head_oid)) {
      return base::fail(newDiagnostic("repository_acquisition_head_unreachable",
                                      "acknowledged Git head is not on the provider work branch", fetched.error()));
    }
  }
  return {};
}

// Returns the fetched tip of the target branch, which must be the assigned base or a descendant of
// it. If base B was followed by C, the tip C is returned and the caller replays the work onto it.
// If the branch was rewritten without B, the result is a base drift error.
base::Result<std::string> Materialization::targetTip() {
  auto tip = git(ctx_, path_, {"rev-parse", "--verify", std::string(kTargetRef) + "^{commit}"});
  if (!tip) {
    return base::fail(newDiagnostic("repository_acquisition_base_drift",
                                    "provider target no longer matches the assigned base OID", tip.error()));
  }
  if (base::equalFoldASCII(*tip, a_.base_oid)) return *tip;
  auto contains = isAncestor(ctx_, path_, a_.base_oid, *tip);
  if (!contains || !*contains) {
    std::optional<base::Error> cause;
    if (!contains) cause = contains.error();
    return base::fail(newDiagnostic("repository_acquisition_base_drift",
                                    "provider target no longer contains the assigned base OID", cause));
  }
  return *tip;
}

// Checks the fetched work branch against the acknowledged head and brings the local branch to it.
// The temporary ref goes away on every return, but only after the local branch has been created or
// moved, so the commits stay reachable through that branch.
base::Result<> Materialization::pinAcknowledgedHead() {
  const RefRemoval removal(ctx_, path_, kHeadRef);
  auto fetched = git(ctx_, path_, {"rev-parse", "--verify", std::string(kHeadRef) + "^{commit}"});
  if (!fetched && !hasCommit(ctx_, path_, a_.head_oid)) {
    return base::fail(newDiagnostic("repository_acquisition_head_unreachable",
                                    "acknowledged Git head is not on the provider work branch", fetched.error()));
  }
  // A branch that was fetched must stand exactly at the acknowledged head; having the commit
  // locally does not excuse a different tip. The comparison ignores letter case, since a hex ID
  // may be written either way.
  if (fetched && !base::equalFoldASCII(*fetched, a_.head_oid)) {
    return base::fail(newDiagnostic("repository_acquisition_head_drift",
                                    "provider work branch no longer matches the acknowledged Git head"));
  }
  // Pruning comes before the ownership query because the registration of a deleted worktree would
  // still show the branch as checked out. The lock is held by a local of this lambda, so it covers
  // the prune and ends with it.
  auto pruned = [&]() -> base::Result<std::string> {
    const auto held = TRY(repositories::lockWorktreeList(ctx_, path_));
    return git(ctx_, path_, {"worktree", "prune"});
  }();
  if (!pruned) {
    return base::fail(
        newDiagnostic("worktree_prune_failed", "stale worktree registrations could not be pruned", pruned.error()));
  }
  auto holder = worktrees::worktreeHoldingBranch(ctx_, path_, a_.branch_ref);
  if (!holder) {
    return base::fail(
        newDiagnostic(kBranchFailed, "work branch worktree ownership could not be inspected", holder.error()));
  }
  // A worktree that has the branch checked out owns it.
  if (!holder->empty()) return {};
  if (!TRY(worktrees::refExists(ctx_, path_, a_.branch_ref))) {
    // The zero ID makes Git refuse if the branch has appeared since refExists looked, so a branch
    // made in between is not overwritten.
    if (auto created = git(ctx_, path_, {"update-ref", a_.branch_ref, a_.head_oid, std::string(kZeroOID)}); !created) {
      return base::fail(newDiagnostic(kBranchFailed, "work branch could not be created at the acknowledged Git head",
                                      created.error()));
    }
    return {};
  }
  auto local = git(ctx_, path_, {"rev-parse", "--verify", a_.branch_ref + "^{commit}"});
  if (!local) return base::fail(newDiagnostic(kBranchFailed, "local work branch could not be resolved", local.error()));
  return moveBranch(*local);
}

// Fast-forwards the existing local branch to the acknowledged head; a branch
// that moved elsewhere is left as it is.
base::Result<> Materialization::moveBranch(const std::string& local) {
  if (base::equalFoldASCII(local, a_.head_oid)) return {};
  // A branch still at the assigned base moves without an ancestry test. Any other position must be
  // an ancestor of the head, so local commits that the head lacks are not dropped. For a branch at
  // X with head X-Y it moves to Y; for one at Z beside Y it stays.
  if (!base::equalFoldASCII(local, a_.base_oid) && !TRY(isAncestor(ctx_, path_, local, a_.head_oid))) return {};
  // Passing the value read before as the expected old one makes Git refuse the move if the branch
  // has changed in the meantime.
  if (auto moved = git(ctx_, path_, {"update-ref", a_.branch_ref, a_.head_oid, local}); !moved) {
    return base::fail(newDiagnostic(
        kBranchFailed, "local work branch could not be advanced to the acknowledged Git head", moved.error()));
  }
  return {};
}

// Points the local target branch at the assigned base, attaches HEAD to it and resets the index
// and files to match. symbolic-ref changes HEAD alone, so the reset must follow it; run earlier,
// the reset would move whatever HEAD named before. It is called a second time after a rebase,
// which leaves HEAD elsewhere.
base::Result<> Materialization::pinTargetToBase() {
  constexpr std::string_view kRefFailed = "repository_acquisition_ref_failed";
  if (auto pinned = git(ctx_, path_, {"update-ref", a_.target_ref, a_.base_oid}); !pinned) {
    return base::fail(
        newDiagnostic(kRefFailed, "local target ref could not be pinned to the assigned base", pinned.error()));
  }
  if (auto bound = git(ctx_, path_, {"symbolic-ref", "HEAD", a_.target_ref}); !bound) {
    return base::fail(
        newDiagnostic(kRefFailed, "private repository HEAD could not be bound to the target ref", bound.error()));
  }
  if (auto reset = git(ctx_, path_, {"reset", "--quiet", "--hard", a_.base_oid}); !reset) {
    return base::fail(newDiagnostic("repository_acquisition_checkout_failed",
                                    "private repository could not check out the assigned base", reset.error()));
  }
  return {};
}

// Git keeps the state of an unfinished rebase in one of these two directories, depending on the
// backend it uses.
bool Materialization::rebaseInProgress() const {
  struct stat st {};
  for (const char* dir : {".git/rebase-merge", ".git/rebase-apply"}) {
    if (::lstat(base::filepath::join({path_, dir}).c_str(), &st) == 0) return true;
  }
  return false;
}

// Replays the work commits onto tip, moves the work branch and returns the new head. An empty
// string means that nothing was replayed and the acknowledged head still stands. With target
// A-B-C, base B and work B-W1-W2, the fork is B and the result is C-W1'-W2'.
base::Result<std::string> Materialization::rebaseWorkCommits(const std::string& tip) {
  const std::string& head = a_.head_oid;
  // The order matters: the ancestry test needs the commit to exist, so hasCommit comes first. A
  // head already contained in tip has nothing left to replay.
  if (head.empty() || !hasCommit(ctx_, path_, head) || TRY(isAncestor(ctx_, path_, head, tip))) return std::string();
  auto local = git(ctx_, path_, {"rev-parse", "--verify", a_.branch_ref + "^{commit}"});
  // pinAcknowledgedHead may have left a branch that moved elsewhere as it was. Such a branch is
  // not rewritten here either.
  if (!local || !base::equalFoldASCII(*local, head)) return std::string();
  // A worktree that has the branch checked out owns it: moving the branch
  // under it would leave that worktree showing the rebase as changes.
  auto holder = worktrees::worktreeHoldingBranch(ctx_, path_, a_.branch_ref);
  if (!holder) {
    return base::fail(
        newDiagnostic(kBranchFailed, "work branch worktree ownership could not be inspected", holder.error()));
  }
  if (!holder->empty()) return std::string();
  // The fork is computed and not assumed to be the base, because the work may have started
  // earlier. For target A-B and work A-W1, the fork is A and only W1 is replayed.
  auto fork = git(ctx_, path_, {"merge-base", a_.base_oid, head});
  if (!fork || blank(*fork)) {
    std::optional<base::Error> cause;
    if (!fork) cause = fork.error();
    return base::fail(newDiagnostic(kRebaseFailed, "the fork point of the work commits could not be resolved", cause));
  }
  // The head is then an ancestor of the base and carries no commits of its own.
  if (base::equalFoldASCII(*fork, head)) return std::string();
  // Naming the head by its ID makes Git rebase with a detached HEAD, so the branch itself stays
  // put until update-ref below. The identity is passed with -c because seal writes it to the
  // configuration only later.
  auto rebased = git(ctx_, path_,
                     {"-c", "user.name=" + std::string(kActorName), "-c", "user.email=" + actorEmail(), "rebase",
                      "--onto", tip, *fork, head});
  if (!rebased) {
    // This must be read before the abort, which removes the directories it looks for. An
    // unfinished rebase is reported as a conflict; one that failed without leaving such state gets
    // the general code.
    const bool stopped = rebaseInProgress();
    (void)git(ctx_, path_, {"rebase", "--abort"});
    return base::fail(newDiagnostic(stopped ? "repository_acquisition_rebase_conflict" : kRebaseFailed, kRebaseSummary,
                                    rebased.error()));
  }
  auto newHead = git(ctx_, path_, {"rev-parse", "--verify", "HEAD^{commit}"});
  if (!newHead) {
    return base::fail(newDiagnostic(kRebaseFailed, "the rebased work head could not be resolved", newHead.error()));
  }
  // The old head is the expected value, so a branch that moved during the rebase is not
  // overwritten.
  if (auto moved = git(ctx_, path_, {"update-ref", a_.branch_ref, *newHead, head}); !moved) {
    return base::fail(
        newDiagnostic(kRebaseFailed, "the work branch could not be moved to the rebased head", moved.error()));
  }
  return *newHead;
}

// Writes the commit identity, the signing switch and the fingerprint into the clone's own
// configuration. Signing is turned off so that a commit here does not depend on a key or on a
// user-wide setting. A repeated run writes the same keys again.
base::Result<> Materialization::seal(const std::string& fingerprint) {
  const std::pair<std::string, std::string> keys[] = {{"user.name", std::string(kActorName)},
                                                      {"user.email", actorEmail()},
                                                      {"commit.gpgsign", "false"},
                                                      {"talvendo.repositoryFingerprint", fingerprint}};
  for (const auto& [key, value] : keys) {
    if (auto set = git(ctx_, path_, {"config", "--local", key, value}); !set) {
      return base::fail(newDiagnostic("repository_acquisition_config_failed",
                                      "private repository configuration could not be sealed", set.error()));
    }
  }
  return {};
}

base::Result<> Materialization::requireClean() {
  // Porcelain output is empty for a clean tree, so any text counts as dirty. Untracked files are
  // included because the hard reset does not remove them; leftovers in a reused clone are found
  // here.
  auto status = git(ctx_, path_, {"status", "--porcelain=v1", "--untracked-files=normal"});
  if (!status || !status->empty()) {
    std::optional<base::Error> cause;
    if (!status) cause = status.error();
    return base::fail(newDiagnostic("repository_acquisition_dirty", "acquired repository is not clean", cause));
  }
  return {};
}

}  // namespace

// Depends on the repository UUID alone, so each run for a repository gives the same value.
// Changing the prefix would change the fingerprint of every existing clone.
std::string acquisitionFingerprint(std::string_view repositoryUUID) {
  return "hosted-" + rp::sha256Hex(std::string(kFingerprintPrefix) + std::string(repositoryUUID));
}

// Git answers with its exit code: 0 for yes, 1 for no, anything else for a failure. The process is
// run directly because a plain success or failure could not tell "no" from a broken command. A
// commit counts as its own ancestor.
base::Result<bool> isAncestor(const base::Context& ctx, std::string_view dir, std::string_view ancestor,
                              std::string_view descendant) {
  base::ProcessOptions p =
      base::gitProcess({.profile = base::kGitObjects,
                        .args = {"merge-base", "--is-ancestor", std::string(ancestor), std::string(descendant)},
                        .dir = std::string(dir)});
  // Git's messages are merged into the captured output, which is limited to 64 << 10, or 65536
  // bytes.
  p.stderrMode = base::StderrMode::MergeIntoStdout;
  p.stdoutLimit = 64 << 10;
  auto ran = base::runProcess(ctx, p);
  std::optional<base::Error> cause;
  if (!ran) {
    cause = ran.error();
  } else if (!ran->timedOut && !ran->canceled && (ran->exitCode == 0 || ran->exitCode == 1)) {
    return ran->exitCode == 0;
  } else {
    cause = base::checkExit(*ran).error();
  }
  return base::fail(newDiagnostic(kBranchFailed, "local work branch ancestry could not be determined", cause));
}

// Gives no value when either ID is blank or the ancestry cannot be determined, so a caller can
// tell "unknown" from "no". The error itself is dropped.
std::optional<bool> headContainsBase(const base::Context& ctx, std::string_view dir, std::string_view baseOID,
                                     std::string_view headOID) {
  if (blank(baseOID) || blank(headOID)) return std::nullopt;
  auto contains = isAncestor(ctx, dir, baseOID, headOID);
  if (!contains) return std::nullopt;
  return *contains;
}

bool hasCommit(const base::Context& ctx, std::string_view dir, std::string_view oid) {
  if (blank(oid)) return false;
  // The "^{commit}" suffix makes Git resolve the ID to a commit, so the ID of a file or tree does
  // not count. Any failure of the command reads as "not present".
  return git(ctx, dir, {"cat-file", "-e", std::string(oid) + "^{commit}"}).has_value();
}

// Runs all steps for one assignment and returns the first error. A failed run leaves the directory
// in place, and the next run starts from what it finds there.
base::Result<AcquiredRepository> GitCLIRepositoryAcquisitionTransport::Materialize(
    const base::Context& ctx, const std::string& root, const rp::Assignment& assignment,
    rp::GitRepositoryCredential credential) {
  // The token is copied into the form that the fetch takes and the original is wiped at once. From
  // here on a single copy is held in this function, and the guard clears it on every return.
  RemoteCredential fetchCredential{credential.username, credential.token};
  base::secrets::wipe(credential.token);
  const base::secrets::WipeOnExit wiped{&fetchCredential.token};

  if (auto valid = assignment.Validate(); !valid) {
    return base::fail(
        newDiagnostic("repository_acquisition_invalid", "repository acquisition assignment is invalid", valid.error()));
  }
  const auto resolver = remoteResolver ? remoteResolver : repositories::providerRemoteResolver();
  auto url = resolver(credential.provider, credential.repository);
  if (!url) {
    return base::fail(newDiagnostic("repository_acquisition_provider_invalid",
                                    "repository acquisition provider identity is invalid", url.error()));
  }
  const std::string path = base::filepath::join({root, assignment.repository_uuid});
  // Tested before the directory is created. Equality with the root is refused as well, since the
  // clone must have a directory of its own below it.
  if (!repositories::insideRoots(path, {root}) || path == root) {
    return base::fail(
        newDiagnostic("repository_acquisition_path_escape", "repository acquisition path escaped its private root"));
  }
  Materialization m(ctx, path, assignment, askPassProgram);
  TRY(m.prepareRepository());
  TRY(m.verifyRemotes());
  TRY(m.configureInertRemote());
  // True only when there is work to bring in: the assignment is not resumed and names a head other
  // than its base. With an empty head or one equal to the base, no work branch is fetched and
  // workHead stays empty.
  const bool acknowledgedHead = assignment.provisioning_mode != "resume" && !assignment.head_oid.empty() &&
                                !base::equalFoldASCII(assignment.head_oid, assignment.base_oid);
  TRY(m.fetch(*url, fetchCredential, acknowledgedHead));
  // The steps after the fetch work on local objects and need no credential, so the token is
  // cleared here and not only at return.
  base::secrets::wipe(fetchCredential.token);
  const std::string tip = TRY(m.targetTip());
  std::string workHead;
  if (acknowledgedHead) {
    TRY(m.pinAcknowledgedHead());
    workHead = assignment.head_oid;
  }
  TRY(m.pinTargetToBase());
  // A tip equal to the base means that the target has not moved, so the work commits stay as they
  // are.
  if (acknowledgedHead && !base::equalFoldASCII(tip, assignment.base_oid)) {
    const std::string rebased = TRY(m.rebaseWorkCommits(tip));
    if (!rebased.empty()) {
      // The rebase left HEAD detached at the new work head, so the base is checked out again
      // before the clean check and the return.
      TRY(m.pinTargetToBase());
      workHead = rebased;
    }
  }
  (void)git(ctx, path, {"update-ref", "-d", std::string(kTargetRef)});
  const std::string fingerprint = acquisitionFingerprint(assignment.repository_uuid);
  TRY(m.seal(fingerprint));
  TRY(m.requireClean());
  // The remotes are checked once more after the last step that could have changed the
  // configuration.
  TRY(m.verifyRemotes());
  // Without a work head the last field has no value. After a replay it is true, because the new
  // head descends from tip and tip contains the base. Work that was not replayed and forked before
  // the base gives false.
  return AcquiredRepository{path, fingerprint, std::string(kAcquisitionRemote), workHead,
                            headContainsBase(ctx, path, assignment.base_oid, workHead)};
}

}  // namespace runner::acquisition
