/*
 * Checks how a command tree turns an argument list into output, an exit code and a log level.
 * runTree builds a new tree for each call, runs it through testcmd::execute and returns the
 * captured result. The first test compares exit codes and whole error texts for a table of command
 * lines; the second covers the level flags, help and JSON output. The log level is shared by the
 * whole process, so the second test sets it before reading it.
 */
#include "cmd/command.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <sstream>

#include "cmd/print_json.h"
#include "exitcode/exitcode.h"
#include "logging/level.h"
#include "tree_run.h"

namespace {

// A small tree shaped like the real one: a group with leaves of each arity.
testcmd::CommandRun runTree(std::vector<std::string> argv, std::vector<std::string>* seenArgs = nullptr) {
  // A tree per call keeps parsed flag values apart: "--mode slow" in one run must not replace the
  // default "fast" in the next.
  cmd::Tree tree;
  auto* group = tree.add(nullptr, {.use = "group", .shortHelp = "a group", .longHelp = "GROUP LONG HELP"});
  tree.add(group, {.use = "pair <a> <b>", .shortHelp = "two args", .args = cmd::ArgCount::exactly(2),
                   .run = [seenArgs](cmd::Invocation& inv) -> base::Result<> {
                     // Written only when the handler runs, so a rejected command line leaves the
                     // caller's vector as it was.
                     if (seenArgs) *seenArgs = inv.args;
                     return {};
                   }});
  tree.add(group, {.use = "maybe [x]", .shortHelp = "at most one", .args = cmd::ArgCount::atMost(1),
                   .run = [](cmd::Invocation&) -> base::Result<> { return {}; }});
  // A leaf that gives no argument count takes no words: "fail extra" is answered as an unknown
  // command, not as a wrong count.
  tree.add(group, {.use = "fail", .shortHelp = "fails",
                   .run = [](cmd::Invocation&) -> base::Result<> {
                     // The code sits below two %w wraps. The run must still exit with 11 and print
                     // "outer: inner: no usable token", so the code is found through the chain and
                     // adds no text of its own.
                     auto coded = exitcode::make(11, base::Error("no usable token"));
                     return base::fail(base::errorf("outer: %w", base::errorf("inner: %w", coded)));
                   }});
  tree.add(group, {.use = "empty", .shortHelp = "empty coded error",
                   .run = [](cmd::Invocation&) -> base::Result<> { return base::fail(exitcode::make(12)); }});
  tree.add(group, {.use = "json", .shortHelp = "prints json",
                   .run = [](cmd::Invocation& inv) -> base::Result<> {
                     base::json::Value v = std::map<std::string, std::string>{{"b", "x&y"}, {"a", "<"}};
                     return cmd::printJSONValue(inv.io, v);
                   }});
  // Two text flags, one required and one with a default; prints both.
  auto texts = std::make_shared<std::pair<std::string, std::string>>("", "fast");
  // The handler shares ownership of the pair that the options write into, so the strings live as
  // long as the handler does.
  CLI::App* named = tree.add(group, {.use = "named", .shortHelp = "text flags",
                                     .run = [texts](cmd::Invocation& inv) -> base::Result<> {
                                       inv.io.out << texts->first << " " << texts->second;
                                       return {};
                                     }});
  named->add_option("--name", texts->first, "the name")->required();
  // The default is read from the variable at this call, so texts->second must already hold "fast"
  // for the help to show it.
  named->add_option("--mode", texts->second, "the mode")->capture_default_str();
  return testcmd::execute(tree, argv);
}

TEST(CommandTree, ArgumentCountsAndUnknownInput) {
  struct Case {
    std::vector<std::string> argv;
    int code;
    std::string err;
  };
  // Some rows hold two mistakes and fix which one is reported: "-q group fail -v" exits with 2 for
  // the flag clash, not with the handler's 11. Words on both sides of "--" are counted together,
  // without the "--" itself, so "a -- -b c" is 3.
  const Case cases[] = {
      {{"group", "pair", "a", "b"}, 0, ""},
      {{"group", "pair", "a"}, 1, "Error: accepts 2 arg(s), received 1\n"},
      {{"group", "pair", "a", "b", "c"}, 1, "Error: accepts 2 arg(s), received 3\n"},
      {{"group", "maybe"}, 0, ""},
      {{"group", "maybe", "x", "y"}, 1, "Error: accepts at most 1 arg(s), received 2\n"},
      {{"group", "fail", "extra"}, 1, "Error: unknown command \"extra\" for \"quarnel-sabrel group fail\"\n"},
      {{"group", "nosuch"}, 1, "Error: unknown command \"nosuch\" for \"quarnel-sabrel group\"\n"},
      {{"group", "fail", "--nope"}, 1, "Error: unknown flag: --nope\n"},
      {{"group", "--version"}, 1, "Error: unknown flag: --version\n"},
      {{"--version", "group", "maybe"}, 1, "Error: unknown flag: --version\n"},
      {{"group", "fail"}, 11, "Error: outer: inner: no usable token\n"},
      {{"group", "empty"}, 12, "Error: \n"},
      {{"-q", "group", "fail", "-v"}, 2, "Error: --verbose and --quiet are mutually exclusive\n"},
      {{"group", "named"}, 1, "Error: --name is required\n"},
      // What is wrong with the line itself is named before a missing flag.
      {{"group", "named", "--nope"}, 1, "Error: unknown flag: --nope\n"},
      {{"group", "named", "extra"}, 1, "Error: unknown command \"extra\" for \"quarnel-sabrel group named\"\n"},
      {{"group", "named", "--mode"}, 1, "Error: flag needs an argument: --mode\n"},
      {{"group", "named", "--name", "a", "--name", "b"}, 0, ""},
      // After "--" every word is an argument, dash or not.
      {{"group", "pair", "--", "-a", "b"}, 0, ""},
      {{"group", "pair", "a", "--", "-b", "c"}, 1, "Error: accepts 2 arg(s), received 3\n"},
      {{"group", "fail", "--", "-x"}, 1, "Error: unknown command \"-x\" for \"quarnel-sabrel group fail\"\n"},
      {{"group", "--", "pair"}, 1, "Error: unknown command \"pair\" for \"quarnel-sabrel group\"\n"},
  };
  for (const auto& c : cases) {
    auto r = runTree(c.argv);
    std::string joined;
    for (const auto& a : c.argv) joined += a + " ";
    EXPECT_EQ(r.code, c.code) << joined;
    EXPECT_EQ(r.err, c.err) << joined;
  }
  // Both runs share this vector. The handler assigns the whole list, so nothing from the first run
  // is left, and if the second never reached the handler, the old "two" would fail the comparison
  // with "--two".
  std::vector<std::string> seen;
  runTree({"group", "pair", "-v", "one", "two"}, &seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
  runTree({"group", "pair", "one", "--", "--two"}, &seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "--two"}));
  // A value flag followed by "--" takes it as its value.
  EXPECT_EQ(runTree({"group", "named", "--name", "--"}).out, "-- fast");
}

