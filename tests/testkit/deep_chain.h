// Directory chains deeper than a path or the descriptor limit allows, built
// the way an agent's command can: one level at a time, each relative to the
// one above, with at most two descriptors open.
#pragma once

#include <functional>
#include <string>

namespace testkit {

// Builds a chain of directories named name, depth levels below root (which
// must exist). atLevel, when given, runs in each directory of the chain with
// its descriptor and its level: 0 for root, depth for the bottom. A failed
// step fails the calling test fatally: check with ASSERT_NO_FATAL_FAILURE.
void buildDeepChain(const std::string& root, int depth, const std::string& name = "d",
                    const std::function<void(int dir, int level)>& atLevel = {});

// Writes a regular file name holding content in the directory dir.
void writeFileAt(int dir, const std::string& name, const std::string& content = "");

}  // namespace testkit
