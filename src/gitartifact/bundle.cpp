/*
 * Packs the commits between a base and a head into a git bundle described by a manifest, and takes
 * such a bundle into another repository after checking it against that manifest and the expected
 * identity. Both directions do their work in a temporary bare repository that borrows the real
 * repository's objects, and measure the object range with the same function so the two results can
 * be compared. Git is run through runGit, where a failed command and cut-off output look the same.
 * Import writes to the destination only after the checks in the temporary repository have passed;
 * RemovedOnExit clears temporary directories on each way out.
 */
#include "gitartifact/bundle.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/git_command.h"
#include "base/path.h"
#include "base/pattern.h"
#include "base/process.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/tree.h"

namespace gitartifact {
namespace {

// 1,048,576 bytes, applied to standard output and standard error separately.
constexpr size_t kCommandOutputLimit = 1 << 20;
// 200,001 ids of 64 digits and a line feed, plus one byte to see overflow.
constexpr size_t kEnumerationOutputLimit = 13'200'067;
constexpr size_t kMaxLineBytes = 65'536;

// Git sees only the process's path, locale and temporary-directory
// variables, and never a configuration file of the user or the system.
base::GitSeal gitSeal() {
  base::GitSeal seal = base::localGitSeal();
  // Keeps git from taking locks it can do without in a repository that others may be using.
  seal.optionalLocks = base::GitOptionalLocks::Off;
  return seal;
}

// The captured standard output, trimmed; any failure or overflow is nullopt
// (each caller words its own failure).
std::optional<std::string> runGit(const base::Context& ctx, const std::string& program, const std::string& dir,
                                  size_t limit, std::optional<std::string> input, const std::vector<std::string>& args,
                                  const base::GitProfile& profile = base::kGitObjects) {
  base::ProcessOptions options =
      base::gitProcess({.profile = profile, .args = args, .program = program, .dir = dir, .seal = gitSeal()});
  options.stdinData = std::move(input);
  options.stdoutLimit = limit;
  options.stderrLimit = limit;
  auto result = base::runProcess(ctx, options);
  // Cut output counts as failure because a shortened list could pass for a complete one. A nonzero
  // exit status does too, which is how verifyAncestry gets its "no".
  if (!result || !result->success() || result->stdoutTruncated || result->stderrTruncated) return std::nullopt;
  // Success with no output is an empty string, not nullopt, so callers test only whether a value
  // is there.
  return std::string(base::trimSpace(result->stdoutData));
}

std::vector<std::string> nonEmptyLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The limit includes the line feed: 65,535 bytes pass, 65,536 end the reading, and the lines
    // gathered so far are returned.
    if (line.size() + 1 > kMaxLineBytes) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::trimSpace(line);
    if (!line.empty()) lines.emplace_back(line);
    // The last line is kept without a line feed; runGit's trimming has removed it.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool hasControl(std::string_view path) {
  // The length 3 is given because a view made from the literal alone would stop at its leading NUL
  // and find nothing.
  return path.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

// An absolute, link-free path to an existing entry of the wanted kind.
std::optional<std::string> canonicalPath(const std::string& path, bool directory) {
  // A NUL would cut the path short at c_str(), so another path than the one given would be
  // checked.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  auto absolute = base::filepath::abs(path);
  if (!absolute) return std::nullopt;
  // realpath follows the links and fails when a component is missing. With a null buffer it
  // allocates the result, which must be freed.
  char* resolved = ::realpath(absolute->c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  ::free(resolved);
  struct stat st {};
  if (::stat(out.c_str(), &st) != 0) return std::nullopt;
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return std::nullopt;
  return out;
}

base::Result<std::string> canonicalDestination(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return base::fail("git artifact destination is invalid");
  auto absolute = base::filepath::abs(path);
  if (!absolute) return base::fail("git artifact destination is invalid");
  // The destination must not exist yet, so only its parent can be resolved. If /tmp/link points to
  // /data, "/tmp/link/a.bundle" becomes "/data/a.bundle".
  auto parent = canonicalPath(base::filepath::dir(*absolute), true);
  if (!parent) return base::fail("git artifact destination directory is unavailable");
  const std::string result = base::filepath::join({*parent, base::filepath::base(*absolute)});
  struct stat st {};
  // lstat sees a link itself, so even a dangling one counts as existing. A file that appears after
  // this check is caught by O_EXCL in copyExclusive.
  if (::lstat(result.c_str(), &st) == 0) return base::fail("git artifact destination already exists");
  if (errno != ENOENT) return base::fail("git artifact destination is unavailable");
  return result;
}

// Removes a private directory with everything in it when it goes out of
// scope.
class RemovedOnExit {
 public:
  explicit RemovedOnExit(std::string path) : path_(std::move(path)) {}
  ~RemovedOnExit() {
    if (!path_.empty()) (void)base::removeTree(path_);
  }
  // A copy would be a second owner, and the first to go out of scope would remove a path the other
  // still uses.
  RemovedOnExit(const RemovedOnExit&) = delete;
  RemovedOnExit& operator=(const RemovedOnExit&) = delete;
  const std::string& path() const { return path_; }
  // Leaves path_ empty, which tells the destructor that removal is now the caller's affair, or no
  // longer wanted.
  std::string release() { return std::exchange(path_, std::string()); }

 private:
  std::string path_;
};

base::Result<std::string> repositoryObjectDirectory(const base::Context& ctx, const std::string& git,
                                                    const std::string& repository) {
  // In a linked worktree the objects belong to the main repository, so the common directory is
  // asked for, not the worktree's own.
  auto common = runGit(ctx, git, repository, kCommandOutputLimit, std::nullopt, {"rev-parse", "--git-common-dir"});
  if (!common) return base::fail("git artifact common object directory is unavailable");
  if (hasControl(*common)) return base::fail("git artifact common object directory is invalid");
  // Git may answer relative to the directory it ran in: ".git" for /srv/repo leads to
  // /srv/repo/.git/objects.
  std::string dir = base::filepath::isAbs(*common) ? *common : base::filepath::join({repository, *common});
  auto objects = base::filepath::abs(base::filepath::join({dir, "objects"}));
  if (!objects) return base::fail("git artifact object directory is invalid");
  auto resolved = canonicalPath(*objects, true);
  // The path becomes one line of the alternates file, so a line break in it would split it into
  // two entries.
  if (!resolved || hasControl(*resolved)) return base::fail("git artifact object directory is unavailable");
  return *resolved;
}

// An empty bare repository in parent that sees source's objects through an
// alternates file. The caller owns (and removes) the returned directory.
base::Result<std::string> temporaryBareRepository(const base::Context& ctx, const std::string& git,
                                                  const std::string& parent, const std::string& source,
                                                  const std::string& objectFormat) {
  auto made = base::makeTempDir(parent, ".talvendo-git-artifact-");
  if (!made) return base::fail("private Git artifact workspace could not be created");
  // From here on every early return removes the directory, until release() at the end hands it to
  // the caller.
  RemovedOnExit workspace(*made);
  if (::chmod(workspace.path().c_str(), 0700) != 0) {
    return base::fail("private Git artifact workspace permissions could not be set");
  }
  // The object format has to be the source's: a repository with ids of another hash could not use
  // the borrowed objects.
  if (!runGit(ctx, git, "", kCommandOutputLimit, std::nullopt,
              {"init", "--quiet", "--bare", "--object-format=" + objectFormat, workspace.path()})) {
    return base::fail("private Git artifact repository could not be initialized");
  }
  const std::string objects = TRY(repositoryObjectDirectory(ctx, git, source));
  const std::string info = base::filepath::join({workspace.path(), "objects", "info"});
  // An info directory that git init has already made is fine; its permissions are set either way.
  if ((::mkdir(info.c_str(), 0700) != 0 && errno != EEXIST) || ::chmod(info.c_str(), 0700) != 0) {
    return base::fail("private Git artifact alternates directory could not be created");
  }
  const std::string alternates = base::filepath::join({info, "alternates"});
  base::UniqueFd fd(::open(alternates.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  const std::string line = objects + "\n";
  // A short write is a failure, since half a path would name another directory. The result of
  // close counts as well, because a write error may show up only there.
  if (!fd || ::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()) || !fd.close()) {
    return base::fail("private Git artifact object binding could not be written");
  }
  return workspace.release();
}

std::optional<std::string> resolveCommit(const base::Context& ctx, const std::string& git, const std::string& dir,
                                         const std::string& name) {
  // "^{commit}" follows an annotated tag to its commit and fails for a tree or blob.
  auto out = runGit(ctx, git, dir, kCommandOutputLimit, std::nullopt, {"rev-parse", "--verify", name + "^{commit}"});
  if (!out) return std::nullopt;
  std::string id = base::toLowerASCII(*out);
  if (!isExactObjectID(id)) return std::nullopt;
  return id;
}

bool verifyCommit(const base::Context& ctx, const std::string& git, const std::string& dir, const std::string& id) {
  auto resolved = resolveCommit(ctx, git, dir, id);
  // The id must name the commit itself. The id of a tag object resolves to a different id and is
  // refused here.
  return resolved && *resolved == base::toLowerASCII(id);
}

base::Result<> verifyObjectFormat(const base::Context& ctx, const std::string& git, const std::string& dir,
                                  const std::string& format) {
  auto out = runGit(ctx, git, dir, kCommandOutputLimit, std::nullopt, {"rev-parse", "--show-object-format"});
  if (!out || *out != format) return base::fail("git repository object format mismatch");
  return {};
}

base::Result<> verifyAncestry(const base::Context& ctx, const std::string& git, const std::string& dir,
                              const Identity& identity) {
  // Git counts a commit as its own ancestor, so equal base and head pass this test; objectMetrics
  // then refuses the empty range.
  if (!runGit(ctx, git, dir, kCommandOutputLimit, std::nullopt,
              {"merge-base", "--is-ancestor", identity.BaseOID, identity.HeadOID})) {
    return base::fail("git artifact head does not descend from its exact base");
  }
  return {};
}

struct ObjectMetrics {
  int64_t count = 0;
  int64_t bytes = 0;
};

base::Result<ObjectMetrics> objectMetrics(const base::Context& ctx, const std::string& git, const std::string& dir,
                                          const std::string& base, const std::string& head, const Limits& limits) {
  // Lists what head reaches and base does not: commits, trees and blobs, as bare ids. Both commits
  // must be readable in dir, directly or through alternates.
  auto listed = runGit(ctx, git, dir, kEnumerationOutputLimit, std::nullopt,
                       {"rev-list", "--objects", "--no-object-names", head, "^" + base});
  if (!listed) return base::fail("git artifact object enumeration failed");
  const std::vector<std::string> ids = nonEmptyLines(*listed);
  // An empty range is refused with the same message as one that is too large.
  if (ids.empty() || static_cast<int64_t>(ids.size()) > limits.MaxObjectCount) {
    return base::fail("git artifact object count exceeds its bound");
  }
  std::string input;
  for (const std::string& id : ids) {
    // Each id becomes a line of input for the next command, so anything but an id is stopped
    // first.
    if (!isExactObjectID(id)) {
      return base::fail("git artifact object enumeration returned an invalid OID");
    }
    input += id;
    input += '\n';
  }
  // 160 bytes a line leave room to spare: 64 digits, a type of up to 6 letters, a size of up to 19
  // digits, two blanks and a line feed make 92.
  auto sized = runGit(ctx, git, dir, 160 * ids.size() + 1, std::move(input),
                      {"cat-file", "--batch-check=%(objectname) %(objecttype) %(objectsize)"});
  if (!sized) return base::fail("git artifact object sizing failed");
  const std::vector<std::string> lines = nonEmptyLines(*sized);
  if (lines.size() != ids.size()) return base::fail("git artifact object sizing returned an incomplete result");
  int64_t sum = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto parts = base::splitFields(lines[i]);
    // Answers come in the order of the input, so they are compared by position. For an object that
    // is not there git writes "<id> missing", two fields, which fails here.
    if (parts.size() != 3 || parts[0] != ids[i] || !isExactObjectID(parts[0])) {
      return base::fail("git artifact object sizing returned invalid metadata");
    }
    int64_t size = 0;
    const auto [end, ec] = std::from_chars(parts[2].data(), parts[2].data() + parts[2].size(), size);
    // The whole field must be a number, so "12x" is refused. Comparing with what is left avoids
    // overflow: with a bound of 100 and a sum of 90, a size of 11 exceeds the remaining 10 and is
    // never added.
    if (ec != std::errc() || end != parts[2].data() + parts[2].size() || size < 0 ||
        size > limits.MaxUncompressedBytes - sum) {
      return base::fail("git artifact expanded size exceeds its bound");
    }
    sum += size;
  }
  if (sum <= 0) return base::fail("git artifact expanded size is invalid");
  return ObjectMetrics{static_cast<int64_t>(ids.size()), sum};
}

base::Result<> verifyBundleHeads(const base::Context& ctx, const std::string& git, const std::string& repository,
                                 const std::string& bundle, const std::string& ref, const std::string& head) {
  // The check needs a repository that holds the bundle's prerequisite, the base commit, so callers
  // pass the real one.
  if (!runGit(ctx, git, repository, kCommandOutputLimit, std::nullopt, {"bundle", "verify", bundle})) {
    return base::fail("git artifact bundle or its prerequisites are invalid");
  }
  auto heads = runGit(ctx, git, repository, kCommandOutputLimit, std::nullopt, {"bundle", "list-heads", bundle});
  if (!heads) return base::fail("git artifact advertised heads are unavailable");
  const auto lines = nonEmptyLines(*heads);
  // A second ref would bring in history that the manifest does not describe.
  if (lines.size() != 1) return base::fail("git artifact must advertise exactly one synthetic ref");
  const auto parts = base::splitFields(lines[0]);
  if (parts.size() != 2 || base::toLowerASCII(parts[0]) != base::toLowerASCII(head) || parts[1] != ref) {
    return base::fail("git artifact advertised ref does not match its exact head");
  }
  return {};
}

struct FileDigest {
  std::string sha256;
  int64_t size = 0;
};

base::Result<FileDigest> hashRegularFile(const std::string& path, int64_t maxSize) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the test for a
  // regular file then refuses it.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return base::fail("git artifact file could not be opened");
  struct stat st {};
  // Type and size are taken from the open descriptor, so they belong to the file that is read
  // below even if the path is replaced. An empty file is refused too.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > maxSize) {
    return base::fail("git artifact bundle size exceeds its bound");
  }
  base::Sha256 hash;
  std::vector<char> buffer(1 << 16);
  int64_t left = st.st_size;
  while (left > 0) {
    const ssize_t n = ::read(fd.get(), buffer.data(), static_cast<size_t>(std::min<int64_t>(left, buffer.size())));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes before left reaches 0 means the file shrank after fstat.
    if (n <= 0) return base::fail("git artifact bundle could not be hashed");
    hash.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
    left -= n;
  }
  ssize_t extra = 0;
  do {
    // One more read should find the end. A byte here means the file grew, and the digest would
    // cover only its beginning.
    extra = ::read(fd.get(), buffer.data(), 1);
  } while (extra < 0 && errno == EINTR);
  if (extra != 0) return base::fail("git artifact bundle changed while it was hashed");
  return FileDigest{hash.hexDigest(), st.st_size};
}

base::Result<> copyExclusive(const std::string& source, const std::string& destination, int64_t expected,
                             int64_t maxSize) {
  base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return base::fail("git artifact bundle could not be opened");
  base::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return base::fail("git artifact destination could not be created");
  // The guard comes after the exclusive open on purpose: set up earlier, it would delete someone
  // else's file when the open fails because the name is taken.
  RemovedOnExit created(destination);
  // The mode given to open is reduced by the umask; this makes it exactly 0600.
  if (::fchmod(out.get(), 0600) != 0) return base::fail("git artifact destination could not be created");
  std::vector<char> buffer(1 << 16);
  int64_t copied = 0;
  while (copied <= maxSize) {
    // Reads up to one byte beyond the bound so that a longer source shows. With maxSize 100, at
    // most 101 bytes are copied, and 101 fails the check after the loop.
    const size_t want = static_cast<size_t>(std::min<int64_t>(buffer.size(), maxSize + 1 - copied));
    const ssize_t n = ::read(in.get(), buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail("git artifact bundle copy failed its bound");
    if (n == 0) break;
    // write may take only part of the buffer, so the rest is offered again from done.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return base::fail("git artifact bundle copy failed its bound");
      done += w;
    }
    copied += n;
  }
  if (copied != expected || copied > maxSize) return base::fail("git artifact bundle copy failed its bound");
  // Success is reported only once the data has been flushed to the disk; up to then any failure
  // still removes the destination.
  if (::fsync(out.get()) != 0) return base::fail("git artifact bundle could not be synchronized");
  if (!out.close()) return base::fail("git artifact bundle could not be finalized");
  created.release();
  return {};
}

std::string program(const std::string& gitBinary) { return gitBinary.empty() ? "git" : gitBinary; }

// Names and ids come from the identity, while digest, size and counts are measured values, which
// Import measures again and compares.
Manifest manifestFor(const Identity& id, const FileDigest& bundle, const ObjectMetrics& metrics) {
  Manifest m;
  m.schema_version = kSchemaVersion;
  m.artifact_uuid = id.ArtifactUUID;
  m.organization_uuid = id.OrganizationUUID;
  m.repository_uuid = id.RepositoryUUID;
  m.work_uuid = id.WorkUUID;
  m.delivery_uuid = id.DeliveryUUID;
  m.session_uuid = id.SessionUUID;
  m.execution_uuid = id.ExecutionUUID;
  m.workspace_lease_uuid = id.WorkspaceLeaseUUID;
  m.format = kFormat;
  m.object_format = id.ObjectFormat;
  m.base_oid = id.BaseOID;
  m.head_oid = id.HeadOID;
  m.bundle_sha256 = bundle.sha256;
  m.bundle_size_bytes = bundle.size;
  m.object_count = metrics.count;
  m.uncompressed_bytes = metrics.bytes;
  return m;
}

// A fetch from a quarantine or an export workspace: the local file
// transport allowed whatever the defaults say.
std::optional<std::string> fetchInto(const base::Context& ctx, const std::string& program, const std::string& dir,
                                     const std::string& from, const std::string& refspec) {
  // With --no-tags only the ref named in refspec is written, and no tags come along.
  return runGit(ctx, program, dir, kCommandOutputLimit, std::nullopt, {"fetch", "--quiet", "--no-tags", from, refspec},
                base::kGitLocalFetch);
}

}  // namespace

