// The launched argument vectors, compared item by item with literal goldens.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "runnertools/bubblewrap_hardening.h"
#include "sandbox_fixture.h"
#include "testkit/bubblewrap_options.h"

namespace runnertools {
namespace {

using testing::Sandbox;
using Vector = std::vector<std::string>;

// Joins the pieces in order. Order matters throughout these goldens, because the vectors are
// compared item by item.
Vector concat(std::initializer_list<Vector> parts) {
  Vector all;
  for (const Vector& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Takes the golden by value, so the shared constants keep their placeholders for the next case.
Vector substitute(Vector items, const std::string& ws, const std::string& rt, const std::string& scratch) {
  const std::pair<std::string, std::string> names[] = {{"$SCRATCH", scratch}, {"$WS", ws}, {"$RT", rt}};
  for (std::string& item : items) {
    for (const auto& [key, value] : names) {
      // Replaces every occurrence, also inside an item: "/usr/bin:$RT/bin" becomes the PATH with
      // the real runtime directory. The search starts again from the beginning each time, so a
      // value must not contain its own placeholder or the loop would not end.
      for (size_t at; (at = item.find(key)) != std::string::npos;) item.replace(at, key.size(), value);
    }
  }
  return items;
}

// The prefix used when the runner makes its own control group. It has 23 items, and
// TimeLimitsFromTheWallClockLimit reads RuntimeMaxSec by its index, 20; adding or moving an option
// here means changing the indices there too. RuntimeMaxSec=2 belongs to the 1.5 s timeout that the
// golden test sets.
const Vector kSystemdRun = {"/usr/bin/systemd-run",
                            "--user",
                            "--scope",
                            "--collect",
                            "--quiet",
                            "-p",
                            "MemoryAccounting=yes",
                            "-p",
                            "MemoryMax=1073741824",
                            "-p",
                            "MemorySwapMax=0",
                            "-p",
                            "TasksAccounting=yes",
                            "-p",
                            "TasksMax=64",
                            "-p",
                            "CPUAccounting=yes",
                            "-p",
                            "CPUQuota=150%",
                            "-p",
                            "RuntimeMaxSec=2",
                            "-p",
                            "KillMode=control-group"};
// A 1.5 s wall limit gives a CPU limit of 2 s: never below the wall limit.
const Vector kPrlimit = {"/usr/bin/prlimit", "--core=0", "--cpu=2", "--nofile=256", "--fsize=1048576", "--"};

// /tmp and /dev/shm get half and a quarter of smallConfig's memory.
const Vector kBubblewrapFixed = concat({testkit::bubblewrapBaseOptions("talvendo-sandbox", "536870912"),
                                         {"--size", "268435456", "--tmpfs", "/dev/shm", "--remount-ro", "/dev"}});
// --clearenv comes first, because it would also drop variables set before it. PATH appears twice:
// bubblewrap applies these options in order, so the caller's value, which comes later, replaces
// the default. The caller's variables follow the fixed ones, sorted by name, hence FOO before
// PATH.
const Vector kBubblewrapEnvironment = {"--clearenv",
                                       "--setenv",
                                       "PATH",
                                       "/usr/local/bin:/usr/bin:/bin",
                                       "--setenv",
                                       "HOME",
                                       "/tmp/home",
                                       "--setenv",
                                       "LANG",
                                       "C.UTF-8",
                                       "--setenv",
                                       "LC_ALL",
                                       "C.UTF-8",
                                       "--setenv",
                                       "GIT_CONFIG_GLOBAL",
                                       "/dev/null",
                                       "--setenv",
                                       "GIT_CONFIG_NOSYSTEM",
                                       "1",
                                       "--setenv",
                                       "GIT_TERMINAL_PROMPT",
                                       "0",
                                       "--setenv",
                                       "GIT_ASKPASS",
                                       "/bin/false",
                                       "--setenv",
                                       "SSH_ASKPASS",
                                       "/bin/false",
                                       "--setenv",
                                       "FOO",
                                       "bar",
                                       "--setenv",
                                       "PATH",
                                       "/usr/bin:$RT/bin"};
// The mask depends on what the entry is. The directory .git is covered by an empty tmpfs that is
// then made read-only; the file .talvendo is covered by /dev/null, as a tmpfs cannot be mounted on
// a file. Both must come after the bind of /workspace, which would otherwise hide them.
const Vector kMasks = {"--tmpfs",   "/workspace/.git", "--remount-ro",        "/workspace/.git",
                       "--ro-bind", "/dev/null",       "/workspace/.talvendo"};

// One golden: the inputs given to the runner and the two vectors expected back. Empty options mark
// a Landlock case, for which the test expects no options file and no seccomp filter.
struct VectorCase {
  std::string name;
  std::string backend;
  std::string mode;  // as the caller gives it
  // Passed to smallConfig. When true, the expected vector has no systemd-run prefix and begins
  // with prlimit.
  bool outer;
  Vector argv;     // $WS, $RT and $SCRATCH stand for the directories
  Vector options;  // the bubblewrap options file
};

// Builds the eight combinations of backend, network mode and control group. It is a function and
// not a constant because part of the bubblewrap golden is asked of the host when the test runs.
std::vector<VectorCase> vectorCases() {
  // The visible command line holds only the number of a descriptor, 3, from which bubblewrap reads
  // its real options. The seccomp filter comes the same way, on descriptor 4. What follows "--" is
  // the caller's argv, unchanged.
  const Vector bwrapTail = {"/usr/bin/bwrap", "--args", "3", "--", "env", "-0"};
  // Landlock has no options file, so all its settings are on the command line. It makes no new
  // view of the file system: the workspace keeps its real path and the working directory is given
  // relative to it, where the bubblewrap goldens use /workspace.
  const Vector landlockDeny = {"/usr/bin/true",
                               "--workspace",
                               "$WS",
                               "--working-directory",
                               "sub",
                               "--scratch",
                               "$SCRATCH",
                               "--deny-network",
                               "--workspace-writable",
                               "--read-only-root",
                               "$RT",
                               "--deny-entry",
                               ".git",
                               "--deny-entry",
                               ".talvendo",
                               "--unset-env",
                               "XDG_RUNTIME_DIR",
                               "--unset-env",
                               "DBUS_SESSION_BUS_ADDRESS",
                               "--",
                               "env",
                               "-0"};
  // Differs from the deny form by two missing flags, --deny-network and --workspace-writable. The
  // runner has to add each permission or restriction explicitly, so a flag that leaks into this
  // form fails the comparison.
  const Vector landlockPod = {"/usr/bin/true",
                              "--workspace",
                              "$WS",
                              "--working-directory",
                              "sub",
                              "--scratch",
                              "$SCRATCH",
                              "--read-only-root",
                              "$RT",
                              "--deny-entry",
                              ".git",
                              "--deny-entry",
                              ".talvendo",
                              "--unset-env",
                              "XDG_RUNTIME_DIR",
                              "--unset-env",
                              "DBUS_SESSION_BUS_ADDRESS",
                              "--",
                              "env",
                              "-0"};
  // /proc's masks follow the host (procfsProtection's own test has them).
  const Vector proc = procfsProtection();
  // The mount order carries meaning: workspace, then the runtime at its own path, then the masks
  // over the workspace. TALVENDO_SANDBOX_NETWORK is set after the caller's variables, and
  // validation refuses that name from the caller, so the command sees the runner's value.
  const Vector denyOptions =
      concat({kBubblewrapFixed,
              proc,
              {"--seccomp", "4"},
              {"--unshare-net", "--bind", "$WS", "/workspace", "--ro-bind", "$RT", "$RT"},
              kMasks,
              kBubblewrapEnvironment,
              {"--setenv", "TALVENDO_SANDBOX_NETWORK", "loopback", "--chdir", "/workspace/sub"}});
  // Pod mode keeps the surrounding network, so --unshare-net is absent, and the workspace is bound
  // read-only. Everything else is the same as in the deny form.
  const Vector podOptions =
      concat({kBubblewrapFixed,
              proc,
              {"--seccomp", "4"},
              {"--ro-bind", "$WS", "/workspace", "--ro-bind", "$RT", "$RT"},
              kMasks,
              kBubblewrapEnvironment,
              {"--setenv", "TALVENDO_SANDBOX_NETWORK", "pod-policy", "--chdir", "/workspace/sub"}});
  // The deny cases give the mode as " deny ", "deny" and an empty string and expect the same
  // result, so the vectors also show that the mode is normalised before use.
  return {
      {"bubblewrap deny scope", "bubblewrap", " deny ", false, concat({kSystemdRun, kPrlimit, bwrapTail}), denyOptions},
      {"bubblewrap deny outer", "bubblewrap", "", true, concat({kPrlimit, bwrapTail}), denyOptions},
      {"bubblewrap pod scope", "bubblewrap", "pod-policy", false, concat({kSystemdRun, kPrlimit, bwrapTail}),
       podOptions},
      {"bubblewrap pod outer", "bubblewrap", "pod-policy", true, concat({kPrlimit, bwrapTail}), podOptions},
      {"landlock deny scope", "landlock", "deny", false, concat({kSystemdRun, kPrlimit, landlockDeny}), {}},
      {"landlock deny outer", "landlock", "", true, concat({kPrlimit, landlockDeny}), {}},
      {"landlock pod scope", "landlock", "pod-policy", false, concat({kSystemdRun, kPrlimit, landlockPod}), {}},
      {"landlock pod outer", "landlock", "pod-policy", true, concat({kPrlimit, landlockPod}), {}},
  };
}

// Validates and launches one specification per case and compares the whole plan. launch() only
// builds the plan here, so neither the sandboxed command nor systemd-run is started by the
// comparison.
TEST(CommandSandboxVectors, GoldenVectorsPerBackendNetworkModeAndControlGroup) {
  Sandbox box;
  // One protected entry is a directory and the other a file, so that kMasks covers both kinds of
  // mask.
  std::filesystem::create_directories(box.workspace + "/.git/objects");
  testkit::writeFile(box.workspace + "/.talvendo", "private");
  // A second name of the same root appears once in the vector.
  std::filesystem::create_directory_symlink(box.runtime, box.dir.join("runtime-link"));
  // The goldens hold resolved paths. Without this the comparison would fail on a host whose
  // temporary directory is itself reached through a link.
  const std::string ws = std::filesystem::canonical(box.workspace);
  const std::string rt = std::filesystem::canonical(box.runtime);
  CommandSandboxHelpers helpers = testing::realHelpers();
  helpers.Landlock = "/usr/bin/true";  // only its path is used here

  for (const VectorCase& c : vectorCases()) {
    SCOPED_TRACE(c.name);
    // /usr/bin/true says nothing of namespaces: the form without them, allowed.
    SandboxConfig config = testing::smallConfig(c.outer);
    config.WithoutNamespaces = true;
    auto runner = SandboxCommandRunner::create(helpers, c.backend, config);
    ASSERT_TRUE(runner) << runner.error().text();
    CommandSpec spec = box.spec({"env", "-0"});
    spec.Timeout = std::chrono::milliseconds(1500);
    spec.NetworkMode = c.mode;
    // Pod-policy is refused with a writable workspace, so the flag has to follow the mode for
    // validation to pass.
    spec.WorkspaceReadOnly = c.mode == "pod-policy";
    spec.WorkingDirectory = "sub";
    // Two names for one directory; the goldens list $RT once, so the runner must drop duplicates
    // after resolving links.
    spec.ReadOnlyRoots = {box.runtime, box.dir.join("runtime-link")};
    spec.Environment = {{"FOO", "bar"}, {"PATH", "/usr/bin:" + box.runtime + "/bin"}};
    auto command = runner->validate(spec);
    ASSERT_TRUE(command) << command.error().text();
    // The scratch path is only text here and need not exist. It shows up in the Landlock vectors;
    // the bubblewrap goldens do not mention it.
    auto plan = runner->launch(*command, spec, "/scratch/dir");
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(plan->Argv, substitute(c.argv, ws, rt, "/scratch/dir"));
    // bubblewrap's PID namespace ends the run; /usr/bin/true says nothing
    // of namespaces, so the Landlock helper there runs under the reaper.
    EXPECT_EQ(plan->UnderReaper, c.backend == "landlock");
    // The empty files are checked too, so that a Landlock plan cannot carry bubblewrap settings
    // that nothing would read.
    if (c.options.empty()) {
      EXPECT_EQ(plan->OptionsFile, "");
      EXPECT_EQ(plan->SeccompFile, "");
    } else {
      EXPECT_EQ(testing::splitOptions(plan->OptionsFile), substitute(c.options, ws, rt, "/scratch/dir"));
      EXPECT_EQ(plan->SeccompFile, bubblewrapSeccompFilter());
    }
  }
}

// Only a helper that says it makes its namespaces runs without the reaper,
// and it is then told to refuse to run without them; anything else it says
// (or a helper that fails) means the form without namespaces, which runs
// under the reaper where the operator allowed it and is refused elsewhere.
TEST(CommandSandboxVectors, TheLandlockHelperRunsUnderTheReaperUnlessItHasNamespaces) {
  Sandbox box;
  struct Case {
    std::string name, script;
    bool allowed;
    std::string outcome;  // "namespaces", "reaper" or the refusal's code
  };
  // The answer must be the single word with a zero exit status. "echo namespaces; exit 125" gives
  // the right word but fails, and a repeated word is not the answer either, so both count as
  // having no namespaces. Without permission those cases end in a refusal, never in a weaker run.
  const Case cases[] = {
      {"namespaces", "echo namespaces", false, "namespaces"},
      {"none", "echo none", true, "reaper"},
      {"more than the answer", "echo namespaces; echo namespaces", true, "reaper"},
      {"failed", "echo namespaces; exit 125", true, "reaper"},
      {"none, not allowed", "echo none", false, "sandbox_unavailable"},
      {"failed, not allowed", "exit 125", false, "sandbox_unavailable"},
  };
  for (const Case& c : cases) {
    // The index, from the element's address, gives each case its own helper file, so no answer
    // from an earlier script can be taken for this one.
    const std::string helper = box.dir.join("helper-" + std::to_string(&c - cases));
    // The script exits with 2 unless its arguments are exactly --probe-namespaces, so a probe with
    // any other form would count as a failed helper and break the first case.
    testkit::writeFile(helper, "#!/bin/sh\n[ \"$*\" = --probe-namespaces ] || exit 2\n" + c.script + "\n");
    ::chmod(helper.c_str(), 0755);
    CommandSandboxHelpers helpers = testing::realHelpers();
    helpers.Landlock = helper;
    SandboxConfig config = testing::smallConfig(true);
    config.WithoutNamespaces = c.allowed;
    auto runner = SandboxCommandRunner::create(helpers, "landlock", config);
    // Creation succeeds in the refused cases as well: the missing namespaces are reported by
    // launch(), not by create().
    ASSERT_TRUE(runner) << runner.error().text();
    const CommandSpec spec = box.spec({"true"});
    auto plan = runner->launch(*runner->validate(spec), spec, "/scratch");
    if (!plan) {
      const auto* coded = base::find<CommandRunnerError>(plan.error());
      // If the error has no code, its text is compared instead, so a failure shows what was really
      // returned. A case that expected a plan also fails here, because its outcome is no error
      // code.
      EXPECT_EQ(coded ? coded->Code : plan.error().text(), c.outcome) << c.name;
      // The refusal keeps withoutNamespacesRefused() as its cause, so the reason is not lost
      // behind the general code.
      EXPECT_EQ(plan.error().firstCause().value_or(base::Error("")).text(), withoutNamespacesRefused().text());
      continue;
    }
    EXPECT_EQ(plan->UnderReaper ? "reaper" : "namespaces", c.outcome) << c.name;
    // The flag must be present exactly when the reaper is not used. A probe only tells what held
    // at that moment; the flag makes the helper itself insist on it in the real run.
    const auto flag = std::find(plan->Argv.begin(), plan->Argv.end(), "--require-namespaces");
    EXPECT_EQ(flag != plan->Argv.end(), !plan->UnderReaper) << c.name;
    if (flag != plan->Argv.end()) {
      // The flag directly follows the helper's path. Further back, after "--", it would be an
      // argument of the sandboxed command.
      EXPECT_EQ(*(flag - 1), helper) << c.name;
    }
  }
}

// A setuid bubblewrap, which its parent's death does not reach, runs under
// the reaper; a plain one does not need it.
TEST(CommandSandboxVectors, ASetuidBubblewrapRunsUnderTheReaper) {
  Sandbox box;
  // Both files have the same content and differ only in mode, 0755 against 04755, so the setuid
  // bit alone decides the result.
  for (const bool setuid : {false, true}) {
    const std::string bwrap = box.dir.join(setuid ? "bwrap-setuid" : "bwrap");
    testkit::writeFile(bwrap, "#!/bin/sh\nexit 0\n", setuid ? 04755 : 0755);
    // chmod is not subject to the umask, and the assertion stops the test if the bit cannot be
    // set; otherwise the setuid case could quietly test a plain file.
    ASSERT_EQ(::chmod(bwrap.c_str(), setuid ? 04755 : 0755), 0);
    CommandSandboxHelpers helpers = testing::realHelpers();
    helpers.Bubblewrap = bwrap;
    auto runner = SandboxCommandRunner::create(helpers, "bubblewrap", testing::smallConfig(true));
    ASSERT_TRUE(runner) << runner.error().text();
    const CommandSpec spec = box.spec({"true"});
    auto plan = runner->launch(*runner->validate(spec), spec, "/scratch");
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(plan->UnderReaper, setuid) << bwrap;
  }
}

// Command lines can be read by other processes on the host through /proc, so a caller's value may
// travel only in the options file.
TEST(CommandSandboxVectors, EnvironmentValuesStayOffTheCommandLine) {
  Sandbox box;
  // With false the plan includes the systemd-run prefix, so the search covers the longest form of
  // the command line.
  auto runner = SandboxCommandRunner::create(testing::realHelpers(), "bubblewrap", testing::smallConfig(false));
  ASSERT_TRUE(runner);
  CommandSpec spec = box.spec({"true"});
  spec.Environment = {{"API_TOKEN", "s3cret-value"}};
  auto plan = runner->launch(*runner->validate(spec), spec, "/scratch");
  ASSERT_TRUE(plan);
  for (const std::string& item : plan->Argv) EXPECT_EQ(item.find("s3cret-value"), std::string::npos) << item;
  // Items in the options file end with a NUL. The length is given because the literal contains
  // NULs: 9 bytes of name, 12 of value and 2 terminators make 23. This also proves that the value
  // was passed on and not just dropped.
  EXPECT_NE(plan->OptionsFile.find(std::string("API_TOKEN\0s3cret-value\0", 23)), std::string::npos);
}

TEST(CommandSandboxVectors, TimeLimitsFromTheWallClockLimit) {
  Sandbox box;
  auto runner = SandboxCommandRunner::create(testing::realHelpers(), "bubblewrap", testing::smallConfig(false));
  ASSERT_TRUE(runner);
  struct Case {
    std::chrono::nanoseconds timeout;
    std::string cpu;
    std::string runtime;
  };
  // The CPU limit is the timeout rounded up to whole seconds; the scope's limit is the whole
  // seconds plus one. For 500 ms both give 1 and for 1500 ms both give 2. The 300 s case tells
  // them apart: 300 and 301. The scope's limit is therefore always later than the wall limit, even
  // for whole seconds.
  for (const Case& c : {Case{std::chrono::milliseconds(500), "--cpu=1", "RuntimeMaxSec=1"},
                        Case{std::chrono::milliseconds(1500), "--cpu=2", "RuntimeMaxSec=2"},
                        Case{std::chrono::seconds(300), "--cpu=300", "RuntimeMaxSec=301"}}) {
    CommandSpec spec = box.spec({"true"});
    spec.Timeout = c.timeout;
    auto plan = runner->launch(*runner->validate(spec), spec, "/scratch");
    ASSERT_TRUE(plan);
    // Positions in the concatenated vector: kSystemdRun fills 0 to 22 with RuntimeMaxSec at 20,
    // then prlimit is at 23, --core at 24 and --cpu at 25. They hold only with the systemd-run
    // prefix, hence smallConfig(false) above.
    EXPECT_EQ(plan->Argv[20], c.runtime) << c.timeout.count();
    EXPECT_EQ(plan->Argv[25], c.cpu) << c.timeout.count();
  }
}

// Each altered set of helpers differs from the real ones in one field, so the expected message can
// be traced to that field. An empty path means that the helper was not found.
TEST(CommandSandboxVectors, CreationNeedsUsableHelpersAndLimits) {
  CommandSandboxHelpers missingScope = testing::realHelpers();
  missingScope.SystemdRun = "";
  CommandSandboxHelpers relative = testing::realHelpers();
  relative.Prlimit = "prlimit";
  CommandSandboxHelpers noReaper = testing::realHelpers();
  noReaper.Reaper = "";
  SandboxConfig noMemory = testing::smallConfig(false);
  noMemory.MemoryBytes = 0;
  struct Case {
    std::string name;
    CommandSandboxHelpers helpers;
    std::string backend;
    SandboxConfig config;
    std::string want;
  };
  // What is required depends on the choice: systemd-run is missed only when the runner must make
  // its own control group, and the same helpers pass with smallConfig(true). The reaper and
  // prlimit are demanded even there. A bare name such as "prlimit" is refused like a missing
  // helper, since it is not an absolute path.
  const Case cases[] = {
      {"ready", testing::realHelpers(), "bubblewrap", testing::smallConfig(false), ""},
      {"unknown backend", testing::realHelpers(), "chroot", testing::smallConfig(false),
       "command sandbox backend is unavailable"},
      {"no landlock helper", testing::realHelpers(), "landlock", testing::smallConfig(true),
       "command sandbox helper for landlock is unavailable"},
      // Nothing runs without the reaper, which ends what a command leaves.
      {"no reaper", noReaper, "bubblewrap", testing::smallConfig(true),
       "command sandbox helper quarnel-reaper is unavailable"},
      {"relative prlimit", relative, "bubblewrap", testing::smallConfig(true),
       "command sandbox helper prlimit is unavailable"},
      {"no systemd-run", missingScope, "bubblewrap", testing::smallConfig(false),
       "command sandbox helper systemd-run is unavailable"},
      {"no systemd-run needed", missingScope, "bubblewrap", testing::smallConfig(true), ""},
      {"zero memory", testing::realHelpers(), "bubblewrap", noMemory, "command sandbox limits are incomplete"},
  };
  for (const Case& c : cases) {
    auto runner = SandboxCommandRunner::create(c.helpers, c.backend, c.config);
    // An empty expected text means that creation succeeds.
    EXPECT_EQ(runner ? "" : runner.error().text(), c.want) << c.name;
  }
}

TEST(CommandSandboxVectors, HelpersComeOnlyFromAbsolutePathEntries) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir.join("rel"));
  testkit::writeFile(dir.join("rel/bwrap"), "#!/bin/sh\n", 0755);
  const std::string cwd = std::filesystem::current_path();
  // From this directory the relative entry "rel" would lead to the planted bwrap, so a search that
  // honoured relative entries would return it ahead of /usr/bin. The working directory belongs to
  // the whole process, so nothing else may depend on it meanwhile.
  std::filesystem::current_path(dir.path());
  CommandSandboxHelpers found = findCommandSandboxHelpers("rel::/nonexistent:/usr/bin");
  // Restored before the checks, so that later tests do not run from a temporary directory that is
  // about to be removed.
  std::filesystem::current_path(cwd);
  // These paths need bubblewrap and prlimit installed in /usr/bin on the test host.
  EXPECT_EQ(found.Bubblewrap, "/usr/bin/bwrap");
  EXPECT_EQ(found.Prlimit, "/usr/bin/prlimit");
  EXPECT_EQ(found.Landlock, "");
}

// The Landlock helper and the reaper are built and installed beside the
// program: taken from there first.
TEST(CommandSandboxVectors, HelpersBesideTheExecutableComeFirst) {
  // Pairs each program name with a reader for its field, so both helpers go through the same
  // checks.
  const std::vector<std::pair<std::string, std::function<std::string(const CommandSandboxHelpers&)>>> helpers = {
      {"quarnel-landlock-exec", [](const CommandSandboxHelpers& h) { return h.Landlock; }},
      {"quarnel-reaper", [](const CommandSandboxHelpers& h) { return h.Reaper; }},
  };
  for (const auto& [name, of] : helpers) {
    testkit::TempDir dir;
    // "self" and "path" hold a usable helper each; "plain" holds a file of the right name that
    // cannot be executed.
    for (const char* d : {"self", "path", "plain"}) std::filesystem::create_directories(dir.join(d));
    testkit::writeFile(dir.join("self/" + name), "#!/bin/sh\n", 0755);
    testkit::writeFile(dir.join("path/" + name), "#!/bin/sh\n", 0755);
    testkit::writeFile(dir.join("plain/" + name), "not executable", 0644);
    // The first argument is the search path, the second the program's own directory. Its own
    // directory wins when the helper there is executable. Otherwise the search path is used: when
    // the file lacks the execute bit, and when the directory is given as a relative path. With
    // neither, the result is empty, which create() then reports as an unavailable helper.
    EXPECT_EQ(of(findCommandSandboxHelpers(dir.join("path"), dir.join("self"))), dir.join("self/" + name));
    EXPECT_EQ(of(findCommandSandboxHelpers(dir.join("path"), dir.join("plain"))), dir.join("path/" + name));
    EXPECT_EQ(of(findCommandSandboxHelpers(dir.join("path"), "self")), dir.join("path/" + name));
    EXPECT_EQ(of(findCommandSandboxHelpers("/nonexistent", "")), "") << name;
  }
  // The reaper's own lookup gives the same empty result when nothing is found.
  EXPECT_EQ(findReaper("/nonexistent", ""), "");
}

}  // namespace
}  // namespace runnertools
