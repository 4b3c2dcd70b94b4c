// Every refusal before launch, with its code and message, from one valid
// specification changed one way per row.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "sandbox_fixture.h"
#include "testkit/table.h"

namespace runnertools {
namespace {

using testing::Sandbox;
using Row = testkit::Row<CommandSpec>;

// "code: message", so that one text names both.
base::Result<> coded(const base::Result<ValidatedCommand>& result) {
  // An accepted specification becomes a plain success, which the tables below write as an empty
  // expected text.
  if (result) return {};
  const auto* err = base::find<CommandRunnerError>(result.error());
  // An error without a CommandRunnerError in it still yields a text, but its "uncoded: " prefix
  // matches no expected row, so a refusal that loses its code fails the table.
  if (err == nullptr) return base::fail("uncoded: " + result.error().text());
  // These hold for every coded refusal, so they are checked here and not per row: the error's own
  // text is exactly the coded message, and a refused specification is not worth retrying. EXPECT
  // lets the row's own comparison still run.
  EXPECT_EQ(result.error().text(), err->Message);
  EXPECT_FALSE(err->Retryable);
  return base::fail(err->Code + ": " + err->Message);
}

// Names start at V100 so that each is four bytes long, which makes the byte total easy to work
// out: count * (4 + valueBytes). That holds for up to 900 variables, far above the seventeen used
// here.
std::map<std::string, std::string> variables(int count, size_t valueBytes = 1) {
  std::map<std::string, std::string> env;
  for (int i = 0; i < count; ++i) env["V" + std::to_string(100 + i)] = std::string(valueBytes, 'x');
  return env;
}

// Every test builds its rows as small edits of one valid specification and passes them to check().
// The directory layout made in SetUp supplies the real files and links that the path rows need, so
// a new row can rely on it.
class CommandSandboxValidation : public ::testing::Test {
 protected:
  void SetUp() override {
    // "elsewhere" lies beside the workspace and the runtime, inside neither, so a path that
    // resolves there has left both.
    std::filesystem::create_directories(box_.dir.join("elsewhere"));
    testkit::writeFile(box_.runtime + "/bin/tool", "#!/bin/sh\n", 0755);
    testkit::writeFile(box_.dir.join("elsewhere/tool"), "#!/bin/sh\n", 0755);
    // The link's own path is under the runtime root but its target is not: only a check of the
    // resolved path can refuse it.
    std::filesystem::create_symlink(box_.dir.join("elsewhere/tool"), box_.runtime + "/bin/escape");
    // The same trap for the working directory: "out" looks like a plain subdirectory of the
    // workspace and resolves outside it.
    std::filesystem::create_symlink(box_.dir.join("elsewhere"), box_.workspace + "/out");
    // The reverse case: a path outside the workspace that resolves into it. It must be accepted as
    // a workspace root, yet refused as a read-only root because of the overlap.
    std::filesystem::create_symlink(box_.workspace + "/sub", box_.dir.join("ws-link"));
    testkit::writeFile(box_.workspace + "/file", "x");
  }

  // Builds one runner and validates every row with it. Nothing is launched, so the rows name
  // programs such as /usr/no/such/tool without needing them to exist. Any change to the base
  // specification here affects all four tables.
  void check(const std::vector<Row>& rows) {
    auto runner = SandboxCommandRunner::create(testing::realHelpers(), "bubblewrap", testing::smallConfig(true));
    ASSERT_TRUE(runner);
    CommandSpec valid = box_.spec({"true"});
    // The runtime is a declared root in the base, so the PATH and executable rows can point into
    // it. Rows about roots replace this list.
    valid.ReadOnlyRoots = {box_.runtime};
    testkit::checkRows<CommandSpec>(valid, rows,
                                    [&](const CommandSpec& spec) { return coded(runner->validate(spec)); });
  }

