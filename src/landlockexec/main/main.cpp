// quarnel-landlock-exec: runs one command confined with Landlock, without
// capabilities and (see lifetime.h) without any process of it outliving
// the command; it ends as the command did (the same exit status or
// signal). It never runs the command unconfined: every failure before the
// command starts is one line on standard error and exit status 125; a
// command that cannot be executed gives 126, one that is not found 127.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/oserror.h"
#include "base/subreaper.h"
#include "landlockexec/confinement.h"
#include "landlockexec/landlock.h"
#include "landlockexec/lifetime.h"
#include "landlockexec/options.h"
#include "landlockexec/privileges.h"
#include "landlockexec/view.h"

namespace {

constexpr int kHelperFailed = 125;
constexpr int kCannotExecute = 126;
constexpr int kNotFound = 127;

int refuse(const std::string& reason, int status = kHelperFailed) {
  std::fprintf(stderr, "quarnel-landlock-exec: %s\n", reason.c_str());
  return status;
}

// Runs in the command's own process; never returns.
[[noreturn]] void startCommand(landlockexec::Options& options, int abi, bool namespaces, bool masked) {
  for (const std::string& name : options.unsetEnvironment) ::unsetenv(name.c_str());
  if (auto left = landlockexec::leaveSessionKeyring(); !left) ::_exit(refuse(left.error().text()));
  if (auto confined = landlockexec::confine(options, abi, masked); !confined) {
    ::_exit(refuse("confine: " + confined.error().text()));
  }
  // After the rules: opening what they name may need root's file access.
  if (auto dropped = landlockexec::dropCapabilities(); !dropped) ::_exit(refuse(dropped.error().text()));
  if (auto filtered = landlockexec::refuseExploitHelpers(); !filtered) ::_exit(refuse(filtered.error().text()));
  if (options.denyNetwork) {
    if (auto filtered = landlockexec::denyNetworkSystemCalls(); !filtered) ::_exit(refuse(filtered.error().text()));
  }
  // Without IPC and PID namespaces the host's objects and the processes of
  // the same user (the runner's among them) would be in reach.
  if (!namespaces) {
    if (auto filtered = landlockexec::denyIpcSystemCalls(); !filtered) ::_exit(refuse(filtered.error().text()));
    if (auto filtered = landlockexec::refuseOtherProcesses(); !filtered) ::_exit(refuse(filtered.error().text()));
    // Nor the owner or attributes of the user's files outside the grants.
    if (auto filtered = landlockexec::refuseOwnerAndAttributeChanges(); !filtered) {
      ::_exit(refuse(filtered.error().text()));
    }
  }
  std::vector<char*> command;
  for (std::string& arg : options.argv) command.push_back(arg.data());
  command.push_back(nullptr);
  ::execvp(command.front(), command.data());
  const int err = errno;
  // Confined now: nothing of this process may run after a failed exec, not
  // even exit handlers (which could need what the confinement denies).
  ::_exit(refuse(options.argv.front() + ": " + base::errnoText(err), err == ENOENT ? kNotFound : kCannotExecute));
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The leak checker stops the process with a ptrace tracer at exit, which a
// process in its own PID namespace cannot have: it would spin for ever.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

int main(int argc, char** argv) {
  // Asked once by the runner: whether a run here gets its namespaces, which
  // then end every process of it (no reaper needed above this helper).
  if (argc == 2 && std::string_view(argv[1]) == "--probe-namespaces") {
    auto isolation = landlockexec::isolate();
    if (!isolation) return refuse("isolate: " + isolation.error().text());
    std::printf("%s\n", isolation->namespaces ? "namespaces" : "none");
    return 0;
  }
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
  auto isolation = landlockexec::isolate();
  if (!isolation) return refuse("isolate: " + isolation.error().text());
  const bool namespaces = isolation->namespaces;
  if (!namespaces && options->requireNamespaces) {
    return refuse("mount, PID and IPC namespaces of its own are unavailable and were required; the command is not run");
  }
  // Root owns the host's files: outside a view of its own, its command
  // could change the mode and owner of any of them.
  if (!namespaces && ::geteuid() == 0) {
    return refuse(
        "as root the helper needs mount, PID and IPC namespaces of its own; the command is not run without "
        "them");
  }
  // Signals are scoped from that ABI on; before it, without a PID
  // namespace, the command could signal every process of its user.
  if (!namespaces && abi < landlockexec::kScopeAbi) {
    return refuse("without namespaces the helper needs Landlock signal scoping (ABI " +
                  std::to_string(landlockexec::kScopeAbi) + " or later); the command is not run unconfined");
  }
  const bool masked = namespaces && !options->deniedEntries.empty();
  base::Placeholders placeholders;
  if (masked) {
    auto hidden = landlockexec::maskDeniedEntries(*options);
    if (!hidden) return refuse("confine: " + hidden.error().text());
    placeholders = std::move(*hidden);
  }
  if (namespaces) {
    if (auto built = landlockexec::buildPrivateView(*options); !built)
      return refuse("confine: " + built.error().text());
  }
  std::fflush(stderr);
  const auto enterView = [] {
    auto entered = landlockexec::enterPrivateView();
    if (!entered) refuse("confine: " + entered.error().text());
    return bool(entered);
  };
  const int status =
      landlockexec::runToTheEnd(*isolation, enterView, [&] { startCommand(*options, abi, namespaces, masked); });
  landlockexec::removePlaceholders(*options, placeholders);
  base::endLike(status);
}
