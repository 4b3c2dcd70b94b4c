// The texts the profile command tools build from a run: the porcelain status
// of the worktree and its description, the excerpt of a failing command's
// output, and the refusal of an undeclared command. The tools themselves are
// Executor::profileCommands and Executor::runCommand.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace runnertools {

// One line of `git status --porcelain=v1`.
struct GitStatusEntry {
  std::string code;  // the two status letters
  std::string path;  // as printed, surrounding double quotes removed (nothing unescaped)

  // "untracked file %q", "deleted file %q", "added file %q", "renamed file
  // %q", "copied file %q" or "modified file %q", the first whose letter the
  // code holds ("?", "D", "A", "R", "C").
  std::string label() const;
};

// The entries of a porcelain status; lines of 3 bytes or fewer and lines
// without a path are skipped, a path ends at its first tab.
std::vector<GitStatusEntry> parseGitStatusEntries(std::string_view text);

// "no path reported", or the labels of the first 8 entries joined with ", ",
// then ", and N more" for the rest.
std::string describeGitStatusEntries(const std::vector<GitStatusEntry>& entries);

// The last 8 non-blank lines (trimmed, each cut to 240 code points plus
// "...") of stderr, else of stdout, joined with " | "; "no output" when both
// are blank.
std::string failureExcerpt(std::string_view stderrText, std::string_view stdoutText);

// The refusal of an undeclared command_id. The id is named only when it has
// the command id form, so an arbitrary text is never echoed.
std::string profileCommandUnknownMessage(std::string_view commandID, const std::vector<std::string>& declared);

}  // namespace runnertools
