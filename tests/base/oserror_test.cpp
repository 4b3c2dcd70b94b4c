/*
 * Pins the texts made from errno values and checks that the errno itself stays reachable behind
 * them. Errors are built bare, with an operation and a path, or with a syscall name, and then
 * wrapped in a further message. Classification has to follow the stored number, not the wording.
 */
#include "base/oserror.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/format.h"

namespace {

TEST(OsError, ReasonTexts) {
  struct Case {
    int errnum;
    const char* text;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EPERM, "operation not permitted"},
      {EEXIST, "file exists"},
      {ENOTDIR, "not a directory"},
      {EISDIR, "is a directory"},
      {ELOOP, "too many levels of symbolic links"},
      {ECONNREFUSED, "connection refused"},
      {ENOTEMPTY, "directory not empty"},
      {EAGAIN, "resource temporarily unavailable"},
      {EIO, "input/output error"},
      {ENOSPC, "no space left on device"},
      {ETIMEDOUT, "connection timed out"},
      {EREMOTEIO, "remote I/O error"},
      {ESTALE, "stale NFS file handle"},
      {0, "errno 0"},
      {41, "errno 41"},
      {4000, "errno 4000"},
      {-1, "errno -1"},
  };
  // Numbers without a text of their own, 0 and negative ones included, fall back to "errno N".
  for (const auto& c : cases) {
    EXPECT_EQ(base::errnoText(c.errnum), c.text) << c.errnum;
    EXPECT_EQ(base::osError(c.errnum).text(), c.text) << c.errnum;
  }
}

TEST(OsError, PathAndSyscallForms) {
  EXPECT_EQ(base::pathError("open", "/x/y", ENOENT).text(), "open /x/y: no such file or directory");
  EXPECT_EQ(base::syscallError("pipe2", EMFILE).text(), "pipe2: too many open files");
}

TEST(OsError, ClassifiesThroughWrapping) {
  struct Case {
    int errnum;
    bool notExist;
  } cases[] = {
      {ENOENT, true},     {EACCES, false},  {EPERM, false}, {EEXIST, false},
      {ENOTEMPTY, false}, {ENOTDIR, false}, {EIO, false},
  };
  for (const auto& c : cases) {
    // For ENOENT the text becomes "load config: open /c: no such file or directory"; the %w keeps
    // the inner error attached, so both queries below must see through the added prefix.
    base::Error err = base::errorf("load config: %w", base::pathError("open", "/c", c.errnum));
    EXPECT_EQ(base::isNotExist(err), c.notExist) << err.text();
    EXPECT_EQ(base::errnoOf(err), c.errnum) << err.text();
  }
  // An error with the same text but no errno is not "missing".
  base::Error plain("no such file or directory");
  EXPECT_FALSE(base::isNotExist(plain));
  EXPECT_EQ(base::errnoOf(plain), std::nullopt);
}

}  // namespace