  Sandbox box_;
};

TEST_F(CommandSandboxValidation, SpecificationLimitsAndNetwork) {
  // Limits sit at their edges: one nanosecond is enough of a timeout, zero is not. Modes are
  // trimmed before they are compared, so " deny " and a blank mode pass, but the comparison is
  // case-sensitive and "Deny" is refused.
  check({
      {"valid", [](CommandSpec&) {}, ""},
      {"empty argv first",
       [](CommandSpec& s) {
         // Two things are wrong at once here. The expected message names argv, which pins the
         // order of the checks: argv before limits.
         s.Argv.clear();
         s.Timeout = {};
       },
       "command_invalid: sandbox command argv is empty"},
      {"zero timeout", [](CommandSpec& s) { s.Timeout = {}; },
       "command_invalid: sandbox command limits are incomplete"},
      {"zero output", [](CommandSpec& s) { s.MaxOutputBytes = 0; },
       "command_invalid: sandbox command limits are incomplete"},
      {"one nanosecond", [](CommandSpec& s) { s.Timeout = std::chrono::nanoseconds(1); }, ""},
      {"blank mode", [](CommandSpec& s) { s.NetworkMode = " \t"; }, ""},
      {"padded deny", [](CommandSpec& s) { s.NetworkMode = " deny "; }, ""},
      {"unknown mode", [](CommandSpec& s) { s.NetworkMode = "host"; },
       "command_invalid: sandbox network mode is unsupported"},
      {"mode case", [](CommandSpec& s) { s.NetworkMode = "Deny"; },
       "command_invalid: sandbox network mode is unsupported"},
      {"pod writable", [](CommandSpec& s) { s.NetworkMode = "pod-policy"; },
       "command_invalid: pod-policy network requires a read-only workspace"},
      {"pod read-only",
       [](CommandSpec& s) {
         // Both fields have to change together: the row above shows that pod-policy with the
         // base's writable workspace is refused.
         s.NetworkMode = "pod-policy";
         s.WorkspaceReadOnly = true;
       },
       ""},
  });
}

TEST_F(CommandSandboxValidation, WorkspaceAndWorkingDirectory) {
  const std::string elsewhere = box_.dir.join("elsewhere");
  const std::string file = box_.workspace + "/file";
  const std::string link = box_.dir.join("ws-link");
  // Root refusals carry sandbox_invalid and working directory refusals command_invalid. An
  // uncleaned path such as "sub/../sub" is refused even though it stays inside, so the text must
  // already be in its normal form. The NUL row passes an explicit length, 5, because a string
  // built from the bare literal would stop at "sub" and be valid.
  check({
      {"padded root", [&](CommandSpec& s) { s.WorkspaceRoot = "  " + box_.workspace + "\n"; }, ""},
      {"empty root", [](CommandSpec& s) { s.WorkspaceRoot = "  "; },
       "sandbox_invalid: sandbox workspace root is invalid"},
      {"missing root", [&](CommandSpec& s) { s.WorkspaceRoot = box_.dir.join("missing"); },
       "sandbox_invalid: sandbox workspace root is unavailable"},
      {"file root", [&](CommandSpec& s) { s.WorkspaceRoot = file; },
       "sandbox_invalid: sandbox workspace root must be a directory"},
      {"linked root", [&](CommandSpec& s) { s.WorkspaceRoot = link; }, ""},
      {"subdirectory", [](CommandSpec& s) { s.WorkingDirectory = "sub"; }, ""},
      {"uncleaned", [](CommandSpec& s) { s.WorkingDirectory = "sub/../sub"; },
       "command_invalid: sandbox working directory escapes the workspace"},
      {"trailing slash", [](CommandSpec& s) { s.WorkingDirectory = "sub/"; },
       "command_invalid: sandbox working directory escapes the workspace"},
      {"absolute", [&](CommandSpec& s) { s.WorkingDirectory = elsewhere; },
       "command_invalid: sandbox working directory escapes the workspace"},
      {"parent", [](CommandSpec& s) { s.WorkingDirectory = ".."; },
       "command_invalid: sandbox working directory escapes the workspace"},
      {"climbing", [](CommandSpec& s) { s.WorkingDirectory = "../elsewhere"; },
       "command_invalid: sandbox working directory escapes the workspace"},
      {"nul", [](CommandSpec& s) { s.WorkingDirectory = std::string("sub\0x", 5); },
       "command_invalid: sandbox working directory escapes the workspace"},
      {"missing", [](CommandSpec& s) { s.WorkingDirectory = "nope"; },
       "command_invalid: sandbox working directory is unavailable"},
      {"a file", [](CommandSpec& s) { s.WorkingDirectory = "file"; },
       "command_invalid: sandbox working directory is unavailable"},
      {"link out", [](CommandSpec& s) { s.WorkingDirectory = "out"; },
       "command_invalid: sandbox working directory escapes the workspace"},
  });
}

TEST_F(CommandSandboxValidation, ReadOnlyRoots) {
  const std::string rt = box_.runtime;
  // The bound counts entries as given: seventeen copies of one directory are refused although they
  // name a single root. Overlap is refused in both directions, for a root inside the workspace and
  // for one that contains it, and after links are resolved. A regular file may be a root; a device
  // may not.
  check({
      {"sixteen", [&](CommandSpec& s) { s.ReadOnlyRoots.assign(16, rt); }, ""},
      {"seventeen", [&](CommandSpec& s) { s.ReadOnlyRoots.assign(17, rt); },
       "command_invalid: sandbox read-only roots exceed their bound"},
      {"relative", [](CommandSpec& s) { s.ReadOnlyRoots = {"runtime"}; },
       "command_invalid: sandbox read-only root is invalid"},
      {"uncleaned", [&](CommandSpec& s) { s.ReadOnlyRoots = {rt + "/"}; },
       "command_invalid: sandbox read-only root is invalid"},
      {"missing", [&](CommandSpec& s) { s.ReadOnlyRoots = {rt + "/missing"}; },
       "command_unavailable: sandbox read-only root is unavailable"},
      {"a file", [&](CommandSpec& s) { s.ReadOnlyRoots = {rt + "/bin/tool"}; }, ""},
      {"a device", [](CommandSpec& s) { s.ReadOnlyRoots = {"/dev/null"}; },
       "command_unavailable: sandbox read-only root is unavailable"},
      {"the workspace", [&](CommandSpec& s) { s.ReadOnlyRoots = {box_.workspace}; },
       "command_invalid: sandbox read-only root overlaps the workspace"},
      {"inside", [&](CommandSpec& s) { s.ReadOnlyRoots = {box_.workspace + "/sub"}; },
       "command_invalid: sandbox read-only root overlaps the workspace"},
      {"around", [&](CommandSpec& s) { s.ReadOnlyRoots = {box_.dir.str()}; },
       "command_invalid: sandbox read-only root overlaps the workspace"},
      {"linked into", [&](CommandSpec& s) { s.ReadOnlyRoots = {box_.dir.join("ws-link")}; },
       "command_invalid: sandbox read-only root overlaps the workspace"},
  });
}

TEST_F(CommandSandboxValidation, Environment) {
  const std::string rt = box_.runtime;
  // The inner lambda captures the map by value, since it runs inside check(), after this call's
  // parameter is gone.
  const auto with = [](std::map<std::string, std::string> env) {
    return [env](CommandSpec& s) { s.Environment = env; };
  };
  // Four variables of 4 + 32764 bytes: 131072 in all.
  auto atBound = variables(4, 32764);
  auto overBound = atBound;
  // One more byte makes 131073 in total. The changed value is 32765 bytes, still below the 32768
  // allowed for one value, so only the total bound can refuse it.
  overBound.begin()->second += "x";
  const std::string invalidValue = "command_invalid: sandbox environment contains an invalid value";
  const std::string outside = "command_invalid: sandbox PATH contains an entry outside the sandbox";
  // Names may have 128 bytes (one letter and 127 more) and values 32768. A bad PATH has its own
  // message, even when empty, while lower-case "path" is judged as an ordinary name and fails as
  // one. PATH entries are matched by whole path components: the root's path with an "x" appended
  // shares its prefix but is not under it.
  check({
      {"sixteen", with(variables(16)), ""},
      {"seventeen", with(variables(17)), "command_invalid: sandbox environment exceeds its bound"},
      {"bytes at bound", with(atBound), ""},
      {"bytes over bound", with(overBound), "command_invalid: sandbox environment exceeds its byte bound"},
      {"longest value", with({{"V", std::string(32768, 'x')}}), ""},
      {"value too long", with({{"V", std::string(32769, 'x')}}), invalidValue},
      {"empty value", with({{"V", ""}}), invalidValue},
      {"nul value", with({{"V", std::string("a\0b", 3)}}), invalidValue},
      {"lower case", with({{"Foo", "x"}}), invalidValue},
      {"leading digit", with({{"1FOO", "x"}}), invalidValue},
      {"longest name", with({{"A" + std::string(127, 'B'), "x"}}), ""},
      {"name too long", with({{"A" + std::string(128, 'B'), "x"}}), invalidValue},
      {"HOME", with({{"HOME", "/x"}}), invalidValue},
      {"network", with({{"TALVENDO_SANDBOX_NETWORK", "host"}}), invalidValue},
      {"own Git guard", with({{"GIT_ASKPASS", "/workspace/pass"}}), invalidValue},
      {"locale", with({{"LC_ALL", "C"}}), ""},
      {"LD_ prefix", with({{"LD_BIND_NOW", "1"}}), invalidValue},
      {"DYLD_ prefix", with({{"DYLD_INSERT_LIBRARIES", "x"}}), invalidValue},
      {"denied GIT_SSH_COMMAND", with({{"GIT_SSH_COMMAND", "ssh"}}), invalidValue},
      {"denied TMPDIR", with({{"TMPDIR", "/tmp"}}), invalidValue},
      {"lower path is a name", with({{"path", "/usr/bin"}}), invalidValue},
      {"PATH system", with({{"PATH", "/usr/local/bin:/usr/bin:/bin"}}), ""},
      {"PATH root", with({{"PATH", rt + ":" + rt + "/bin"}}), ""},
      {"PATH eight", with({{"PATH", "/bin:/bin:/bin:/bin:/bin:/bin:/bin:/bin"}}), ""},
      {"PATH nine", with({{"PATH", "/bin:/bin:/bin:/bin:/bin:/bin:/bin:/bin:/bin"}}), outside},
      {"PATH empty", with({{"PATH", ""}}), outside},
      {"PATH empty entry", with({{"PATH", "/bin::/usr/bin"}}), outside},
      {"PATH relative", with({{"PATH", "bin"}}), outside},
      {"PATH uncleaned", with({{"PATH", "/usr/bin/"}}), outside},
      {"PATH sbin", with({{"PATH", "/usr/sbin"}}), outside},
      {"PATH root prefix only", with({{"PATH", rt + "x"}}), outside},
      {"PATH climbing", with({{"PATH", rt + "/../elsewhere"}}), outside},
  });
}

TEST_F(CommandSandboxValidation, Executable) {
  const std::string rt = box_.runtime;
  // Replaces the whole argv. The name is captured by value because the edit runs later than this
  // call.
  const auto argv0 = [](std::string name) { return [name](CommandSpec& s) { s.Argv = {name, "arg"}; }; };
  const std::string foreign = "command_unavailable: absolute sandbox executables must come from the isolated runtime";
  // A program under /usr or /bin is accepted without a look at the host's disk, but one in a
  // read-only root must exist and resolve inside that root. The prefix must end at a component, so
  // "/usrx/tool" is foreign, and "/usr/../etc/tool" does not count as under /usr. Workspace
  // programs are accepted by relative path, not by absolute path.
  check({
      {"bare name", argv0("python3"), ""},
      {"relative path", argv0("./build.sh"), ""},
      {"blank", argv0(" "), "command_invalid: sandbox executable is invalid"},
      {"nul", argv0(std::string("a\0b", 3)), "command_invalid: sandbox executable is invalid"},
      {"under /usr", argv0("/usr/no/such/tool"), ""},
      {"under /bin", argv0("/bin/sh"), ""},
      {"/usr prefix only", argv0("/usrx/tool"), foreign},
      {"outside", argv0(box_.dir.join("elsewhere/tool")), foreign},
      {"climbing out of /usr", argv0("/usr/../etc/tool"), foreign},
      {"in a root", argv0(rt + "/bin/tool"), ""},
      {"missing in a root", argv0(rt + "/bin/missing"), "command_unavailable: sandbox executable is unavailable"},
      {"link out of its root", argv0(rt + "/bin/escape"),
       "command_unavailable: sandbox executable escapes its verified runtime"},
      {"workspace program", argv0(box_.workspace + "/tool"), foreign},
  });
}

}  // namespace
}  // namespace runnertools