TEST(CommandTree, LevelFlagsGroupsAndJSON) {
  // Runs with -v or -q change the level for the whole process, so a known start is needed to see
  // the change made here.
  logging::setLevel(logging::Level::Info);
  EXPECT_EQ(runTree({"group", "maybe", "-v"}).code, 0);
  EXPECT_EQ(logging::level(), logging::Level::Debug);
  EXPECT_EQ(runTree({"--quiet", "group", "maybe"}).code, 0);
  EXPECT_EQ(logging::level(), logging::Level::Error);
  logging::setLevel(logging::Level::Info);

  auto group = runTree({"group"});  // a group without a handler prints its help
  EXPECT_EQ(group.code, 0);
  EXPECT_NE(group.out.find("pair"), std::string::npos);

  // A command's help carries its own long help only, never its group's.
  auto leafHelp = runTree({"group", "pair", "--help"});
  EXPECT_EQ(leafHelp.code, 0);
  EXPECT_EQ(leafHelp.out.find("GROUP LONG HELP"), std::string::npos) << leafHelp.out;
  // Counterpart to the check above, which would also pass if the long help were never printed
  // anywhere.
  EXPECT_NE(runTree({"group", "--help"}).out.find("GROUP LONG HELP"), std::string::npos);

  // A text flag given twice keeps its last value, as typed flags do.
  EXPECT_EQ(runTree({"group", "named", "--name", "a", "--mode", "slow", "--name", "b"}).out, "b slow");
  EXPECT_EQ(runTree({"group", "named", "--name=a"}).out, "a fast");
  // A default shows after the help text; the hidden argument list of a
  // command leaves no second blank line at the end.
  auto namedHelp = runTree({"group", "named", "--help"});
  EXPECT_NE(namedHelp.out.find("--mode TEXT                 the mode (default \"fast\")\n"), std::string::npos)
      << namedHelp.out;
  EXPECT_NE(namedHelp.out.find("--name TEXT REQUIRED        the name\n"), std::string::npos) << namedHelp.out;
  const std::string pairHelp = runTree({"group", "pair", "--help"}).out;
  // Three line ends in a row would be the end of the last text line plus two blank lines; one
  // blank line is accepted.
  EXPECT_FALSE(pairHelp.ends_with("\n\n\n")) << pairHelp;

  auto json = runTree({"group", "json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out, "{\n  \"a\": \"\\u003c\",\n  \"b\": \"x\\u0026y\"\n}\n");
}

}  // namespace
