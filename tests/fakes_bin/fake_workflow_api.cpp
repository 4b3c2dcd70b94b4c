// The fake workflow API as a process of its own, for end-to-end tests of the
// built binary: `fake_workflow_api --script FILE [--record FILE]` prints its
// base URL on the first line of standard output, appends every start it gets
// to the record file as one JSON line, and serves until standard input closes
// or a terminate signal arrives.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "fakes/workflow_api.h"

namespace {

int usage() {
  std::cerr << "usage: fake_workflow_api --script FILE [--record FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scriptPath, recordPath;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--script") {
      scriptPath = argv[i + 1];
    } else if (flag == "--record") {
      recordPath = argv[i + 1];
    } else {
      return usage();
    }
  }
  if (scriptPath.empty()) return usage();
  std::ifstream in(scriptPath);
  const fakes::Json script = fakes::Json::parse(in, nullptr, false);
  if (script.is_discarded() || !script.is_object()) {
    std::cerr << "fake_workflow_api: the script is not a JSON object\n";
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  fakes::FakeWorkflowAPI api;
  api.loadScriptFile(script);
  std::cout << api.url() << std::endl;

  std::mutex mu;
  std::atomic<size_t> recorded = 0;
  auto flushRecord = [&] {
    if (recordPath.empty()) return;
    std::lock_guard lock(mu);
    auto starts = api.starts();
    std::ofstream out(recordPath, std::ios::app);
    for (; recorded < starts.size(); ++recorded) {
      const auto& s = starts[recorded.load()];
      out << fakes::Json{{"workflow_type", s.workflowType}, {"initial_data", s.initialData},
                         {"triggered_by", s.triggeredBy}, {"bearer_token", s.bearerToken}}
                 .dump()
          << "\n";
    }
  };
  std::thread recorder([&] {
    for (;;) {
      api.waitForStarts("", recorded + 1, std::chrono::milliseconds(100));
      flushRecord();
    }
  });
  recorder.detach();
  std::thread stdinWatch([] {
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  });
  stdinWatch.detach();
  int sig = 0;
  sigwait(&set, &sig);
  flushRecord();
  std::_Exit(0);
}
