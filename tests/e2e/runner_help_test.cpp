// The `runner` tree as a user meets it: every command's help (short and long
// texts, flag names, types, defaults, required marks) and the refusals of
// the command line before a command does anything, and which commands exit
// 10 or 11 for an unreadable configuration or a missing token.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "testkit/binary.h"
#include "testkit/testkit.h"

namespace {

using testkit::runBinary;

// Runs of blanks and line breaks as one blank, so a help line reads the same
// whether the library wrapped it after a long flag name or not.
std::string collapsed(const std::string& text) {
  // Only blanks and line breaks count as blank here; a tab is copied as it is. "a  \n  b\n"
  // becomes "a b ": one blank between the words and one left at the end.
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n';
    // The empty test drops blanks at the start, and the other test drops a blank that follows a
    // blank. A final line break therefore survives as one trailing blank, which the searches for "
    // text " below rely on when the text comes last.
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  return out;
}

// The long flag names the help lists, as "--name".
std::set<std::string> flagNames(const std::string& help) {
  // The pattern wants exactly two blanks, an optional one-letter form with its comma, then the
  // captured long name. "  -v,--verbose Enable" yields "--verbose". A "--name" mentioned inside a
  // help text, or on a continuation line indented further, does not match, so it is not taken for
  // a flag. It is static so that the expression is compiled once.
  static const std::regex kFlagLine(R"(^  (?:-[a-z],)?(--[a-z-]+))");
  std::set<std::string> names;
  std::istringstream lines(help);
  // Works line by line, so it needs the output as printed: collapsed() removes the line breaks and
  // with them the column that marks a flag.
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    // The match points into `line`, so the name has to be copied into the set before the next
    // getline overwrites it. A name listed twice counts once.
    if (std::regex_search(line, m, kFlagLine)) names.insert(m[1]);
  }
  return names;
}

