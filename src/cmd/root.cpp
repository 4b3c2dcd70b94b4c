#include "cmd/root.h"

#include <iostream>

#include "logging/logger.h"

namespace cmd {

namespace {

struct Group {
  const char* name;
  void (*attach)(Tree&);
};

constexpr Group kGroups[] = {
    {"configure", registerConfigure}, {"hook", registerHook}, {"runner", registerRunner},
    {"ticket", registerTicket},       {"vw", registerVW},
};

// The group the command line names, when its first word is one: only that
// group's commands need building, and building them all costs a command
// more than the command itself. Anything else (no word, an unknown one, the
// root's help) gets the whole tree. The word right after the group's name
// may narrow the group further (Tree::narrowedAmong).
const Group* namedGroup(const std::vector<std::string>& args, Tree& tree) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") return nullptr;
    if (word.starts_with('-')) continue;  // the root's flags take no value
    for (const Group& group : kGroups) {
      if (word != group.name) continue;
      if (i + 1 < args.size() && !args[i + 1].starts_with('-')) tree.narrowTo(args[i + 1]);
      return &group;
    }
    return nullptr;
  }
  return nullptr;
}

}  // namespace

void buildTree(Tree& tree) {
  for (const Group& group : kGroups) group.attach(tree);
}

int Execute(const std::vector<std::string>& args) {
  logging::Init();  // standard-error lines at INFO until the pre-run picks the level
  // Kept until the process ends: taking thousands of options apart again
  // would cost every command for nothing.
  static Tree* const tree = new Tree;
  if (const Group* group = namedGroup(args, *tree)) {
    group->attach(*tree);
  } else {
    buildTree(*tree);
  }
  return tree->execute(args, IO{std::cout, std::cerr, std::cin, 0, 1});
}

}  // namespace cmd
