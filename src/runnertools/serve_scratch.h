// A serve's own scratch folder under the shared scratch directory of a
// worktree root. Serves that share a configuration share that directory, so
// each keeps its runs' scratch in a folder of its own, locked for its life,
// and a start clears only the folders whose serve is gone.
#pragma once

#include <string>
#include <utility>

#include "base/files.h"
#include "base/result.h"

namespace runnertools {

class ServeScratch {
 public:
  // Makes parent (0700) and a new folder "serve-<hex>" in it beside its
  // lock file "serve-<hex>.lock" (held until this object ends, or the
  // process does), then removes what is left of serves that are gone: each folder whose
  // lock file no serve holds, with that lock file, and anything else in
  // parent but a live serve's lock file and folder. Errors are path errors.
  [[nodiscard]] static base::Result<ServeScratch> claim(const std::string& parent);

  ServeScratch(ServeScratch&&) noexcept = default;
  ServeScratch& operator=(ServeScratch&&) noexcept = default;

  // The serve's own folder.
  const std::string& folder() const { return folder_; }

 private:
  ServeScratch(std::string folder, base::UniqueFd lock) : folder_(std::move(folder)), lock_(std::move(lock)) {}

  std::string folder_;
  base::UniqueFd lock_;  // the folder is this serve's while it is held
};

}  // namespace runnertools