base::Result<gitartifact::Result> Exporter::Export(const base::Context& ctx, const std::string& repository,
                                                   const std::string& destination, const Identity& identity) const {
  TRY(identity.validate());
  const gitartifact::Limits limits = TRY(Limits.normalized());
  auto repo = canonicalPath(repository, true);
  if (!repo) return base::fail("git artifact repository is unavailable");
  // An unusable destination is found before any git command runs.
  const std::string target = TRY(canonicalDestination(destination));
  const std::string git = program(GitBinary);
  TRY(verifyObjectFormat(ctx, git, *repo, identity.ObjectFormat));
  if (!verifyCommit(ctx, git, *repo, identity.BaseOID)) return base::fail("git artifact base commit is unavailable");
  if (!verifyCommit(ctx, git, *repo, identity.HeadOID)) return base::fail("git artifact head commit is unavailable");
  TRY(verifyAncestry(ctx, git, *repo, identity));
  // Measured before bundling, so a range beyond the limits is refused before a pack is written.
  const ObjectMetrics metrics = TRY(objectMetrics(ctx, git, *repo, identity.BaseOID, identity.HeadOID, limits));

  // The workspace lies beside the target, whose directory must therefore be writable. It is
  // removed at every return below, including success.
  RemovedOnExit workspace(
      TRY(temporaryBareRepository(ctx, git, base::filepath::dir(target), *repo, identity.ObjectFormat)));
  const std::string ref = artifactRef(identity.ArtifactUUID);
  // The ref is made in the workspace, which sees the head through its alternates, so the source
  // repository gains no ref.
  if (!runGit(ctx, git, workspace.path(), kCommandOutputLimit, std::nullopt, {"update-ref", ref, identity.HeadOID})) {
    return base::fail("git artifact synthetic ref could not be created");
  }
  const std::string bundle = base::filepath::join({workspace.path(), "artifact.bundle"});
  // "^" and the base leave out everything the base reaches and record it as a prerequisite the
  // receiver must have. Bundle version 3 can state the object format, which SHA-256 repositories
  // need.
  if (!runGit(ctx, git, workspace.path(), kCommandOutputLimit, std::nullopt,
              {"bundle", "create", "--version=3", bundle, ref, "^" + identity.BaseOID})) {
    return base::fail("git artifact bundle could not be created");
  }
  TRY(verifyBundleHeads(ctx, git, *repo, bundle, ref, identity.HeadOID));
  const FileDigest digest = TRY(hashRegularFile(bundle, limits.MaxBundleBytes));
  // The size just hashed is the expected one, so a bundle that changed length in between is
  // refused.
  TRY(copyExclusive(bundle, target, digest.size, limits.MaxBundleBytes));

  gitartifact::Result result;
  result.Manifest = manifestFor(identity, digest, metrics);
  auto json = result.Manifest.CanonicalJSON();
  // copyExclusive has already given up its guard, so the finished target must be removed here, or
  // a bundle without a manifest would remain.
  if (!json) {
    ::unlink(target.c_str());
    return base::fail(json.error());
  }
  result.ManifestJSON = std::move(*json);
  // Taken over the very bytes that are returned, so it matches ManifestJSON as long as those are
  // passed on unchanged.
  result.ManifestSHA256 = digestBytes(result.ManifestJSON);
  return result;
}

