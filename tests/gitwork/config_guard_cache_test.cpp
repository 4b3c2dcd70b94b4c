#include "gitwork/config_guard_cache.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;

// A query that counts its runs and answers its count as the one guard.
struct CountingQuery {
  int runs = 0;
  bool fail = false;
  gitwork::ConfigGuardCache::Query query() {
    return [this]() -> base::Result<std::vector<std::string>> {
      ++runs;
      if (fail) return base::fail("git config failed");
      return std::vector<std::string>{std::to_string(runs)};
    };
  }
};

TEST(ConfigGuardCache, AsksAgainOnlyWhenAFileChanged) {
  testkit::TempDir dir;
  const std::vector<std::string> files = {dir.join("config"), dir.join("config.worktree")};
  testkit::writeFile(files[0], "[core]\n\tbare = false\n");
  gitwork::ConfigGuardCache cache;
  CountingQuery q;
  const auto ask = [&] { return MUST(cache.guards(files, q.query())).front(); };

  EXPECT_EQ(ask(), "1");
  EXPECT_EQ(ask(), "1");
  struct Step {
    std::string name;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"same size, other bytes", [&] { testkit::writeFile(files[0], "[core]\n\tbare = fals3\n"); }},
      {"a missing file appears", [&] { testkit::writeFile(files[1], "[filter \"x\"]\n"); }},
      {"a file goes away", [&] { fs::remove(files[1]); }},
  };
  int want = 1;
  for (const auto& step : steps) {
    step.change();
    ++want;
    EXPECT_EQ(ask(), std::to_string(want)) << step.name;
    EXPECT_EQ(ask(), std::to_string(want)) << step.name << ", unchanged since";
  }
}

TEST(ConfigGuardCache, AsksEveryTimeWhatItCannotWatch) {
  testkit::TempDir dir;
  gitwork::ConfigGuardCache cache;
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"an include", [](const std::string& p) { testkit::writeFile(p, "[Include]\n\tpath = other\n"); }},
      {"a conditional include", [](const std::string& p) { testkit::writeFile(p, "[includeIf \"gitdir:x\"]\n"); }},
      {"a directory", [](const std::string& p) { fs::create_directories(p); }},
  };
  for (const auto& c : cases) {
    const std::string file = dir.join(c.name);
    c.make(file);
    CountingQuery q;
    EXPECT_EQ(MUST(cache.guards({file}, q.query())).front(), "1") << c.name;
    EXPECT_EQ(MUST(cache.guards({file}, q.query())).front(), "2") << c.name;
  }

  // A failed query is not kept.
  CountingQuery q;
  q.fail = true;
  EXPECT_FALSE(cache.guards({dir.join("none")}, q.query()));
  q.fail = false;
  EXPECT_EQ(MUST(cache.guards({dir.join("none")}, q.query())).front(), "2");
}

TEST(ConfigGuardCache, ConfigFilesOfALinkedWorktree) {
  EXPECT_EQ(gitwork::repositoryConfigFiles("/r/.git"),
            (std::vector<std::string>{"/r/.git/commondir", "/r/.git/config.worktree", "/r/.git/config"}));
  testkit::TempDir dir;
  fs::create_directories(dir.join("common/worktrees/w"));
  testkit::writeFile(dir.join("common/worktrees/w/commondir"), "../..\n");
  const std::string gitDir = dir.join("common/worktrees/w");
  EXPECT_EQ(gitwork::repositoryConfigFiles(gitDir),
            (std::vector<std::string>{gitDir + "/commondir", gitDir + "/config.worktree", dir.join("common/config")}));
}

}  // namespace
