// Runs the built quarnel-sabrel binary as a user would.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

struct BinaryRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

struct BinaryOptions {
  // Environment on top of a minimal base (PATH, HOME); a value of nullopt
  // removes the variable.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::string> stdinData;  // unset: stdin is /dev/null
  std::string dir;
  bool closeStdout = false;
};

BinaryRun runBinary(const std::vector<std::string>& args, const BinaryOptions& options = {});

std::string binaryPath();

}  // namespace testkit
