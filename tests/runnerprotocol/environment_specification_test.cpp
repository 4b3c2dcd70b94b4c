#include "runnerprotocol/environment_specification.h"

#include <gtest/gtest.h>

#include "testkit/table.h"
#include "worker_fixtures.h"

namespace {

using namespace worker_fixtures;
using namespace runnerprotocol;
using testkit::checkRows;

TEST(SafeRepositoryRelativePath, Rules) {
  struct Case {
    std::string path;
    bool safe;
  };
  const Case cases[] = {
      {"uv.lock", true},
      {"apps/web/package-lock.json", true},
      {"...", true},
      {"a/b..", true},
      {".hidden/x", true},
      {std::string(512, 'p'), true},
      {std::string(513, 'p'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"./uv.lock", false},
      {"a/./b", false},
      {"a//b", false},
      {"a/", false},
      {"/etc/passwd", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"a/../b", false},
      {"a/..", false},
      {"../a", false},
      {"a../b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safeRepositoryRelativePath(c.path), c.safe) << c.path;
}

TEST(EnvironmentSpecification, NormalizedSortsAndChecks) {
  auto given = specification();
  given.lock_files = std::vector<std::string>{"uv.lock", "pyproject.toml"};
  given.workspace_links->insert(given.workspace_links->begin(), {"zz", "b", "symlink"});
  const auto normal = given.normalized();
  ASSERT_TRUE(normal) << normal.error().text();
  EXPECT_EQ(*normal->lock_files, (std::vector<std::string>{"pyproject.toml", "uv.lock"}));
  std::vector<std::string> paths;
  for (const auto& link : *normal->workspace_links) paths.push_back(link.path);
  EXPECT_EQ(paths, (std::vector<std::string>{".venv", "node_modules", "zz"}));
  EXPECT_FALSE(sameEnvironmentSpecification(given, *normal));
  EXPECT_TRUE(sameEnvironmentSpecification(*normal, *normal->normalized()));

  checkRows<EnvironmentBuildSpecification>(
      specification(),
      {
          {"valid", [](auto&) {}, ""},
          {"extra policy keys kept", [](auto& s) { (*s.network_policy)["egress"] = "none"; }, ""},
          {"schema", [](auto& s) { s.schema += " "; }, "repository environment specification is invalid"},
          {"one run", [](auto& s) { s.reproducibility_runs = 1; }, "repository environment specification is invalid"},
          {"no lock files", [](auto& s) { s.lock_files->clear(); }, "repository environment specification is invalid"},
          {"lock files absent", [](auto& s) { s.lock_files.reset(); },
           "repository environment specification is invalid"},
          {"17 lock files", [](auto& s) { s.lock_files->resize(17, "x"); },
           "repository environment specification is invalid"},
          {"preparation open", [](auto& s) { (*s.network_policy)["preparation"] = "open"; },
           "repository environment specification is invalid"},
          {"output evidence", [](auto& s) { s.output_policy->erase("evidence"); },
           "repository environment specification is invalid"},
          {"kind", [](auto& s) { s.dependency_kind = "cargo"; }, "repository environment dependency kind is invalid"},
          {"unsafe lock file", [](auto& s) { s.lock_files->push_back("../uv.lock"); },
           "repository environment path is invalid"},
          {"lock file twice", [](auto& s) { s.lock_files->push_back("uv.lock"); },
           "repository environment paths are duplicated"},
          {"unsafe required path", [](auto& s) { s.required_paths->push_back("src/"); },
           "repository environment path is invalid"},
          {"link target unsafe", [](auto& s) { s.workspace_links->at(0).target = "/opt/venv"; },
           "repository environment workspace link is invalid"},
          {"link mode", [](auto& s) { s.workspace_links->at(0).mode = "copy"; },
           "repository environment workspace link is invalid"},
          {"link path twice", [](auto& s) { s.workspace_links->at(1).path = ".venv"; },
           "repository environment workspace links are duplicated"},
      },
      [](const auto& s) { return s.normalized(); });
}

TEST(EnvironmentSpecification, AbsentListDiffersFromEmpty) {
  auto absent = specification();
  absent.workspace_links.reset();
  auto empty = specification();
  empty.workspace_links = std::vector<EnvironmentBuildWorkspaceLink>{};
  EXPECT_FALSE(sameEnvironmentSpecification(absent, empty));
  EXPECT_TRUE(sameEnvironmentSpecification(empty, empty));
}

}  // namespace
