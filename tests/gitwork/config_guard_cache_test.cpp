/*
 * Checks when the answer of a Git configuration query may be reused and which files that decision
 * rests on. The cache is given a list of files and a query, and runs the query again once the
 * files differ from what it saw; a counting query makes those runs visible in the answer itself.
 * The later tests cover the step before it: finding the Git directory of a worktree, then listing
 * the configuration files that belong to it. There the results are held against what Git itself
 * reports for the same directory.
 */
#include "gitwork/config_guard_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "testkit/git_repo.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;

// A query that counts its runs and answers its count as the one guard.
struct CountingQuery {
  // Counts failed runs as well, so the first answer after one failure is "2".
  int runs = 0;
  bool fail = false;
  gitwork::ConfigGuardCache::Query query() {
    // The returned query points back at this object, which must therefore outlive each call that
    // uses it.
    return [this]() -> base::Result<std::vector<std::string>> {
      ++runs;
      if (fail) return base::fail("git config failed");
      return std::vector<std::string>{std::to_string(runs)};
    };
  }
};

// Asking twice after each change shows both halves: the first call must run the query again, the
// second must be served from what was kept.
TEST(ConfigGuardCache, AsksAgainOnlyWhenAFileChanged) {
  testkit::TempDir dir;
  const std::vector<std::string> files = {dir.join("config"), dir.join("config.worktree")};
  // The second file is listed but not written yet. A missing file is still watched, as its later
  // appearance has to count as a change.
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
  // The steps build on each other and must run in this order: the last removes the file that the
  // one before it created. The first keeps the length and alters one letter, so comparing sizes
  // would miss it.
  const Step steps[] = {
      {"same size, other bytes", [&] { testkit::writeFile(files[0], "[core]\n\tbare = fals3\n"); }},
      {"a missing file appears", [&] { testkit::writeFile(files[1], "[filter \"x\"]\n"); }},
      {"a file goes away", [&] { fs::remove(files[1]); }},
  };
  // One run has happened by now, so the three steps expect 2, 3 and 4.
  int want = 1;
  for (const auto& step : steps) {
    step.change();
    ++want;
    EXPECT_EQ(ask(), std::to_string(want)) << step.name;
    EXPECT_EQ(ask(), std::to_string(want)) << step.name << ", unchanged since";
  }
}

// An include pulls in files that are not in the given list, so unchanged listed files prove
// nothing about the answer. The query then has to run on each call.
TEST(ConfigGuardCache, AsksEveryTimeWhatItCannotWatch) {
  testkit::TempDir dir;
  gitwork::ConfigGuardCache cache;
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
  };
  // Git reads section names without regard to case, which is why [Include] must be recognized as
  // well as the lower-case spelling.
  const Case cases[] = {
      {"an include", [](const std::string& p) { testkit::writeFile(p, "[Include]\n\tpath = other\n"); }},
      {"a conditional include", [](const std::string& p) { testkit::writeFile(p, "[includeIf \"gitdir:x\"]\n"); }},
      {"a directory", [](const std::string& p) { fs::create_directories(p); }},
  };
  for (const auto& c : cases) {
    const std::string file = dir.join(c.name);
    c.make(file);
    // A new counter for each case, so that "1" and then "2" mean that both calls reached the
    // query.
    CountingQuery q;
    EXPECT_EQ(MUST(cache.guards({file}, q.query())).front(), "1") << c.name;
    EXPECT_EQ(MUST(cache.guards({file}, q.query())).front(), "2") << c.name;
  }

  // A failed query is not kept.
  CountingQuery q;
  // The failing call is run 1 and leaves nothing behind, so the next call for the same file runs
  // the query again and gets "2".
  q.fail = true;
  EXPECT_FALSE(cache.guards({dir.join("none")}, q.query()));
  q.fail = false;
  EXPECT_EQ(MUST(cache.guards({dir.join("none")}, q.query())).front(), "2");
}

// The commondir file comes first in the list although it holds no settings: it decides which
// common directory, and so which config file, applies. Without one, the Git directory is its own
// common directory.
TEST(ConfigGuardCache, ConfigFilesOfALinkedWorktree) {
  EXPECT_EQ(gitwork::repositoryConfigFiles("/r/.git"),
            (std::vector<std::string>{"/r/.git/commondir", "/r/.git/config.worktree", "/r/.git/config"}));
  testkit::TempDir dir;
  fs::create_directories(dir.join("common/worktrees/w"));
  // The path is relative to the Git directory: common/worktrees/w/../.. comes to common. The line
  // end is not part of it.
  testkit::writeFile(dir.join("common/worktrees/w/commondir"), "../..\n");
  const std::string gitDir = dir.join("common/worktrees/w");
  EXPECT_EQ(gitwork::repositoryConfigFiles(gitDir),
            (std::vector<std::string>{gitDir + "/commondir", gitDir + "/config.worktree", dir.join("common/config")}));
}

