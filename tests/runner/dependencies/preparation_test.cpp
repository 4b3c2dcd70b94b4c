/*
 * Checks how a session's dependencies are prepared: the profile is validated, its lock files are
 * hashed, a toolchain is found, and the installer runs in the worktree with a fixed command and
 * environment. Shell scripts stand in for uv, pnpm and go; they write down what they were given,
 * and tests read those records back beside the returned result. The fixture sets up directories
 * and settings but leaves the dependency kind to each test, which also has to write the installer
 * it needs before calling prepare.
 */
#include "runner/dependencies/preparation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "base/strings.h"
#include "fakes/http_server.h"
#include "testkit/other_uid.h"
#include "testkit/scoped_env.h"
#include "testkit/table.h"
#include "testkit/testkit.h"

namespace runner::dependencies {
namespace {

using testkit::errorText;

// A final newline adds no empty last entry, while empty lines in between are kept. When no newline
// is left, min turns npos into the text's size, so an unterminated last line is still returned.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A stand-in installer: records its arguments and working directory in
// <record>.argv and its exact environment in <record>.env, then runs tail.
void writeStandIn(const std::string& path, const std::string& record, const std::string& tail = "") {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // /proc/$$/environ shows the environment the shell was started with, so variables it sets later
  // do not appear. tr is called by its full path because some tests run the script with a PATH
  // that has no system directories. The .env record is written after .argv, so a test that sees it
  // knows the arguments are recorded.
  testkit::writeFile(path,
                     "#!/bin/sh\n"
                     "{ printf '%s\\n' \"$0\" \"$@\"; printf 'cwd=%s\\n' \"$(pwd -P)\"; } > '" +
                         record +
                         ".argv'\n"
                         "/usr/bin/tr '\\0' '\\n' < /proc/$$/environ > '" +
                         record + ".env'\n" + tail,
                     0755);
}

// A worktree with one lock file, the runner's directories and its stand-in
// installers.
struct PreparationFixture {
  testkit::TempDir dir;
  std::string worktree = testkit::real(dir.str()) + "/wt";
  std::string root = testkit::real(dir.str()) + "/worktrees";
  std::string bin = testkit::real(dir.str()) + "/bin";
  std::string record = testkit::real(dir.str()) + "/record";
  SessionSettings settings;
  runnerprotocol::RepositoryExecutionProfile profile;

