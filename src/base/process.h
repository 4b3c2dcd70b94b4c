// The one way to run a child process: an explicit argument vector (never a
// shell), an exact environment, bounded capture of its output, and a Context
// whose end kills the child's whole process group. The child gets SIGKILL
// when this process dies (after a kill -9 of it too). How the child ended is
// a value; only failing to start it is an error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace base {

enum class StderrMode {
  Capture,          // into ProcessResult::stderrData, bounded by stderrLimit
  MergeIntoStdout,  // the same pipe as stdout, bounded by stdoutLimit
};

struct ProcessOptions {
  // argv[0] is the program: looked up on this process's $PATH when it has no
  // '/', else used as is (relative to `dir`). It is passed on unchanged.
  std::vector<std::string> argv;
  // The child's working directory; empty keeps ours.
  std::string dir;
  // The child's whole environment ("K=V"; for a repeated key the last wins).
  // Unset: ours, plus PWD=<abs dir> when `dir` is set.
  std::optional<std::vector<std::string>> env;
  // Written to the child's stdin, which is then closed. Unset: /dev/null.
  std::optional<std::string> stdinData;

  // Bytes kept of each stream; the rest is read and dropped, so a chatty child
  // never blocks, and the result says it was truncated.
  size_t stdoutLimit = 1 << 20;
  size_t stderrLimit = 1 << 20;
  StderrMode stderrMode = StderrMode::Capture;
  // When set, each chunk read goes here (stream 1 or 2), on the supervising
  // thread, instead of into stdoutData/stderrData; the limits then do not
  // apply. A sink that must stop the child cancels the context.
  std::function<void(int stream, std::string_view bytes)> outputSink;
  // Descriptors the child inherits as 3, 4, ... in this order; ours stay
  // open. For data a child reads by descriptor (never on its command line).
  std::vector<int> extraFiles;

  // When the context ends the group gets SIGTERM and, after this grace,
  // SIGKILL. Unset: SIGKILL at once.
  std::optional<std::chrono::nanoseconds> termGrace;
  // Descendants may keep the output pipes open after the child exits (or
  // after the context ends and the group was signalled). Capture then goes
  // on at most this long, after which what is buffered is read and the pipes
  // are closed. Unset: after a normal exit wait for every writer to finish;
  // after the context ends (and any grace) stop at once.
  std::optional<std::chrono::nanoseconds> waitDelay;
  // When capture stops at waitDelay after the child exited while a
  // descendant still holds a pipe, kill the child's process group too.
  bool killGroupWhenCut = false;
  // The child starts with a new empty session keyring instead of ours, so
  // that no key of this process's session is in its reach.
  bool newSessionKeyring = false;
  // An open directory of a cgroup v2 group (base/run_cgroup.h) the child
  // (the reaper, when there is one) joins before it executes its program, so
  // that all it starts is found there; -1 leaves it in ours.
  int cgroup = -1;
  // When set, the absolute path of the reaper program (quarnel-reaper,
  // base/subreaper.h) the program runs under, so that a descendant that left
  // the group (a new session, a double fork) still ends with it: when the
  // program exits, when the context ends or when this process dies, the
  // reaper kills and reaps every descendant, then ends as the program did.
  // The reaper has a process group of its own and the program a new
  // session: the context's end asks the reaper (SIGTERM; with termGrace it
  // first gives the program's group SIGTERM and that long), and only after
  // termGrace and kReaperStopBound (9 s) more do the program's group and
  // then the reaper get SIGKILL. A program that cannot be started fails as
  // without a reaper; a reaper that cannot start it fails with its reason.
  std::string reaper;
  // Programs that each run the next in place, as the same process, before
  // the child's own (the reaper, when there is one): a service manager's
  // scope, say. The first is an absolute path; the child's pid is the
  // first's, and the program is passed on by its absolute path.
  std::vector<std::string> launcher;
  // Under a reaper: how long the child (its launcher included) may take
  // to start the program, besides the context's own end. A launcher that
  // hangs is ended at whichever comes first and the start fails.
  std::optional<std::chrono::nanoseconds> startBound;
  // Called on the supervising thread once the child runs (under a reaper:
  // once the reaper has started the program), with the child's pid and the
  // run's context, which bounds any wait it makes.
  std::function<void(pid_t, const Context&)> onStarted;
  // Under a reaper: called with the child's pid when it has not started the
  // program by the end of startBound or of the context, just before it is
  // ended (a launcher may have made a place for the run by then).
  std::function<void(pid_t)> onUnstarted;
};