// Joins words with single blanks, for failure messages only. Nothing is quoted, so an argument
// that is itself a blank cannot be told apart in the result.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Each command is checked from two sides: its own help must hold the expected texts and exactly
// the expected flag names, and the help of the group above must list it. A new command or flag
// therefore needs an entry in these tables.
TEST(RunnerHelp, ListsEveryCommandAndFlagWithItsTexts) {
  struct Case {
    std::vector<std::string> path;  // below "runner"; empty for the group itself
    std::string shortHelp;
    std::string longHelp;              // "" when the command has none
    // The name is cut off at the first blank and compared with flagNames(), so an entry has to
    // start with the long name, not with a "-x," short form.
    std::vector<std::string> flags;  // each "--name TYPE [REQUIRED] help", the command's own flags only
  };
  // Texts that several `environment` commands share word for word. `image` leaves out the flag
  // name and the REQUIRED mark because its two users put them in front.
  const std::string probe = "--probe-timeout DURATION Bound for each trusted toolchain probe (default 10s, maximum 2m)";
  const std::string image = "Reviewed Agent Runner OCI manifest digest";
  const std::string manifest = "--manifest TEXT REQUIRED Absolute path to the canonical runtime environment manifest";
  const std::string bundles = "--bundle-root TEXT REQUIRED Absolute root containing only immutable dependency bundles";
  // Entries are compared with collapsed output, so they must be written with single blanks
  // wherever the real help may align or wrap. The first case has an empty path and stands for
  // `runner` itself, whose parent is the program's top-level help.
  const Case cases[] = {
      {{},
       "Run provider-blind local coding workspaces",
       "Register local Git repositories and serve provider-blind coding assignments. The runner uses local Git "
       "objects only and never gives an agent GitHub or GitLab credentials.",
       {}},
      {{"repositories"}, "Manage the local provider-neutral repository registry", "", {}},
      {{"repositories", "add"},
       "Register a local Git repository under an opaque Talvendo UUID",
       "",
       {"--delivery-binding-key TEXT Opaque trusted Git-delivery binding key",
        "--delivery-remote TEXT Local Git remote name used only by the trusted parent"}},
      {{"repositories", "list"},
       "List registered repository UUIDs with paths redacted by default",
       "",
       {"--verbose-paths Show local paths in this terminal only"}},
      {{"status"},
       "Show path-redacted runner, assignment, and outbox state",
       "",
       {"--check First read every page of the state database and fail when it is damaged"}},
      {{"drain"},
       "Stop a registered Sabrel instance from claiming new work",
       "",
       {"--reason TEXT Bounded provider-neutral drain reason (default \"operator requested drain\")"}},
      {{"serve"},
       "Register, recover, heartbeat, and claim local coding assignments",
       "",
       {"--group TEXT REQUIRED Sabrel runner group UUID", "--max-concurrency INT Maximum concurrent assignments (1-64)",
        "--claim-interval DURATION No-work claim interval (default 5s)",
        "--claim-interval-max DURATION Longest no-work claim interval the idle backoff reaches (default 60s)",
        "--runtime-command TEXT Fixed agent runtime executable (default quarnel-agent-runner)",
        "--runtime-timeout DURATION Maximum child runtime duration (default 1h)",
        "--delivery-only Serve trusted Git delivery only: never claim coding assignments, require no agent runtime"}},
      {{"integration-test-worker"},
       "Run one Kubernetes-isolated deterministic integration test",
       "",
       {"--config TEXT Read-only integration-test worker configuration file",
        "--secret TEXT One-attempt integration-test credential file",
        "--workspace TEXT Read-only standalone source snapshot",
        "--result TEXT Bounded secretless Kubernetes termination result (default \"/dev/termination-log\")"}},
      {{"environment-builder"},
       "Build and verify immutable coding environments in the trusted parent",
       "",
       {"--group TEXT REQUIRED Runner group UUID whose environment requests may be claimed",
        "--config TEXT REQUIRED Absolute trusted environment-builder configuration path",
        "--lease-seconds INT Environment build lease duration (default 300)",
        "--heartbeat-interval DURATION Environment build heartbeat interval (default one third of lease)",
        "--claim-interval DURATION No-work environment build claim interval (default 5s)"}},
      {{"environment"},
       "Build and verify immutable coding-runner environments",
       "Generate and verify provider-neutral runtime, repository-lock, and dependency-bundle manifests. Package "
       "installation belongs to a trusted image build and is never performed by this command.",
       {}},
      {{"environment", "build"},
       "Generate canonical manifests from materialized dependency bytes",
       "",
       {"--spec TEXT REQUIRED Absolute path to the trusted environment build JSON", probe,
        "--architecture TEXT Override the target architecture from the image build",
        "--agent-runner-image-digest TEXT Override the reviewed Agent Runner OCI manifest digest"}},
      {{"environment", "extend"},
       "Extend a verified base environment with one dependency bundle",
       "",
       {"--spec TEXT REQUIRED Absolute path to the trusted environment extension JSON", probe,
        "--environment-id TEXT Override the derived environment identifier",
        "--base-manifest-digest TEXT Override the reviewed base runtime manifest digest",
        "--agent-runner-image-digest TEXT Override the reviewed Agent Runner OCI manifest digest"}},
      {{"environment", "verify"},
       "Verify an image-owned runtime environment and print safe evidence",
       "",
       {manifest, probe, bundles, "--agent-runner-image-digest TEXT REQUIRED " + image,
        "--repository-root TEXT Optional checked-out repository root whose lock bytes must match",
        "--lock-digest TEXT Exact admitted repository-lock digest (required with repository-root)"}},
      {{"environment", "project"},
       "Project one exact dependency bundle into a verified worktree",
       "",
       {manifest, bundles, "--agent-runner-image-digest TEXT REQUIRED " + image,
        "--workspace-root TEXT REQUIRED Absolute checked-out worktree root receiving image-owned projections",
        "--lock-digest TEXT REQUIRED Exact admitted repository-lock digest"}},
      {{"registry-session"}, "Manage trusted short-lived registry sessions", "", {}},
      {{"registry-session", "azure-refresh"},
       "Refresh one managed ACR dockerconfig Secret with workload identity",
       "",
       {"--registry TEXT REQUIRED Exact Azure Container Registry login server",
        "--namespace TEXT REQUIRED Namespace containing the pre-created registry Secret",
        "--secret TEXT REQUIRED Pre-created managed dockerconfig Secret name"}},
  };
  // Every command of the group takes the root's and the group's own flags.
  const std::vector<std::string> inherited = {
      "-v,--verbose Enable debug-level logging", "-q,--quiet Suppress info logging (errors only)",
      "--state-db TEXT Private runner SQLite database (default ~/.config/quarnel-sabrel/runner.db, or "
      "$XDG_CONFIG_HOME/quarnel-sabrel/runner.db)",
      "--worktree-root TEXT Private root for isolated assignment worktrees",
      "--allowed-root TEXT Canonical root containing repositories (repeatable)"};
  // The order of the cases does not matter: each one starts the binary afresh, once for its own
  // help and once for its parent's.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"runner"};
    args.insert(args.end(), c.path.begin(), c.path.end());
    // Taken before "--help" is added, so that failures name the command alone.
    const std::string name = joined(args);
    args.push_back("--help");
    auto r = runBinary(args);
    EXPECT_EQ(r.exitCode, 0) << name;
    EXPECT_EQ(r.err, "") << name;
    // Checked on the raw output, because the line break right after the short text proves that the
    // first line holds nothing else. Collapsing would hide that.
    EXPECT_TRUE(r.out.starts_with(c.shortHelp + "\n")) << name << "\n" << r.out;
    const std::string help = collapsed(r.out);
    // An empty text would be found in any help, so there is nothing to check for commands without
    // a long one.
    if (!c.longHelp.empty()) {
      EXPECT_NE(help.find(c.longHelp), std::string::npos) << name << "\n" << r.out;
    }
    // Starts with the names every command shows and grows by the command's own flags below. --help
    // is expected by name only; the wording of the other five is checked through `inherited`.
    std::set<std::string> want = {"--help", "--verbose", "--quiet", "--state-db", "--worktree-root", "--allowed-root"};
    // The surrounding blanks make the entry match as whole words: the flag name cannot be the tail
    // of a longer word, nor the help text stop in the middle of one.
    for (const auto& flag : inherited) EXPECT_NE(help.find(" " + flag + " "), std::string::npos) << name << ": " << flag;
    for (const auto& flag : c.flags) {
      // The added blank lets an entry match even if it ends the output. "--max-concurrency INT
      // Maximum concurrent assignments (1-64)" is found only with its type and range unchanged.
      EXPECT_NE((help + " ").find(" " + flag + " "), std::string::npos) << name << ": " << flag << "\n" << r.out;
      // "--group TEXT REQUIRED Sabrel runner group UUID" adds "--group"; a switch such as "--check
      // First read..." adds "--check" in the same way.
      want.insert(flag.substr(0, flag.find(' ')));
    }
    // The searches above would not notice an extra flag; comparing the whole sets does. It also
    // catches a name missing from the list of flags.
    EXPECT_EQ(flagNames(r.out), want) << name;

    // The group above lists the command with its short help.
    std::vector<std::string> parent(args.begin(), args.end() - 2);
    // `args` still ends in "--help", so cutting two words removes that and the command's own name.
    // {"runner", "serve", "--help"} leaves {"runner"}, and {"runner", "--help"} leaves nothing,
    // which asks the program itself for help.
    parent.push_back("--help");
    const std::string listing = collapsed(runBinary(parent).out);
    // The word before "--help" is the command's own name, so `runner environment build` is looked
    // up as " build Generate canonical manifests ... ".
    const std::string entry = " " + args[args.size() - 2] + " " + c.shortHelp + " ";
    // No blank is added to the listing here: a command listed last matches through the trailing
    // blank that collapsed() keeps of the final line break.
    EXPECT_NE(listing.find(entry), std::string::npos) << joined(parent) << " lists" << entry;
  }
}

