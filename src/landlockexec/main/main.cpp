// quarnel-landlock-exec: runs one command confined with Landlock, in place
// (the command replaces this process, so its exit status is the command's).
// It never runs the command unconfined: every failure before the command
// starts is one line on standard error and exit status 125; a command that
// cannot be executed gives 126, one that is not found 127.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/oserror.h"
#include "landlockexec/confinement.h"
#include "landlockexec/landlock.h"
#include "landlockexec/options.h"

namespace {

constexpr int kHelperFailed = 125;
constexpr int kCannotExecute = 126;
constexpr int kNotFound = 127;

int refuse(const std::string& reason, int status = kHelperFailed) {
  std::fprintf(stderr, "quarnel-landlock-exec: %s\n", reason.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = landlockexec::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) return refuse(options.error().text());
  const int abi = landlockexec::abiVersion();
  if (abi < landlockexec::kMinimumAbi) {
    return refuse("Landlock (ABI " + std::to_string(landlockexec::kMinimumAbi) +
                  " or later) is unavailable on this kernel; the command is not run unconfined");
  }
  if (options->denyNetwork && abi < landlockexec::kNetworkAbi) {
    return refuse("Landlock network rules (ABI " + std::to_string(landlockexec::kNetworkAbi) +
                  " or later) are unavailable on this kernel; the command is not run unconfined");
  }
  if (auto confined = landlockexec::confine(*options, abi); !confined) {
    return refuse("confine: " + confined.error().text());
  }
  std::vector<char*> command;
  for (std::string& arg : options->argv) command.push_back(arg.data());
  command.push_back(nullptr);
  ::execvp(command.front(), command.data());
  const int err = errno;
  // Confined now: nothing of this process may run after a failed exec, not
  // even exit handlers (which could need what the confinement denies).
  ::_exit(refuse(options->argv.front() + ": " + base::errnoText(err), err == ENOENT ? kNotFound : kCannotExecute));
}