base::Result<ImportResult> Importer::Import(const base::Context& ctx, const std::string& destination,
                                            const std::string& bundle, std::string_view manifestBytes,
                                            const Identity& expected) const {
  const gitartifact::Limits limits = TRY(Limits.normalized());
  const Manifest manifest = TRY(ParseManifest(manifestBytes));
  // The manifest is held against the limits and the expected identity before the repository or the
  // bundle is looked at.
  TRY(manifest.validate(limits, expected));
  auto repo = canonicalPath(destination, true);
  if (!repo) return base::fail("git artifact destination repository is unavailable");
  auto bundlePath = canonicalPath(bundle, false);
  if (!bundlePath) return base::fail("git artifact bundle is unavailable");
  const std::string git = program(GitBinary);
  TRY(verifyObjectFormat(ctx, git, *repo, expected.ObjectFormat));
  // The bundle leaves out the base's objects, so without this commit it could not be unpacked.
  if (!verifyCommit(ctx, git, *repo, expected.BaseOID)) {
    return base::fail("git artifact destination lacks the exact base prerequisite");
  }
  const FileDigest digest = TRY(hashRegularFile(*bundlePath, limits.MaxBundleBytes));
  // Compared before git reads the bundle, so a file other than the one described never gets to its
  // parser.
  if (digest.size != manifest.bundle_size_bytes || digest.sha256 != manifest.bundle_sha256) {
    return base::fail("git artifact bundle digest or size mismatch");
  }
  const std::string ref = artifactRef(expected.ArtifactUUID);
  TRY(verifyBundleHeads(ctx, git, *repo, *bundlePath, ref, expected.HeadOID));

  // Created beside the bundle, whose directory must be writable, and bound to the destination's
  // objects so that the base is found.
  RemovedOnExit quarantine(
      TRY(temporaryBareRepository(ctx, git, base::filepath::dir(*bundlePath), *repo, expected.ObjectFormat)));
  // New objects land in the quarantine. If a later check fails they vanish with it, and the
  // destination has gained nothing.
  if (!fetchInto(ctx, git, quarantine.path(), *bundlePath, ref + ":" + ref)) {
    return base::fail("git artifact could not be unpacked in quarantine");
  }
  if (!verifyCommit(ctx, git, quarantine.path(), expected.HeadOID)) {
    return base::fail("git artifact quarantine lacks the exact head");
  }
  // Only now are the head's objects readable, so ancestry could not be tested earlier.
  TRY(verifyAncestry(ctx, git, quarantine.path(), expected));
  const ObjectMetrics metrics =
      TRY(objectMetrics(ctx, git, quarantine.path(), expected.BaseOID, expected.HeadOID, limits));
  // Both totals must match exactly: a manifest stating 12 objects is refused when 13 are found,
  // even if both are within the limits.
  if (metrics.count != manifest.object_count || metrics.bytes != manifest.uncompressed_bytes) {
    return base::fail("git artifact expanded object metrics mismatch");
  }
  // Checks that what the head refers to is present, borrowed objects included.
  if (!runGit(ctx, git, quarantine.path(), kCommandOutputLimit, std::nullopt,
              {"fsck", "--strict", "--connectivity-only", expected.HeadOID})) {
    return base::fail("git artifact object graph failed connectivity verification");
  }

  const std::string imported = importRef(expected.ArtifactUUID);
  const std::string head = base::toLowerASCII(expected.HeadOID);
  auto current = resolveCommit(ctx, git, *repo, imported);
  // An existing ref is never moved. One that already names this head makes a repeated import
  // succeed without a fetch.
  if (current && *current != head) return base::fail("git artifact import ref already identifies another head");
  if (!current) {
    // Fetches from the quarantine, not from the bundle file, so what is promoted is what was
    // checked, even if the file has changed since.
    if (!fetchInto(ctx, git, *repo, quarantine.path(), ref + ":" + imported)) {
      return base::fail("verified git artifact could not be promoted");
    }
    // The ref is read back because a fetch that succeeded does not by itself show which commit it
    // now names.
    auto promoted = resolveCommit(ctx, git, *repo, imported);
    if (!promoted || *promoted != head) return base::fail("promoted git artifact does not resolve to the exact head");
  }
  // The digest covers the manifest bytes as received, not a rewritten form; the counts are those
  // measured in the quarantine.
  return ImportResult{head, imported, digestBytes(manifestBytes), metrics.count, metrics.bytes};
}

}  // namespace gitartifact
