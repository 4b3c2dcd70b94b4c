// Runs a command tree in-process and keeps what it printed.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "cmd/root.h"

namespace testcmd {

struct CommandRun {
  int code = -1;
  std::string out, err;
};

// argv through tree, with empty standard input.
inline CommandRun execute(cmd::Tree& tree, const std::vector<std::string>& argv) {
  std::ostringstream out, err;
  std::istringstream in;
  CommandRun r;
  r.code = tree.execute(argv, cmd::IO{out, err, in, -1});
  r.out = out.str();
  r.err = err.str();
  return r;
}

// argv through the program's own tree.
inline CommandRun runProgramTree(const std::vector<std::string>& argv) {
  cmd::Tree tree;
  cmd::buildTree(tree);
  return execute(tree, argv);
}

}  // namespace testcmd
