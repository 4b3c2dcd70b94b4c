// The form the agent runtime child takes: backend selection, the exact
// helper argument vectors, the metadata masks and the directory arguments.
#include "runner/runtime/process_sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "runnertools/bubblewrap_hardening.h"
#include "testkit/bubblewrap_options.h"
#include "testkit/scoped_env.h"
#include "testkit/table.h"
#include "testkit/testkit.h"

namespace runner::runtime {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Leads the refusals that carry the invalid code. The unavailable refusals use another code, so
// the tests spell those out in full.
const std::string kInvalidPrefix = "runtime_process_sandbox_invalid: ";

// The fixed options for workspace C, as the child sees them; /tmp may hold
// half the memory each of the run's commands may use.
Args fixedBubblewrapArguments(const std::string& c) {
  // The size is in bytes and passed as text: 2147483648 is 2 x 1024 x 1024 x 1024, or 2 GiB.
  Args args = testkit::bubblewrapBaseOptions("talvendo-runtime", "2147483648");
  // bwrap passes over a --ro-bind-try whose source does not exist, so this vector also serves a
  // host without that directory. The workspace uses plain --bind, which fails on a missing source.
  args.insert(args.end(),
              {"--ro-bind-try", "/opt/quarnel-agent-runner", "/opt/quarnel-agent-runner", "--bind", c, "/workspace"});
  return args;
}

// The fixed options, /dev's bounded /dev/shm and read-only rest, then
// /proc's protection (its masks follow the host: procfsProtection's own
// test has them) and the seccomp filter on descriptor 3.
Args hardenedBubblewrapArguments(const std::string& c) {
  Args args = fixedBubblewrapArguments(c);
  // bwrap applies these in order, and --size governs only the next --tmpfs, here 1 GiB for
  // /dev/shm. /dev is remounted last because the mount on /dev/shm has to be made first.
  // --remount-ro changes only the named mount, so /dev/shm stays writable.
  args.insert(args.end(), {"--size", "1073741824", "--tmpfs", "/dev/shm", "--remount-ro", "/dev"});
  for (const std::string& arg : runnertools::procfsProtection()) args.push_back(arg);
  // Descriptor 3 is the first after standard input, output and error. It fits the Bubblewrap test
  // below, which expects the filter to be the one inherited file.
  args.insert(args.end(), {"--seccomp", "3"});
  return args;
}

using testkit::concat;

// PATH is cut down to one temporary directory, so a helper installed on the host cannot change the
// outcome. Landlock is asked for twice, before and after its helper is written there, which shows
// that the lookup depends on what PATH holds at the time of the call.
TEST(SelectProcessSandbox, NormalisesTheNameAndFindsItsHelperOnPath) {
  testkit::TempDir bin;
  testkit::writeFile(bin.join("bwrap"), "#!/bin/sh\n", 0755);
  // Declared after bin and so destroyed before it: PATH stops naming the directory before the
  // directory goes.
  testkit::ScopedEnv path("PATH", bin.str());
  struct Case {
    // An empty wantError means that the selection must succeed. The refused rows leave wantPath
    // and wantKind blank, and the loop does not read them.
    std::string name, wantPath, wantKind, wantError;
  } cases[] = {
      {"bubblewrap", bin.join("bwrap"), "bubblewrap", ""},
      {" BubbleWrap\t", bin.join("bwrap"), "bubblewrap", ""},
      {"landlock", "", "",
       "runtime_process_sandbox_unavailable: hosted runner requires the Landlock helper for child-process isolation"},
      {"docker", "", "", "runtime_process_sandbox_unavailable: hosted runner process sandbox backend is unsupported"},
      {"", "", "", "runtime_process_sandbox_unavailable: hosted runner process sandbox backend is unsupported"},
  };
  for (const auto& c : cases) {
    auto selected = selectProcessSandbox(c.name);
    EXPECT_EQ(testkit::errorText(selected), c.wantError) << c.name;
    // A refusal has no value to dereference. The error comparison above has already failed the row
    // if the refusal was unexpected.
    if (selected) {
      EXPECT_EQ(selected->path, c.wantPath) << c.name;
      EXPECT_EQ(selected->kind, c.wantKind) << c.name;
    }
  }
  testkit::writeFile(bin.join("quarnel-landlock-exec"), "#!/bin/sh\n", 0755);
  auto landlock = MUST(selectProcessSandbox(" LandLock "));
  EXPECT_EQ(landlock.path, bin.join("quarnel-landlock-exec"));
  EXPECT_EQ(landlock.kind, "landlock");
}

// Owns a temporary directory for one test. Expected arguments are built from path(), not
// dir.str(), because the sandboxed forms carry the canonical directory and the two differ wherever
// the temporary directory is itself reached through a link.
struct Workspace {
  testkit::TempDir dir;
  std::string path() const { return testkit::real(dir.str()); }
};

// Without a processSandbox the command is run directly. The relative worktree is never created
// here and must come back unchanged, so this form neither resolves the path nor requires it to
// exist.
TEST(RuntimeCommand, PlainFormRunsTheCommandInTheWorktreeAsGiven) {
  auto form = MUST(runtimeCommand({.commandPath = "/opt/agent", .controlRoot = "/srv/c", .worktreePath = "rel/wt"}));
  EXPECT_EQ(form.program, "/opt/agent");
  EXPECT_TRUE(form.args.empty());
  EXPECT_EQ(form.dir, "rel/wt");
}

// One input is changed step by step and the changes add up: no socket, then a socket, then
// required namespaces, then a blank scratch. Moving a step alters what the later ones expect.
TEST(RuntimeCommand, LandlockFormNamesItsDirectories) {
  Workspace ws;
  fs::create_directory(ws.dir.join("real"));
  fs::create_directory_symlink(ws.dir.join("real"), ws.dir.join("link"));
  const std::string canonical = ws.path() + "/real";
  // The worktree is given through the link, while the expected --workspace and working directory
  // name its target, so the test passes only if the path is resolved.
  RuntimeCommandInput in{.commandPath = "/opt/agent",
                         .controlRoot = "/srv/control",
                         .processSandbox = {"/usr/local/bin/quarnel-landlock-exec", "landlock"},
                         .worktreePath = ws.dir.join("link"),
                         .scratch = "/tmp/scratch-1"};
  auto probe = MUST(runtimeCommand(in));
  EXPECT_EQ(probe.program, "/usr/local/bin/quarnel-landlock-exec");
  // With no socketPath there is no --control-socket pair. The "--" separates the helper's own
  // options from the command, so it must stand right before the program.
  EXPECT_EQ(probe.args, (Args{"--workspace", canonical, "--scratch", "/tmp/scratch-1", "--deny-entry", ".git",
                              "--deny-entry", ".talvendo", "--", "/opt/agent"}));
  EXPECT_EQ(probe.dir, canonical);

  // Setting the socket adds one pair, between the scratch directory and the first denied entry;
  // the rest of the vector stays as it was.
  in.socketPath = "/srv/control/execution-1.sock";
  auto coding = MUST(runtimeCommand(in));
  EXPECT_EQ(coding.args, (Args{"--workspace", canonical, "--scratch", "/tmp/scratch-1", "--control-socket",
                               "/srv/control/execution-1.sock", "--deny-entry", ".git", "--deny-entry", ".talvendo",
                               "--", "/opt/agent"}));

  // Only the first argument is checked, as this flag goes ahead of --workspace.
  in.requireNamespaces = true;
  EXPECT_EQ(MUST(runtimeCommand(in)).args.front(), "--require-namespaces");

  // A scratch of blanks counts as none. The refusal carries the unavailable code, not the invalid
  // one used for a bad workspace.
  in.scratch = "  ";
  EXPECT_EQ(testkit::errorText(runtimeCommand(in)),
            "runtime_process_sandbox_unavailable: hosted runtime scratch is unavailable");
}

// Which runs go under the reaper, and which Landlock helper is told to keep
// its namespaces: the helper's answer to its probe (stand-ins here) and the
// operator's opt-in decide for Landlock, the setuid bit for bubblewrap.
TEST(RuntimeLifetime, TheReaperWhereNoPidNamespaceEndsTheRun) {
  testkit::TempDir bin;
  // Writes a shell script that answers the probe in the given way and returns its path, so that a
  // table row can create its helper in place. Each row needs its own file name: the whole table is
  // built before the first row runs, and a shared name would leave only the last script.
  const auto stand = [&](const std::string& name, const std::string& probe, int mode) {
    testkit::writeFile(bin.join(name), "#!/bin/sh\n" + probe + "\n", mode);
    // The mode is set again after writing because the umask can strip bits at creation and a write
    // can clear the set-id bits. Without it the 04755 (setuid) and 02755 (setgid) rows could test
    // a plain 0755 file.
    EXPECT_EQ(::chmod(bin.join(name).c_str(), mode), 0);
    return bin.join(name);
  };
  struct Case {
    std::string name;
    ProcessSandbox sandbox;
    // The operator's opt-in to Landlock without namespaces. The same "echo none" answer gives the
    // reaper when this is true and an error when it is false; a helper that reports namespaces
    // needs no opt-in.
    bool allowed;
    std::string want;  // "reaper", "require namespaces", "neither" or the error
  };
  const Case cases[] = {
      {"plain", {}, false, "reaper"},
      {"bubblewrap", {stand("bwrap", "exit 0", 0755), "bubblewrap"}, false, "neither"},
      {"setuid bubblewrap", {stand("bwrap-setuid", "exit 0", 04755), "bubblewrap"}, false, "reaper"},
      {"setgid bubblewrap", {stand("bwrap-setgid", "exit 0", 02755), "bubblewrap"}, false, "reaper"},
      {"Landlock with namespaces", {stand("ll-ns", "echo namespaces", 0755), "landlock"}, false, "require namespaces"},
      {"Landlock without, allowed", {stand("ll-none", "echo none", 0755), "landlock"}, true, "reaper"},
      {"Landlock failing its probe, allowed", {stand("ll-fails", "exit 125", 0755), "landlock"}, true, "reaper"},
      {"Landlock without, not allowed",
       {stand("ll-none-refused", "echo none", 0755), "landlock"},
       false,
       "runtime_process_sandbox_unavailable: hosted runner process sandbox is not allowed without namespaces"},
  };
  for (const Case& c : cases) {
    const auto lifetime = runtimeLifetime(c.sandbox, c.allowed);
    // Folds the result into one word: an error gives its text, a success starts as "neither" and
    // is then renamed by its flags. No row wants "both", so a result with both flags set fails in
    // every row.
    std::string got = lifetime ? "neither" : testkit::errorText(lifetime);
    if (lifetime && lifetime->underReaper) got = "reaper";
    if (lifetime && lifetime->requireNamespaces) got = lifetime->underReaper ? "both" : "require namespaces";
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Three forms are built from one input while the workspace and the socket change in between. Each
// is compared as a whole vector, so an extra, missing or reordered mount fails the test.
TEST(RuntimeCommand, BubblewrapFormMasksMetadataAndBindsOnlyTheRunsSocket) {
  Workspace ws;
  // Here .git is a file, as in a linked git worktree, so its mask is /dev/null bound over it. The
  // .talvendo directory made later needs an empty tmpfs remounted read-only instead.
  testkit::writeFile(ws.dir.join(".git"), "gitdir: /elsewhere\n");
  const std::string c = ws.path();
  RuntimeCommandInput in{.commandPath = "/opt/quarnel-agent-runner/agent",
                         .controlRoot = "/srv/runner/control",
                         .processSandbox = {"/usr/bin/bwrap", "bubblewrap"},
                         .worktreePath = ws.dir.str()};
  auto probe = MUST(runtimeCommand(in));
  EXPECT_EQ(probe.program, "/usr/bin/bwrap");
  // The helper itself starts in "/"; the agent gets its working directory inside the sandbox,
  // through --chdir /workspace.
  EXPECT_EQ(probe.dir, "/");
  EXPECT_EQ(probe.inheritedFiles, Args{runnertools::bubblewrapSeccompFilter()});
  // .talvendo does not exist yet and so adds no mask. Without a socketPath, nothing of the control
  // root appears either.
  EXPECT_EQ(probe.args,
            concat(hardenedBubblewrapArguments(c), {"--ro-bind", "/dev/null", "/workspace/.git", "--chdir",
                                                    "/workspace", "--", "/opt/quarnel-agent-runner/agent"}));

  // Created between two calls on the same input: the next form must contain its mask, so entries
  // are looked up for each form.
  fs::create_directory(ws.dir.join(".talvendo"));
  in.socketPath = "/srv/runner/control/execution-1.sock";
  auto coding = MUST(runtimeCommand(in));
  // The masks come after the workspace bind they cover. The control root is rebuilt as empty
  // directories, parents first, and only the socket file is bound into it, so the root's other
  // contents stay out of the child's view.
  EXPECT_EQ(coding.args, concat(hardenedBubblewrapArguments(c), {"--ro-bind",
                                                                 "/dev/null",
                                                                 "/workspace/.git",
                                                                 "--tmpfs",
                                                                 "/workspace/.talvendo",
                                                                 "--remount-ro",
                                                                 "/workspace/.talvendo",
                                                                 "--dir",
                                                                 "/srv",
                                                                 "--dir",
                                                                 "/srv/runner",
                                                                 "--dir",
                                                                 "/srv/runner/control",
                                                                 "--ro-bind",
                                                                 "/srv/runner/control/execution-1.sock",
                                                                 "/srv/runner/control/execution-1.sock",
                                                                 "--chdir",
                                                                 "/workspace",
                                                                 "--",
                                                                 "/opt/quarnel-agent-runner/agent"}));

  // /tmp is already mounted by the fixed options, so only /tmp/runner-control gets a --dir, where
  // /srv/runner/control needed three.
  in.controlRoot = "/tmp/runner-control";
  in.socketPath = "/tmp/runner-control/execution-1.sock";
  auto underTmp = MUST(runtimeCommand(in));
  EXPECT_EQ(underTmp.args, concat(hardenedBubblewrapArguments(c),
                                  {"--ro-bind", "/dev/null", "/workspace/.git", "--tmpfs", "/workspace/.talvendo",
                                   "--remount-ro", "/workspace/.talvendo", "--dir", "/tmp/runner-control", "--ro-bind",
                                   "/tmp/runner-control/execution-1.sock", "/tmp/runner-control/execution-1.sock",
                                   "--chdir", "/workspace", "--", "/opt/quarnel-agent-runner/agent"}));
}

// The masks are runnertools::privateEntryMask's (tested there); the form
// reports their refusals with its own code, and a symbolic-link .git fails
// the whole form.
TEST(RuntimePrivateMask, RefusalsCarryTheFormsCode) {
  Workspace ws;
  const std::string c = ws.path();
  testkit::writeFile(ws.dir.join("file"), "x");
  // The relative target resolves beside the link, to a file that exists. The refusal is therefore
  // for being a link at all, not for dangling.
  fs::create_symlink("file", ws.dir.join("link"));
  EXPECT_EQ(MUST(runtimePrivateMask(c, "file")), (Args{"--ro-bind", "/dev/null", "/workspace/file"}));
  EXPECT_EQ(testkit::errorText(runtimePrivateMask(c, "link")),
            kInvalidPrefix + "private workspace metadata cannot be a symlink");
  // Added after the direct calls, to show that runtimeCommand returns the mask's refusal as its
  // own error and does not build a form without the mask.
  fs::create_symlink("file", ws.dir.join(".git"));
  EXPECT_EQ(testkit::errorText(runtimeCommand({.commandPath = "/x",
                                               .controlRoot = "/c",
                                               .processSandbox = {"/usr/bin/bwrap", "bubblewrap"},
                                               .worktreePath = c})),
            kInvalidPrefix + "private workspace metadata cannot be a symlink");
}

TEST(CanonicalRuntimeWorkspace, ResolvesLinksAndRequiresADirectory) {
  Workspace ws;
  fs::create_directory(ws.dir.join("real"));
  fs::create_directory_symlink("real", ws.dir.join("link"));
  testkit::writeFile(ws.dir.join("file"), "x");
  // The empty fallback turns an unexpected refusal into an ordinary mismatch, since no canonical
  // path is empty.
  EXPECT_EQ(canonicalRuntimeWorkspace(ws.dir.join("link")).value_or(""), ws.path() + "/real");
  // A missing path and a path to a file share the code but differ in message, so a caller can tell
  // them apart.
  EXPECT_EQ(testkit::errorText(canonicalRuntimeWorkspace(ws.dir.join("missing"))),
            kInvalidPrefix + "runtime workspace path is unavailable");
  EXPECT_EQ(testkit::errorText(canonicalRuntimeWorkspace(ws.dir.join("file"))),
            kInvalidPrefix + "runtime workspace must be a directory");
}

// The third row shows the cleaning: "//usr/./local/../x/" loses the doubled and trailing slashes
// and the ".", "local/.." cancels out, and /usr/x remains. /usr and /tmp are provided already and
// get no --dir, so the root /tmp yields nothing, while /run does need one.
TEST(RuntimeSandboxDirectoryArguments, SkipsWhatTheFixedOptionsProvide) {
  struct Case {
    std::string root;
    Args want;
  } cases[] = {
      {"/srv/runner/control", {"--dir", "/srv", "--dir", "/srv/runner", "--dir", "/srv/runner/control"}},
      {"/tmp/runner-control", {"--dir", "/tmp/runner-control"}},
      {"//usr/./local/../x/", {"--dir", "/usr/x"}},
      {"/run/user/0", {"--dir", "/run", "--dir", "/run/user", "--dir", "/run/user/0"}},
      {"/tmp", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(runtimeSandboxDirectoryArguments(c.root), c.want) << c.root;
}

}  // namespace
}  // namespace runner::runtime
