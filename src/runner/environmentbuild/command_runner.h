// Bounded capture of a child's combined output and its one-line failure
// tail, and the runner of the builder's `buildctl` commands.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace runner::environmentbuild {

// Keeps the first 1 MiB written to it, and the last 64 KiB apart: a child
// that prints more says why it failed at the end, past the first MiB. A
// write that does not fit keeps what fits and still counts as whole, so the
// child never sees a failed write.
class BoundedCommandBuffer {
 public:
  static constexpr size_t kLimit = 1 << 20;
  static constexpr size_t kTailLimit = 64 << 10;
  // Returns bytes.size(): every write succeeds.
  size_t write(std::string_view bytes);
  // The first kLimit bytes.
  const std::string& bytes() const { return kept_; }
  // The last kTailLimit bytes (all of them when fewer were written).
  std::string_view tail() const;

 private:
  std::string kept_;
  // The end of the output, trimmed from its front once twice the limit.
  std::string tail_;
};

// The end of a command's output as one line (runnerprotocol::outsideText:
// credentials hidden before the cut, URLs and paths kept), at most 4096
// bytes, beginning "...(truncated) " when longer; "<no output>" when nothing
// is left.
std::string commandFailureTail(std::string_view output);

class EnvironmentCommandRunner {
 public:
  virtual ~EnvironmentCommandRunner() = default;
  // The combined output on success. Otherwise a plain error "<failure>:
  // <tail>", e.g. "exit status 1: failed to dial", and no output.
  [[nodiscard]] virtual base::Result<std::string> Run(const base::Context& ctx, const std::string& program,
                                                      const std::vector<std::string>& args) = 0;
};

// Starts the program directly with this process's environment and working
// directory; the context's end kills it.
class BoundedEnvironmentCommandRunner final : public EnvironmentCommandRunner {
 public:
  base::Result<std::string> Run(const base::Context& ctx, const std::string& program,
                                const std::vector<std::string>& args) override;
};

}  // namespace runner::environmentbuild
