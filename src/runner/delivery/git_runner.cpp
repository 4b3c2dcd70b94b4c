/*
 * Runs one Git command and returns its trimmed output, or an error whose payload holds a redacted
 * excerpt. runDeliveryGit rebuilds the child's environment from the process's own on each call,
 * then streams the merged output into a TailCapture, which bounds memory however much Git prints.
 * On failure the kept tail goes through redactedTail and then redactGitDeliveryOutput. A
 * credential's token is passed in the environment and is not added to the argument list.
 */
#include "runner/delivery/git_runner.h"

#include <algorithm>

#include "base/process.h"
#include "base/strings.h"
#include "runner/delivery/rejection.h"

// Declared at global scope so that it names the C library's variable; inside the namespace it
// would declare a different one.
extern char** environ;

namespace runner::delivery {
namespace {

// A token is at most 4096 bytes: keeping that much before the examined
// tail lets every token that reaches into the tail be redacted whole.
constexpr size_t kSecretMargin = 4096;
// 65536 + 4096 = 69632 bytes. A token whose front was dropped by the capture ends within the first
// 4096 kept bytes, before the examined tail starts, so no unrecognised remainder of it shows.
constexpr size_t kTailKept = kDeliveryOutputLimit + kSecretMargin;

std::vector<std::string> processEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) env.emplace_back(*entry);
  return env;
}

// The last kDeliveryOutputLimit bytes of text, with every secret replaced
// by "[redacted]" before the cut: an occurrence that crosses the cut is
// replaced whole, and the cut never splits a character.
std::string redactedTail(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::pair<size_t, size_t>> spans;
  for (const std::string& secret : secrets) {
    // An empty secret would match everywhere and advance the search by zero, looping forever; a
    // blank one would redact ordinary spaces.
    if (base::trimSpace(secret).empty()) continue;
    for (size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + secret.size())) {
      spans.emplace_back(at, at + secret.size());
    }
  }
  std::sort(spans.begin(), spans.end());
  // The cut is measured in the original text, so markers can make the result longer or shorter
  // than the limit. For 69632 bytes it falls at 4096, or at 4097 if byte 4096 is the second byte
  // of a two-byte character.
  size_t cut = text.size() > kDeliveryOutputLimit ? text.size() - kDeliveryOutputLimit : 0;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  std::string out;
  size_t at = cut;
  for (const auto& [begin, end] : spans) {
    // Skips secrets that end before the cut or lie inside one already replaced. With the cut at
    // 4096, a secret at 4090 to 4110 puts a marker first and copying resumes at 4110. This single
    // pass relies on the spans being sorted by start.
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

  // Trims only once the buffer passes 139264 bytes, and then down to 69632, so the costly front
  // erase does not happen on each small chunk. total also counts the dropped bytes, which the
  // output limit check depends on.
  void add(std::string_view bytes) {
    total += bytes.size();
    tail.append(bytes);
    if (tail.size() > 2 * kTailKept) tail.erase(0, tail.size() - kTailKept);
  }
  // The view points into tail and is invalid after the next add.
  std::string_view kept() const {
    std::string_view view = tail;
    return view.size() > kTailKept ? view.substr(view.size() - kTailKept) : view;
  }
};

}  // namespace

// An allow list, so inherited GIT_* variables such as GIT_DIR, which could point Git at another
// repository, are dropped along with HOME.
std::vector<std::string> filteredDeliveryEnvironment(const std::vector<std::string>& environ) {
  static constexpr std::string_view kAllowed[] = {
      "PATH",         "PATHEXT",       "SystemRoot",     "WINDIR",      "LANG",    "LC_ALL", "LC_CTYPE",
      "SSL_CERT_DIR", "SSL_CERT_FILE", "CURL_CA_BUNDLE", "TMP",         "TEMP",    "TMPDIR", "HTTP_PROXY",
      "HTTPS_PROXY",  "NO_PROXY",      "http_proxy",     "https_proxy", "no_proxy"};
  std::vector<std::string> kept;
  for (const std::string& entry : environ) {
    // Splits at the first '=', as values may contain more of them; an entry without one is
    // dropped.
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view name = std::string_view(entry).substr(0, eq);
    if (std::find(std::begin(kAllowed), std::end(kAllowed), name) != std::end(kAllowed)) kept.push_back(entry);
  }
  return kept;
}

