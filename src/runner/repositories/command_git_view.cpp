#include "runner/repositories/command_git_view.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/files.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/strings.h"
#include "runner/repositories/git_command.h"

namespace runner::repositories {
namespace {

namespace fp = base::filepath;

// What Git needs of the repository's configuration to read it and to see
// the working tree as it is: plain words only (a value never carries a
// secret or a path here).
bool keptConfigKey(std::string_view key) {
  static const RE2 kept(R"(^(core\.(repositoryformatversion|filemode|symlinks|ignorecase|precomposeunicode))"
                        R"(|extensions\.[a-z0-9]+)$)");
  return RE2::FullMatch(key, kept);
}

bool plainWord(std::string_view value) {
  static const RE2 word("^[A-Za-z0-9._-]{1,64}$");
  return RE2::FullMatch(value, word);
}

// "git config --null --list" of the common configuration, reduced to the
// kept keys, as a configuration file.
base::Result<std::string> sanitizedConfig(const base::Context& ctx, const std::string& common) {
  const std::string listed =
      TRY(runGit(ctx, common, {"config", "--file", fp::join({common, "config"}), "--null", "--list"}));
  std::map<std::string, std::map<std::string, std::string>> sections;
  size_t start = 0;
  while (start < listed.size()) {
    size_t end = listed.find('\0', start);
    if (end == std::string::npos) end = listed.size();
    const std::string_view entry(listed.data() + start, end - start);
    start = end + 1;
    const size_t newline = entry.find('\n');
    if (newline == std::string_view::npos) continue;
    const std::string_view key = entry.substr(0, newline);
    const std::string_view value = entry.substr(newline + 1);
    if (!keptConfigKey(key) || !plainWord(value)) continue;
    const size_t dot = key.find('.');
    sections[std::string(key.substr(0, dot))][std::string(key.substr(dot + 1))] = value;
  }
  std::string text;
  for (const auto& [section, values] : sections) {
    text += "[" + section + "]\n";
    for (const auto& [name, value] : values) text += "\t" + name + " = " + value + "\n";
  }
  return text;
}

bool gitViewEntryExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A new file of the view, mode 0600. Not synced: the view is scratch that
// the run removes, and a runner's next start clears what a crash left.
base::Result<> writeGitViewFile(const std::string& path, std::string_view bytes) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::fail(base::pathError("open", path, errno));
  TRY(base::wrapped("write " + path, base::writeAll(fd.get(), bytes)));
  return fd.close(path);
}

base::Result<> linkGitViewEntry(const std::string& real, const std::string& link) {
  if (::symlink(real.c_str(), link.c_str()) != 0) return base::fail(base::pathError("symlink", link, errno));
  return {};
}

}  // namespace

std::vector<std::string> CommandGitView::rootsNow() const {
  std::vector<std::string> roots = readOnlyRoots;
  for (const std::string& file : readOnlyFiles) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) roots.push_back(file);
  }
  return roots;
}

base::Result<CommandGitView> makeCommandGitView(const base::Context& ctx, std::string_view worktreePath,
                                                std::string_view repositoryPath, const std::string& dir) {
  return makeCommandGitView(ctx, worktreeGitCommandEnvironment(worktreePath, repositoryPath), repositoryPath, dir);
}

base::Result<CommandGitView> makeCommandGitView(const base::Context& ctx,
                                                std::map<std::string, std::string> environment,
                                                std::string_view repositoryPath, const std::string& dir) {
  if (environment.empty()) return CommandGitView{};
  const std::string gitdir = environment["GIT_DIR"];
  // The worktree's own directory names the common one, relative to itself.
  auto named = base::readRegularFile(fp::join({gitdir, "commondir"}), 4096);
  if (!named) return CommandGitView{};
  std::string common(base::trimSpace(*named));
  if (!fp::isAbs(common)) common = fp::join({gitdir, common});
  auto resolvedCommon = canonicalExistingDir(common);
  auto resolvedRepository = canonicalExistingDir(repositoryPath);
  if (!resolvedCommon || !resolvedRepository || !insideRoots(*resolvedCommon, {*resolvedRepository})) {
    return CommandGitView{};
  }
  common = *resolvedCommon;

  CommandGitView view;
  view.readOnlyRoots = {gitdir};
  TRY(writeGitViewFile(fp::join({dir, "config"}), TRY(sanitizedConfig(ctx, common))));
  for (const char* name : {"objects", "refs", "reftable"}) {
    const std::string real = fp::join({common, name});
    if (!gitViewEntryExists(real)) continue;
    TRY(linkGitViewEntry(real, fp::join({dir, name})));
    view.readOnlyRoots.push_back(real);
  }
  // Linked even while missing: Git rewrites them by renaming a new file
  // over the old, so a command must find them by name, not by a copy.
  for (const char* name : {"packed-refs", "shallow"}) {
    const std::string real = fp::join({common, name});
    TRY(linkGitViewEntry(real, fp::join({dir, name})));
    view.readOnlyFiles.push_back(real);
  }
  // Git's ref store finds the common directory through the worktree
  // directory's "commondir" file, not GIT_COMMON_DIR: a worktree directory
  // of the view's own names the view (and the real index, read through a
  // link; HEAD names the worktree's branch, whose ref moves in refs/).
  const std::string ownGitdir = fp::join({dir, "worktree"});
  TRY(base::makePrivateDir(ownGitdir));
  TRY(writeGitViewFile(fp::join({ownGitdir, "commondir"}), "..\n"));
  for (const char* name : {"HEAD", "gitdir"}) {
    const std::string real = fp::join({gitdir, name});
    if (!gitViewEntryExists(real)) continue;
    TRY(writeGitViewFile(fp::join({ownGitdir, name}), TRY(base::readRegularFile(real, 64 << 10))));
  }
  const std::string index = fp::join({gitdir, "index"});
  if (gitViewEntryExists(index)) TRY(linkGitViewEntry(index, fp::join({ownGitdir, "index"})));
  view.readOnlyRoots.push_back(dir);
  environment["GIT_DIR"] = ownGitdir;
  environment["GIT_COMMON_DIR"] = dir;
  view.environment = std::move(environment);
  return view;
}

}  // namespace runner::repositories
