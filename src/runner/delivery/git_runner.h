// The one runner of Git commands that reach a remote: a fixed "-C" prefix,
// an environment of 19 named process variables plus Git's sealing settings,
// and, with a leased credential, this program as Git's askpass helper so the
// token lives only in the environments of Git and that helper. Output is
// bounded; a failure carries a redacted excerpt for classification.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "runnerprotocol/git_delivery.h"

namespace runner::delivery {

// The most output a successful command may print, and the tail of a failed
// command's output that is examined.
inline constexpr size_t kDeliveryOutputLimit = 65'536;

// The payload of a Git command that ran and failed. The error's text is
// "trusted Git operation failed: <cause>"; the excerpt (redacted, at most
// 1000 bytes) is not part of it, so logging the error shows no output.
struct GitDeliveryCommandError {
  std::string excerpt;
};

// The host the askpass helper may answer the token for: Git names it in its
// prompt ("Password for 'https://user@host': ").
inline constexpr std::string_view kAskPassHostVariable = "TALVENDO_GIT_ASKPASS_HOST";

struct DeliveryGitOptions {
  // Set: this program answers Git's prompts with the credential, but only
  // for prompts about askPassHost.
  const runnerprotocol::GitDeliveryCredential* credential = nullptr;
  std::string askPassHost;
};

// Runs `git -C <repository> <args...>` with no standard input, standard
// output and error captured together. Returns the output, trimmed. Errors:
//   "trusted Git askpass executable is unavailable"  (before anything runs)
//   "trusted Git operation failed: <cause>"  (payload GitDeliveryCommandError)
//   "git delivery output exceeded its bound"  (success with > 64 KiB output;
//                                             the command took effect)
[[nodiscard]] base::Result<std::string> runDeliveryGit(const base::Context& ctx, const std::string& repository,
                                                       const DeliveryGitOptions& options,
                                                       const std::vector<std::string>& args);

// The entries of environ (NAME=value) that may reach Git, in their order:
// PATH, PATHEXT, SystemRoot, WINDIR, LANG, LC_ALL, LC_CTYPE, SSL_CERT_DIR,
// SSL_CERT_FILE, CURL_CA_BUNDLE, TMP, TEMP, TMPDIR, HTTP_PROXY, HTTPS_PROXY,
// NO_PROXY, http_proxy, https_proxy, no_proxy (exact case).
std::vector<std::string> filteredDeliveryEnvironment(const std::vector<std::string>& environ);

// The whole environment runDeliveryGit gives Git for this process
// environment: the filtered entries, the sealing settings, and with a
// credential the askpass entries (selfPath as GIT_ASKPASS).
std::vector<std::string> deliveryGitEnvironment(const std::vector<std::string>& environ,
                                                const DeliveryGitOptions& options, const std::string& selfPath);

}  // namespace runner::delivery