// A refusal has to show in four places at once: the exit code, the exact error text, an empty
// standard output and an untouched directory.
TEST(RunnerHelp, CommandLineRefusalsComeBeforeTheCommandRuns) {
  struct Case {
    std::vector<std::string> args;  // after "runner"
    int code;
    std::string err;  // exact standard error
  };
  // Where a command has several required flags, a case gives all but one, so the message must name
  // the one left out: `environment project` gets four of its five and is asked for --lock-digest.
  // The second --version case supplies --group, so a missing flag cannot be what refuses it. Code
  // 2 belongs to the clash of -v and -q; the other refusals here exit 1.
  const Case cases[] = {
      {{"--version"}, 1, "Error: unknown flag: --version\n"},
      {{"serve", "--version", "--group", "g"}, 1, "Error: unknown flag: --version\n"},
      {{"nosuch"}, 1, "Error: unknown command \"nosuch\" for \"quarnel-sabrel runner\"\n"},
      // Required flags, each command that has them.
      {{"serve"}, 1, "Error: --group is required\n"},
      {{"environment-builder", "--config", "/c"}, 1, "Error: --group is required\n"},
      {{"environment-builder", "--group", "g"}, 1, "Error: --config is required\n"},
      {{"environment", "build"}, 1, "Error: --spec is required\n"},
      {{"environment", "extend"}, 1, "Error: --spec is required\n"},
      {{"environment", "verify", "--manifest", "/m", "--bundle-root", "/b"},
       1,
       "Error: --agent-runner-image-digest is required\n"},
      {{"environment", "project", "--manifest", "/m", "--bundle-root", "/b", "--agent-runner-image-digest", "d",
        "--workspace-root", "/w"},
       1,
       "Error: --lock-digest is required\n"},
      {{"registry-session", "azure-refresh", "--registry", "r", "--namespace", "n"}, 1, "Error: --secret is required\n"},
      // An unknown flag or a stray argument is named before a missing
      // required flag.
      {{"serve", "--bogus"}, 1, "Error: unknown flag: --bogus\n"},
      {{"serve", "stray"}, 1, "Error: unknown command \"stray\" for \"quarnel-sabrel runner serve\"\n"},
      {{"environment", "build", "stray"},
       1,
       "Error: unknown command \"stray\" for \"quarnel-sabrel runner environment build\"\n"},
      {{"registry-session", "azure-refresh", "stray"},
       1,
       "Error: unknown command \"stray\" for \"quarnel-sabrel runner registry-session azure-refresh\"\n"},
      // Positional arguments where none are taken, and the one command that
      // takes two.
      {{"status", "stray"}, 1, "Error: unknown command \"stray\" for \"quarnel-sabrel runner status\"\n"},
      {{"integration-test-worker", "stray"},
       1,
       "Error: unknown command \"stray\" for \"quarnel-sabrel runner integration-test-worker\"\n"},
      {{"repositories", "add", "one"}, 1, "Error: accepts 2 arg(s), received 1\n"},
      {{"repositories", "add", "one", "two", "three"}, 1, "Error: accepts 2 arg(s), received 3\n"},
      // A value flag at the end of the line has no value.
      {{"serve", "--group"}, 1, "Error: flag needs an argument: --group\n"},
      {{"drain", "--reason"}, 1, "Error: flag needs an argument: --reason\n"},
      {{"serve", "--group", "g", "--max-concurrency"}, 1, "Error: flag needs an argument: --max-concurrency\n"},
      {{"status", "-v", "-q"}, 2, "Error: --verbose and --quiet are mutually exclusive\n"},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so that a file left by one command cannot fail the check of
    // the next.
    testkit::TempDir home;
    std::vector<std::string> args = {"runner"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The configuration home is a path inside `home` that does not exist yet, so even creating
    // that directory makes `home` non-empty. An API key is supplied so that a missing token cannot
    // be what stops the command.
    auto r = runBinary(args, {.env = {{"XDG_CONFIG_HOME", home.join("config")},
                                      {"QUARNEL_API_KEY", "api-key-1"},
                                      {"QUARNEL_API_KEY_FILE", std::nullopt}}});
    EXPECT_EQ(r.exitCode, c.code) << joined(args);
    // Compared as a whole, so a log line or a usage text printed beside the error fails the case
    // too.
    EXPECT_EQ(r.err, c.err) << joined(args);
    EXPECT_EQ(r.out, "") << joined(args);
    // Nothing ran: no configuration directory, state database or key.
    EXPECT_TRUE(std::filesystem::is_empty(home.path())) << joined(args);
  }
}

TEST(RunnerHelp, AValueFlagGivenTwiceKeepsItsLastValue) {
  testkit::TempDir home;
  const std::string first = home.join("first.db");
  const std::string last = home.join("last.db");
  // The flag belongs to the group but is accepted on both sides of the command name. The two
  // places must fill one value, with the later one winning.
  auto r = runBinary({"runner", "--state-db", first, "status", "--state-db", last},
                     {.env = {{"XDG_CONFIG_HOME", home.join("config")}}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // `status` creates the database it is pointed at, so the file that exists shows which value was
  // used.
  EXPECT_TRUE(std::filesystem::exists(last));
  EXPECT_FALSE(std::filesystem::exists(first));

  // Both values now follow the command name. last.db is already there from the first run, so its
  // presence would prove nothing; only the absence of first.db is checked.
  auto again = runBinary({"runner", "status", "--state-db", first, "--state-db", last},
                         {.env = {{"XDG_CONFIG_HOME", home.join("config")}}});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_FALSE(std::filesystem::exists(first));
}

// The order under test is configuration first, then token. A command that reads neither must get
// past a broken configuration to its own refusal.
TEST(RunnerExitCodes, ConfigurationBeforeCredentialAndOnlyWhereRead) {
  struct Case {
    std::vector<std::string> args;  // after "runner"; "{dir}" stands for the test's directory
    // Selects the content of config.json: "{bad" when true, which cannot be decoded, or "{}" when
    // false, which is valid but holds no api_key.
    bool brokenConfig;
    int code;
    std::string err;
  };
  // The 'b' in the message is the first letter after the brace in "{bad", so this text and the
  // file content written below have to change together.
  const std::string undecodable =
      "Error: decode {dir}/config.json: invalid character 'b' looking for beginning of object key string\n";
  const std::string noToken =
      "Error: API token required. Create one in the Quarnel app (Settings → API tokens) and set QUARNEL_API_KEY, "
      "QUARNEL_API_KEY_FILE, or api_key in config\n";
  // builder.json is never written, yet the builder cases expect the configuration or token error,
  // so that file must not be what is reported first. The last three cases also exit 10, like an
  // undecodable configuration, so only their text tells the two apart. Their " " values satisfy
  // the command line's check for required flags and leave the refusal to the command.
  const Case cases[] = {
      // Every command that loads the configuration exits 10 when it cannot,
      // before it asks for a token.
      {{"status"}, true, 10, undecodable},
      {{"repositories", "list"}, true, 10, undecodable},
      {{"repositories", "add", "repo-1", "{dir}"}, true, 10, undecodable},
      {{"drain"}, true, 10, undecodable},
      {{"serve", "--group", "group-1"}, true, 10, undecodable},
      {{"environment-builder", "--group", "group-1", "--config", "{dir}/builder.json"}, true, 10, undecodable},
      // A readable configuration without any token source: 11.
      {{"serve", "--group", "group-1", "--state-db", "{dir}/runner.db"}, false, 11, noToken},
      {{"environment-builder", "--group", "group-1", "--config", "{dir}/builder.json"}, false, 11, noToken},
      // These never read the configuration: their own refusal comes first.
      {{"registry-session", "azure-refresh", "--registry", "x", "--namespace", "n", "--secret", "s"},
       true,
       10,
       "Error: registry session configuration invalid: registry must be one ACR login server\n"},
      {{"environment", "verify", "--manifest", " ", "--bundle-root", "/b", "--agent-runner-image-digest", "d"},
       true,
       10,
       "Error: manifest, bundle root, and Agent Runner image digest are required\n"},
      {{"integration-test-worker", "--config", "/c", "--secret", "/s", "--workspace", "/w", "--result", " "},
       true,
       10,
       "Error: integration-test worker config, secret, workspace, and result are required\n"},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    // Written in every case, including those whose command should not read it: with a broken file
    // in place, reading it would change their error.
    testkit::writeFile(dir.join("config.json"), c.brokenConfig ? "{bad" : "{}");
    std::vector<std::string> args = {"runner"};
    // Copied by value because the placeholder is replaced in place, while the table stays as
    // written.
    for (std::string a : c.args) {
      // Replaces the first placeholder only, which is enough as long as an argument holds no more
      // than one; 5 is the length of "{dir}". "{dir}/runner.db" becomes a path in this case's own
      // directory.
      if (auto at = a.find("{dir}"); at != std::string::npos) a.replace(at, 5, dir.str());
      args.push_back(a);
    }
    // QUARNEL_CONFIG names the file directly, so the path in the decode error is known. Both key
    // variables are passed without a value, so that a token in the environment of whoever runs the
    // tests cannot turn the expected 11 into something else.
    auto r = runBinary(args, {.env = {{"QUARNEL_CONFIG", dir.join("config.json")},
                                      {"XDG_CONFIG_HOME", dir.join("xdg")},
                                      {"QUARNEL_API_KEY", std::nullopt},
                                      {"QUARNEL_API_KEY_FILE", std::nullopt}}});
    // The exit code is shown with the error output, since code 10 alone does not say which refusal
    // happened.
    EXPECT_EQ(r.exitCode, c.code) << joined(args) << "\n" << r.err;
    std::string err = c.err;
    // The expected text gets the same replacement as the arguments, as the directory differs from
    // case to case. Texts without the placeholder, such as `noToken`, stay unchanged.
    if (auto at = err.find("{dir}"); at != std::string::npos) err.replace(at, 5, dir.str());
    EXPECT_EQ(r.err, err) << joined(args);
    EXPECT_EQ(r.out, "") << joined(args);
  }
}

}  // namespace
