/*
 * Checks an environment specification against its fixed contract, puts its lists in one agreed
 * order and compares two specifications through their canonical JSON. normalized() tests the
 * contract and dependency kind first, then checks and sorts the path lists and links of a copy,
 * with every path held to the same repository-relative rule. The comparison doesn't sort anything,
 * so both sides need to be normalised before it.
 */
#include "runnerprotocol/environment_specification.h"

#include <algorithm>
#include <array>
#include <set>

#include "runnerprotocol/canonical.h"
#include "runnerprotocol/field_checks.h"

namespace runnerprotocol {
namespace {

constexpr size_t kMaxPathBytes = 512;
constexpr size_t kSpecMaxLockFiles = 16;
constexpr size_t kMaxRequiredPaths = 64;
constexpr size_t kMaxWorkspaceLinks = 16;
constexpr int64_t kReproducibilityRuns = 2;

constexpr auto kDependencyKinds =
    std::to_array<std::string_view>({"npm", "pnpm", "mixed", "go-mod", "python-uv", "python-pip"});


// An absent list counts as size 0. Missing lock_files therefore fail the lower bound of 1 in
// contractHolds, while missing workspace_links pass, having only an upper bound.
size_t sizeOf(const auto& list) { return list ? list->size() : 0; }

bool contractHolds(const EnvironmentBuildSpecification& s) {
  return s.schema == kEnvironmentSpecificationSchema && s.reproducibility_runs == kReproducibilityRuns &&
         sizeOf(s.lock_files) >= 1 && sizeOf(s.lock_files) <= kSpecMaxLockFiles && sizeOf(s.required_paths) >= 1 &&
         sizeOf(s.required_paths) <= kMaxRequiredPaths && sizeOf(s.workspace_links) <= kMaxWorkspaceLinks &&
         hasEntry(s.network_policy, "preparation", "trusted-only") &&
         hasEntry(s.network_policy, "verification", "deny") &&
         hasEntry(s.output_policy, "mode", "immutable-oci-digest") &&
         hasEntry(s.output_policy, "evidence", "customer-storage-workflow");
}

// Checks every path, then uniqueness, then sorts.
base::Result<> normalizePaths(std::optional<std::vector<std::string>>& paths) {
  if (!paths) return {};
  for (const std::string& path : *paths) {
    if (!safeRepositoryRelativePath(path)) return base::fail("repository environment path is invalid");
  }
  // The set holds views into the strings of the list. Sorting moves those strings, so it has to
  // wait until the last lookup is done.
  std::set<std::string_view> seen;
  for (const std::string& path : *paths) {
    if (!seen.insert(path).second) return base::fail("repository environment paths are duplicated");
  }
  std::sort(paths->begin(), paths->end());
  return {};
}

base::Result<> normalizeLinks(std::optional<std::vector<EnvironmentBuildWorkspaceLink>>& links) {
  if (!links) return {};
  // Only link.path has to be unique; two links may point at the same target.
  std::set<std::string_view> seen;
  for (const EnvironmentBuildWorkspaceLink& link : *links) {
    if (!safeRepositoryRelativePath(link.path) || !safeRepositoryRelativePath(link.target) ||
        (link.mode != "link_children" && link.mode != "symlink")) {
      return base::fail("repository environment workspace link is invalid");
    }
    if (!seen.insert(link.path).second) return base::fail("repository environment workspace links are duplicated");
  }
  std::sort(links->begin(), links->end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return {};
}

}  // namespace

bool safeRepositoryRelativePath(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes || path.front() == '/') return false;
  // The length 2 is given because a plain literal would end at its NUL, and NUL would then go
  // unchecked.
  if (path.find_first_of(std::string_view("\\\0", 2)) != path.npos || path.find("../") != path.npos) return false;
  // Equal to its cleaned form: every element is a plain name.
  size_t start = 0;
  // "a//b" gives "a" and then an empty element, and "a/" ends in an empty element, so both are
  // refused.
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string_view element = path.substr(start, slash == path.npos ? path.npos : slash - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == path.npos) return true;
    start = slash + 1;
  }
}

base::Result<EnvironmentBuildSpecification> EnvironmentBuildSpecification::normalized() const {
  if (!contractHolds(*this)) return base::fail("repository environment specification is invalid");
  if (std::find(kDependencyKinds.begin(), kDependencyKinds.end(), dependency_kind) == kDependencyKinds.end()) {
    return base::fail("repository environment dependency kind is invalid");
  }
  // Work goes on in a copy, so a failure leaves the caller's specification as it was.
  EnvironmentBuildSpecification out = *this;
  TRY(normalizePaths(out.lock_files));
  TRY(normalizePaths(out.required_paths));
  TRY(normalizeLinks(out.workspace_links));
  return out;
}

bool sameEnvironmentSpecification(const EnvironmentBuildSpecification& a, const EnvironmentBuildSpecification& b) {
  const auto left = canonicalJSON(base::json::toValue(a));
  const auto right = canonicalJSON(base::json::toValue(b));
  // A side with no canonical form makes the answer false, even when a specification is compared
  // with itself.
  return left && right && *left == *right;
}

}  // namespace runnerprotocol
