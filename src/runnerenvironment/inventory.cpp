/*
 * Turns the tree below a bundle root into a sorted list of entries and that list into the bundle
 * manifest's canonical bytes, and checks what a bundle declares about itself. walk passes each
 * path that is not excluded to describeEntry, and the first entry that cannot be described ends
 * the whole inventory. The declaration checks are separate: bundleManifestBytes does not run them,
 * so a caller that needs both must call both.
 */
#include "runnerenvironment/inventory.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/files.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/tree.h"
#include "runnerenvironment/paths.h"

namespace runnerenvironment {
namespace {

namespace fp = base::filepath;

inline constinit const base::Pattern kVariableNamePattern{"^[A-Za-z_][A-Za-z0-9_]*$"};

// Variables that point into the bundle that sets them.
constexpr std::array<std::string_view, 6> kBundleOwnedVariables = {"COREPACK_HOME", "GOMODCACHE",     "NODE_PATH",
                                                                   "PNPM_HOME",     "PNPM_STORE_DIR", "VIRTUAL_ENV"};

// Caches every command shares, at fixed places outside the read-only bundles.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kFixedCaches = {{
    {"GOCACHE", "/tmp/talvendo-go-build"},
    {"NPM_CONFIG_CACHE", "/tmp/talvendo-npm-cache"},
    {"UV_CACHE_DIR", "/tmp/talvendo-uv-cache"},
}};

// Where the link lands, resolved as the kernel resolves it: a lexical test
// alone is fooled by ".." after a link to "." ("d -> .", "f -> d/d/..").
// A dangling target must stay inside lexically and may not climb at all.
bool staysInside(const std::string& root, const std::string& link, const std::string& target) {
  // A link that resolves is judged by its final place alone; the lexical tests below serve only
  // when resolving fails.
  if (auto resolved = resolveLinks(link)) return within(root, *resolved);
  const std::string lands = fp::isAbs(target) ? fp::clean(target) : fp::join({fp::dir(link), target});
  // The added slashes let a ".." at either end match as well, while a name such as "a..b" does
  // not. With root "/b", a dangling "/b/x/l" to "../y" lands at "/b/y", inside the root, yet
  // "/../y/" contains "/../" and is refused.
  const std::string climbing = "/" + target + "/";
  return within(root, lands) && climbing.find("/../") == std::string::npos;
}

base::Result<BundleEntry> describeEntry(const std::string& root, const std::string& rel) {
  const std::string path = fp::join({root, rel});
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::fail(base::pathError("lstat", path, errno));
  // The mask drops the file type and keeps the setuid, setgid and sticky bits beside the
  // permissions: 0100755 becomes 0755, written as 493 in JSON.
  BundleEntry entry{.path = rel, .mode = static_cast<int64_t>(st.st_mode & 07777)};
  if (S_ISDIR(st.st_mode)) {
    // The size stays 0, because a directory's st_size depends on the file system and would make
    // equal trees give different manifests.
    entry.kind = "directory";
  } else if (S_ISREG(st.st_mode)) {
    entry.kind = "file";
    entry.size = st.st_size;
    entry.digest = TRY(base::wrapped("hash dependency bundle entry " + rel, fileDigest(path, st.st_size)));
  } else if (S_ISLNK(st.st_mode)) {
    // Some file systems report no size for links: room for any path.
    std::string target(std::max<size_t>(static_cast<size_t>(st.st_size) + 1, PATH_MAX), '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return base::fail(base::pathError("readlink", path, errno));
    // readlink cuts a long target without an error, so a full buffer may hold only part of it and
    // is treated as too long.
    if (static_cast<size_t>(n) == target.size()) return base::fail(base::pathError("readlink", path, ENAMETOOLONG));
    // Drops the zero padding, which would otherwise become part of the target that is checked and
    // recorded.
    target.resize(static_cast<size_t>(n));
    if (!staysInside(root, path, target)) return base::fail("dependency bundle symlink escapes its root");
    entry.kind = "symlink";
    entry.link_target = std::move(target);
  } else {
    // Sockets, FIFOs and devices end here.
    return base::fail(base::sprintf("dependency bundle entry %s is not a file, directory or symbolic link", rel));
  }
  return entry;
}

// A bundle a repository's build made may hold a chain of any depth: the
// kit's walker keeps neither stack nor descriptors per level.
base::Result<> walk(const std::string& root, const std::set<std::string>& excluded, std::vector<BundleEntry>& out) {
  base::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return base::fail(base::pathError("open", root, errno));
  const auto walked = TRY(base::walkTree(
      dir.get(), "", [&](const std::string& rel, const struct stat& st, int, const std::string&) -> base::Result<base::Visit> {
        // The match is on the exact relative path as the walker spells it. An excluded directory
        // takes its whole subtree out of the inventory.
        if (excluded.contains(rel)) return S_ISDIR(st.st_mode) ? base::Visit::SkipDirectory : base::Visit::Continue;
        out.push_back(TRY(describeEntry(root, rel)));
        return base::Visit::Continue;
      }));
  // A truncated walk must fail: a partial list would give a digest that does not cover the whole
  // tree.
  if (walked.truncated) return base::fail(base::pathError("open", root, ENAMETOOLONG));
  return {};
}

base::Result<> checkFamilies(const std::vector<std::string>& families) {
  std::set<std::string> seen;
  if (families.empty()) return base::fail("runner environment dependency bundle runtime families are required");
  for (const auto& family : families) {
    // insert reports false for a name already seen, so {"go", "go"} fails at its second element.
    if (!kNamePattern.matches(family) || !seen.insert(family).second) {
      return base::fail("runner environment dependency bundle runtime family is invalid");
    }
  }
  return {};
}

base::Result<> checkVariable(const std::string& root, const std::string& name, const std::string& value) {
  // The name is left out of this message because it has not passed the pattern yet; the later
  // messages may quote it.
  if (!kVariableNamePattern.matches(name)) return base::fail("runner environment command variable name is invalid");
  // The pattern needs at least one character, so an empty value fails here, as does one with a
  // space.
  if (!kValuePattern.matches(value)) return base::fail("runner environment command variable " + name + " is unsafe");
  if (std::ranges::find(kBundleOwnedVariables, name) != kBundleOwnedVariables.end()) {
    // The comparison with the cleaned form admits one spelling per path: "/b/x/../y" cleans to
    // "/b/y", differs from it and is refused even when the root is "/b".
    if (!fp::isAbs(value) || fp::clean(value) != value || !within(root, value)) {
      return base::fail("runner environment command variable " + name + " must lie within its bundle");
    }
  }
  // These variables are optional: one that is absent passes, but one that is set must have exactly
  // the fixed location.
  for (const auto& [cache, location] : kFixedCaches) {
    if (name == cache && value != location) {
      return base::fail(base::sprintf("runner environment command variable %s must be %s", name, location));
    }
  }
  return {};
}

base::Result<> checkLinks(const std::string& root, const std::vector<WorkspaceLink>& links) {
  std::set<std::string> paths;
  for (const auto& link : links) {
    // A repeated path would have two links claim the same destination in the worktree.
    if (!safeRepositoryRelative(link.path) || !paths.insert(link.path).second) {
      return base::fail("workspace dependency projection path is unsafe");
    }
    // Only success matters here; the result itself is dropped.
    TRY(bundlePath(root, link.target));
    // An empty mode is accepted and left empty rather than filled in, so the manifest omits the
    // key.
    if (!link.mode.empty() && link.mode != "symlink" && link.mode != "link_children") {
      return base::fail("workspace dependency projection mode is unsupported");
    }
  }
  return {};
}

}  // namespace

