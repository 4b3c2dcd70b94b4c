/*
 * Runs the Git wrapper and fileSHA256 on real repositories in temporary directories, and checks
 * the results through git's own output, sha256sum or fixed expected text. Sandbox lays out a
 * workspace, a packages directory and a git directory path as siblings, because metadata inside
 * the workspace is refused. The usual order is initInput first, then file changes, then
 * commitResult, then buildPackage, which packs the commits the earlier calls left. Failures are
 * compared by their full text, so rewording an error message breaks these tests.
 */
#include "sandboxworkspace/git.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "sandboxworkspace/error.h"
#include "testkit/git_repo.h"
#include "testkit/testkit.h"

namespace sandboxworkspace {
namespace {

// dir is declared first because the strings and git below build their paths from it, and it is
// destroyed last. The constructor makes only the workspace and packages directories.
struct Sandbox {
  testkit::TempDir dir;
  std::string workspace = testkit::real(dir.str()) + "/workspace";
  std::string packages = testkit::real(dir.str()) + "/packages";
  Git git{"", testkit::real(dir.str()) + "/git"};
  Sandbox() {
    std::filesystem::create_directory(workspace);
    std::filesystem::create_directory(packages);
  }
  // Writes straight to the file system and makes missing parents, so a test can plant a name such
  // as "sub/.GIT/config" in one call.
  void write(const std::string& rel, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(workspace + "/" + rel).parent_path());
    testkit::writeFile(workspace + "/" + rel, content);
  }
  // The files of HEAD, as git itself lists them.
  std::string committedFiles() {
    // run hands back the output without its final newline, which is why two files compare as
    // "new.txt\nsrc/main.c" and an empty tree as "".
    return MUST(git.run(testkit::ctx(), workspace, {"ls-tree", "-r", "--name-only", "HEAD"}));
  }
};

// Runs a tool without going through Git, so it can serve as a second opinion. Unlike Git::run, the
// output keeps its last newline.
std::string runTool(const std::vector<std::string>& argv, const std::string& dir = "") {
  base::ProcessOptions options;
  options.argv = argv;
  options.dir = dir;
  auto result = MUST(base::runProcess(testkit::ctx(), options));
  EXPECT_TRUE(result.success()) << result.stderrData;
  return result.stdoutData;
}

TEST(SandboxGit, RecordsAnEmptySourceOnceAsItsInputCommit) {
  Sandbox s;
  auto input = s.git.initInput(testkit::ctx(), s.workspace);
  ASSERT_TRUE(input) << input.error().text();
  // A SHA-1 object id is 40 hexadecimal digits.
  EXPECT_EQ(input->size(), 40u);
  EXPECT_EQ(s.committedFiles(), "");
  // The log has no count limit, so a single line also proves that only one commit exists.
  EXPECT_EQ(MUST(s.git.run(testkit::ctx(), s.workspace, {"log", "--format=%s|%an|%ae|%cn"})),
            "input|Talvendo Sandbox|sandbox@talvendo.invalid|Talvendo Sandbox");
  EXPECT_EQ(MUST(s.git.run(testkit::ctx(), s.workspace, {"symbolic-ref", "HEAD"})), "refs/heads/sandbox");
  // The first call filled the git directory, so a second one is refused instead of adding another
  // input commit.
  auto again = s.git.initInput(testkit::ctx(), s.workspace);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "sandbox git directory must start empty");
}

TEST(SandboxGit, RefusesMetadataInsideTheWorkspace) {
  Sandbox s;
  struct Case {
    std::string name, gitDir, workspace, want;
  };
  // The last case pairs an absolute git directory with a relative workspace, so the workspace path
  // alone causes that refusal.
  std::vector<Case> cases = {
      {"git dir is the workspace", s.workspace, s.workspace,
       "sandbox git directory must be absolute and outside the workspace"},
      {"git dir below it", s.workspace + "/meta", s.workspace,
       "sandbox git directory must be absolute and outside the workspace"},
      {"relative git dir", "git", s.workspace, "sandbox git directory must be absolute and outside the workspace"},
      {"relative workspace", s.git.GitDir, "workspace",
       "sandbox git directory must be absolute and outside the workspace"},
  };
  for (const auto& c : cases) {
    Git git{"", c.gitDir};
    auto input = git.initInput(testkit::ctx(), c.workspace);
    ASSERT_FALSE(input) << c.name;
    EXPECT_EQ(input.error().text(), c.want) << c.name;
  }
  // This has to come before the .git below is written, since that file makes the workspace
  // non-empty.
  EXPECT_TRUE(std::filesystem::is_empty(s.workspace));
  // A plain file named .git counts as metadata just as a directory would.
  s.write(".git", "gitdir: /elsewhere");
  auto input = s.git.initInput(testkit::ctx(), s.workspace);
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error().text(), "sandbox workspace already has Git metadata");
}

