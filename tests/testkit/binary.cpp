/*
 * Runs the built program as a child process, in an environment assembled from scratch and for at
 * most 60 seconds, and hands back its exit code and both output streams; a run that yields no
 * result throws.
 */
#include "testkit/binary.h"

#include <stdlib.h>

#include <stdexcept>

#include "base/process.h"

namespace testkit {

std::string binaryPath() { return QS_BINARY_PATH; }

BinaryRun runBinary(const std::vector<std::string>& args, const BinaryOptions& options) {
  std::map<std::string, std::string> env;
  env["PATH"] = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  env["HOME"] = getenv("HOME") ? getenv("HOME") : "/root";
  // Applied after the defaults, so an override can replace or remove even PATH and HOME.
  for (const auto& [k, v] : options.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  base::ProcessOptions p;
  if (options.closeStdout) {
    // A shell closes fd 1 before exec so the binary sees a closed stdout.
    p.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-", binaryPath()};
  } else {
    p.argv = {binaryPath()};
  }
  // Fits both prefixes: under sh -c the word after the script becomes $0, here the binary's path,
  // and args follow as "$@".
  p.argv.insert(p.argv.end(), args.begin(), args.end());
  p.env.emplace();
  for (const auto& [k, v] : env) p.env->push_back(k + "=" + v);
  p.stdinData = options.stdinData;
  p.dir = options.dir;
  auto ctx = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(60));
  auto r = base::runProcess(ctx, p);
  if (!r) throw std::runtime_error("run binary: " + r.error().text());
  return BinaryRun{r->exitCode, r->stdoutData, r->stderrData};
}

}  // namespace testkit
