// The three Dockerfiles built into the program, one per build plan. Each has
// a dependency stage "profile-build", the pushed stage "runtime" and the
// exported stage "evidence"; the Go one adds "go-toolchain". Inside the image
// they run the program's own `runner environment extend` and `verify`.
#pragma once

#include <string_view>

namespace runner::environmentbuild {

std::string_view nodePnpmTemplate();
std::string_view goModulesTemplate();
std::string_view pythonUvTemplate();

}  // namespace runner::environmentbuild