base::Result<std::vector<BundleEntry>> inventoryEntries(const std::string& root,
                                                        const std::set<std::string>& excluded) {
  std::vector<BundleEntry> entries;
  TRY(walk(root, excluded, entries));
  // Makes the result independent of the order in which the file system lists names. The comparison
  // is by bytes over the whole path, so "a-b" sorts between "a" and "a/b", since "-" comes before
  // "/".
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return entries;
}

// Stops at the first failure, so the order of the calls decides which error is reported; variables
// are tested in name order, as the map holds them.
base::Result<> checkBundleShape(const std::string& root, const std::vector<std::string>& families,
                                const std::vector<std::string>& requiredPaths,
                                const std::map<std::string, std::string>& environment,
                                const std::vector<WorkspaceLink>& links) {
  TRY(checkFamilies(families));
  for (const auto& path : requiredPaths) TRY(bundlePath(root, path));
  for (const auto& [name, value] : environment) TRY(checkVariable(root, name, value));
  return checkLinks(root, links);
}

base::Result<> checkManifestPaths(const std::string& lockPath, const std::string& bundlePath) {
  // Each manifest needs a file of its own, as one path could not hold both.
  if (!safeBundleRelative(lockPath) || !safeBundleRelative(bundlePath) || lockPath == bundlePath) {
    return base::fail("runner environment dependency bundle manifest paths are unsafe");
  }
  return {};
}

// The two manifests are excluded because the bundle manifest cannot contain its own digest. The
// root is not a field, so location shows only where a variable's value or a link target spells it
// out. Absent families or required paths are written as empty lists, giving the same bytes as
// lists that are present but empty.
base::Result<std::string> bundleManifestBytes(const DependencyBundle& bundle) {
  // Outside the initializer: leaving a half-built aggregate early would leak
  // the members made so far.
  auto entries = TRY(inventoryEntries(bundle.root, {bundle.lock_manifest_path, bundle.bundle_manifest_path}));
  BundleManifest manifest{
      .schema = std::string(kDependencyBundleSchema),
      .repository_lock_digest = bundle.lock_manifest_digest,
      .runtime_families = bundle.runtime_families.value_or(std::vector<std::string>{}),
      .required_paths = bundle.required_paths.value_or(std::vector<std::string>{}),
      .command_environment = bundle.command_environment,
      .workspace_links = bundle.workspace_links,
      .entries = std::move(entries),
  };
  auto bytes = TRY(canonicalJSON(manifest));
  if (bytes.size() > kMaxBundleManifestBytes)
    return base::fail("runner environment dependency bundle manifest is too large");
  return bytes;
}

}  // namespace runnerenvironment
