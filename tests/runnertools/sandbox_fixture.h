// A workspace, a read-only runtime directory beside it and a runner over the
// real helpers, shared by the command sandbox tests.
#pragma once

#include <string>
#include <vector>

#include "runnertools/command_sandbox.h"
#include "testkit/testkit.h"

namespace runnertools::testing {

// A command runner for sessions whose tests run no command.
class NoCommands final : public runnertools::CommandRunner {
 public:
  runnertools::CommandOutcome Run(const base::Context&, const runnertools::CommandSpec&) const override {
    return {{}, runnertools::commandRunnerError("command_invalid", "not in this test")};
  }
};

inline CommandSandboxHelpers realHelpers() {
  return CommandSandboxHelpers{"/usr/bin/bwrap", "", "/usr/bin/prlimit", "/usr/bin/systemd-run", QS_REAPER_PATH};
}

inline SandboxConfig smallConfig(bool outer) {
  return SandboxConfig{.MemoryBytes = 1073741824,
                       .MaxProcesses = 64,
                       .CPUQuotaPercent = 150,
                       .MaxFileBytes = 1048576,
                       .OuterCgroupEnforced = outer};
}

// The NUL-terminated items of a bubblewrap options file.
inline std::vector<std::string> splitOptions(const std::string& file) {
  std::vector<std::string> items;
  size_t start = 0;
  for (size_t nul; (nul = file.find('\0', start)) != std::string::npos; start = nul + 1) {
    items.push_back(file.substr(start, nul - start));
  }
  EXPECT_EQ(start, file.size()) << "options file does not end with a NUL";
  return items;
}

struct Sandbox {
  testkit::TempDir dir;
  std::string workspace = dir.join("ws");
  std::string runtime = dir.join("runtime");

  Sandbox() {
    std::filesystem::create_directories(workspace + "/sub");
    std::filesystem::create_directories(runtime + "/bin");
  }

  CommandSpec spec(std::vector<std::string> argv) const {
    CommandSpec s;
    s.Argv = std::move(argv);
    s.WorkspaceRoot = workspace;
    s.Timeout = std::chrono::seconds(20);
    s.MaxOutputBytes = 1 << 20;
    return s;
  }
};

}  // namespace runnertools::testing
