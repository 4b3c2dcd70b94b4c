#include "runner/broker/run_ending.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "base/run_cgroup.h"
#include "base/run_processes.h"
#include "base/subreaper.h"
#include "logging/logger.h"

namespace runner::broker {

namespace {

using logging::Level;
using Found = std::map<std::string, std::vector<base::RunProcess>>;

// One search for the runs, what runs under a live serve (another one's,
// on a copy of this database the lock does not see) set aside.
base::RunProcesses search(const std::vector<base::RunMarks>& marks) {
  auto found = base::findRunProcesses(marks);
  for (auto& [execution, processes] : found.byExecution) {
    for (const auto& [pid, serve] : base::setAsideLiveServes(processes, marks)) {
      logging::logf(Level::Warn,
                    "runner leaves process %d of execution %s alone: it belongs to the live runner serve %d",
                    static_cast<int>(pid), execution, static_cast<int>(serve));
    }
  }
  std::erase_if(found.byExecution, [](const auto& entry) { return entry.second.empty(); });
  base::setAsideKnownUnreadable(found.unreadable, marks);
  return found;
}

std::vector<base::RunMarks> marksOf(std::span<const runnerprotocol::Assignment> runs, const Found* only) {
  std::vector<base::RunMarks> marks;
  for (const auto& a : runs) {
    if (only == nullptr || only->contains(a.runner_execution_uuid)) {
      marks.push_back({a.runner_execution_uuid, a.worktree_uuid});
    }
  }
  return marks;
}

// Kills the processes of one run and waits (bounded) for whoever inherited
// them to reap them, until deadline.
void killAll(const Found& found, std::chrono::steady_clock::time_point deadline) {
  for (const auto& [execution, processes] : found) {
    for (const base::RunProcess& p : processes) {
      // A group only when its leader is one of the run's own and still
      // alive (so its number still names that group): an agent can join
      // another group of the runner's session, and that group is not the
      // run's to end.
      const pid_t group = ::getpgid(p.pid);
      const auto leader = std::ranges::find(processes, group, &base::RunProcess::pid);
      if (group > 1 && group != ::getpgrp() && leader != processes.end() && !base::runProcessEnded(*leader)) {
        ::kill(-group, SIGKILL);
      }
      base::signalRunProcess(p, SIGKILL);
    }
  }
  const auto allEnded = [&] {
    return std::ranges::all_of(
        found, [](const auto& entry) { return std::ranges::all_of(entry.second, base::runProcessEnded); });
  };
  while (!allEnded() && std::chrono::steady_clock::now() < deadline) ::usleep(10 * 1000);
}

std::string pidsText(const std::vector<base::RunProcess>& processes) {
  std::string pids;
  for (const base::RunProcess& p : processes) pids += (pids.empty() ? "" : " ") + std::to_string(p.pid);
  return pids;
}

}  // namespace

std::set<std::string> endEarlierRuns(std::span<const runnerprotocol::Assignment> runs) {
  std::set<std::string> left;
  if (runs.empty()) return left;
  // A run's control group, where it had one, holds even what shed the
  // marks: it is ended whole first. One whose processes a live serve runs
  // from outside it (on a copy of this database the lock does not see) is
  // that serve's; a serve inside it is the run's own doing.
  const std::vector<base::RunMarks> asked = marksOf(runs, nullptr);
  for (const auto& a : runs) {
    const std::string name = base::runGroupName(a.runner_execution_uuid, a.worktree_uuid);
    const auto inGroup = base::runGroupProcesses(name);
    const auto anotherServes = [&](pid_t p) {
      const pid_t serve = base::liveServeOf(p, asked);
      return serve != 0 && std::ranges::find(*inGroup, serve) == inGroup->end();
    };
    if (inGroup && std::ranges::any_of(*inGroup, anotherServes)) continue;
    auto ended = base::endRunGroup(name);
    if (!ended) {
      logging::logf(Level::Error, "runner could not end the control group of an earlier run of execution %s: %s",
                    a.runner_execution_uuid, ended.error().text());
      left.insert(a.runner_execution_uuid);
    } else if (!ended->processes.empty()) {
      logging::logf(Level::Warn,
                    "runner ends %d process(es) left by an earlier run of execution %s (its control group)",
                    static_cast<int>(ended->processes.size()), a.runner_execution_uuid);
    }
  }
  auto found = search(asked);
  const std::vector<base::RunProcess> unreadable = std::move(found.unreadable);
  Found processes = std::move(found.byExecution);
  for (const auto& [execution, list] : processes) {
    logging::logf(Level::Warn, "runner ends %d process(es) left by an earlier run of execution %s",
                  static_cast<int>(list.size()), execution);
  }
  // Stopped first, search after search: a tree that forks as it dies would
  // grow back past a single pass of kills. A stopped process forks no more,
  // and what it forked before carries the marks, so the next search finds it.
  const auto deadline = std::chrono::steady_clock::now() + base::kEndDescendantsBound;
  std::set<std::pair<pid_t, std::uint64_t>> stopped;
  while (!processes.empty() && std::chrono::steady_clock::now() < deadline) {
    bool fresh = false;
    for (const auto& [execution, list] : processes) {
      for (const base::RunProcess& p : list) {
        if (stopped.insert({p.pid, p.started}).second) {
          base::signalRunProcess(p, SIGSTOP);
          fresh = true;
        }
      }
    }
    if (!fresh) break;
    processes = search(marksOf(runs, &processes)).byExecution;
  }
  while (!processes.empty()) {
    killAll(processes, deadline);
    processes = search(marksOf(runs, &processes)).byExecution;
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  for (const auto& [execution, list] : processes) {
    logging::logf(Level::Error,
                  "runner could not end every process left by an earlier run of execution %s: %s; its worktree "
                  "is left alone until they are gone",
                  execution, pidsText(list));
    left.insert(execution);
  }
  if (!unreadable.empty()) {
    // Not signalled: nothing shows they are a run's. Every run asked
    // about may own them, so none is taken up while they live.
    for (const auto& a : runs) {
      logging::logf(Level::Error,
                    "runner cannot tell whether process(es) %s belong to an earlier run of execution %s (their "
                    "environment cannot be read); it is held back until they are gone",
                    pidsText(unreadable), a.runner_execution_uuid);
      left.insert(a.runner_execution_uuid);
    }
  }
  return left;
}

}  // namespace runner::broker
