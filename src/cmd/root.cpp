#include "cmd/root.h"

#include <iostream>

namespace cmd {

void buildTree(Tree& tree) {
  registerConfigure(tree);
}

int Execute(const std::vector<std::string>& args) {
  Tree tree;
  buildTree(tree);
  return tree.execute(args, IO{std::cout, std::cerr, std::cin, 0});
}

}  // namespace cmd
