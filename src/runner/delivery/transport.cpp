/*
 * Builds the Git command line for each delivery operation and runs it through the shared
 * remote-Git helpers. Read, push and delete first resolve a target: either a named remote used
 * inside the repository itself or, with a credential, a resolved URL used from a private
 * repository that borrows its objects. A credentialed fetch takes its own route, because what it
 * downloads has to end up in the caller's repository. Failures travel up through TRY, and the
 * resolver chosen at construction is the one piece of state the calls share.
 */
#include "runner/delivery/transport.h"

#include <memory>
#include <optional>

#include "base/git_command.h"
#include "runner/patterns.h"
#include "runner/repositories/remote_git.h"
#include "runner/worktrees/refs.h"
#include "runnerprotocol/patterns.h"

namespace runner::delivery {
namespace {

using repositories::RemoteGitOptions;
using repositories::runDeliveryGit;

// Where a command runs, what it names as its remote, and the credential it
// answers prompts with.
struct Target {
  // The workspace's path when there is a credential, so it is of use only while workspace lives.
  std::string dir;
  std::string remote;
  repositories::RemoteCredential credential;
  // Its credential member points at the credential field above. A Target must therefore stay where
  // it was built: a copy or move would leave the pointer aimed at the old object.
  RemoteGitOptions options;
  std::optional<repositories::PrivateRepository> workspace;
};

// Returns the Target on the heap so that its address, and with it the pointer inside options,
// stays valid when the result is handed on. With a credential the remote argument is neither
// checked nor used.
base::Result<std::unique_ptr<Target>> resolveTarget(const base::Context& ctx, const std::string& repository,
                                                    const std::string& remote,
                                                    const runnerprotocol::GitDeliveryCredential* credential,
                                                    const repositories::RemoteResolver& resolver) {
  auto target = std::make_unique<Target>();
  if (credential == nullptr) {
    if (!kDeliveryNamePattern.matches(remote)) return base::fail("trusted Git remote name is invalid");
    target->dir = repository;
    target->remote = remote;
    return target;
  }
  target->remote = TRY(resolver(credential->provider, credential->repository));
  target->credential = {credential->username, credential->token};
  target->options.credential = &target->credential;
  // Taken from the resolved URL, so the host that may receive the token follows from the
  // resolver's answer.
  target->options.askPassHost = repositories::remoteHost(target->remote);
  // Kept in the Target so that the private repository lasts as long as the command that runs in
  // it.
  target->workspace.emplace(TRY(repositories::PrivateRepository::borrowing(ctx, repository)));
  target->dir = target->workspace->path();
  return target;
}

// A command of target's that reaches its remote.
base::Result<std::string> runRemote(const base::Context& ctx, const Target& target, std::vector<std::string> args) {
  return runDeliveryGit(ctx, target.options,
                        repositories::remoteGitCommand(target.options, target.dir, std::move(args)));
}

}  // namespace

GitCLIDeliveryTransport::GitCLIDeliveryTransport(std::string providerBaseURL)
    : resolver_(repositories::providerRemoteResolver(std::move(providerBaseURL))) {}

base::Result<std::string> GitCLIDeliveryTransport::ResolveLocal(const base::Context& ctx, const std::string& repository,
                                                                const std::string& ref) {
  // The suffix peels an annotated tag to its commit and makes Git fail when ref names a tree or
  // blob. This stays local, so the options are left empty.
  return runDeliveryGit(
      ctx, {}, {.profile = base::kGitObjects, .args = {"rev-parse", "--verify", ref + "^{commit}"}, .dir = repository});
}

base::Result<RemoteRef> GitCLIDeliveryTransport::ReadRef(const base::Context& ctx, const std::string& repository,
                                                         const std::string& remote, const std::string& ref,
                                                         const Credential* credential) {
  const auto target = TRY(resolveTarget(ctx, repository, remote, credential, resolver_));
  // ls-remote matches its pattern against the tail of ref names, so asking for refs/heads/main can
  // also list refs/x/refs/heads/main. parseExactRef has to pick the exact name. --refs drops
  // peeled tag lines and pseudorefs such as HEAD.
  const std::string out = TRY(runRemote(ctx, *target, {"ls-remote", "--refs", target->remote, ref}));
  const auto oid = TRY(repositories::parseExactRef(out, ref));
  // A missing ref is an answer and not an error: the caller gets exists == false.
  if (!oid) return RemoteRef{};
  return RemoteRef{*oid, true};
}

base::Result<> GitCLIDeliveryTransport::FetchExact(const base::Context& ctx, const std::string& repository,
                                                   const std::string& remote, const std::string& object,
                                                   const Credential* credential) {
  // These keep the fetch to the object asked for: no tags that point into the history, no
  // FETCH_HEAD rewritten in the repository, no submodule fetches.
  const std::vector<std::string> fetch = {"--no-tags", "--no-write-fetch-head", "--no-recurse-submodules"};
  if (credential != nullptr) {
    const std::string url = TRY(resolver_(credential->provider, credential->repository));
    const repositories::RemoteCredential answer{credential->username, credential->token};
    // options borrows answer, which must outlive the call below.
    const RemoteGitOptions options{.credential = &answer, .askPassHost = repositories::remoteHost(url)};
    return repositories::fetchThroughPrivateRepository(ctx, repository, url, object, options, fetch);
  }
  const auto target = TRY(resolveTarget(ctx, repository, remote, nullptr, resolver_));
  std::vector<std::string> args = {"fetch"};
  args.insert(args.end(), fetch.begin(), fetch.end());
  args.insert(args.end(), {target->remote, object});
  TRY(runRemote(ctx, *target, std::move(args)));
  return {};
}

base::Result<> GitCLIDeliveryTransport::PushExact(const base::Context& ctx, const std::string& repository,
                                                  const std::string& remote, const std::string& source,
                                                  const std::string& ref, const std::string& expected,
                                                  const Credential* credential) {
  const auto target = TRY(resolveTarget(ctx, repository, remote, credential, resolver_));
  // --no-verify skips the pre-push hook, so no local hook can run or stop the push.
  std::vector<std::string> args = {"push", "--porcelain", "--no-verify"};
  // The option is left out when expected is empty, because Git reads a lease with an empty value
  // as "the ref must not exist yet", which is a different rule from a plain fast-forward push.
  if (!expected.empty()) args.push_back("--force-with-lease=" + ref + ":" + expected);
  args.insert(args.end(), {target->remote, source + ":" + ref});
  TRY(runRemote(ctx, *target, std::move(args)));
  return {};
}

base::Result<> GitCLIDeliveryTransport::DeleteExact(const base::Context& ctx, const std::string& repository,
                                                    const std::string& remote, const std::string& ref,
                                                    const std::string& expected, const Credential* credential) {
  // Demanding a full object id also rules out an empty expected, which would change the meaning of
  // the lease. The ref is checked against the local repository even when a credential is given.
  if (!worktrees::checkRef(ctx, repository, ref) || !runnerprotocol::kGitObjectIDPattern.matches(expected)) {
    return base::fail("trusted Git deletion identity is invalid");
  }
  const auto target = TRY(resolveTarget(ctx, repository, remote, credential, resolver_));
  // A refspec with nothing before the colon deletes the ref. For refs/heads/x at abc the last
  // arguments are --force-with-lease=refs/heads/x:abc, the remote and :refs/heads/x, and the push
  // is refused once the ref has moved.
  TRY(runRemote(
      ctx, *target,
      {"push", "--porcelain", "--no-verify", "--force-with-lease=" + ref + ":" + expected, target->remote, ":" + ref}));
  return {};
}

}  // namespace runner::delivery
