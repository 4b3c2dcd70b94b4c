/*
 * Runs the repository registry against real Git repositories in a temporary directory and a real
 * state store. The fixture creates the directories, opens the store and builds a registry over it;
 * each test then makes repositories with the git command, registers them through add or
 * configureDelivery and reads them back through resolve, resolveDelivery or the store itself.
 * Refusals are mostly compared as whole "code: summary" text, often together with whether the
 * error carries a cause. The resolve tests change the disk, the remote or the allowed roots
 * between registering and resolving, since a stored row has to be checked again each time it is
 * used.
 */
#include "runner/repositories/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/context.h"
#include "base/process.h"
#include "runner/diagnostics.h"
#include "testkit/table.h"
#include "testkit/testkit.h"

namespace {

using testkit::ctx;

namespace fs = std::filesystem;
using testkit::errorText;

// Runs git for setting up a fixture; a failure fails the test.
void registryGit(const std::string& dir, std::vector<std::string> args) {
  // With -C git works in dir, so the test process keeps its own working directory. The args must
  // not be empty, because the failure message reads args[0].
  base::ProcessOptions p;
  p.argv = {"git", "-C", dir};
  p.argv.insert(p.argv.end(), args.begin(), args.end());
  auto r = base::runProcess(ctx(), p);
  // Two failures end here: git could not be run, when r holds an error, or git ran and exited with
  // a failure, when its stderr is the useful text. EXPECT lets the test go on after either.
  EXPECT_TRUE(r && r->success()) << args[0] << ": " << (r ? r->stderrData : r.error().text());
}

// A success also gives false, so a false here does not prove a refusal; the tables compare the
// error text next to it for that.
bool hasCause(const base::Result<runner::state::Repository>& r) { return !r && !r.error().causes().empty(); }

// Allowed root "roots/main" holding repositories, a sibling "outside", and
// the store in "state"; every path canonical.
struct RepositoryRegistry : ::testing::Test {
  // The order of these members matters. They are initialized from top to bottom, and openStore
  // reads top, root and outside while makeRegistry reads store. They are destroyed in reverse, so
  // the temporary directory outlives the database inside it.
  testkit::TempDir tmp;
  // The registry hands back canonical paths and the tests compare them as plain strings. Without
  // this step a temporary directory reached through a symbolic link would make those comparisons
  // fail.
  std::string top = fs::canonical(tmp.path()).string();
  std::string root = top + "/roots/main";
  std::string outside = top + "/outside";
  runner::state::Store store = openStore();
  runner::repositories::Registry registry = makeRegistry({root});

  // Runs as the initializer of store, and so also before registry is built. That is why it creates
  // root: Registry::create refuses a root that does not exist.
  runner::state::Store openStore() {
    fs::create_directories(root);
    fs::create_directories(outside);
    auto s = runner::state::Store::open(top + "/state/runner.db");
    if (!s) {
      ADD_FAILURE() << s.error().text();
      // There is no Store to return, and the ASSERT macros cannot be used in a function that
      // returns a value, so the process stops after the reason is recorded.
      std::abort();
    }
    return std::move(*s);
  }

  // Each registry made here works on the fixture's one store. A test can therefore register
  // through one registry and resolve through another that has different roots.
  runner::repositories::Registry makeRegistry(const std::vector<std::string>& roots) {
    auto r = runner::repositories::Registry::create(store, roots);
    if (!r) {
      ADD_FAILURE() << r.error().text();
      std::abort();
    }
    return std::move(*r);
  }

  // A new repository at dir with the fingerprint (none when empty) and a
  // remote "origin".
  std::string makeRepository(const std::string& dir, const std::string& fingerprint = "fp-1") {
    // The directory must not already hold a repository with an "origin", since git remote add
    // fails on a name that exists. It may lie inside another worktree, because git init gives it
    // metadata of its own.
    fs::create_directories(dir);
    registryGit(dir, {"init", "--quiet"});
    registryGit(dir, {"config", "user.name", "Runner Test"});
    registryGit(dir, {"config", "user.email", "runner@example.invalid"});
    registryGit(dir, {"remote", "add", "origin", "https://example.invalid/o/r.git"});
    // An empty fingerprint leaves the key out of the configuration altogether, which makes the
    // lookup itself fail. That is a different case from a value that is present but malformed.
    if (!fingerprint.empty()) setFingerprint(dir, fingerprint);
    return dir;
  }

