#include "cmd/root.h"

#include <iostream>

#include "logging/logger.h"

namespace cmd {

void buildTree(Tree& tree) {
  registerConfigure(tree);
  registerHook(tree);
  registerRunner(tree);
  registerTicket(tree);
  registerVW(tree);
}

int Execute(const std::vector<std::string>& args) {
  logging::Init();  // standard-error lines at INFO until the pre-run picks the level
  Tree tree;
  buildTree(tree);
  return tree.execute(args, IO{std::cout, std::cerr, std::cin, 0, 1});
}

}  // namespace cmd
