// The registry of local Git repositories the runner may work in. It ties a
// control-plane repository UUID to one canonical top-level directory inside
// the operator's allowed roots that carries the repository fingerprint in
// its local Git configuration, and re-checks all of that against the live
// disk on every resolution. Rows live in the state store.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "runner/state/store.h"

namespace runner::repositories {

// The local Git configuration key that holds a repository's fingerprint.
inline constexpr std::string_view kFingerprintConfigKey = "talvendo.repositoryFingerprint";

// Every refusal below is a coded diagnostic (DiagnosticError) with a fixed
// summary; "(cause)" marks those that keep the underlying error for the log.
// Read-only after creation: share one registry between threads freely; the
// store serialises the writes.
class Registry {
 public:
  // Canonicalises each root in order (duplicates kept). Errors:
  //   allowed_roots_required  no roots
  //   invalid_allowed_root    a root is not an existing directory (cause)
  // The store must outlive the registry.
  [[nodiscard]] static base::Result<Registry> create(state::Store& store, const std::vector<std::string>& allowedRoots);

  // The canonical allowed roots, in the order given; never empty.
  const std::vector<std::string>& allowedRoots() const { return allowedRoots_; }
  // The first allowed root: where trusted publication does its work.
  const std::string& publicationRoot() const { return allowedRoots_.front(); }

  // Registers (or re-registers) path, which must be the top level of its Git
  // worktree, under uuid, and returns the stored row. Errors, checked in
  // this order:
  //   invalid_repository_uuid          uuid not a safe opaque identifier
  //   repository_unavailable           path not an existing directory (cause)
  //   repository_outside_allowed_roots
  //   not_a_git_repository             (cause)
  //   repository_root_mismatch         path is not the top level (cause when
  //                                    the top level could not be resolved)
  //   repository_fingerprint_missing   absent (cause) or not a safe opaque
  //                                    identifier
  //   repository_registry_write_failed the store refused (cause), e.g. the
  //                                    directory is registered under another
  //                                    UUID
  // and the store's own error when the row cannot be read back. Re-adding
  // keeps the delivery binding only when path and fingerprint are unchanged.
  [[nodiscard]] base::Result<state::Repository> add(const base::Context& ctx, std::string_view uuid,
                                             std::string_view path) const;

  // add(), then binds bindingKey and the Git remote to the row. Errors before
  // add()'s: invalid_delivery_binding, invalid_delivery_remote; after it:
  //   delivery_remote_missing          remote.<name>.url not set (cause)
  //   repository_registry_write_failed the store refused (cause), e.g. the
  //                                    key is bound to another repository
  // add()'s write stays when a later step fails.
  [[nodiscard]] base::Result<state::Repository> configureDelivery(const base::Context& ctx, std::string_view uuid,
                                                           std::string_view path, std::string_view bindingKey,
                                                           std::string_view remote) const;

  // The stored row after re-verifying it against the disk. Errors:
  //   repository_not_registered       (cause)
  //   repository_path_changed         the path is no longer its own canonical
  //                                   form or left the allowed roots (cause
  //                                   when it could not be resolved)
  //   repository_unavailable          Git finds no worktree there (cause)
  //   repository_root_mismatch        (cause when unresolvable)
  //   repository_fingerprint_mismatch (cause when Git failed)
  [[nodiscard]] base::Result<state::Repository> resolve(const base::Context& ctx, std::string_view uuid) const;

  // resolve(), and the row must be delivery-bound to exactly bindingKey with
  // a valid remote name (else delivery_binding_mismatch) whose URL is still
  // configured (else delivery_remote_missing, cause).
  [[nodiscard]] base::Result<state::Repository> resolveDelivery(const base::Context& ctx, std::string_view uuid,
                                                         std::string_view bindingKey) const;

 private:
  Registry(state::Store& store, std::vector<std::string> allowedRoots)
      : store_(&store), allowedRoots_(std::move(allowedRoots)) {}

  state::Store* store_;
  std::vector<std::string> allowedRoots_;
};

}  // namespace runner::repositories