  // Writes to the repository's own configuration. Setting a key that has one value replaces it, so
  // calling this again changes the fingerprint of a registered repository.
  void setFingerprint(const std::string& dir, const std::string& fingerprint) {
    registryGit(dir, {"config", "talvendo.repositoryFingerprint", fingerprint});
  }
};

// ---- construction ----

TEST_F(RepositoryRegistry, CreateKeepsCanonicalRootsInOrder) {
  fs::create_directories(top + "/roots/second");
  fs::create_directory_symlink(root, top + "/via-link");
  // The first entry is a link to root with a trailing slash, the last is root itself. Both become
  // the same canonical path, and the duplicate is kept rather than merged, so the result still has
  // three entries in the order given.
  auto r = runner::repositories::Registry::create(store, {top + "/via-link/", top + "/roots/second", root});
  ASSERT_TRUE(r) << r.error().text();
  const std::vector<std::string> want = {root, top + "/roots/second", root};
  EXPECT_EQ(r->allowedRoots(), want);
  EXPECT_EQ(r->publicationRoot(), root);
}

// One unusable root refuses the whole list, as the row with a good root and a missing one shows.
// The empty list has its own code and no cause, because no lookup failed underneath.
TEST_F(RepositoryRegistry, CreateRefusesMissingOrUnusableRoots) {
  testkit::writeFile(top + "/a-file", "x");
  struct Case {
    std::vector<std::string> roots;
    std::string want;
    bool cause;
  };
  const Case cases[] = {
      {{}, "allowed_roots_required: at least one allowed repository root is required", false},
      {{""}, "invalid_allowed_root: an allowed repository root is unavailable", true},
      {{top + "/a-file"}, "invalid_allowed_root: an allowed repository root is unavailable", true},
      {{root, top + "/missing"}, "invalid_allowed_root: an allowed repository root is unavailable", true},
  };
  for (const auto& c : cases) {
    auto r = runner::repositories::Registry::create(store, c.roots);
    // Stops the test on an unexpected success, since the next lines read r.error().
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(!r.error().causes().empty(), c.cause) << c.want;
  }
}

// ---- add ----

TEST_F(RepositoryRegistry, AddStoresTheCanonicalTopLevel) {
  const std::string repo = makeRepository(root + "/app");
  fs::create_directory_symlink(repo, root + "/app-link");

  // The path given is a link with a trailing slash, yet the row must name the directory behind it.
  // Later resolutions compare against this stored path.
  auto added = registry.add(ctx(), "repo-1", root + "/app-link/");
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->UUID, "repo-1");
  EXPECT_EQ(added->Path, repo);
  EXPECT_EQ(added->Fingerprint, "fp-1");
  EXPECT_FALSE(added->DeliveryEnabled);
  EXPECT_NE(added->CreatedAt, runner::state::kZeroTime);
  // A first registration sets both times to the same value.
  EXPECT_EQ(added->CreatedAt, added->UpdatedAt);

