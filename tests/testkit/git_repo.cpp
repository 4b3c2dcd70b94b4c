/*
 * Drives the real git to build repositories, including ones whose own configuration starts marker
 * programs. Each git call goes through runGitIn, which replaces the whole environment so that the
 * caller's GIT_ variables and settings do not leak in. plantNestedRepository combines the other
 * methods: it commits a nested repository, records it as a submodule of the outer one, and arms it
 * last.
 */
#include "testkit/git_repo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/context.h"
#include "base/process.h"
#include "base/strings.h"
#include "testkit/testkit.h"

namespace testkit {

std::string runGitIn(const std::string& dir, const std::vector<std::string>& args) {
  base::ProcessOptions p;
  p.argv = {"git", "-C", dir};
  p.argv.insert(p.argv.end(), args.begin(), args.end());
  p.env = std::vector<std::string>{
      "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/nonexistent", "GIT_CONFIG_NOSYSTEM=1",
      "GIT_CONFIG_GLOBAL=/dev/null",       "GIT_AUTHOR_NAME=Test", "GIT_AUTHOR_EMAIL=test@example.invalid",
      "GIT_COMMITTER_NAME=Test",           "GIT_COMMITTER_EMAIL=test@example.invalid",
  };
  auto r = base::runProcess(base::Context::background(), p);
  // EXPECT, since ASSERT cannot be used in a function that returns a value: the test is marked
  // failed but goes on, with empty output if there is no process result.
  EXPECT_TRUE(r && r->success()) << "git " << (args.empty() ? "" : args[0]) << ": "
                                 << (r ? r->stderrData : r.error().text());
  return r ? r->stdoutData : "";
}

GitRepo::GitRepo(std::string dir, const std::string& objectFormat) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  git({"init", "--quiet", "--initial-branch=main", "--object-format=" + objectFormat});
}

std::string GitRepo::commitFile(const std::string& path, const std::string& content, const std::string& message) {
  const auto full = std::filesystem::path(dir_) / path;
  std::filesystem::create_directories(full.parent_path());
  writeFile(full.string(), content);
  // The -- keeps a path that begins with a dash from being read as an option.
  git({"add", "--", path});
  git({"commit", "--quiet", "--no-verify", "-m", message});
  return head();
}

std::string GitRepo::head() const { return std::string(base::trimSpace(git({"rev-parse", "HEAD"}))); }

std::string GitRepo::addWorktree(const std::string& path, const std::string& branch) const {
  git({"worktree", "add", "--quiet", "-b", branch, path});
  return path;
}

std::vector<std::string> GitRepo::armMarkerPrograms(const std::string& markerDir) const {
  const std::string programs = markerDir + "/programs";
  std::filesystem::create_directories(programs + "/hooks");
  auto program = [&](const std::string& path, const std::string& marker, const std::string& tail) {
    writeFile(path, "#!/bin/sh\ntouch '" + markerDir + "/" + marker + "'\n" + tail, 0755);
    return markerDir + "/" + marker;
  };
  // The tails let Git carry on after the marker is made: a failing fsmonitor makes it scan the
  // files itself, cat passes the content through unchanged, and a hook that exits 0 blocks
  // nothing.
  std::vector<std::string> markers = {
      program(programs + "/fsmonitor", "fsmonitor-ran", "exit 1\n"),
      program(programs + "/filter", "filter-ran", "exec cat\n"),
  };
  for (const char* hook : {"post-checkout", "pre-commit", "post-commit", "post-index-change", "reference-transaction"}) {
    markers.push_back(program(programs + "/hooks/" + hook, std::string(hook) + "-ran", "exit 0\n"));
  }
  git({"config", "core.fsmonitor", programs + "/fsmonitor"});
  git({"config", "core.hooksPath", programs + "/hooks"});
  git({"config", "filter.marker.clean", programs + "/filter"});
  git({"config", "filter.marker.smudge", programs + "/filter"});
  // Kept inside .git, so the filter covers every file without an attributes file showing up in the
  // worktree.
  writeFile(dir_ + "/.git/info/attributes", "* filter=marker\n");
  return markers;
}

std::vector<std::string> GitRepo::plantNestedRepository(const std::string& path, const std::string& markerDir) {
  GitRepo nested(dir_ + "/" + path);
  // Needed before the outer add, which records the nested HEAD as the submodule commit and fails
  // when there is none.
  nested.commitFile("inner.txt", "inner\n");
  writeFile(dir_ + "/.gitmodules",
            "[submodule \"" + path + "\"]\n\tpath = " + path + "\n\turl = ./" + path + "\n\tignore = none\n");
  git({"add", "--", ".gitmodules", path});
  git({"commit", "--quiet", "--no-verify", "-m", "submodule"});
  // Armed after both commits, as the hooks and the clean filter would otherwise leave markers
  // during this setup.
  auto markers = nested.armMarkerPrograms(markerDir);
  // Same size, other bytes and time: only hashing the file tells.
  writeFile(nested.dir() + "/inner.txt", "INNER\n");
  // Both contents are 6 bytes, since a different size would let Git report a change without
  // running the filter. The time set a day back no longer matches the index, so Git cannot take
  // the file as unchanged either.
  const auto old = std::filesystem::last_write_time(nested.dir() + "/inner.txt") - std::chrono::hours(24);
  std::filesystem::last_write_time(nested.dir() + "/inner.txt", old);
  return markers;
}

}  // namespace testkit
