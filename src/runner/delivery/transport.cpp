#include "runner/delivery/transport.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "runner/delivery/git_runner.h"
#include "runner/patterns.h"
#include "runner/worktrees/refs.h"
#include "runnerprotocol/patterns.h"

namespace runner::delivery {
namespace {

// Where a fetched object waits inside the private repository before it is
// fetched on into the repository itself.
constexpr std::string_view kFetchedRef = "refs/talvendo/delivery-fetch";

// "host[:port]" of an "https://host[:port]/..." base URL.
std::string hostOf(std::string_view url) {
  const size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  return base::toLowerASCII(rest.substr(0, rest.find('/')));
}

// Hooks off and every configured credential helper dropped; Git's own TLS
// library reads trust only from its configuration, so the process's
// SSL_CERT_FILE and SSL_CERT_DIR are handed to it there.
std::vector<std::string> remotePrefix(const runnerprotocol::GitDeliveryCredential* credential) {
  std::vector<std::string> args = {"-c", "core.hooksPath=/dev/null", "-c", "credential.helper="};
  if (const char* file = getenv("SSL_CERT_FILE"); file && *file)
    args.insert(args.end(), {"-c", std::string("http.sslCAInfo=") + file});
  if (const char* dir = getenv("SSL_CERT_DIR"); dir && *dir)
    args.insert(args.end(), {"-c", std::string("http.sslCAPath=") + dir});
  // A redirect could take the credential prompt to another host.
  if (credential != nullptr) args.insert(args.end(), {"-c", "http.followRedirects=false"});
  return args;
}

// A runner-owned bare repository that borrows a repository's objects; it is
// removed with everything in it when the owner goes.
class PrivateRepository {
 public:
  explicit PrivateRepository(std::string path) : path_(std::move(path)) {}
  ~PrivateRepository() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  PrivateRepository(const PrivateRepository&) = delete;
  PrivateRepository& operator=(const PrivateRepository&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

base::Result<std::unique_ptr<PrivateRepository>> privateRepository(const base::Context& ctx,
                                                                   const std::string& repository) {
  return base::wrap(
      "trusted Git workspace could not be prepared", [&]() -> base::Result<std::unique_ptr<PrivateRepository>> {
        const DeliveryGitOptions local;
        const std::string format = TRY(runDeliveryGit(ctx, repository, local, {"rev-parse", "--show-object-format"}));
        std::string common = TRY(runDeliveryGit(ctx, repository, local, {"rev-parse", "--git-common-dir"}));
        if (!base::filepath::isAbs(common)) common = base::filepath::join({repository, common});
        const std::string objects = base::filepath::join({common, "objects"});

        std::error_code ec;
        const std::string temp = std::filesystem::temp_directory_path(ec).string();
        if (ec) return base::fail("no temporary directory");
        std::string pattern = base::filepath::join({temp, ".talvendo-git-delivery-XXXXXX"});
        if (::mkdtemp(pattern.data()) == nullptr) return base::fail("private directory could not be created");
        auto owned = std::make_unique<PrivateRepository>(pattern);
        TRY(runDeliveryGit(ctx, owned->path(), local,
                           {"init", "--quiet", "--bare", "--template=", "--object-format=" + format, owned->path()}));
        const std::string info = base::filepath::join({owned->path(), "objects", "info"});
        TRY(base::makePrivateDir(info));
        TRY(base::atomicPrivateWrite(base::filepath::join({info, "alternates"}), objects + "\n"));
        return owned;
      });
}

// Where a command runs and what it names as its remote.
struct Target {
  std::string dir;
  std::string remote;
  DeliveryGitOptions options;
  std::unique_ptr<PrivateRepository> workspace;
};

}  // namespace

base::Result<std::string> providerRepositoryRemote(const std::string& provider, const std::string& repository,
                                                   const std::string& baseURL) {
  if (provider != "github") return base::fail("trusted Git credential provider is unsupported");
  const size_t slash = repository.find('/');
  if (slash == std::string::npos || repository.find('/', slash + 1) != std::string::npos) {
    return base::fail("trusted Git credential repository is invalid");
  }
  const std::string owner = repository.substr(0, slash);
  const std::string name = repository.substr(slash + 1);
  for (const std::string& part : {owner, name}) {
    if (part.empty() || part == "." || part == ".." || !runnerprotocol::kProviderRepositoryPartPattern.matches(part)) {
      return base::fail("trusted Git credential repository is invalid");
    }
  }
  // A part that matches the pattern needs no escaping as a path segment.
  return baseURL + "/" + owner + "/" + name + ".git";
}

namespace {

base::Result<Target> resolveTarget(const base::Context& ctx, const std::string& repository, const std::string& remote,
                                   const runnerprotocol::GitDeliveryCredential* credential,
                                   const std::string& providerBaseURL) {
  Target target;
  if (credential == nullptr) {
    if (!kDeliveryNamePattern.matches(remote)) return base::fail("trusted Git remote name is invalid");
    target.dir = repository;
    target.remote = remote;
    return target;
  }
  target.remote = TRY(providerRepositoryRemote(credential->provider, credential->repository, providerBaseURL));
  target.options.credential = credential;
  target.options.askPassHost = hostOf(providerBaseURL);
  target.workspace = TRY(privateRepository(ctx, repository));
  target.dir = target.workspace->path();
  return target;
}

std::vector<std::string> withPrefix(const runnerprotocol::GitDeliveryCredential* credential,
                                    std::vector<std::string> args) {
  std::vector<std::string> full = remotePrefix(credential);
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

}  // namespace

GitCLIDeliveryTransport::GitCLIDeliveryTransport(std::string providerBaseURL)
    : providerBaseURL_(std::move(providerBaseURL)) {}

base::Result<std::string> GitCLIDeliveryTransport::ResolveLocal(const base::Context& ctx, const std::string& repository,
                                                                const std::string& ref) {
  return runDeliveryGit(ctx, repository, {}, {"rev-parse", "--verify", ref + "^{commit}"});
}

base::Result<RemoteRef> GitCLIDeliveryTransport::ReadRef(const base::Context& ctx, const std::string& repository,
                                                         const std::string& remote, const std::string& ref,
                                                         const Credential* credential) {
  const Target target = TRY(resolveTarget(ctx, repository, remote, credential, providerBaseURL_));
  const std::string out = TRY(runDeliveryGit(ctx, target.dir, target.options,
                                             withPrefix(credential, {"ls-remote", "--refs", target.remote, ref})));
  if (base::trimSpace(out).empty()) return RemoteRef{};
  if (out.find('\n') != std::string::npos) return base::fail("git readback returned more than one exact ref");
  const auto fields = base::splitFields(out);
  if (fields.size() != 2 || fields[1] != ref || !runnerprotocol::kGitObjectIDPattern.matches(fields[0])) {
    return base::fail("git readback returned an invalid ref");
  }
  return RemoteRef{base::toLowerASCII(fields[0]), true};
}

base::Result<> GitCLIDeliveryTransport::FetchExact(const base::Context& ctx, const std::string& repository,
                                                   const std::string& remote, const std::string& object,
                                                   const Credential* credential) {
  const Target target = TRY(resolveTarget(ctx, repository, remote, credential, providerBaseURL_));
  const std::vector<std::string> fetch = {"fetch", "--no-tags", "--no-write-fetch-head", "--no-recurse-submodules"};
  auto args = withPrefix(credential, fetch);
  if (credential == nullptr) {
    args.insert(args.end(), {target.remote, object});
    TRY(runDeliveryGit(ctx, target.dir, target.options, args));
    return {};
  }
  // Fetched into the private repository first, then on from there, so the
  // credentialed command never runs under the repository's configuration.
  const size_t colon = object.find(':');
  const std::string source = colon == std::string::npos ? object : object.substr(0, colon);
  args.insert(args.end(), {target.remote, source + ":" + std::string(kFetchedRef)});
  TRY(runDeliveryGit(ctx, target.dir, target.options, args));
  auto local = withPrefix(nullptr, fetch);
  local.insert(local.begin(), {"-c", "protocol.file.allow=always"});
  local.push_back(target.dir);
  local.push_back(colon == std::string::npos ? std::string(kFetchedRef)
                                             : std::string(kFetchedRef) + object.substr(colon));
  TRY(runDeliveryGit(ctx, repository, {}, local));
  return {};
}

base::Result<> GitCLIDeliveryTransport::PushExact(const base::Context& ctx, const std::string& repository,
                                                  const std::string& remote, const std::string& source,
                                                  const std::string& ref, const std::string& expected,
                                                  const Credential* credential) {
  const Target target = TRY(resolveTarget(ctx, repository, remote, credential, providerBaseURL_));
  std::vector<std::string> args = {"push", "--porcelain", "--no-verify"};
  if (!expected.empty()) args.push_back("--force-with-lease=" + ref + ":" + expected);
  args.insert(args.end(), {target.remote, source + ":" + ref});
  TRY(runDeliveryGit(ctx, target.dir, target.options, withPrefix(credential, args)));
  return {};
}

base::Result<> GitCLIDeliveryTransport::DeleteExact(const base::Context& ctx, const std::string& repository,
                                                    const std::string& remote, const std::string& ref,
                                                    const std::string& expected, const Credential* credential) {
  if (!worktrees::checkRef(ctx, repository, ref) || !runnerprotocol::kGitObjectIDPattern.matches(expected)) {
    return base::fail("trusted Git deletion identity is invalid");
  }
  const Target target = TRY(resolveTarget(ctx, repository, remote, credential, providerBaseURL_));
  TRY(runDeliveryGit(ctx, target.dir, target.options,
                     withPrefix(credential, {"push", "--porcelain", "--no-verify",
                                             "--force-with-lease=" + ref + ":" + expected, target.remote, ":" + ref})));
  return {};
}

}  // namespace runner::delivery
