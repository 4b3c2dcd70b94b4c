/*
 * Runs Git commands against remotes and turns their output into checked values. runDeliveryGit is
 * the single path to a Git process here: it replaces the command's seal, captures both output
 * streams as one bounded tail and on failure attaches a redacted excerpt.
 * fetchThroughPrivateRepository uses it in two hops, a fetch with the caller's options inside a
 * temporary bare repository, then one without a credential into the real repository. The helpers
 * for hosts, clone URLs and ref listings start no process.
 */
#include "runner/repositories/remote_git.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/git_command.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/tree.h"
#include "base/url.h"
#include "runner/repositories/git_output.h"
#include "runnerprotocol/patterns.h"

namespace runner::repositories {
namespace {

// A token is at most 4096 bytes: keeping that much before the examined
// tail lets every token that reaches into the tail be redacted whole.
constexpr size_t kSecretMargin = 4096;
constexpr size_t kTailKept = kRemoteGitOutputLimit + kSecretMargin;

// Where a fetched object waits inside a private repository before it is
// fetched on into the repository itself.
constexpr std::string_view kFetchedRef = "refs/talvendo/delivery-fetch";

// Beyond the kit's kept variables: the trust and proxy settings a remote
// needs.
constexpr std::string_view kRemoteVariables[] = {"SSL_CERT_DIR", "SSL_CERT_FILE", "CURL_CA_BUNDLE",
                                                 "HTTP_PROXY",   "HTTPS_PROXY",   "NO_PROXY",
                                                 "http_proxy",   "https_proxy",   "no_proxy"};

// The last kRemoteGitOutputLimit bytes of text, with every secret replaced
// by "[redacted]" before the cut: an occurrence that crosses the cut is
// replaced whole, and the cut never splits a character.
std::string redactedTail(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::pair<size_t, size_t>> spans;
  for (const std::string& secret : secrets) {
    // find matches an empty string at the same position again and again, so an empty secret would
    // never leave the inner loop; one of whitespace alone would blank out ordinary spacing.
    if (base::trimSpace(secret).empty()) continue;
    for (size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + secret.size())) {
      spans.emplace_back(at, at + secret.size());
    }
  }
  std::sort(spans.begin(), spans.end());
  // A text of 65,540 bytes gives a cut of 4; if bytes 4 and 5 are UTF-8 continuation bytes, the
  // loop moves it on to 6.
  size_t cut = text.size() > kRemoteGitOutputLimit ? text.size() - kRemoteGitOutputLimit : 0;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  std::string out;
  size_t at = cut;
  for (const auto& [begin, end] : spans) {
    // Skips a range wholly before the cut or inside one already replaced. With the cut at 100, a
    // secret at 90 to 120 passes this test, copies nothing, writes the marker and resumes at 120.
    if (end <= at) continue;
    if (begin > at) out.append(text.substr(at, begin - at));
    out += "[redacted]";
    at = end;
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

// Keeps the total size and the last kTailKept bytes of a child's output.
struct TailCapture {
  std::string tail;
  size_t total = 0;

  void add(std::string_view bytes) {
    total += bytes.size();
    tail.append(bytes);
    // Trimming waits for twice the wanted size, 139,264 bytes, so the front is erased once in a
    // while and not on every chunk.
    if (tail.size() > 2 * kTailKept) tail.erase(0, tail.size() - kTailKept);
  }
  std::string_view kept() const {
    std::string_view view = tail;
    return view.size() > kTailKept ? view.substr(view.size() - kTailKept) : view;
  }
};

// The seal runDeliveryGit gives Git: the kit's kept variables and the
// remote ones, optional locks off, and with a credential the askpass
// entries (askPass as GIT_ASKPASS).
base::GitSeal deliveryGitSeal(const RemoteGitOptions& options, const std::string& askPass) {
  base::GitSeal seal = base::localGitSeal();
  seal.optionalLocks = base::GitOptionalLocks::Off;
  seal.kept.insert(seal.kept.end(), std::begin(kRemoteVariables), std::end(kRemoteVariables));
  seal.kept.insert(seal.kept.end(), options.extraVariables.begin(), options.extraVariables.end());
  if (options.credential != nullptr) {
    // The credential travels in the child's environment and not in its arguments, which process
    // listings show. The host goes along so that the helper can match it against the prompt.
    seal.set = {"GIT_ASKPASS=" + askPass, "TALVENDO_GIT_ASKPASS_MODE=1",
                "TALVENDO_GIT_ASKPASS_USERNAME=" + options.credential->username,
                "TALVENDO_GIT_ASKPASS_TOKEN=" + options.credential->token,
                std::string(kAskPassHostVariable) + "=" + options.askPassHost};
  }
  return seal;
}

// The settings a command that reaches a remote adds to its profile's guards.
std::vector<std::string> remoteGitSettings(const RemoteGitOptions& options) {
  std::vector<std::string> args;
  // Git's own TLS library reads trust only from its configuration.
  if (const char* file = getenv("SSL_CERT_FILE"); file && *file)
    args.insert(args.end(), {"-c", std::string("http.sslCAInfo=") + file});
  if (const char* dir = getenv("SSL_CERT_DIR"); dir && *dir)
    args.insert(args.end(), {"-c", std::string("http.sslCAPath=") + dir});
  // A redirect could take the credential prompt to another host.
  if (options.credential != nullptr) args.insert(args.end(), {"-c", "http.followRedirects=false"});
  return args;
}

}  // namespace

base::GitCommand remoteGitCommand(const RemoteGitOptions& options, std::string dir, std::vector<std::string> args) {
  return {.profile = base::kGitRemote,
          .args = std::move(args),
          .dir = std::move(dir),
          .settings = remoteGitSettings(options)};
}

base::Result<std::string> runDeliveryGit(const base::Context& ctx, const RemoteGitOptions& options,
                                         base::GitCommand command) {
  std::string askPass = options.askPassProgram;
  if (options.credential != nullptr && askPass.empty()) {
    auto path = base::selfExecutable();
    if (!path || path->empty()) return base::fail("trusted Git askpass executable is unavailable");
    askPass = std::move(*path);
  }
  command.seal = deliveryGitSeal(options, askPass);
  base::ProcessOptions process = base::gitProcess(command);
  // One stream puts messages and output under the same bound; callers that parse the result see
  // standard error in it too.
  process.stderrMode = base::StderrMode::MergeIntoStdout;
  TailCapture output;
  process.outputSink = [&](int, std::string_view bytes) { output.add(bytes); };

  std::vector<std::string> secrets;
  if (options.credential != nullptr) secrets.push_back(options.credential->token);
  auto failed = [&](const base::Error& cause) -> base::Result<std::string> {
    // redactedTail goes first because it still sees the margin ahead of the cut; after a plain cut
    // the front of a token could be gone and the rest would no longer match.
    const std::string excerpt = redactGitDeliveryOutput(redactedTail(output.kept(), secrets), secrets);
    return base::fail(base::Error::withPayload("trusted Git operation failed: " + cause.text(), {cause},
                                               GitDeliveryCommandError{excerpt}));
  };
  auto result = base::runProcess(ctx, process);
  if (!result) return failed(result.error());
  if (auto exit = base::checkExit(*result); !exit) return failed(exit.error());
  // Checked after the exit status, so a failing command with too much output still reports its
  // excerpt. Passing it also means kept() holds the entire output, as 65,536 is below kTailKept.
  if (output.total > kRemoteGitOutputLimit) return base::fail("git delivery output exceeded its bound");
  return std::string(base::trimSpace(output.kept()));
}

std::string remoteHost(std::string_view url) {
  const auto parts = base::url::split(url);
  if (!parts) return "";
  auto authority = base::url::parseAuthority(parts->authority);
  if (!authority) return "";
  const base::url::Host& host = authority->host;
  // The brackets keep the address's own colons apart from the port: ::1 with port 8443 becomes
  // [::1]:8443.
  std::string out = host.kind == base::url::Host::Kind::IPv6 ? "[" + host.text + "]" : host.text;
  if (authority->hasPort) out += ":" + std::string(authority->port);
  return out;
}

// Validates both parts before joining them. baseURL is used as given and must not end in a slash,
// or the result has two in a row.
base::Result<std::string> providerRepositoryRemote(std::string_view provider, std::string_view repository,
                                                   std::string_view baseURL) {
  if (provider != "github") return base::fail("trusted Git credential provider is unsupported");
  const size_t slash = repository.find('/');
  if (slash == std::string_view::npos || repository.find('/', slash + 1) != std::string_view::npos) {
    return base::fail("trusted Git credential repository is invalid");
  }
  const std::string_view owner = repository.substr(0, slash);
  const std::string_view name = repository.substr(slash + 1);
  for (const std::string_view part : {owner, name}) {
    if (part.empty() || part == "." || part == ".." || !runnerprotocol::kProviderRepositoryPartPattern.matches(part)) {
      return base::fail("trusted Git credential repository is invalid");
    }
  }
  // A part that matches the pattern needs no escaping as a path segment.
  return std::string(baseURL) + "/" + std::string(owner) + "/" + std::string(name) + ".git";
}

RemoteResolver providerRemoteResolver(std::string baseURL) {
  return [base = std::move(baseURL)](std::string_view provider, std::string_view repository) {
    return providerRepositoryRemote(provider, repository, base);
  };
}

base::Result<std::optional<std::string>> parseExactRef(std::string_view output, std::string_view ref) {
  output = base::trimSpace(output);
  if (output.empty()) return std::nullopt;
  if (output.find('\n') != std::string_view::npos) return base::fail("git readback returned more than one exact ref");
  const auto fields = base::splitFields(output);
  // ls-remote matches a pattern against the end of ref names, so a query for refs/heads/main can
  // also list refs/remotes/x/refs/heads/main; comparing the full name refuses that answer.
  if (fields.size() != 2 || fields[1] != ref || !runnerprotocol::kGitObjectIDPattern.matches(fields[0])) {
    return base::fail("git readback returned an invalid ref");
  }
  return base::toLowerASCII(fields[0]);
}

PrivateRepository::~PrivateRepository() {
  // The move constructor clears the source's path, so only the last holder removes the directory.
  if (path_.empty()) return;
  (void)base::removeTree(path_);
}

base::Result<PrivateRepository> PrivateRepository::borrowing(const base::Context& ctx, const std::string& repository) {
  return base::wrap("trusted Git workspace could not be prepared", [&]() -> base::Result<PrivateRepository> {
    const RemoteGitOptions local;
    const auto inRepository = [&](std::vector<std::string> args) {
      return runDeliveryGit(ctx, local, {.profile = base::kGitObjects, .args = std::move(args), .dir = repository});
    };
    const std::string format = TRY(inRepository({"rev-parse", "--show-object-format"}));
    // In a linked worktree the objects lie in the main repository's directory, which this option
    // names. The answer may be relative: .git in /w/repo gives /w/repo/.git/objects.
    std::string common = TRY(inRepository({"rev-parse", "--git-common-dir"}));
    if (!base::filepath::isAbs(common)) common = base::filepath::join({repository, common});
    const std::string objects = base::filepath::join({common, "objects"});

    std::error_code ec;
    const std::string temp = std::filesystem::temp_directory_path(ec).string();
    if (ec) return base::fail("no temporary directory");
    auto pattern = base::makeTempDir(temp, ".talvendo-git-delivery-");
    if (!pattern) return base::fail("private directory could not be created");
    // Takes ownership before init, so that a failure in a later step removes the directory.
    PrivateRepository owned(*pattern);
    TRY(runDeliveryGit(ctx, local,
                       {.profile = base::kGitObjects,
                        .args = {"init", "--quiet", "--bare", "--template=", "--object-format=" + format, owned.path()},
                        .dir = owned.path()}));
    const std::string info = base::filepath::join({owned.path(), "objects", "info"});
    TRY(base::makePrivateDir(info));
    // Each line of alternates names an object directory that Git reads beside its own; nothing is
    // copied, so the source repository must stay in place while this one is used.
    TRY(base::atomicPrivateWrite(base::filepath::join({info, "alternates"}), objects + "\n"));
    return owned;
  });
}

base::Result<> fetchThroughPrivateRepository(const base::Context& ctx, const std::string& repository,
                                             const std::string& url, const std::string& refspec,
                                             const RemoteGitOptions& options,
                                             const std::vector<std::string>& fetchArgs) {
  // Must stay alive through both fetches, as the second one reads from its path; the directory
  // goes when this function returns.
  const PrivateRepository workspace = TRY(PrivateRepository::borrowing(ctx, repository));
  const size_t colon = refspec.find(':');
  const std::string source = colon == std::string::npos ? refspec : refspec.substr(0, colon);
  std::vector<std::string> remote = {"fetch"};
  remote.insert(remote.end(), fetchArgs.begin(), fetchArgs.end());
  // For +refs/heads/main:refs/remotes/origin/main this fetches
  // +refs/heads/main:refs/talvendo/delivery-fetch, and the second hop fetches
  // +refs/talvendo/delivery-fetch:refs/remotes/origin/main.
  remote.insert(remote.end(), {url, source + ":" + std::string(kFetchedRef)});
  TRY(runDeliveryGit(ctx, options, remoteGitCommand(options, workspace.path(), std::move(remote))));

  std::vector<std::string> local = {"fetch"};
  local.insert(local.end(), fetchArgs.begin(), fetchArgs.end());
  // The plus sign sits on the source side, which the second hop replaces, so it has to be put back
  // or a non-fast-forward update would be refused there.
  const std::string force = source.starts_with('+') ? "+" : "";
  local.push_back(workspace.path());
  local.push_back(force + std::string(kFetchedRef) + (colon == std::string::npos ? "" : refspec.substr(colon)));
  // Empty options carry no credential, so the command that runs in the repository itself is not
  // given the token.
  TRY(runDeliveryGit(ctx, {},
                     {.profile = base::kGitLocalFetch,
                      .args = std::move(local),
                      .dir = repository,
                      .settings = remoteGitSettings({})}));
  return {};
}

}  // namespace runner::repositories