// The runner's own Git commands keep their guards only where the Git
// directory is certain; every other layout is asked about each time.
TEST(ConfigGuardCache, GitDirectoryOnlyWhereGitWouldSettle) {
  testkit::TempDir dir;
  // Expected paths are built from the resolved root, since the results are resolved and the
  // temporary directory may itself lie behind a link.
  const std::string root = testkit::real(dir.str());
  testkit::GitRepo repo(root + "/repo");
  repo.commitFile("a.txt", "a\n");
  const std::string side = repo.addWorktree(root + "/side", "side");
  const std::string sideGitDir = root + "/repo/.git/worktrees/side";
  fs::create_directories(root + "/repo/sub");
  fs::create_symlink(root + "/repo/.git", root + "/linked-dot-git");

  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;  // builds <case dir>
    std::optional<std::string> want;               // nullopt: not certain
  };
  // The text is captured by value because the returned function runs later, when the argument is
  // gone.
  const auto gitfile = [](std::string text) {
    return [text](const std::string& d) { testkit::writeFile(d + "/.git", text); };
  };
  // Git takes a directory for a repository when it has refs, objects and a usable HEAD; the two
  // parameters let a case spoil HEAD or leave out objects.
  const auto gitDirWith = [&](std::string head, bool objects) {
    return [head, objects](const std::string& d) {
      fs::create_directories(d + "/.git/refs");
      if (objects) fs::create_directories(d + "/.git/objects");
      testkit::writeFile(d + "/.git/HEAD", head);
    };
  };
  // The relative gitdir line does lead to the real directory, because the case directories are
  // siblings of repo, and is answered with nullopt all the same.
  const Case cases[] = {
      {"absolute gitdir line", gitfile("gitdir: " + sideGitDir + "\n"), sideGitDir},
      {"relative gitdir line", gitfile("gitdir: ../repo/.git/worktrees/side\n"), std::nullopt},
      {"no gitdir line", gitfile("worktree: " + sideGitDir + "\n"), std::nullopt},
      {"gitdir naming no repository", gitfile("gitdir: " + root + "/repo/sub\n"), std::nullopt},
      {".git a link", [&](const std::string& d) { fs::create_symlink(root + "/repo/.git", d + "/.git"); },
       std::nullopt},
      {"no .git", [](const std::string&) {}, std::nullopt},
      {"HEAD naming a ref", gitDirWith("ref: refs/heads/main\n", true), "<case>/.git"},
      {"HEAD an object id", gitDirWith(std::string(40, 'a') + "\n", true), "<case>/.git"},
      {"HEAD neither", gitDirWith("main\n", true), std::nullopt},
      {"no objects", gitDirWith("ref: refs/heads/main\n", false), std::nullopt},
      // Git reads 255 bytes of HEAD: this one it refuses, and takes the
      // case directory itself (HEAD, objects, refs) as the repository.
      {"HEAD past what Git reads",
       [&](const std::string& d) {
         gitDirWith("ref:" + std::string(300, ' ') + "refs/heads/main\n", true)(d);
         testkit::runGitIn(d, {"init", "--quiet", "--bare", d});
       },
       std::nullopt},
      // Git keeps a trailing blank of the gitdir line as part of the path.
      {"gitdir line with a trailing blank",
       [&](const std::string& d) {
         testkit::runGitIn(d, {"init", "--quiet", "--bare", d + "/fake"});
         // Both names exist as repositories, so a reader that trimmed the line would settle on the
         // wrong one instead of failing.
         testkit::runGitIn(d, {"init", "--quiet", "--bare", d + "/fake "});
         testkit::writeFile(d + "/.git", "gitdir: " + d + "/fake \n");
       },
       "<case>/fake "},
      // A commondir of "l/.." where l is a link: Git resolves the link first.
      {"commondir through a link",
       [&](const std::string& d) {
         testkit::runGitIn(d, {"init", "--quiet", "--bare", d + "/fake"});
         testkit::runGitIn(d, {"init", "--quiet", "--bare", d + "/real"});
         fs::create_directories(d + "/real/x");
         // Shortened as text, fake/l/.. would be fake; with the link followed first it is
         // real/x/.., which is real. The configuration to watch is thus that of real.
         fs::create_symlink(d + "/real/x", d + "/fake/l");
         testkit::writeFile(d + "/fake/commondir", "l/..\n");
         testkit::writeFile(d + "/.git", "gitdir: " + d + "/fake\n");
       },
       "<case>/fake"},
  };
  for (const auto& c : cases) {
    // The distance from the start of the array is the index, giving case-0, case-1 and so on. The
    // loop must go by reference for this to hold.
    const std::string caseDir = root + "/case-" + std::to_string(&c - cases);
    fs::create_directories(caseDir);
    c.make(caseDir);
    auto want = c.want;
    // The marker has six characters, so "<case>/.git" becomes the case directory followed by
    // "/.git".
    if (want && want->starts_with("<case>")) want = caseDir + want->substr(6);
    const auto got = gitwork::gitDirOf(caseDir);
    EXPECT_EQ(got, want) << c.name;
    if (!got) continue;
    // What is watched is what Git itself reads.
    const std::string settled =
        testkit::runGitIn(caseDir, {"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"});
    // The last file listed is the config of the common directory. Cutting "/config" off leaves the
    // directory, which must be the second line that Git prints; the first is the Git directory.
    const std::string watched = gitwork::repositoryConfigFiles(*got).back();
    EXPECT_EQ(settled, *got + "\n" + watched.substr(0, watched.size() - std::string("/config").size()) + "\n")
        << c.name;
  }
  EXPECT_EQ(gitwork::gitDirOf(repo.dir()), root + "/repo/.git");
  EXPECT_EQ(gitwork::gitDirOf(side), sideGitDir);
  EXPECT_EQ(gitwork::gitDirOf(root + "/repo/sub"), std::nullopt);  // Git would search upwards
  // A given GIT_DIR stands for itself, resolved, when absolute.
  EXPECT_EQ(gitwork::gitDirOf(root, root + "/linked-dot-git"), root + "/repo/.git");
  // This path would lead to a repository if taken from root, but a relative one is not accepted as
  // certain.
  EXPECT_EQ(gitwork::gitDirOf(root, "repo/.git"), std::nullopt);
}

}  // namespace
