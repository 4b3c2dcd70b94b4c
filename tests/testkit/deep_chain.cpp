/*
 * Creates and descends a directory chain through descriptors, so no path string grows with the
 * depth.
 */
#include "testkit/deep_chain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"

namespace testkit {

void buildDeepChain(const std::string& root, int depth, const std::string& name,
                    const std::function<void(int dir, int level)>& atLevel) {
  base::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir) << root;
  // With depth 2, atLevel sees levels 0, 1 and 2 while two directories are made, because the exit
  // test sits between the callback and mkdirat.
  for (int level = 0;; ++level) {
    if (atLevel) {
      ASSERT_NO_FATAL_FAILURE(atLevel(dir.get(), level));
    }
    if (level == depth) break;
    ASSERT_EQ(::mkdirat(dir.get(), name.c_str(), 0700), 0) << "level " << level;
    base::UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(next) << "level " << level;
    // Replaces the parent's descriptor, which is no longer needed once the child is open.
    dir = std::move(next);
  }
}

void writeFileAt(int dir, const std::string& name, const std::string& content) {
  base::UniqueFd file(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(file) << name;
  // A short write fails the test too, as it is not retried.
  ASSERT_EQ(::write(file.get(), content.data(), content.size()), static_cast<ssize_t>(content.size())) << name;
}

}  // namespace testkit