TEST(SandboxGit, NeverStagesReservedDirectories) {
  Sandbox s;
  s.write("src/main.c", "int main;\n");
  std::string input = MUST(s.git.initInput(testkit::ctx(), s.workspace));
  s.write(".talvendo/state", "secret");
  s.write("sub/.GIT/config", "x");

  // Only reserved names were added since the input, so there is nothing to commit and the head
  // stays at the input commit. ".GIT" shows that the match ignores case.
  auto unchanged = MUST(s.git.commitResult(testkit::ctx(), s.workspace, {}));
  EXPECT_EQ(unchanged.head, input);
  EXPECT_FALSE(unchanged.committed);

  s.write("src/main.c", "int main(void);\n");
  s.write(".talvendo/more", "secret");
  s.write("sub/.GIT/HEAD", "x");
  s.write("lib/.Talvendo/y", "x");
  s.write("new.txt", "new");
  // sub and lib hold nothing but reserved directories: naming them is accepted and adds nothing.
  // The edit to src/main.c is not named, so HEAD must still hold its old text.
  auto named = MUST(s.git.commitResult(testkit::ctx(), s.workspace, {"new.txt", "sub", "lib"}));
  EXPECT_TRUE(named.committed);
  EXPECT_EQ(s.committedFiles(), "new.txt\nsrc/main.c");
  EXPECT_EQ(MUST(s.git.run(testkit::ctx(), s.workspace, {"show", "HEAD:src/main.c"})), "int main;");

  // An empty list stands for the whole workspace. It now takes in the edit to src/main.c, so there
  // is a commit although the list of files stays the same.
  auto all = MUST(s.git.commitResult(testkit::ctx(), s.workspace, {}));
  EXPECT_TRUE(all.committed);
  EXPECT_EQ(s.committedFiles(), "new.txt\nsrc/main.c");
  EXPECT_EQ(MUST(s.git.run(testkit::ctx(), s.workspace, {"log", "-1", "--format=%s"})), "result");
}

// A nested repository in the workspace, whether its .git is a directory or
// a file naming a repository on the host, never enters a package: it would
// be a submodule entry holding that repository's HEAD.
TEST(SandboxGit, NeverRecordsANestedRepository) {
  Sandbox s;
  testkit::GitRepo host(testkit::real(s.dir.str()) + "/host");
  const std::string hostHead = host.commitFile("private.txt", "host only\n");
  s.write("src/main.c", "int main;\n");
  // vendored exists before initInput, while linked and own come after it, so both the input commit
  // and the result commit meet a nested repository. The readme beside this .git is left out as
  // well.
  s.write("vendored/.git", "gitdir: " + host.dir() + "/.git\n");
  s.write("vendored/readme", "x\n");
  MUST(s.git.initInput(testkit::ctx(), s.workspace));

  s.write("linked/.git", "gitdir: " + host.dir() + "/.git\n");
  testkit::GitRepo own(s.workspace + "/own");
  own.commitFile("inner.txt", "inner\n");
  s.write("new.txt", "new\n");
  auto all = MUST(s.git.commitResult(testkit::ctx(), s.workspace, {}));
  EXPECT_TRUE(all.committed);
  // Naming the nested repositories outright must not bring them in either, and with nothing else
  // changed no commit is made.
  auto named = MUST(s.git.commitResult(testkit::ctx(), s.workspace, {"linked", "own"}));
  EXPECT_FALSE(named.committed);

  const std::string tree = MUST(s.git.run(testkit::ctx(), s.workspace, {"ls-tree", "-r", "HEAD"}));
  // ls-tree prints each entry's type, and a submodule entry has the type "commit" with the nested
  // HEAD as its object id.
  EXPECT_EQ(tree.find("commit"), std::string::npos) << tree;
  EXPECT_EQ(tree.find(hostHead), std::string::npos) << tree;
  EXPECT_EQ(s.committedFiles(), "new.txt\nsrc/main.c");
}

TEST(SandboxGit, RefusesUnsafePackagePathsBeforeStaging) {
  Sandbox s;
  MUST(s.git.initInput(testkit::ctx(), s.workspace));
  s.write("ok.txt", "x");
  // Each bad path follows a good one. If paths were checked one at a time while staging, ok.txt
  // would already be in the index and show up in the cached diff at the end.
  for (std::string path : {"../outside", "a/.Git/b", "/etc/passwd", "a//b", ".talvendo", "a\\b"}) {
    auto outcome = s.git.commitResult(testkit::ctx(), s.workspace, {"ok.txt", path});
    ASSERT_FALSE(outcome) << path;
    const Error* coded = findError(outcome.error());
    ASSERT_NE(coded, nullptr) << path;
    EXPECT_EQ(coded->Code, "path_outside_workspace") << path;
    EXPECT_EQ(outcome.error().text(), "package path is not a workspace-relative path") << path;
  }
  EXPECT_EQ(MUST(s.git.run(testkit::ctx(), s.workspace, {"diff", "--cached", "--name-only"})), "");
}

