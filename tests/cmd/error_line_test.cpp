// The "Error:" line of a failed command, when the error quotes what a
// hostile server answered: masked, escaped and bounded, exit code kept.
#include <gtest/gtest.h>

#include <sstream>

#include "base/secrets.h"
#include "cmd/command.h"
#include "exitcode/exitcode.h"

namespace {

struct Outcome {
  int code;
  std::string err;
};

// The handler captures err by reference, which holds because execute runs it before this function
// returns.
Outcome failWith(const base::Error& err) {
  cmd::Tree tree;
  tree.add(nullptr, {.use = "call", .shortHelp = "fails", .run = [&](cmd::Invocation&) -> base::Result<> {
                       return base::fail(err);
                     }});
  std::ostringstream out, errStream;
  std::istringstream in;
  const int code = tree.execute({"call"}, cmd::IO{out, errStream, in, -1});
  return {code, errStream.str()};
}

TEST(ErrorLine, ShowsARemoteTextMaskedEscapedAndBounded) {
  base::secrets::remember("error-line-key-3003");
  const std::string huge(2 << 20, 'a');
  struct Case {
    const char* name;
    base::Error err;
    int code;
    std::string line;
  };
  // The first row passes its length, 43, because the text ends in a zero byte that a plain C
  // string would lose. In the 2 MiB row the head is 12 bytes of status, 14 of escaped title and
  // 990 letters, 1016 in all; the tail is 1012 letters and 4 bytes of escapes, again 1016. With
  // the 16-byte marker that makes 2048, so the bound counts escaped text, without "Error: " and
  // the final newline.
  const Case cases[] = {
      {"echoed credential with control bytes",
       base::Error(std::string("status 500: Bearer error-line-key-3003\x1b[2J\0", 43)), 1,
       "Error: status 500: Bearer [redacted]\\x1b[2J\\x00\n"},
      {"2 MiB answer under an exit code", exitcode::make(12, base::Error("status 502: \x1b]0;title\a" + huge + "\r\n")),
       12,
       "Error: status 502: \\x1b]0;title\\a" + std::string(990, 'a') + " ...(truncated) " + std::string(1012, 'a') +
           "\\r\\n\n"},
      {"ordinary text", base::Error(R"(unknown "x": C:\dir)"), 1, "Error: unknown \"x\": C:\\dir\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = failWith(c.err);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.err, c.line);
  }
}

}  // namespace