  // Reads the store directly, to show that the row was written and not merely returned.
  auto stored = store.repository(ctx(), "repo-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Path, repo);
}

// All rows run against one registry in which only repo-taken exists. No refused add may leave a
// row behind, so the rows do not affect each other and the count at the end is still one.
TEST_F(RepositoryRegistry, AddRefusals) {
  const std::string repo = makeRepository(root + "/app");
  // Three bad fingerprints: none at all, one with a slash, and one of 129 characters. Only the
  // first refusal carries a cause, since there the lookup fails; the other two values are read and
  // then rejected.
  makeRepository(root + "/bare-of-fingerprint", "");
  makeRepository(root + "/slash", "fp/1");
  makeRepository(root + "/long", std::string(129, 'f'));
  makeRepository(outside + "/far");
  // Git finds the worktree from this subdirectory, but its top is the parent, so the path is
  // refused as a mismatch and not as a missing repository.
  fs::create_directories(repo + "/src");
  // Git searches parent directories for a repository. This directory counts as no worktree only
  // while neither root nor anything above it is one.
  fs::create_directories(root + "/plain");
  // The link lies inside the allowed root and its target outside. The refusal shows that the
  // target's real location decides, not the spelling of the path.
  fs::create_directory_symlink(outside + "/far", root + "/far-link");
  ASSERT_TRUE(registry.add(ctx(), "repo-taken", repo));

  struct Case {
    std::string uuid;
    std::string path;
    std::string want;
    bool cause;
  };
  // Each row is wrong in one respect where possible: the rows with a bad UUID use a path that is
  // otherwise acceptable, apart from being registered already, which shows that the UUID is
  // checked before the store is written.
  const Case cases[] = {
      {"", repo, "invalid_repository_uuid: repository UUID is not a safe opaque identifier", false},
      {"-repo", repo, "invalid_repository_uuid: repository UUID is not a safe opaque identifier", false},
      {"repo/1", repo, "invalid_repository_uuid: repository UUID is not a safe opaque identifier", false},
      {"repo-1", root + "/missing", "repository_unavailable: repository path is unavailable", true},
      {"repo-1", "", "repository_unavailable: repository path is unavailable", true},
      {"repo-1", outside + "/far",
       "repository_outside_allowed_roots: repository is outside configured allowed roots", false},
      {"repo-1", root + "/far-link",
       "repository_outside_allowed_roots: repository is outside configured allowed roots", false},
      {"repo-1", root + "/plain", "not_a_git_repository: registered path is not a Git worktree", true},
      {"repo-1", repo + "/src", "repository_root_mismatch: registered path must be the Git worktree root", false},
      {"repo-1", repo + "/.git", "not_a_git_repository: registered path is not a Git worktree", true},
      {"repo-1", root + "/bare-of-fingerprint",
       "repository_fingerprint_missing: repository has no valid Talvendo fingerprint", true},
      {"repo-1", root + "/slash", "repository_fingerprint_missing: repository has no valid Talvendo fingerprint",
       false},
      {"repo-1", root + "/long", "repository_fingerprint_missing: repository has no valid Talvendo fingerprint",
       false},
      // One clone under two UUIDs: the refusal names the one it has.
      {"repo-other", repo,
       "repository_registry_write_failed: repository registry could not be updated: the clone is registered as "
       "repository repo-taken",
       true},
  };
  for (const auto& c : cases) {
    auto r = registry.add(ctx(), c.uuid, c.path);
    EXPECT_EQ(errorText(r), c.want) << c.uuid << " " << c.path;
    EXPECT_EQ(hasCause(r), c.cause) << c.uuid << " " << c.path;
  }
  size_t registered = 0;
  ASSERT_TRUE(store.forEachRepository(ctx(), [&](const runner::state::Repository&) -> base::Result<> {
    ++registered;
    return {};
  }));
  EXPECT_EQ(registered, 1u);
}

// The binding survives a repeated add with the same path and fingerprint. A new fingerprint means
// the directory may hold another repository, so the row is updated but delivery is switched off
// and the key cleared.
TEST_F(RepositoryRegistry, ReAddingKeepsTheBindingOnlyWhileNothingChanged) {
  const std::string repo = makeRepository(root + "/app");
  ASSERT_TRUE(registry.configureDelivery(ctx(), "repo-1", repo, "binding-1", "origin"));

  auto same = registry.add(ctx(), "repo-1", repo);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_TRUE(same->DeliveryEnabled);
  EXPECT_EQ(same->DeliveryBindingKey, "binding-1");
  EXPECT_EQ(same->DeliveryRemote, "origin");

  setFingerprint(repo, "fp-2");
  auto changed = registry.add(ctx(), "repo-1", repo);
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(changed->Fingerprint, "fp-2");
  EXPECT_FALSE(changed->DeliveryEnabled);
  EXPECT_EQ(changed->DeliveryBindingKey, "");
}

// ---- configureDelivery ----

TEST_F(RepositoryRegistry, ConfigureDeliveryBindsKeyAndRemote) {
  const std::string repo = makeRepository(root + "/app");
  // No add comes before this call: configureDelivery registers the repository itself and then
  // binds the key and remote.
  auto bound = registry.configureDelivery(ctx(), "repo-1", repo, "binding-1", "origin");
  ASSERT_TRUE(bound) << bound.error().text();
  EXPECT_EQ(bound->Path, repo);
  EXPECT_TRUE(bound->DeliveryEnabled);
  EXPECT_EQ(bound->DeliveryBindingKey, "binding-1");
  EXPECT_EQ(bound->DeliveryRemote, "origin");
}

TEST_F(RepositoryRegistry, ConfigureDeliveryRefusals) {
  const std::string repo = makeRepository(root + "/app");
  const std::string other = makeRepository(root + "/other", "fp-other");
  // Takes binding-taken for another repository, so that the last row of the table fails on a key
  // already in use.
  ASSERT_TRUE(registry.configureDelivery(ctx(), "repo-other", other, "binding-taken", "origin"));

  struct Case {
    std::string path;
    std::string key;
    std::string remote;
    std::string want;
    bool registered;  // whether add() ran and left the row behind
  };
  // The order of the rows matters, because they share one store and the UUID repo-1. The
  // "upstream" row is the first to leave a registered row behind, and it stays for the rows after
  // it. A case that expects no registration has to stand above it.
  const Case cases[] = {
      {repo, "", "origin", "invalid_delivery_binding: delivery binding key is not a safe opaque identifier", false},
      {repo, "binding 1", "origin", "invalid_delivery_binding: delivery binding key is not a safe opaque identifier",
       false},
      {repo, "binding-1", "", "invalid_delivery_remote: delivery remote name is invalid", false},
      {repo, "binding-1", "-origin", "invalid_delivery_remote: delivery remote name is invalid", false},
      {repo, "binding-1", "a/b", "invalid_delivery_remote: delivery remote name is invalid", false},
      {repo, "binding-1", std::string(65, 'r'), "invalid_delivery_remote: delivery remote name is invalid", false},
      {root + "/missing", "binding-1", "origin", "repository_unavailable: repository path is unavailable", false},
      {repo, "binding-1", "upstream", "delivery_remote_missing: configured Git delivery remote is unavailable",
       true},
      {repo, "binding-taken", "origin",
       "repository_registry_write_failed: Git delivery mapping could not be updated", true},
  };
  for (const auto& c : cases) {
    auto r = registry.configureDelivery(ctx(), "repo-1", c.path, c.key, c.remote);
    EXPECT_EQ(errorText(r), c.want) << c.key << " " << c.remote;
    auto row = store.repository(ctx(), "repo-1");
    EXPECT_EQ(bool(row), c.registered) << c.key << " " << c.remote;
    // A failure after the registration step must leave the repository known but not deliverable.
    if (row) {
      EXPECT_FALSE(row->DeliveryEnabled) << c.key << " " << c.remote;
    }
  }
}

// ---- resolve and resolveDelivery ----

TEST_F(RepositoryRegistry, ResolveReturnsTheVerifiedRow) {
  const std::string repo = makeRepository(root + "/app");
  auto added = registry.configureDelivery(ctx(), "repo-1", repo, "binding-1", "origin");
  ASSERT_TRUE(added) << added.error().text();

  auto resolved = registry.resolve(ctx(), "repo-1");
  ASSERT_TRUE(resolved) << resolved.error().text();
  EXPECT_EQ(resolved->Path, repo);
  EXPECT_EQ(resolved->Fingerprint, "fp-1");
  EXPECT_EQ(resolved->DeliveryBindingKey, "binding-1");
  // The time comes from the stored row; resolving does not stamp a new one.
  EXPECT_EQ(resolved->CreatedAt, added->CreatedAt);

  auto delivery = registry.resolveDelivery(ctx(), "repo-1", "binding-1");
  ASSERT_TRUE(delivery) << delivery.error().text();
  EXPECT_EQ(delivery->DeliveryRemote, "origin");
}

// Each case changes the world behind a registered repository; the next
// resolution refuses it.
TEST_F(RepositoryRegistry, ResolveRefusesWhatChangedOnDisk) {
  struct Case {
    const char* name;
    std::function<void(const std::string& repo)> change;
    std::string want;
    bool cause;
  };
  // A cause is expected where a lookup fails, such as an unset key or a removed directory. Where
  // the lookup works and only the answer differs from the stored row, there is none.
  const Case cases[] = {
      {"fingerprint changed", [&](const std::string& repo) { setFingerprint(repo, "fp-new"); },
       "repository_fingerprint_mismatch: registered repository fingerprint does not match", false},
      {"fingerprint removed",
       [&](const std::string& repo) {
         registryGit(repo, {"config", "--unset", "talvendo.repositoryFingerprint"});
       },
       "repository_fingerprint_mismatch: registered repository fingerprint does not match", true},
      {"directory removed", [&](const std::string& repo) { fs::remove_all(repo); },
       "repository_path_changed: registered repository path no longer passes allowed-root checks", true},
      {"directory replaced by a link",
       [&](const std::string& repo) {
         // The old path still leads to an intact repository inside the allowed root. It is refused
         // because its canonical form now ends in "-moved" and no longer equals the stored path.
         fs::rename(repo, repo + "-moved");
         fs::create_directory_symlink(repo + "-moved", repo);
       },
       "repository_path_changed: registered repository path no longer passes allowed-root checks", false},
      {"Git metadata removed", [&](const std::string& repo) { fs::remove_all(repo + "/.git"); },
       "repository_unavailable: registered repository is unavailable", true},
      {"now inside another worktree",
       [&](const std::string& repo) {
         // With its own metadata gone and root turned into a repository, git run in this directory
         // finds root as the top of the worktree. The case above removes the metadata alone, and
         // git then finds no repository.
         fs::remove_all(repo + "/.git");
         makeRepository(root);
       },
       "repository_root_mismatch: registered repository root changed", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a fresh UUID and directory, repo-1, repo-2 and so on, because the change
    // ruins the repository it is applied to.
    const std::string uuid = "repo-" + std::to_string(++n);
    const std::string repo = makeRepository(root + "/" + uuid);
    ASSERT_TRUE(registry.add(ctx(), uuid, repo)) << c.name;
    c.change(repo);
    auto r = registry.resolve(ctx(), uuid);
    EXPECT_EQ(errorText(r), c.want) << c.name;
    EXPECT_EQ(hasCause(r), c.cause) << c.name;
    // Removes the repository the last case creates at root, so that a case added after it would
    // not find a worktree above its own directory. For the other cases there is nothing to remove,
    // which remove_all does not treat as an error.
    fs::remove_all(root + "/.git");
  }

  auto unknown = registry.resolve(ctx(), "repo-unknown");
  EXPECT_EQ(errorText(unknown), "repository_not_registered: assignment repository is not registered");
  ASSERT_TRUE(hasCause(unknown));
  EXPECT_EQ(unknown.error().causes().front().text(), "repository repo-unknown is not registered");
}

TEST_F(RepositoryRegistry, ResolveRefusesARepositoryOutsideTheCurrentRoots) {
  const std::string repo = makeRepository(root + "/app");
  ASSERT_TRUE(registry.add(ctx(), "repo-1", repo));
  fs::create_directories(top + "/roots/other");
  // Uses the same store with a different root. The row is intact and the repository unchanged, so
  // the refusal shows that the roots of the resolving registry count, not those in force at
  // registration.
  const runner::repositories::Registry narrowed = makeRegistry({top + "/roots/other"});
  EXPECT_EQ(errorText(narrowed.resolve(ctx(), "repo-1")),
            "repository_path_changed: registered repository path no longer passes allowed-root checks");
}

TEST_F(RepositoryRegistry, ResolveDeliveryRequiresTheExactBinding) {
  const std::string repo = makeRepository(root + "/app");
  const std::string plain = makeRepository(root + "/plain", "fp-plain");
  ASSERT_TRUE(registry.configureDelivery(ctx(), "repo-1", repo, "binding-1", "origin"));
  ASSERT_TRUE(registry.add(ctx(), "repo-plain", plain));

  const std::string mismatch = "delivery_binding_mismatch: publication binding is not configured for this repository";
  EXPECT_EQ(errorText(registry.resolveDelivery(ctx(), "repo-1", "binding-2")), mismatch);
  EXPECT_EQ(errorText(registry.resolveDelivery(ctx(), "repo-1", "")), mismatch);
  // This repository was only added and has no binding. An empty key must not pass as a match for
  // having none.
  EXPECT_EQ(errorText(registry.resolveDelivery(ctx(), "repo-plain", "")), mismatch);
  EXPECT_EQ(errorText(registry.resolveDelivery(ctx(), "repo-unknown", "binding-1")),
            "repository_not_registered: assignment repository is not registered");

  // The stored row still names origin. The refusal shows that the remote is looked up in the
  // repository again at each resolution.
  registryGit(repo, {"remote", "remove", "origin"});
  auto gone = registry.resolveDelivery(ctx(), "repo-1", "binding-1");
  EXPECT_EQ(errorText(gone), "delivery_remote_missing: configured Git delivery remote is unavailable");
  EXPECT_TRUE(hasCause(gone));
}

TEST_F(RepositoryRegistry, RefusalsCarryTheirCode) {
  // The directory exists but is no Git repository. That the refusal speaks of the roots shows that
  // they are checked before git is asked.
  auto r = registry.add(ctx(), "repo-1", outside);
  ASSERT_FALSE(r);
  const auto* diagnostic = runner::firstDiagnostic(r.error());
  ASSERT_NE(diagnostic, nullptr);
  EXPECT_EQ(diagnostic->Code, "repository_outside_allowed_roots");
  EXPECT_EQ(diagnostic->Summary, "repository is outside configured allowed roots");
}

}  // namespace
