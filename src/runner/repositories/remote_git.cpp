#include "runner/repositories/remote_git.h"

#include <stdlib.h>

#include <array>
#include <cctype>
#include <chrono>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"

namespace runner::repositories {
namespace {

// The only variables of the runner's environment a remote Git command sees.
constexpr std::array<const char*, 19> kAllowedVariables = {
    "PATH",         "PATHEXT",       "SystemRoot",     "WINDIR",      "LANG",    "LC_ALL", "LC_CTYPE",
    "SSL_CERT_DIR", "SSL_CERT_FILE", "CURL_CA_BUNDLE", "TMP",         "TEMP",    "TMPDIR", "HTTP_PROXY",
    "HTTPS_PROXY",  "NO_PROXY",      "http_proxy",     "https_proxy", "no_proxy"};

// Hooks, fsmonitor and submodules could start programs the repository's
// configuration names; a credential helper could store or leak the token.
const std::vector<std::string> kGuards = {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false",
                                          "-c", "submodule.recurse=false",  "-c", "credential.helper="};

// The output's tail, at most the excerpt bound, with the token removed.
std::string excerpt(std::string_view output, const std::optional<RemoteCredential>& credential) {
  std::string text(base::trimSpace(output));
  if (credential && !credential->token.empty()) {
    for (size_t at = text.find(credential->token); at != std::string::npos; at = text.find(credential->token, at)) {
      text.replace(at, credential->token.size(), "[REDACTED]");
    }
  }
  if (text.size() > kRemoteGitExcerptLimit) text.erase(0, text.size() - kRemoteGitExcerptLimit);
  return text;
}

bool providerPart(std::string_view part) {
  if (part.empty() || part.size() > 100 || part == "." || part == "..") return false;
  if (!std::isalnum(static_cast<unsigned char>(part[0]))) return false;
  for (char c : part) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> providerRepositoryRemote(std::string_view provider, std::string_view repository) {
  if (provider != "github") return base::fail("trusted Git credential provider is unsupported");
  const size_t slash = repository.find('/');
  if (slash == std::string_view::npos || !providerPart(repository.substr(0, slash)) ||
      !providerPart(repository.substr(slash + 1))) {
    return base::fail("trusted Git credential repository is invalid");
  }
  // Every allowed character is unreserved: the parts need no escaping.
  return "https://github.com/" + std::string(repository) + ".git";
}

std::vector<std::string> remoteGitEnvironment(const std::optional<RemoteCredential>& credential,
                                              std::string_view askPassProgram) {
  std::vector<std::string> env;
  for (const char* name : kAllowedVariables) {
    if (const char* value = ::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  env.insert(env.end(),
             {"GIT_TERMINAL_PROMPT=0", "GIT_OPTIONAL_LOCKS=0", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
              "GIT_CONFIG_SYSTEM=/dev/null", "GIT_ATTR_NOSYSTEM=1", "LC_ALL=C"});
  if (credential) {
    env.push_back("GIT_ASKPASS=" + std::string(askPassProgram));
    env.push_back("TALVENDO_GIT_ASKPASS_MODE=1");
    env.push_back("TALVENDO_GIT_ASKPASS_USERNAME=" + credential->username);
    env.push_back("TALVENDO_GIT_ASKPASS_TOKEN=" + credential->token);
  }
  return env;
}

base::Result<std::string> runRemoteGit(const base::Context& ctx, std::string_view dir,
                                       const std::optional<RemoteCredential>& credential,
                                       const std::vector<std::string>& args) {
  std::string askPass;
  if (credential && !credential->askPassProgram.empty()) {
    askPass = credential->askPassProgram;
  } else if (credential) {
    auto self = base::selfExecutable();
    if (!self) return base::fail(base::Error::wrap("trusted Git askpass executable is unavailable", {self.error()}));
    askPass = *self;
  }
  base::ProcessOptions p;
  p.argv = {"git", "-C", std::string(dir)};
  p.argv.insert(p.argv.end(), kGuards.begin(), kGuards.end());
  p.argv.insert(p.argv.end(), args.begin(), args.end());
  p.env = remoteGitEnvironment(credential, askPass);
  p.stdoutLimit = kRemoteGitOutputLimit;
  p.stderrMode = base::StderrMode::MergeIntoStdout;
  p.waitDelay = std::chrono::seconds(5);
  auto ran = TRY(base::runProcess(ctx, p));
  const std::string command = args.empty() ? "git" : "git " + args.front();
  if (auto exited = base::checkExit(ran); !exited) {
    return base::fail(base::Error::wrap(command + " failed: " + excerpt(ran.stdoutData, credential), {exited.error()}));
  }
  if (ran.stdoutTruncated) return base::fail("git remote output exceeded its bound");
  return std::string(base::trimSpace(ran.stdoutData));
}

}  // namespace runner::repositories
