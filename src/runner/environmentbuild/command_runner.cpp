#include "runner/environmentbuild/command_runner.h"

#include "base/process.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "runnerprotocol/redaction.h"

namespace runner::environmentbuild {
namespace {

constexpr size_t kTailBytes = 4096;

// Splits at runs of Unicode white space, as the peers' field splitting does.
std::string collapseSpace(std::string_view text) {
  std::string out;
  bool pendingSpace = false;
  size_t i = 0;
  while (i < text.size()) {
    const auto decoded = base::utf8::decode(text, i);
    const std::string_view piece = text.substr(i, decoded.width);
    i += decoded.width;
    if (base::isUnicodeSpace(decoded.rune)) {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out.append(piece);
  }
  return out;
}

}  // namespace

size_t BoundedCommandBuffer::write(std::string_view bytes) {
  if (kept_.size() < kLimit) kept_.append(bytes.substr(0, kLimit - kept_.size()));
  return bytes.size();
}

std::string commandFailureTail(std::string_view kept) {
  // Credentials go before the cut, which could leave a piece of one.
  const std::string redacted = runnerprotocol::RedactCredentials(kept);
  std::string_view text = base::trimSpace(redacted);
  if (text.empty()) return "<no output>";
  std::string prefix;
  if (text.size() > kTailBytes) {
    text = text.substr(text.size() - kTailBytes);
    prefix = "...(truncated) ";
  }
  return prefix + collapseSpace(text);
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
  if (!result) return base::fail(result.error().text() + ": " + commandFailureTail(buffer.bytes()));
  if (auto exit = base::checkExit(*result); !exit) {
    return base::fail(exit.error().text() + ": " + commandFailureTail(buffer.bytes()));
  }
  return buffer.bytes();
}

}  // namespace runner::environmentbuild