struct ProcessResult {
  int exitCode = -1;  // the exit status, or -1 when a signal ended the child
  int signal = 0;     // the signal that ended the child, or 0
  bool coreDumped = false;
  // The context ended while the child ran, and so the group was killed.
  bool timedOut = false;  // by its deadline
  bool canceled = false;  // by cancellation

  std::string stdoutData;
  std::string stderrData;
  bool stdoutTruncated = false;
  bool stderrTruncated = false;
  // Capture was stopped at waitDelay, after the child exited, while a
  // descendant still held an output pipe open.
  bool outputCut = false;
  // Under a reaper: when the program ended by itself a descendant still
  // held an output pipe open (the reaper then ended it, so capture was not
  // cut).
  bool outputHeld = false;
  // CPU time of the child and of the descendants reaped before it ended.
  std::chrono::microseconds cpuTime{0};
  // Under a reaper: set when it could not confirm that every descendant
  // ended (the pids it named at its bound, or why nothing was confirmed,
  // such as a reaper killed first). Such a run is no success for a caller
  // that relies on its processes being gone, whatever its status.
  std::optional<std::string> descendantsLeft;
  // Under a reaper: messages on its report channel that the kernel did not
  // stamp with the reaper's pid (someone else reached the channel); they
  // were ignored.
  int reportStrangers = 0;

  bool success() const { return exitCode == 0 && !timedOut && !canceled; }
  // "exit status 3", "signal: killed", "signal: aborted (core dumped)".
  std::string statusText() const;
};

// The cause of lookPath's error when no directory of $PATH has the program:
// "executable file not found in $PATH".
const Error& executableNotFound();

// The payload of checkExit's error.
struct ExitError {
  int exitCode = -1;
  int signal = 0;
};

// Starts the child and waits until it has exited and its output is
// captured (see waitDelay). Start failures are errors:
//   exec: no command                          (empty argv)
//   exec: "nope": executable file not found in $PATH
//   chdir /missing: no such file or directory (dir)
//   fork/exec /abs/x: permission denied
//   context canceled                          (ctx already done)
// A non-zero exit, a signal and the context's end are values.
[[nodiscard]] Result<ProcessResult> runProcess(const Context& ctx, const ProcessOptions& options);

// Nothing when the child succeeded; else an error whose text is
// result.statusText() and which carries ExitError. When the context ended the
// child its sentinel is a cause, so is(err, deadlineExceeded()) holds.
[[nodiscard]] Result<> checkExit(const ProcessResult& result);

// Finds an executable named `file` in the directories of $PATH (or checks
// `file` itself when it contains a '/'). A match through a relative or empty
// entry is passed over and the search goes on. Errors read
// `exec: "file": executable file not found in $PATH`, or
// `exec: "file": cannot run executable found relative to current directory`
// when only such entries had it.
[[nodiscard]] Result<std::string> lookPath(std::string_view file);

// The absolute path of the running executable, from /proc/self/exe.
[[nodiscard]] Result<std::string> selfExecutable();

// The description of a signal: "killed", "terminated", "segmentation
// fault"...; "signal N" for others.
std::string signalText(int sig);

// A descriptor that holds process pid (signals through it reach that very
// process, and it polls readable once the process exited), or -1 with errno
// set: ESRCH when no such process, others where pidfds are refused.
int openPidfd(pid_t pid);

}  // namespace base