  PreparationFixture() {
    std::filesystem::create_directories(worktree);
    std::filesystem::create_directories(root);
    testkit::writeFile(worktree + "/b.lock", "b");
    testkit::writeFile(worktree + "/a.lock", "a");
    settings.toolchains = {.binDirs = " " + bin + " ", .patterns = {}};
    settings.worktreeRoot = root;
    settings.runnerPath = "/usr/bin:/bin";
    // A closed loopback port, so a test without a feed token cannot reach a real identity service.
    settings.wheels.metadataEndpoint = "http://127.0.0.1:1";
    profile.dependency_mode = "session-prepared";
    // Listed out of order, so that results show whether they were sorted.
    profile.dependency_lock_files = {"b.lock", "a.lock"};
  }
  base::Result<PreparedDependencies> prepare(const base::Context& ctx = testkit::ctx()) {
    return prepareSessionDependencies(ctx, worktree, &profile, settings);
  }
};

TEST(SessionDependenciesTest, PythonUvInstallerGetsFixedArgumentsAndEnvironment) {
  PreparationFixture f;
  writeStandIn(f.bin + "/uv", f.record);
  // The kind is trimmed and lower-cased before it is looked up, and the result reports the
  // normalised form.
  f.profile.dependency_kind = " PYTHON-UV ";

  auto prepared = f.prepare();
  ASSERT_TRUE(prepared) << prepared.error().text();
  const std::string deps = f.root + "/.session-deps";
  EXPECT_EQ(lines(testkit::readFile(f.record + ".argv")),
            (std::vector<std::string>{f.bin + "/uv", "sync", "--frozen", "--all-extras", "cwd=" + f.worktree}));
  // The whole environment is compared, in order, so a variable leaking in from the test process
  // would fail here.
  EXPECT_EQ(lines(testkit::readFile(f.record + ".env")),
            (std::vector<std::string>{"PATH=" + f.bin + ":/usr/bin:/bin", "HOME=" + deps + "/homes/python-uv",
                                      "LANG=C.UTF-8", "LC_ALL=C.UTF-8", "GIT_TERMINAL_PROMPT=0",
                                      "UV_PROJECT_ENVIRONMENT=" + deps + "/python-uv/venv"}));
  EXPECT_EQ(prepared->Kind, "python-uv");
  EXPECT_EQ(prepared->LockFiles, (std::vector<std::string>{"a.lock", "b.lock"}));
  // sha256 of "a.lock\0ab.lock\0b".
  EXPECT_EQ(prepared->LockDigest, "sha256:a90423230f6de81818d854b5717b1c99cf7b2da5f54b64223b981df789dd9ca9");
  EXPECT_EQ(prepared->DependencyRoot, deps + "/python-uv");
  EXPECT_EQ(prepared->ToolchainRoot, "");
  EXPECT_EQ(prepared->Environment,
            (std::map<std::string, std::string>{{"PATH", deps + "/python-uv/venv/bin:/usr/local/bin:/usr/bin:/bin"},
                                                {"PYTHONNOUSERSITE", "1"},
                                                {"VIRTUAL_ENV", deps + "/python-uv/venv"}}));
  for (const auto& made : {deps, deps + "/homes/python-uv", deps + "/python-uv/venv"}) {
    EXPECT_EQ(testkit::fileMode(made), 0700) << made;
  }
}

TEST(SessionDependenciesTest, PythonUvFetchesTheLocksInternalWheelsBeforeInstalling) {
  PreparationFixture f;
  // The wheel is read by a path relative to the worktree while the installer runs. If it were not
  // there yet, cat would fail as the script's last command and the preparation with it.
  writeStandIn(f.bin + "/uv", f.record, "/bin/cat wheels/inner-1.0-py3-none-any.whl > '" + f.record + ".wheel'\n");
  f.profile.dependency_kind = "python-uv";
  f.profile.dependency_lock_files = {"uv.lock"};
  testkit::writeFile(f.worktree + "/uv.lock",
                     "[[package]]\nname = \"inner\"\nsource = { registry = \"wheels\" }\n"
                     "wheels = [\n    { path = \"inner-1.0-py3-none-any.whl\" },\n]\n");
  fakes::HttpServer feed;
  feed.on("GET", "/simple/inner/inner-1.0-py3-none-any.whl", fakes::Reply{.body = "wheel bytes"});
  f.settings.wheels.feed = feed.url("/simple");
  f.settings.wheels.token = "feed-token";

  auto prepared = f.prepare();
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_EQ(testkit::readFile(f.record + ".wheel"), "wheel bytes");

  // Rewriting the lock makes the second run fail while reading it; the message carries the
  // parser's error behind a prefix of its own.
  testkit::writeFile(f.worktree + "/uv.lock",
                     "[[package]]\nname = \"inner\"\nsource = { registry = \"wheels\" }\npath = \"a..b.whl\"\n");
  EXPECT_EQ(errorText(f.prepare()),
            R"(internal wheels could not be materialised: lock wheel "a..b.whl" is not a bare filename)");
}

TEST(SessionDependenciesTest, PnpmSessionGetsNoDependencyRootOrEnvironment) {
  PreparationFixture f;
  writeStandIn(f.bin + "/pnpm", f.record);
  f.profile.dependency_kind = "pnpm";
  // Found on the runner's PATH this time.
  f.settings.toolchains.binDirs.clear();
  // This is the process's PATH, used to find pnpm. The PATH handed to the installer is built from
  // settings.runnerPath instead, with the directory of the found executable in front.
  testkit::ScopedEnv path("PATH", f.bin + ":/usr/bin:/bin");

  auto prepared = f.prepare();
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_EQ(lines(testkit::readFile(f.record + ".argv")),
            (std::vector<std::string>{f.bin + "/pnpm", "install", "--frozen-lockfile", "cwd=" + f.worktree}));
  EXPECT_EQ(
      lines(testkit::readFile(f.record + ".env")),
      (std::vector<std::string>{"PATH=" + f.bin + ":/usr/bin:/bin", "HOME=" + f.root + "/.session-deps/homes/pnpm",
                                "LANG=C.UTF-8", "LC_ALL=C.UTF-8", "GIT_TERMINAL_PROMPT=0"}));
  EXPECT_EQ(prepared->DependencyRoot, "");
  EXPECT_EQ(prepared->ToolchainRoot, "");
  EXPECT_TRUE(prepared->Environment.empty());

  // Entries that would search the worktree the installer runs in are left
  // out of its PATH.
  const std::pair<std::string, std::string> paths[] = {
      {"", "PATH=" + f.bin},
      {"/usr/bin::.:bin:/bin:", "PATH=" + f.bin + ":/usr/bin:/bin"},
  };
  for (const auto& [runnerPath, want] : paths) {
    f.settings.runnerPath = runnerPath;
    ASSERT_TRUE(f.prepare()) << runnerPath;
    EXPECT_EQ(lines(testkit::readFile(f.record + ".env")).front(), want) << runnerPath;
  }
}

TEST(SessionDependenciesTest, GoModReportsTheGreatestToolchainAsRoot) {
  PreparationFixture f;
  const std::string toolchains = testkit::real(f.dir.str()) + "/toolchains";
  writeStandIn(toolchains + "/go1/bin/go", f.record + "-go1");
  writeStandIn(toolchains + "/go2/bin/go", f.record);
  f.settings.toolchains = {.binDirs = "", .patterns = {toolchains + "/*/bin"}};
  f.profile.dependency_kind = "go-mod";

  auto prepared = f.prepare();
  ASSERT_TRUE(prepared) << prepared.error().text();
  const std::string deps = f.root + "/.session-deps";
  EXPECT_EQ(lines(testkit::readFile(f.record + ".argv")),
            (std::vector<std::string>{toolchains + "/go2/bin/go", "mod", "download", "cwd=" + f.worktree}));
  EXPECT_EQ(lines(testkit::readFile(f.record + ".env")),
            (std::vector<std::string>{"PATH=" + toolchains + "/go2/bin:/usr/bin:/bin", "HOME=" + deps + "/homes/go-mod",
                                      "LANG=C.UTF-8", "LC_ALL=C.UTF-8", "GIT_TERMINAL_PROMPT=0",
                                      "GOMODCACHE=" + deps + "/go-mod/gomodcache"}));
  EXPECT_FALSE(std::filesystem::exists(f.record + "-go1.argv"));
  // The root is the directory above the bin that holds the executable, and the session gets the
  // same path as GOROOT.
  EXPECT_EQ(prepared->ToolchainRoot, toolchains + "/go2");
  EXPECT_EQ(prepared->DependencyRoot, deps + "/go-mod");
  EXPECT_EQ(prepared->Environment,
            (std::map<std::string, std::string>{{"GOMODCACHE", deps + "/go-mod/gomodcache"},
                                                {"GOROOT", toolchains + "/go2"},
                                                {"PATH", toolchains + "/go2/bin:/usr/local/bin:/usr/bin:/bin"}}));
}

TEST(SessionDependenciesTest, RefusesWhatItCannotPrepare) {
  struct Case {
    std::string name;
    std::function<void(PreparationFixture&)> change;
    std::string want;
  };
  // The "valid" entry changes nothing and has to succeed, which shows that the other errors come
  // from their own change and not from the setup.
  const Case cases[] = {
      {"valid", [](PreparationFixture&) {}, ""},
      {"kind", [](PreparationFixture& f) { f.profile.dependency_kind = "cargo"; },
       R"(runner cannot prepare dependency kind "cargo")"},
      {"runtime install", [](PreparationFixture& f) { f.profile.runtime_install = true; },
       "session-prepared dependencies forbid runtime installs and mutable caches"},
      {"mutable cache", [](PreparationFixture& f) { f.profile.mutable_cache = true; },
       "session-prepared dependencies forbid runtime installs and mutable caches"},
      {"worktree", [](PreparationFixture& f) { f.worktree += "/missing"; }, "repository worktree is unavailable"},
      {"no locks", [](PreparationFixture& f) { f.profile.dependency_lock_files.clear(); },
       "repository execution profile declares no dependency lock files"},
      {"no toolchain", [](PreparationFixture& f) { f.profile.dependency_kind = "go-mod"; },
       R"(runner image does not carry "go" for dependency kind "go-mod")"},
      {"installer fails", [](PreparationFixture& f) { f.profile.dependency_kind = "pnpm"; },
       "dependency preparation failed: ERR_PNPM_OUTDATED_LOCKFILE lock is stale"},
  };
  for (const auto& c : cases) {
    PreparationFixture f;
    // The search ends on $PATH: keep a host's own toolchains out of it.
    testkit::ScopedEnv path("PATH", f.bin);
    writeStandIn(f.bin + "/uv", f.record);
    // The message spans two lines with a tab and repeated blanks; the expected error has it on one
    // line with single spaces.
    writeStandIn(f.bin + "/pnpm", f.record, "echo 'ERR_PNPM_OUTDATED_LOCKFILE   lock\n\tis stale' >&2\nexit 1\n");
    f.profile.dependency_kind = "python-uv";
    // Runs after the default kind is set, so that a case can override it.
    c.change(f);
    EXPECT_EQ(errorText(f.prepare()), c.want) << c.name;
  }
  PreparationFixture f;
  EXPECT_EQ(errorText(prepareSessionDependencies(testkit::ctx(), f.worktree, nullptr, f.settings)),
            "repository execution profile is unavailable");
}

TEST(SessionDependenciesTest, FallsBackToTheTemporaryDirectoryForItsRoot) {
  PreparationFixture f;
  writeStandIn(f.bin + "/pnpm", f.record);
  f.profile.dependency_kind = "pnpm";
  // A regular file in place of the directory makes the first choice for the root unusable, which
  // forces the fallback under TMPDIR.
  testkit::writeFile(f.root + "/.session-deps", "a file");
  const std::string tmp = testkit::real(f.dir.str()) + "/tmp";
  std::filesystem::create_directories(tmp);
  testkit::ScopedEnv tmpdir("TMPDIR", tmp);
  auto prepared = f.prepare();
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_EQ(testkit::fileMode(tmp + "/talvendo-session-deps/homes/pnpm"), 0700);

  // Now TMPDIR names a regular file as well. With both candidates gone, the error lists each with
  // its own reason, in the order they were tried.
  testkit::writeFile(tmp + "/talvendo-session-deps-file", "");
  testkit::ScopedEnv broken("TMPDIR", tmp + "/talvendo-session-deps-file");
  EXPECT_EQ(errorText(f.prepare()), "no writable dependency root (" + f.root + "/.session-deps: mkdir " + f.root +
                                        "/.session-deps: not a directory; " + tmp +
                                        "/talvendo-session-deps-file/talvendo-session-deps: mkdir " + tmp +
                                        "/talvendo-session-deps-file: not a directory)");
}

TEST(SessionDependenciesTest, ARelativeRootIsTakenFromTheRunnersDirectoryNotTheWorktrees) {
  PreparationFixture f;
  writeStandIn(f.bin + "/uv", f.record);
  f.profile.dependency_kind = "python-uv";
  f.settings.worktreeRoot = "worktrees";
  const auto previous = std::filesystem::current_path();
  // From here "worktrees" means the fixture's root. The installer runs in the worktree, so a path
  // handed on unresolved would end up below it, which the last check rules out.
  std::filesystem::current_path(f.dir.str());
  auto prepared = f.prepare();
  // Restored before the assertion, since ASSERT_TRUE returns at once on failure and the working
  // directory is shared by the whole process.
  std::filesystem::current_path(previous);

  ASSERT_TRUE(prepared) << prepared.error().text();
  const std::string deps = f.root + "/.session-deps";
  EXPECT_EQ(prepared->DependencyRoot, deps + "/python-uv");
  EXPECT_EQ(prepared->Environment.at("VIRTUAL_ENV"), deps + "/python-uv/venv");
  EXPECT_EQ(lines(testkit::readFile(f.record + ".env")).back(), "UV_PROJECT_ENVIRONMENT=" + deps + "/python-uv/venv");
  EXPECT_FALSE(std::filesystem::exists(f.worktree + "/worktrees"));
}

TEST(SessionDependenciesTest, RefusesADependencyRootOfAnotherUserOrALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  PreparationFixture f;
  writeStandIn(f.bin + "/pnpm", f.record);
  f.profile.dependency_kind = "pnpm";
  const std::string tmp = testkit::real(f.dir.str()) + "/tmp";
  std::filesystem::create_directories(tmp + "/talvendo-session-deps");
  // The fallback belongs to another user, while the preferred root is a link to a directory of
  // this user. Neither may be used, and both are reported with the same wording.
  ASSERT_EQ(::chown((tmp + "/talvendo-session-deps").c_str(), testkit::otherUid(), testkit::otherUid()), 0);
  std::filesystem::create_directories(f.dir.join("elsewhere"));
  std::filesystem::create_directory_symlink(f.dir.join("elsewhere"), f.root + "/.session-deps");
  testkit::ScopedEnv tmpdir("TMPDIR", tmp);
  EXPECT_EQ(errorText(f.prepare()), "no writable dependency root (" + f.root + "/.session-deps: " + f.root +
                                        "/.session-deps is not a directory of this user; " + tmp +
                                        "/talvendo-session-deps: " + tmp +
                                        "/talvendo-session-deps is not a directory of this user)");
  EXPECT_TRUE(std::filesystem::is_empty(f.dir.join("elsewhere")));
}

TEST(SessionDependenciesTest, SilentFailureAndTheEndOfTheTimeLimitHaveTheirOwnTexts) {
  PreparationFixture f;
  writeStandIn(f.bin + "/uv", f.record, "exit 3\n");
  f.profile.dependency_kind = "python-uv";
  EXPECT_EQ(errorText(f.prepare()), "dependency preparation failed: <no output>");

  // The script stops itself after writing its records, so it does not finish on its own and the
  // call returns only because the context ends.
  writeStandIn(f.bin + "/uv", f.record, "kill -STOP $$\n");
  // The previous run left this record. If it stayed, the thread would see it and cancel before the
  // new installer had started.
  std::filesystem::remove(f.record + ".env");
  const auto cancelled = base::Context::withCancel(testkit::ctx());
  std::thread stopper([&] {
    while (!std::filesystem::exists(f.record + ".env")) std::this_thread::yield();
    cancelled.cancel();
  });
  // Cancelling gives the same text as running out of time, so the test need not wait ten minutes.
  // EXPECT is used because an early return would skip the join and destroy a running thread.
  EXPECT_EQ(errorText(f.prepare(cancelled)), "dependency preparation exceeded 10m0s");
  stopper.join();
}

// An installer that prints more than the first MiB kept says why it failed
// at its end: that end is what the failure carries, its signed URLs without
// their signatures.
TEST(SessionDependenciesTest, AFailureCarriesTheEndOfALongOutput) {
  PreparationFixture f;
  const std::string signature = "Zx8Qm2Lr7Vt4Np1Ks6Hd3Jf9Wc5Yb0Ge8Ua2Io7Ep4A%3D";
  // 1200 lines of 1000 digits and a newline make 1201200 bytes, more than the 1048576 of one MiB,
  // so the two messages that matter come after the point where the kept start ends.
  writeStandIn(f.bin + "/uv", f.record,
               "i=0\nwhile [ $i -lt 1200 ]; do printf '%01000d\\n' 0; i=$((i+1)); done\n"
               "echo 'GET https://acct.blob.core.windows.net/w/p.whl?sv=2022-11-02&sig=" +
                   signature +
                   " 403'\n"
                   "echo 'error: no version of left-pad matches ^9' >&2\nexit 1\n");
  f.profile.dependency_kind = "python-uv";
  const std::string text = errorText(f.prepare());
  EXPECT_TRUE(text.starts_with("dependency preparation failed: ...(truncated) 0000")) << text.substr(0, 80);
  EXPECT_TRUE(text.ends_with(" 403 error: no version of left-pad matches ^9")) << text.substr(text.size() - 200);
  // Looks for the first eight characters only, so a signature that was merely shortened would be
  // caught too. The next check makes sure the rest of the URL is still there.
  EXPECT_EQ(text.find(signature.substr(0, 8)), std::string::npos);
  EXPECT_NE(text.find("https://acct.blob.core.windows.net/w/p.whl?sv=2022-11-02&"), std::string::npos);
}

TEST(SessionDependenciesTest, OneInstallerOfAKindRunsAtATime) {
  PreparationFixture f;
  // Two installers at once in the shared directories would find the marker.
  const std::string marker = testkit::real(f.dir.str()) + "/installing";
  // mkdir either creates the marker or fails, with no gap in between, so an overlapping installer
  // exits with 9. The sleep holds the marker long enough for the other threads to collide with it
  // if nothing kept them apart.
  writeStandIn(f.bin + "/uv", f.record, "mkdir '" + marker + "' || exit 9\n/bin/sleep 0.2\nrmdir '" + marker + "'\n");
  f.profile.dependency_kind = "python-uv";
  // Sized before the threads start: each one writes to its own element by reference, and growing
  // the vector would move those elements.
  std::vector<std::string> results(4);
  std::vector<std::thread> sessions;
  for (auto& result : results) sessions.emplace_back([&] { result = errorText(f.prepare()); });
  for (auto& session : sessions) session.join();
  EXPECT_EQ(results, std::vector<std::string>(4, ""));
}

TEST(ToolchainTest, ResolvesConfiguredDirectoriesThenPatternsThenPath) {
  testkit::TempDir dir;
  const std::string base = testkit::real(dir.str());
  for (const auto* path : {"/listed/go", "/toolchains/go1/bin/go", "/toolchains/go2/bin/go", "/path/pnpm"}) {
    std::filesystem::create_directories(std::filesystem::path(base + path).parent_path());
    testkit::writeFile(base + path, "#!/bin/sh\n", 0755);
  }
  // go3 holds a file that is not executable and go4 a directory named go. Both sort after go2 but
  // cannot be run, so the search has to pass over them.
  std::filesystem::create_directories(base + "/toolchains/go3/bin");
  testkit::writeFile(base + "/toolchains/go3/bin/go", "not executable", 0644);
  std::filesystem::create_directories(base + "/toolchains/go4/bin/go");
  testkit::ScopedEnv path("PATH", base + "/path");

  // The first listed directory does not exist and is passed over; the second has blanks around it
  // that have to be trimmed.
  ToolchainSearch search{.binDirs = base + "/empty: " + base + "/listed ", .patterns = {base + "/toolchains/*/bin"}};
  EXPECT_EQ(*resolveToolchainExecutable("go", search), base + "/listed/go");
  // A relative entry is skipped even where it names a file from here: the
  // installer would run the worktree's file of that name.
  const auto previous = std::filesystem::current_path();
  // Makes "listed" name a real directory with a go in it, so that skipping the entry is a decision
  // and not a failed lookup. The directory is restored before the result is checked.
  std::filesystem::current_path(base);
  search.binDirs = "listed";
  auto relative = resolveToolchainExecutable("go", search);
  std::filesystem::current_path(previous);
  EXPECT_EQ(*relative, base + "/toolchains/go2/bin/go");
  search.binDirs.clear();
  EXPECT_EQ(*resolveToolchainExecutable("go", search), base + "/toolchains/go2/bin/go");
  EXPECT_EQ(*resolveToolchainExecutable("pnpm", search), base + "/path/pnpm");
  EXPECT_EQ(errorText(resolveToolchainExecutable("uv", search)), R"(exec: "uv": executable file not found in $PATH)");

  // A kind is offered when its executable can be found: go through the pattern and pnpm through
  // PATH, while uv is nowhere. Without the pattern only pnpm is left.
  EXPECT_EQ(PreparableDependencyCapabilities(search), (std::vector<std::string>{"deps-kind-go-mod", "deps-kind-pnpm"}));
  EXPECT_EQ(PreparableDependencyCapabilities({.binDirs = "", .patterns = {}}),
            (std::vector<std::string>{"deps-kind-pnpm"}));
}

TEST(ToolchainTest, KindsAreLookedUpByExactText) {
  // Stops the test on a null result, which the next line would dereference.
  ASSERT_NE(dependencyPreparation("python-uv"), nullptr);
  EXPECT_EQ(dependencyPreparation("python-uv")->requiredExecutable, "uv");
  EXPECT_EQ(dependencyPreparation("go-mod")->requiredExecutable, "go");
  EXPECT_EQ(dependencyPreparation("pnpm")->requiredExecutable, "pnpm");
  // The lookup does no trimming or case folding; prepareSessionDependencies accepts " PYTHON-UV "
  // because it normalises the kind first.
  EXPECT_EQ(dependencyPreparation("Python-UV"), nullptr);
  EXPECT_EQ(dependencyPreparation(" pnpm"), nullptr);
}

}  // namespace
}  // namespace runner::dependencies
