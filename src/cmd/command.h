// The command tree: every group registers its commands (name, help texts,
// argument check, handler) here; Execute parses, runs the root pre-run and
// the selected handler. Handlers return errors; only Execute prints them.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/result.h"
#include "exitcode/exitcode.h"

namespace CLI {
class App;
class Option;
}

namespace cmd {

// The streams a command reads and writes; tests pass their own.
struct IO {
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
  int inFd = 0;  // the descriptor behind `in`, for terminal checks; -1 if none
  // The standard output descriptor behind `out`, written directly so that a
  // failed write reports the OS error; -1 when `out` is not standard output.
  int outFd = -1;
};

struct Invocation {
  std::vector<std::string> args;  // positional arguments
  IO io;
};

using Handler = std::function<base::Result<>(Invocation&)>;

// How many positional arguments a command takes.
struct ArgCount {
  enum class Kind { None, Any, Exactly, AtMost } kind = Kind::None;
  int n = 0;
  static ArgCount any() { return {Kind::Any, 0}; }
  static ArgCount exactly(int n) { return {Kind::Exactly, n}; }
  static ArgCount atMost(int n) { return {Kind::AtMost, n}; }
};

struct CommandSpec {
  std::string use;         // the command's name; positional placeholders after a blank, shown in its help
  std::string shortHelp;
  std::string longHelp;
  ArgCount args;
  Handler run;             // empty for a group: it prints its help
};

class Tree {
 public:
  Tree();
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Adds a command under parent (the root when null) and returns it, with the
  // persistent flags --verbose/-v and --quiet/-q attached.
  CLI::App* add(CLI::App* parent, CommandSpec spec);

  // Runs the tree on argv (without the program name); returns the exit code.
  // "--name=" with an empty value gives a value flag the empty text; a value
  // flag given twice keeps its last value; every word after "--" is an
  // argument. A refused command line exits 1 before anything runs: a value
  // the parser cannot take stops it where it stands (a bad typed value,
  // "flag needs an argument: --x"); otherwise the first unknown flag
  // ("unknown flag: --x") or stray argument ("unknown command %q for %q") is
  // named, then a wrong argument count, then a missing required flag
  // ("--x is required").
  int execute(const std::vector<std::string>& argv, IO io);

  // The command a group's registration may build alone: the word right
  // after the group's name on the command line, when it is one of children;
  // nullopt (build them all) otherwise. Set before building with narrowTo.
  std::optional<std::string> narrowedAmong(const std::vector<std::string_view>& children) const;
  void narrowTo(std::string child) { narrowed_ = std::move(child); }

 private:
  struct Entry {
    CommandSpec spec;
    std::vector<std::string> positional;
  };
  CLI::App* selected();
  // Adds the words after "--" to the command's arguments, then checks them.
  base::Result<> checkArgs(CLI::App* app, Entry& entry, const std::vector<std::string>& afterMark);
  bool takesValue(const std::string& flagName) const;
  // The index of the "--" that ends the flags; words.size() when none does.
  size_t positionalMark(const std::vector<std::string>& words) const;
  void attachPersistentFlags(CLI::App* app);
  std::vector<std::string> withEmptyValuesSplit(const std::vector<std::string>& argv) const;

  std::unique_ptr<CLI::App> root_;
  std::map<const CLI::App*, std::unique_ptr<Entry>> entries_;
  bool verbose_ = false;
  bool quiet_ = false;
  bool version_ = false;
  CLI::Option* versionFlag_ = nullptr;
  std::optional<std::string> narrowed_;
};

// Typed value flags. The parser checks each value as it meets it: a value
// that does not parse refuses the command line with exit 1 before any
// command runs, as "invalid argument %q for %q flag: <reason>" (reason e.g.
// `time: unknown unit "x" in duration "5x"`, `time: invalid duration ""`,
// `strconv.ParseInt: parsing "5x": invalid syntax`). Durations take the
// "90s", "2m", "1h30m" syntax; integers are decimal. The last use wins.
CLI::Option* addDurationFlag(CLI::App* app, const std::string& name, base::Duration& target, const std::string& help);
CLI::Option* addIntFlag(CLI::App* app, const std::string& name, int64_t& target, const std::string& help);

// The line `--version` prints, newline included.
std::string versionLine();

// The message texts of the argument checks.
std::string argCountError(const ArgCount& count, int received);

// r with its failure marked to exit with code (exitcode::make: the text
// stays); r itself when it succeeded.
template <class T>
[[nodiscard]] base::Result<T> withExitCode(int code, base::Result<T> r);

// Runs block (returning Result<T>) and marks its failure as above, for
// several steps that all exit with one code.
template <std::invocable F>
[[nodiscard]] auto withExitCode(int code, F&& block) -> decltype(block());

// ---- implementation details ----

template <class T>
base::Result<T> withExitCode(int code, base::Result<T> r) {
  if (!r) return base::fail(exitcode::make(code, r.error()));
  return r;
}

template <std::invocable F>
auto withExitCode(int code, F&& block) -> decltype(block()) {
  return withExitCode(code, std::forward<F>(block)());
}

}  // namespace cmd