std::vector<std::string> deliveryGitEnvironment(const std::vector<std::string>& environ,
                                                const DeliveryGitOptions& options, const std::string& selfPath) {
  std::vector<std::string> env;
  // With prompts off, Git fails instead of waiting at a terminal. The /dev/null entries keep the
  // host's system and user configuration out, and LC_ALL=C keeps Git's messages untranslated, so
  // their wording does not vary with the host's locale.
  std::vector<std::string> sealing = {"GIT_TERMINAL_PROMPT=0",
                                      "GIT_OPTIONAL_LOCKS=0",
                                      "GIT_CONFIG_NOSYSTEM=1",
                                      "GIT_CONFIG_GLOBAL=/dev/null",
                                      "GIT_CONFIG_SYSTEM=/dev/null",
                                      "GIT_ATTR_NOSYSTEM=1",
                                      "LC_ALL=C"};
  if (options.credential != nullptr) {
    sealing.insert(sealing.end(), {"GIT_ASKPASS=" + selfPath, "TALVENDO_GIT_ASKPASS_MODE=1",
                                   "TALVENDO_GIT_ASKPASS_USERNAME=" + options.credential->username,
                                   "TALVENDO_GIT_ASKPASS_TOKEN=" + options.credential->token,
                                   std::string(kAskPassHostVariable) + "=" + options.askPassHost});
  }
  // A later entry replaces an earlier one of the same name.
  for (const std::string& entry : filteredDeliveryEnvironment(environ)) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    // Requiring '=' right after the name makes this a whole-name match, not a prefix match. An
    // inherited LC_ALL=de_DE.UTF-8 is dropped in favour of LC_ALL=C, while LANG stays.
    const bool replaced = std::any_of(sealing.begin(), sealing.end(), [&](const std::string& s) {
      return s.size() > name.size() && s.compare(0, name.size(), name) == 0 && s[name.size()] == '=';
    });
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), sealing.begin(), sealing.end());
  return env;
}

base::Result<std::string> runDeliveryGit(const base::Context& ctx, const std::string& repository,
                                         const DeliveryGitOptions& options, const std::vector<std::string>& args) {
  std::string self;
  if (options.credential != nullptr) {
    auto path = base::selfExecutable();
    if (!path || path->empty()) return base::fail("trusted Git askpass executable is unavailable");
    self = std::move(*path);
  }
  base::ProcessOptions process;
  process.argv = {"git", "-C", repository};
  process.argv.insert(process.argv.end(), args.begin(), args.end());
  process.env = deliveryGitEnvironment(processEnvironment(), options, self);
  // Warnings and progress that Git writes to standard error therefore also appear in the string
  // returned on success.
  process.stderrMode = base::StderrMode::MergeIntoStdout;
  TailCapture output;
  process.outputSink = [&](int, std::string_view bytes) { output.add(bytes); };

  std::vector<std::string> secrets;
  if (options.credential != nullptr) secrets.push_back(options.credential->token);
  // Serves both a command that could not be run and one that exited with a failure; the output
  // goes into the payload only, not the error text.
  auto failed = [&](const base::Error& cause) -> base::Result<std::string> {
    const std::string excerpt = redactGitDeliveryOutput(redactedTail(output.kept(), secrets), secrets);
    return base::fail(base::Error::withPayload("trusted Git operation failed: " + cause.text(), {cause},
                                               GitDeliveryCommandError{excerpt}));
  };
  auto result = base::runProcess(ctx, process);
  if (!result) return failed(result.error());
  if (auto exit = base::checkExit(*result); !exit) return failed(exit.error());
  // Tested after the exit status, so a failed command reports its failure however much it printed.
  // Exactly 65536 bytes pass, and at that size the capture has dropped nothing, so the returned
  // text is complete.
  if (output.total > kDeliveryOutputLimit) return base::fail("git delivery output exceeded its bound");
  return std::string(base::trimSpace(output.kept()));
}

}  // namespace runner::delivery