TEST(SandboxGit, PackagesAVerifiedBundleWithItsManifest) {
  Sandbox s;
  s.write("README", "before\n");
  std::string input = MUST(s.git.initInput(testkit::ctx(), s.workspace));
  Manifest manifest;
  manifest.SandboxUUID = "sbx-1";
  manifest.SourceSHA256 = std::string(64, 'a');
  manifest.ImageDigest = "sha256:img";
  manifest.NetworkPolicy = "none";
  manifest.CreatedAtUnixSecs = 1700000000;

  // The result still equals the input, so a package that leaves the input out would have no commit
  // to carry.
  auto unchanged = s.git.buildPackage(testkit::ctx(), s.workspace, s.packages + "/p1", false, manifest);
  ASSERT_FALSE(unchanged);
  EXPECT_EQ(unchanged.error().text(), "an input-excluded package needs a changed result");

  // An empty destination directory is accepted. The same call made again below is refused, because
  // the first package now fills it.
  std::filesystem::create_directory(s.packages + "/p1");
  auto whole = MUST(s.git.buildPackage(testkit::ctx(), s.workspace, s.packages + "/p1", true, manifest));
  EXPECT_EQ(whole.Manifest.InputOID, input);
  EXPECT_EQ(whole.Manifest.ResultOID, input);
  std::string bundleSHA = runTool({"sha256sum", whole.BundlePath}).substr(0, 64);
  // The whole text is compared, so key order and the absence of spaces are part of the format.
  std::string want = R"({"schema_version":1,"format":"git_bundle_v3","sandbox_uuid":"sbx-1","source_sha256":")" +
                     std::string(64, 'a') + R"(","image_digest":"sha256:img","input_oid":")" + input +
                     R"(","result_oid":")" + input + R"(","includes_input":true,"bundle_sha256":")" + bundleSHA +
                     R"(","bundle_size_bytes":)" + std::to_string(std::filesystem::file_size(whole.BundlePath)) +
                     R"(,"commands":[],"network_policy":"none","created_at":1700000000})";
  EXPECT_EQ(whole.ManifestJSON, want);
  testkit::writeFile(s.dir.join("manifest.json"), whole.ManifestJSON);
  // The manifest digest covers exactly the bytes of ManifestJSON, with no newline added.
  EXPECT_EQ(whole.ManifestSHA256, runTool({"sha256sum", s.dir.join("manifest.json")}).substr(0, 64));

  auto twice = s.git.buildPackage(testkit::ctx(), s.workspace, s.packages + "/p1", true, manifest);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "sandbox package destination already exists");

  s.write("README", "after\n");
  std::string result = MUST(s.git.commitResult(testkit::ctx(), s.workspace, {})).head;
  manifest.Commands.push_back({{"sh", "-c", "a<b && c>d"}, ".", 0, 12, false, false, std::string(64, 'b'), 3});
  std::filesystem::create_directory(s.packages + "/p2");
  auto delta = MUST(s.git.buildPackage(testkit::ctx(), s.workspace, s.packages + "/p2", false, manifest));
  EXPECT_EQ(delta.Manifest.ResultOID, result);
  EXPECT_FALSE(delta.Manifest.IncludesInput);
  EXPECT_NE(
      delta.ManifestJSON.find(
          R"("commands":[{"argv":["sh","-c","a\u003cb \u0026\u0026 c\u003ed"],"cwd":".","exit_code":0,"duration_ms":12,"timed_out":false,"output_exceeded":false,"log_sha256":")" +
          std::string(64, 'b') + R"(","log_bytes":3}])"),
      std::string::npos)
      << delta.ManifestJSON;

  // A clone that has the input commit takes the delta bundle on top of it.
  std::string clone = s.dir.join("clone");
  runTool({"git", "clone", "--quiet", "--branch", "sandbox", whole.BundlePath, clone});
  // Verifying checks that the repository has the commits the bundle builds on, so it must run
  // inside the clone.
  runTool({"git", "bundle", "verify", "--quiet", delta.BundlePath}, clone);
  // The bundle's branch goes to a new name because git refuses to fetch into the branch that is
  // checked out, which is sandbox here.
  runTool({"git", "fetch", "--quiet", delta.BundlePath, "refs/heads/sandbox:refs/heads/result"}, clone);
  EXPECT_EQ(runTool({"git", "show", "result:README"}, clone), "after\n");
}

TEST(SandboxGit, DigestsAFileUpToItsBound) {
  testkit::TempDir dir;
  testkit::writeFile(dir.join("f"), "abc");
  // The bound is inclusive: three bytes pass under 3 and fail under 2.
  auto exact = MUST(fileSHA256(dir.join("f"), 3));
  EXPECT_EQ(exact.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(exact.bytes, 3);
  EXPECT_EQ(fileSHA256(dir.join("f"), 2).error().text(), "sandbox package exceeds its size bound");
  EXPECT_EQ(fileSHA256(dir.join("missing"), 2).error().text(), "sandbox package is unavailable");
}

}  // namespace
}  // namespace sandboxworkspace
