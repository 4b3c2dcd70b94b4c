/*
 * Runs a child process with its error stream folded into standard output and feeds each chunk to a
 * local buffer through the sink. A clean exit returns the buffer's head; a failed run or bad exit
 * status returns the error text followed by one line made from its tail.
 */
#include "runner/environmentbuild/command_runner.h"

#include "base/process.h"
#include "runnerprotocol/outside_text.h"

namespace runner::environmentbuild {
namespace {

constexpr size_t kTailBytes = 4096;

}  // namespace

size_t BoundedCommandBuffer::write(std::string_view bytes) {
  if (kept_.size() < kLimit) kept_.append(bytes.substr(0, kLimit - kept_.size()));
  // A chunk this large pushes out the whole earlier tail, so only its own last 64 KiB matter.
  if (bytes.size() >= kTailLimit) {
    tail_.assign(bytes.substr(bytes.size() - kTailLimit));
  } else {
    tail_.append(bytes);
    // Trimming waits for 128 KiB so that small writes don't each shift the string: 100 KiB held
    // plus 30 KiB written is cut to 64 KiB. Between trims the string may exceed the limit, which
    // is why tail() slices again.
    if (tail_.size() >= 2 * kTailLimit) tail_.erase(0, tail_.size() - kTailLimit);
  }
  return bytes.size();
}

std::string_view BoundedCommandBuffer::tail() const {
  const std::string_view all = tail_;
  return all.size() <= kTailLimit ? all : all.substr(all.size() - kTailLimit);
}

std::string commandFailureTail(std::string_view output) {
  std::string shown = runnerprotocol::outsideText(
      output,
      {.bound = kTailBytes, .sink = runnerprotocol::Sink::Log, .keep = runnerprotocol::Keep::Tail, .oneLine = true});
  if (shown.empty()) return "<no output>";
  return shown;
}

base::Result<std::string> BoundedEnvironmentCommandRunner::Run(const base::Context& ctx, const std::string& program,
                                                              const std::vector<std::string>& args) {
  BoundedCommandBuffer buffer;
  base::ProcessOptions options;
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stderrMode = base::StderrMode::MergeIntoStdout;
  options.outputSink = [&buffer](int, std::string_view bytes) { buffer.write(bytes); };
  auto result = base::runProcess(ctx, options);
  if (!result) return base::fail(result.error().text() + ": " + commandFailureTail(buffer.tail()));
  if (auto exit = base::checkExit(*result); !exit) {
    return base::fail(exit.error().text() + ": " + commandFailureTail(buffer.tail()));
  }
  return buffer.bytes();
}

}  // namespace runner::environmentbuild
