// The one transport of Git commands that reach a remote: the kit's Git
// launcher, an environment of 19 named process variables plus Git's sealing
// settings, and, with a leased credential, this program as Git's askpass
// helper answering the token only for the provider's host, with redirects
// off. Output is bounded; a failure carries a redacted excerpt. Credentialed
// commands run in a private bare repository of the runner's own, so no
// repository's configuration steers where the token goes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/git_command.h"
#include "base/result.h"

namespace runner::repositories {

// The most output a successful command may print, and the tail of a failed
// command's output that is examined.
inline constexpr size_t kRemoteGitOutputLimit = 65'536;

// Where the provider's repositories live.
inline constexpr std::string_view kProviderBaseURL = "https://github.com";

// The host the askpass helper may answer the token for: Git names it in its
// prompt ("Password for 'https://user@host': ").
inline constexpr std::string_view kAskPassHostVariable = "TALVENDO_GIT_ASKPASS_HOST";

// The payload of a Git command that ran and failed. The error's text is
// "trusted Git operation failed: <cause>"; the excerpt (redacted, at most
// 1000 bytes) is not part of it, so logging the error shows no output.
struct GitDeliveryCommandError {
  std::string excerpt;
};

// What Git's prompts are answered with.
struct RemoteCredential {
  std::string username;
  std::string token;
};

struct RemoteGitOptions {
  // Set: this program (or askPassProgram) answers Git's prompts with the
  // credential, the token only for prompts about askPassHost.
  const RemoteCredential* credential = nullptr;
  std::string askPassHost;     // "host" or "host:port"
  std::string askPassProgram;  // empty: this executable
  // Process variables passed on beyond the allow-list, for a caller whose
  // Git must see its own trust and proxy settings (GIT_SSL_CAINFO...).
  std::vector<std::string> extraVariables;
};

// Runs command through the kit's launcher (its profile's guards, its
// settings, its args) with no standard input, standard output and error
// captured together. Its seal is this transport's, whatever command.seal
// says: base::localGitSeal()'s kept variables and SSL_CERT_DIR,
// SSL_CERT_FILE, CURL_CA_BUNDLE, HTTP_PROXY, HTTPS_PROXY, NO_PROXY,
// http_proxy, https_proxy, no_proxy (exact case) and the extra ones,
// optional locks off, and with a credential the askpass entries.
// Returns the output, trimmed. Errors:
//   "trusted Git askpass executable is unavailable"  (before anything runs)
//   "trusted Git operation failed: <cause>"  (payload GitDeliveryCommandError)
//   "git delivery output exceeded its bound"  (success with > 64 KiB output;
//                                             the command took effect)
[[nodiscard]] base::Result<std::string> runDeliveryGit(const base::Context& ctx, const RemoteGitOptions& options,
                                                       base::GitCommand command);

// `git -C <dir> <guards> <settings> <args...>` of a command that reaches a
// remote: the base::kGitRemote profile's guards (hooks off, every configured
// credential helper dropped), this process's SSL_CERT_FILE and SSL_CERT_DIR
// as Git's trust, and with a credential redirects off.
base::GitCommand remoteGitCommand(const RemoteGitOptions& options, std::string dir, std::vector<std::string> args);

// The lower-cased "host[:port]" of a URL, user information dropped, the
// host as base::url::parseHost writes it; "" for a URL without "://" or
// with a host the kit refuses (a credential is then offered to no host).
std::string remoteHost(std::string_view url);

// The clone URL of owner/name at the provider: baseURL + "/" + owner + "/" +
// name + ".git". Errors: "trusted Git credential provider is unsupported"
// (only "github", exact case), "trusted Git credential repository is
// invalid" (not exactly two parts, each a letter or digit and up to 99
// letters, digits, ".", "_" or "-", neither "." nor "..").
[[nodiscard]] base::Result<std::string> providerRepositoryRemote(std::string_view provider,
                                                                 std::string_view repository,
                                                                 std::string_view baseURL = kProviderBaseURL);

// Maps (provider, repository) to the URL a credentialed command reaches;
// providerRepositoryRemote unless a test points it elsewhere.
using RemoteResolver = std::function<base::Result<std::string>(std::string_view provider, std::string_view repository)>;

// providerRepositoryRemote at baseURL, as a resolver.
RemoteResolver providerRemoteResolver(std::string baseURL = std::string(kProviderBaseURL));

// The object id (lower case) of `ls-remote` output for exactly ref, or
// nullopt for an empty answer. Errors: "git readback returned more than one
// exact ref" (more than one line), "git readback returned an invalid ref"
// (not "<object id> <ref>").
[[nodiscard]] base::Result<std::optional<std::string>> parseExactRef(std::string_view output, std::string_view ref);

// A bare repository of the runner's own, in the temporary directory, that
// borrows a repository's objects; removed with everything in it when the
// owner goes. Credentialed commands run here.
class PrivateRepository {
 public:
  // Error: "trusted Git workspace could not be prepared" with the cause.
  [[nodiscard]] static base::Result<PrivateRepository> borrowing(const base::Context& ctx,
                                                                 const std::string& repository);
  ~PrivateRepository();
  PrivateRepository(PrivateRepository&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  PrivateRepository& operator=(PrivateRepository&&) = delete;
  PrivateRepository(const PrivateRepository&) = delete;
  const std::string& path() const { return path_; }

 private:
  explicit PrivateRepository(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Fetches refspec (source:destination, destination a full ref) from url
// with a credential: into a private repository first, then on from there
// into repository, so the credentialed command never runs under
// repository's configuration. Errors: those of runDeliveryGit and
// PrivateRepository.
[[nodiscard]] base::Result<> fetchThroughPrivateRepository(const base::Context& ctx, const std::string& repository,
                                                           const std::string& url, const std::string& refspec,
                                                           const RemoteGitOptions& options,
                                                           const std::vector<std::string>& fetchArgs);

}  // namespace runner::repositories
