// The program's front door, run as a user runs it.
#include <gtest/gtest.h>

#include "testkit/binary.h"
#include "testkit/testkit.h"

namespace {

using testkit::runBinary;

// Starts the built binary once per case and compares exit codes and output streams. The tests
// cover usage errors, help and version, and the mode in which an environment variable turns the
// program into Git's credential prompt helper. In that mode the arguments are prompt text rather
// than commands, so the last test repeats command lines that would otherwise be parsed.
TEST(Root, ExitCodesAndErrorLines) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // exact standard error
  };
  // The verbose and quiet conflict exits 2 wherever the flags stand, even bundled as -vq; unknown
  // commands and flags exit 1.
  const Case cases[] = {
      {{"-v", "-q", "configure"}, 2, "Error: --verbose and --quiet are mutually exclusive\n"},
      {{"configure", "-q", "--verbose"}, 2, "Error: --verbose and --quiet are mutually exclusive\n"},
      {{"-vq"}, 2, "Error: --verbose and --quiet are mutually exclusive\n"},
      {{"nosuch"}, 1, "Error: unknown command \"nosuch\" for \"quarnel-sabrel\"\n"},
      {{"--bogus"}, 1, "Error: unknown flag: --bogus\n"},
      {{"configure", "--version"}, 1, "Error: unknown flag: --version\n"},
  };
  for (const auto& c : cases) {
    auto r = runBinary(c.args);
    // The first argument labels a failure, so every case here needs at least one.
    EXPECT_EQ(r.exitCode, c.code) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

TEST(Root, HelpAndVersion) {
  auto version = runBinary({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // Only the text around the commit is compared, since the commit differs between builds.
  EXPECT_TRUE(version.out.starts_with("quarnel-sabrel version 0.1.0 (commit ")) << version.out;
  EXPECT_TRUE(version.out.ends_with(")\n"));
  EXPECT_EQ(version.err, "");

  // The empty list is the bare program, which must print help and exit 0 like the explicit flags.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"-v", "--help"}, {"configure", "-h"}}) {
    auto help = runBinary(args);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("--verbose"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("version 0.1.0"), std::string::npos);  // -v is never the version flag
    EXPECT_EQ(help.err, "");
  }
}

TEST(Root, GitAskPassModeAnswersBeforeAnyParsing) {
  const std::map<std::string, std::optional<std::string>> on = {
      {"TALVENDO_GIT_ASKPASS_MODE", "1"},
      {"TALVENDO_GIT_ASKPASS_USERNAME", "x-access-token"},
      {"TALVENDO_GIT_ASKPASS_TOKEN", "s3cret"},
  };
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Only the username prompt gets the username; the other cases, even no argument at all, get the
  // token. The last one would be a usage error in normal mode, so its answer shows that no flag
  // was parsed.
  const Case cases[] = {
      {{"Username for 'https://github.com': "}, "x-access-token\n"},
      {{"Password for 'https://x-access-token@github.com': "}, "s3cret\n"},
      {{}, "s3cret\n"},
      {{"runner", "serve"}, "s3cret\n"},
      {{"-v", "-q", "--no-such-flag"}, "s3cret\n"},
  };
  for (const auto& c : cases) {
    auto r = runBinary(c.args, {.env = on});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // A closed standard output is a failure, and still nothing is printed.
  auto closed = runBinary({"Password: "}, {.env = on, .closeStdout = true});
  EXPECT_EQ(closed.exitCode, 1);
  EXPECT_EQ(closed.err, "");
  // Any other mode value leaves the command tree in charge.
  auto off = runBinary({"Password: "}, {.env = {{"TALVENDO_GIT_ASKPASS_MODE", "true"}}});
  // With the mode set to "true" rather than "1", the prompt text is taken for a command name and
  // refused.
  EXPECT_EQ(off.exitCode, 1);
  EXPECT_TRUE(off.err.starts_with("Error: unknown command")) << off.err;
}

}  // namespace
