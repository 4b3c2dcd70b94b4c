// The command tree: every group registers its commands (name, help texts,
// argument check, handler) here; Execute parses, runs the root pre-run and
// the selected handler. Handlers return errors; only Execute prints them.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace CLI {
class App;
}

namespace cmd {

// The streams a command reads and writes; tests pass their own.
struct IO {
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
  int inFd = 0;  // the descriptor behind `in`, for terminal checks; -1 if none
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
  static ArgCount none() { return {}; }
  static ArgCount any() { return {Kind::Any, 0}; }
  static ArgCount exactly(int n) { return {Kind::Exactly, n}; }
  static ArgCount atMost(int n) { return {Kind::AtMost, n}; }
};

struct CommandSpec {
  std::string use;         // the command's name; positional placeholders after a blank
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

  CLI::App& root() { return *root_; }
  // Adds a command under parent (the root when null) and returns it, with the
  // persistent flags --verbose/-v and --quiet/-q attached.
  CLI::App* add(CLI::App* parent, CommandSpec spec);

  // Runs the tree on argv (without the program name); returns the exit code.
  int execute(const std::vector<std::string>& argv, IO io);

 private:
  struct Entry {
    CommandSpec spec;
    std::vector<std::string> positional;
  };
  CLI::App* selected();
  base::Result<> checkArgs(CLI::App* app, const Entry& entry);
  void attachPersistentFlags(CLI::App* app);

  std::unique_ptr<CLI::App> root_;
  std::map<const CLI::App*, std::unique_ptr<Entry>> entries_;
  bool verbose_ = false;
  bool quiet_ = false;
  bool version_ = false;
};

// The line `--version` prints, newline included.
std::string versionLine();

// The message texts of the argument checks.
std::string argCountError(const ArgCount& count, int received);

}  // namespace cmd
