/*
 * Registers repositories and verifies them again later, each time as a chain of checks that stops
 * at the first failure with a coded refusal. add() checks the path, its roots, its Git top level
 * and its fingerprint before it writes a row; resolve() repeats those checks against the stored
 * row. configureDelivery() and resolveDelivery() build on these two and add the binding key and
 * the remote. The registry itself holds just the store pointer and the canonical roots fixed by
 * create().
 */
#include "runner/repositories/registry.h"

#include <optional>

#include "runner/diagnostics.h"
#include "runner/repositories/git_command.h"
#include "runner/patterns.h"
#include "runnerprotocol/patterns.h"

namespace runner::repositories {
namespace {

// Holds views, not strings, so both members must point at text that outlives the refusal; the
// constants below use literals.
struct Refusal {
  std::string_view code;
  std::string_view summary;
};

base::Error refuse(const Refusal& r, std::optional<base::Error> cause = std::nullopt) {
  return newDiagnostic(std::string(r.code), r.summary, std::move(cause));
}

constexpr Refusal kInvalidUUID{"invalid_repository_uuid", "repository UUID is not a safe opaque identifier"};
constexpr Refusal kPathUnavailable{"repository_unavailable", "repository path is unavailable"};
constexpr Refusal kOutsideRoots{"repository_outside_allowed_roots", "repository is outside configured allowed roots"};
constexpr Refusal kFingerprintMissing{"repository_fingerprint_missing", "repository has no valid Talvendo fingerprint"};
constexpr Refusal kRegistryWrite{"repository_registry_write_failed", "repository registry could not be updated"};
constexpr Refusal kInvalidBinding{"invalid_delivery_binding", "delivery binding key is not a safe opaque identifier"};
constexpr Refusal kInvalidRemote{"invalid_delivery_remote", "delivery remote name is invalid"};
constexpr Refusal kRemoteMissing{"delivery_remote_missing", "configured Git delivery remote is unavailable"};
// Shares its code with kRegistryWrite; only the summary tells a failed binding from a failed
// registration.
constexpr Refusal kDeliveryWrite{"repository_registry_write_failed", "Git delivery mapping could not be updated"};
constexpr Refusal kNotRegistered{"repository_not_registered", "assignment repository is not registered"};
constexpr Refusal kPathChanged{"repository_path_changed",
                               "registered repository path no longer passes allowed-root checks"};
constexpr Refusal kFingerprintMismatch{"repository_fingerprint_mismatch",
                                       "registered repository fingerprint does not match"};
constexpr Refusal kBindingMismatch{"delivery_binding_mismatch",
                                   "publication binding is not configured for this repository"};

// The two top-level refusals, worded for a new registration or for a stored
// one.
struct TopLevelRefusals {
  Refusal noWorktree;
  Refusal rootMismatch;
};
// The same finding carries a different code by caller: no worktree is "not_a_git_repository" when
// adding but "repository_unavailable" when resolving a stored row.
constexpr TopLevelRefusals kAddTopLevel{
    {"not_a_git_repository", "registered path is not a Git worktree"},
    {"repository_root_mismatch", "registered path must be the Git worktree root"},
};
constexpr TopLevelRefusals kResolveTopLevel{
    {"repository_unavailable", "registered repository is unavailable"},
    {"repository_root_mismatch", "registered repository root changed"},
};

// One pattern serves repository UUIDs, delivery binding keys and fingerprints alike.
bool safeRepositoryID(std::string_view s) { return runnerprotocol::kSafeOpaqueIdentifierPattern.matches(s); }
bool validRemoteName(std::string_view s) { return kDeliveryNamePattern.matches(s); }

// A subdirectory of a worktree would pass Git's own discovery, so the top
// level must be dir itself.
base::Result<> requireTopLevel(const base::Context& ctx, const std::string& dir, const TopLevelRefusals& refusals) {
  // dir must already be canonical, since it is compared as text with the resolved top level. For
  // dir "/srv/a/sub" in a worktree at "/srv/a", Git answers "/srv/a" and the path is refused.
  auto top = runGit(ctx, dir, {"rev-parse", "--show-toplevel"});
  if (!top) return base::fail(refuse(refusals.noWorktree, top.error()));
  auto canonicalTop = canonicalExistingDir(*top);
  if (!canonicalTop) return base::fail(refuse(refusals.rootMismatch, canonicalTop.error()));
  if (*canonicalTop != dir) return base::fail(refuse(refusals.rootMismatch));
  return {};
}

// The UUID of another registered repository at path, once a write that
// one clone cannot take under two UUIDs was refused.
std::optional<std::string> registeredAs(const base::Context& ctx, state::Store& store, const std::string& path,
                                        std::string_view uuid) {
  // The scan's own failure is ignored because the result only improves the message of a refusal
  // already decided; the caller then falls back to the plain summary.
  std::optional<std::string> other;
  (void)store.forEachRepository(ctx, [&](const state::Repository& r) -> base::Result<> {
    if (r.Path == path && r.UUID != uuid) other = r.UUID;
    return {};
  });
  return other;
}

base::Result<std::string> readFingerprint(const base::Context& ctx, const std::string& dir) {
  // --local keeps the lookup to the repository's own configuration. An unset key makes Git exit
  // non-zero, so it arrives here as an error and not as an empty string.
  return runGit(ctx, dir, {"config", "--local", "--get", std::string(kFingerprintConfigKey)});
}

base::Result<std::string> readRemoteURL(const base::Context& ctx, const std::string& dir, std::string_view remote) {
  // The name is spliced into the configuration key, so callers pass it through validRemoteName()
  // first.
  return runGit(ctx, dir, {"config", "--local", "--get", "remote." + std::string(remote) + ".url"});
}

}  // namespace

base::Result<Registry> Registry::create(state::Store& store, const std::vector<std::string>& allowedRoots) {
  if (allowedRoots.empty()) {
    return base::fail(newDiagnostic("allowed_roots_required", "at least one allowed repository root is required"));
  }
  std::vector<std::string> canonical;
  canonical.reserve(allowedRoots.size());
  // One bad root fails the whole creation. Roots are stored resolved because insideRoots()
  // compares text only, and in order because publicationRoot() returns the first.
  for (const std::string& root : allowedRoots) {
    auto dir = canonicalExistingDir(root);
    if (!dir) {
      return base::fail(
          newDiagnostic("invalid_allowed_root", "an allowed repository root is unavailable", dir.error()));
    }
    canonical.push_back(*std::move(dir));
  }
  return Registry(store, std::move(canonical));
}

base::Result<state::Repository> Registry::add(const base::Context& ctx, std::string_view uuid, std::string_view path) const {
  if (!safeRepositoryID(uuid)) return base::fail(refuse(kInvalidUUID));
  auto canonical = canonicalExistingDir(path);
  if (!canonical) return base::fail(refuse(kPathUnavailable, canonical.error()));
  // Tested on the resolved path and before Git runs there: with root "/srv/repos", a link
  // "/srv/repos/x" to "/home/y" resolves to "/home/y" and is refused.
  if (!insideRoots(*canonical, allowedRoots_)) return base::fail(refuse(kOutsideRoots));
  TRY(requireTopLevel(ctx, *canonical, kAddTopLevel));
  auto fingerprint = readFingerprint(ctx, *canonical);
  if (!fingerprint) return base::fail(refuse(kFingerprintMissing, fingerprint.error()));
  if (!safeRepositoryID(*fingerprint)) return base::fail(refuse(kFingerprintMissing));

  state::Repository row;
  row.UUID = std::string(uuid);
  row.Path = *canonical;
  row.Fingerprint = *fingerprint;
  if (auto saved = store_->addRepository(ctx, row); !saved) {
    // Looked up only after the store has refused, so the store stays the judge of conflicts and a
    // successful add needs no scan.
    if (auto other = registeredAs(ctx, *store_, row.Path, uuid)) {
      return base::fail(newDiagnostic(std::string(kRegistryWrite.code),
                                      std::string(kRegistryWrite.summary) + ": the clone is registered as repository " +
                                          *other,
                                      saved.error()));
    }
    return base::fail(refuse(kRegistryWrite, saved.error()));
  }
  // Read back because the row built above sets no delivery fields, while the stored one may have
  // kept a binding from an earlier registration.
  return store_->repository(ctx, uuid);
}

base::Result<state::Repository> Registry::configureDelivery(const base::Context& ctx, std::string_view uuid,
                                                     std::string_view path, std::string_view bindingKey,
                                                     std::string_view remote) const {
  // Both names are checked before add(), so a malformed one leaves the store untouched.
  if (!safeRepositoryID(bindingKey)) return base::fail(refuse(kInvalidBinding));
  if (!validRemoteName(remote)) return base::fail(refuse(kInvalidRemote));
  const state::Repository added = TRY(add(ctx, uuid, path));
  if (auto url = readRemoteURL(ctx, added.Path, remote); !url) return base::fail(refuse(kRemoteMissing, url.error()));
  if (auto bound = store_->configureRepositoryDelivery(ctx, added.UUID, bindingKey, remote); !bound) {
    return base::fail(refuse(kDeliveryWrite, bound.error()));
  }
  // Read again, as the row in added dates from before the binding was written.
  return store_->repository(ctx, uuid);
}

base::Result<state::Repository> Registry::resolve(const base::Context& ctx, std::string_view uuid) const {
  auto stored = store_->repository(ctx, uuid);
  if (!stored) return base::fail(refuse(kNotRegistered, stored.error()));
  const state::Repository& row = *stored;

  auto canonical = canonicalExistingDir(row.Path);
  if (!canonical) return base::fail(refuse(kPathChanged, canonical.error()));
  // The stored path was canonical when added, so a difference means the disk changed: if
  // "/srv/repos/a" is now a link to "/srv/repos/b", it resolves to the latter and is refused even
  // though both lie inside the roots. The roots are tested again because this registry may have
  // been created with others than the one that stored the row.
  if (*canonical != row.Path || !insideRoots(row.Path, allowedRoots_)) return base::fail(refuse(kPathChanged));
  TRY(requireTopLevel(ctx, row.Path, kResolveTopLevel));
  auto fingerprint = readFingerprint(ctx, row.Path);
  if (!fingerprint) return base::fail(refuse(kFingerprintMismatch, fingerprint.error()));
  // Catches another clone put at the same path, unless it carries the same fingerprint. No pattern
  // check is needed here, as add() made it before storing the value.
  if (*fingerprint != row.Fingerprint) return base::fail(refuse(kFingerprintMismatch));
  return row;
}

base::Result<state::Repository> Registry::resolveDelivery(const base::Context& ctx, std::string_view uuid,
                                                   std::string_view bindingKey) const {
  state::Repository row = TRY(resolve(ctx, uuid));
  // A disabled delivery, a different key and an invalid remote name give the same refusal. The
  // stored name is validated again before it becomes part of a configuration key.
  if (!row.DeliveryEnabled || row.DeliveryBindingKey != bindingKey || !validRemoteName(row.DeliveryRemote)) {
    return base::fail(refuse(kBindingMismatch));
  }
  // Only whether a URL can be read matters here; its value is not compared with anything or
  // returned.
  if (auto url = readRemoteURL(ctx, row.Path, row.DeliveryRemote); !url) {
    return base::fail(refuse(kRemoteMissing, url.error()));
  }
  return row;
}

}  // namespace runner::repositories
