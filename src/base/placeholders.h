// Empty directories that stand in, for one run's length, for entries missing
// at the top of a directory: the mount that hides such an entry from the run
// then has something to cover, so the run cannot make the entry either. The
// Landlock helper and the runner's bubblewrap forms share them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/result.h"

namespace base {

class Placeholders {
 public:
  // Opens dir (O_PATH), so that every name is made and removed in that very
  // directory, whatever is renamed meanwhile. Errors: "open <dir>: <reason>".
  [[nodiscard]] static Result<Placeholders> in(const std::string& dir);

  Placeholders() = default;
  Placeholders(Placeholders&& other) noexcept
      : dir_(std::move(other.dir_)), path_(std::move(other.path_)), made_(std::exchange(other.made_, {})) {}
  Placeholders& operator=(Placeholders&& other) noexcept;
  Placeholders(const Placeholders&) = delete;
  Placeholders& operator=(const Placeholders&) = delete;
  ~Placeholders() { remove(); }

  // Makes name an empty directory when it is missing; true when this made
  // it. Mode 0 keeps other users out; the mount over it keeps the run out.
  // False, nothing made, when it is there already or this process cannot
  // make it (a read-only file system, another user's directory), which the
  // run, which may do less, cannot either. Errors: "make <dir>/<name>: <reason>".
  [[nodiscard]] Result<bool> make(std::string_view name);

  // Removes each one this made while it is still an empty directory (one
  // something was put into, or that is still a mount point, stays); best
  // effort, and done on destruction too.
  void remove();

  // Forgets them without removing any: for one still masked by a sandbox
  // that may outlive this owner.
  void keep() { made_.clear(); }

  // The directory as opened, or -1.
  int dirFd() const { return dir_.get(); }
  const std::vector<std::string>& made() const { return made_; }

 private:
  UniqueFd dir_;
  std::string path_;
  std::vector<std::string> made_;
};

}  // namespace base
