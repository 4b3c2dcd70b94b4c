// The scratch directory of one sandboxed run (a command's or the agent
// runtime's): private to this process, holding the run's home and temporary
// directory (and, as root under bubblewrap, its device nodes), and removed
// with everything in it however the run ends.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace runnertools {

// Puts the scratch directories (and the command sandbox's probe
// directories) under dir (created 0700) instead of TMPDIR, after removing
// what a killed process left there: dir must belong to this process alone.
// Errors are path errors.
[[nodiscard]] base::Result<> useScratchParent(const std::string& dir);
// That directory, or TMPDIR (else /tmp) until one is set.
std::string scratchParent();

// The run's home and temporary directories in a scratch directory, wherever
// the run sees it.
std::string scratchHome(const std::string& scratch);
std::string scratchTmp(const std::string& scratch);

class SandboxScratch {
 public:
  // A new directory named prefix and six random characters under
  // scratchParent(), mode 0700 whatever the umask, holding "home" and "tmp"
  // (0700 both). Errors, whose text each user puts after its own subject
  // and whose cause is the failing call: "scratch could not be created",
  // "scratch could not be secured", "scratch could not be prepared".
  [[nodiscard]] static base::Result<SandboxScratch> make(std::string_view prefix);

  SandboxScratch(SandboxScratch&& other) noexcept : path_(std::exchange(other.path_, "")) {}
  SandboxScratch(const SandboxScratch&) = delete;
  SandboxScratch& operator=(const SandboxScratch&) = delete;
  // Off the run's clock: a run may leave a tree that takes longer to remove
  // than it was allowed to run.
  ~SandboxScratch() { remove(); }

  const std::string& path() const { return path_; }

 private:
  explicit SandboxScratch(std::string path) : path_(std::move(path)) {}
  void remove();

  std::string path_;
};

}  // namespace runnertools
