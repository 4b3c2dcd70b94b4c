/*
 * Decides whether a repository execution profile fits a runner and whether recorded command
 * evidence satisfies it. ValidateOn checks the common fields, then follows either the
 * session-prepared or the prebuilt-image rules; both paths end at the command catalog, whose
 * digest is computed again from the commands. Evidence is then tied to that profile, to the digest
 * of its command and to the final head. ValidateCommandEvidence stops at the first problem, while
 * CommandEvidenceGaps lists a reason for each enforced command that falls short. No state is kept
 * between calls.
 */
#include "runnerprotocol/execution_profile.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "runnerprotocol/canonical.h"
#include "runnerprotocol/field_checks.h"
#include "runnerprotocol/patterns.h"
#include "runnerprotocol/text.h"

namespace runnerprotocol {
namespace {

constexpr size_t kProfileMaxToolchains = 32;
constexpr size_t kProfileMaxToolchainVersionBytes = 128;
constexpr size_t kMaxBuildUUIDBytes = 64;
constexpr size_t kProfileMaxLockFiles = 16;
constexpr size_t kProfileMaxCommands = 32;
constexpr size_t kProfileMaxArgvEntries = 64;
constexpr size_t kProfileMaxArgvEntryBytes = 4096;
constexpr size_t kMaxEnvironmentEntries = 16;
constexpr size_t kMaxEnvironmentValueBytes = 4096;
// The one environment capability a session-prepared profile may ask for. A prebuilt-image profile
// has a capability derived from its image digest instead.
constexpr std::string_view kUniversalCodingCapability = "universal-coding-v1";


// The object a command digest is taken over; members inserted in byte order
// of their keys, so the canonical form writes them sorted.
base::json::Value digestObject(const ProfileCommand& command) {
  base::json::Value object = base::json::Value::object();
  // The arguments keep their order, so the same words in another order give another digest.
  object["argv"] = base::json::toValue(command.argv);
  object["command_class"] = command.command_class;
  object["command_id"] = command.command_id;
  // An empty environment is left out of the object. Writing it as an empty member would change the
  // digest of every command without variables, and with it the digest of its catalog, so existing
  // profiles would stop matching.
  if (!command.environment.empty()) object["environment"] = base::json::toValue(command.environment);
  object["max_output_bytes"] = command.max_output_bytes;
  object["required"] = command.required;
  object["timeout_seconds"] = command.timeout_seconds;
  object["working_directory"] = command.working_directory;
  return object;
}

// Turns "sha256:" plus hex into prefix plus hex: with "env-", a digest "sha256:ab12..." becomes
// "env-ab12...". The pattern test must come first, because substr throws when the text is shorter
// than the seven characters it skips.
base::Result<std::string> capability(std::string_view digest, std::string_view prefix, std::string_view error) {
  if (!kOCIDigestPattern.matches(digest)) return base::fail(error);
  return std::string(prefix) + std::string(digest.substr(std::string_view("sha256:").size()));
}

// One of the three is enough for a refusal, and both dependency modes refuse it.
bool anyInstall(const RepositoryExecutionProfile& p) {
  return p.mutable_cache || p.runtime_install || p.network_install;
}

// Accepts 1 to 32 tools. The map already makes the names unique, so only their form and the length
// of each version are left to check.
base::Result<> validateToolchains(const std::map<std::string, std::string>& toolchains) {
  if (toolchains.empty() || toolchains.size() > kProfileMaxToolchains) {
    return base::fail("execution profile toolchains are incomplete");
  }
  for (const auto& [name, version] : toolchains) {
    if (!kLowerSlugPattern.matches(name) || isBlank(version) || version.size() > kProfileMaxToolchainVersionBytes) {
      return base::fail("execution profile toolchain is invalid");
    }
  }
  return {};
}

// Only a session-prepared profile can be neutral. A prebuilt image is tied to an architecture, so
// its empty or "any" value goes on to the checks against the runner.
bool isArchitectureNeutral(const RepositoryExecutionProfile& p) {
  return p.dependency_mode == "session-prepared" && (p.architecture.empty() || p.architecture == "any");
}

// The system is checked for both kinds of profile. For one with an architecture, support, the
// match with the runner and the capability follow in that order, so "amd64" on an "arm64" runner
// is reported as a mismatch before its capability is looked at.
base::Result<> validatePlatformOn(const RepositoryExecutionProfile& p, std::string_view runnerArch) {
  if (p.operating_system != "linux" || p.operating_system_capability != "os-linux") {
    return base::fail("execution profile operating system is unsupported");
  }
  if (isArchitectureNeutral(p)) {
    // Naming an architecture in the capability would contradict a profile that claims to fit them
    // all.
    if (!p.architecture_capability.empty()) {
      return base::fail("architecture-neutral profiles must carry no architecture_capability");
    }
    return {};
  }
  if (!contains(kSupportedArchitectures, p.architecture))
    return base::fail("execution profile architecture is unsupported");
  if (p.architecture != runnerArch) {
    return base::fail(base::errorf("execution profile architecture %q does not match the runner architecture %q",
                                   p.architecture, runnerArch));
  }
  // For "arm64" the only accepted capability is "arch-arm64".
  if (p.architecture_capability != "arch-" + p.architecture) {
    return base::fail("architecture_capability does not match architecture");
  }
  return {};
}

bool isSensitivePart(std::string_view part) { return contains(kSensitiveNameFragments, part); }

// Names starting with GIT_ are refused as a group because Git takes settings from such variables,
// which could change what a command does to the repository.
bool isUnsafeEnvironmentName(std::string_view name) {
  return isReservedEnvironmentName(name) || name.starts_with("GIT_") || profileCommandEnvironmentNameIsSensitive(name);
}

bool isUnsafeEnvironmentValue(std::string_view value) {
  // Control characters are ASCII, so a byte test reads the value as UTF-8.
  const bool control = std::any_of(value.begin(), value.end(), [](char c) {
    // char may be signed, and then the bytes of non-ASCII UTF-8 would be negative and pass for
    // control characters. The cast keeps them at 0x80 and above.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
  return value.empty() || value.size() > kMaxEnvironmentValueBytes || control ||
         profileCommandEnvironmentValueIsSecretShaped(value);
}

base::Result<> validateProfileCommandEnvironment(const std::map<std::string, std::string>& environment) {
  // The message spells out 16, so it has to change together with kMaxEnvironmentEntries.
  if (environment.size() > kMaxEnvironmentEntries) return base::fail("command environment exceeds 16 public values");
  for (const auto& [name, value] : environment) {
    if (isUnsafeEnvironmentName(name)) return base::fail("command environment variable is unsafe or secret-shaped");
    if (isUnsafeEnvironmentValue(value)) return base::fail("command environment value is unsafe or secret-shaped");
  }
  return {};
}

// Only an already clean relative path inside the workspace; "." is the root.
bool escapesWorkspace(std::string_view dir) {
  if (dir.empty()) return true;
  // The path must equal its cleaned form, so "src/../lib" is refused even though it stays inside:
  // it cleans to "lib". A leading ".." survives cleaning and an absolute path can be clean
  // already, hence the separate tests for them.
  const std::string cleaned = base::slashpath::clean(dir);
  return cleaned != dir || cleaned.starts_with("/") || cleaned == ".." || cleaned.starts_with("../") ||
         cleaned.find('\\') != std::string::npos;
}

base::Result<> validateCommand(const ProfileCommand& c) {
  if (!kLowerSlugPattern.matches(c.command_id)) return base::fail("command_id is unsafe");
  if (!contains(kProfileCommandClasses, c.command_class)) return base::fail("command_class is unsupported");
  // The empty test has to come first, since front() on an empty vector is undefined.
  if (c.argv.empty() || c.argv.size() > kProfileMaxArgvEntries || !kProgramNamePattern.matches(c.argv.front())) {
    return base::fail("command argv is invalid");
  }
  // Compared in lower case, so capitals in the program name make no difference.
  if (contains(kShellInterpreters, base::toLowerASCII(c.argv.front()))) {
    return base::fail("command cannot invoke a shell interpreter");
  }
  TRY(validateProfileCommandEnvironment(c.environment));
  // A NUL is refused because arguments reach a program as C strings and would be cut off there. An
  // empty argument is refused too.
  for (const std::string& arg : c.argv) {
    if (arg.empty() || arg.size() > kProfileMaxArgvEntryBytes || hasNul(arg)) return base::fail("command argv is invalid");
  }
  if (escapesWorkspace(c.working_directory)) return base::fail("command working_directory escapes the workspace");
  // Both ends are allowed: 1 second and 3600 seconds, which is one hour.
  if (c.timeout_seconds < 1 || c.timeout_seconds > 3600) return base::fail("command timeout_seconds is out of bounds");
  // 262144 bytes are 256 KiB, and exactly that much is still accepted.
  if (c.max_output_bytes < 1 || c.max_output_bytes > 262144) {
    return base::fail("command max_output_bytes is out of bounds");
  }
  return {};
}

// Checks the commands one by one before the digest, so a broken command is reported by its id and
// not as a digest mismatch. Both dependency modes end here, which makes this the place for rules
// that hold for every catalog.
base::Result<> validateCommandCatalog(const RepositoryExecutionProfile& p) {
  if (!kLowerHexSHA256Pattern.matches(p.command_catalog_digest) || p.commands.empty() ||
      p.commands.size() > kProfileMaxCommands) {
    return base::fail("execution profile command catalog is incomplete");
  }
  for (size_t i = 0; i < p.commands.size(); ++i) {
    const ProfileCommand& command = p.commands[i];
    if (auto valid = validateCommand(command); !valid) {
      return base::fail(base::errorf("command %q: %w", command.command_id, valid.error()));
    }
    // One comparison with the previous id covers order and uniqueness: "lint", "test" passes,
    // "test", "lint" is out of order, and "test", "test" is equal and refused too. The order also
    // matters for the digest, which is taken over the list as it stands.
    if (i > 0 && command.command_id <= p.commands[i - 1].command_id) {
      return base::fail("execution profile commands must be uniquely sorted");
    }
  }
  // Without a required command EnforcedCommandIDs would return an empty list when no explicit ids
  // are given, and ValidateCommandEvidence could then never succeed.
  if (std::none_of(p.commands.begin(), p.commands.end(), [](const ProfileCommand& c) { return c.required; })) {
    return base::fail("execution profile requires no validation command");
  }
  // A digest that cannot be computed counts as a mismatch.
  const auto digest = ProfileCommandCatalogDigest(p.commands);
  if (!digest || *digest != p.command_catalog_digest) {
    return base::fail("execution profile command catalog digest does not match");
  }
  return base::wrapped("integration_tests", ValidateIntegrationTests(p.integration_tests));
}

// Looks for ".." anywhere in the text, so a name such as "a..b" is refused along with real parent
// steps.
bool isUnsafeLockFile(std::string_view path) {
  return isBlank(path) || path.starts_with("/") || path.find("..") != std::string_view::npos;
}

// The branch for profiles whose dependencies are prepared in the session and not baked into an
// image. It does the platform and catalog checks itself, because ValidateOn returns its result
// directly.
base::Result<> validateSessionPrepared(const RepositoryExecutionProfile& p, std::string_view runnerArch) {
  if (p.environment_capability != kUniversalCodingCapability) {
    return base::fail("session-prepared profiles must require universal-coding-v1");
  }
  // Everything that would bind the profile to a prebuilt image must be empty. A leftover digest
  // would name an image that this mode doesn't use.
  if (!p.environment_digest.empty() || !p.environment_build_uuid.empty() ||
      !p.environment_build_request_digest.empty() || !p.environment_runtime_manifest_digest.empty() ||
      !p.environment_dependency_bundle_digest.empty() || !p.dependency_lock_digest.empty() || !p.cache_mode.empty()) {
    return base::fail("session-prepared profiles must carry no prebuilt image binding");
  }
  // The capability comes from the kind, not from a lock digest: "npm" needs "deps-kind-npm".
  if (p.dependency_kind.empty() || p.dependency_capability != "deps-kind-" + p.dependency_kind) {
    return base::fail("dependency_capability does not match dependency_kind");
  }
  if (p.dependency_lock_files.empty() || p.dependency_lock_files.size() > kProfileMaxLockFiles) {
    return base::fail("session-prepared profiles must declare bounded dependency lock files");
  }
  // Sorted and unique by the same comparison with the previous entry as the command ids.
  for (size_t i = 0; i < p.dependency_lock_files.size(); ++i) {
    if (isUnsafeLockFile(p.dependency_lock_files[i])) return base::fail("dependency lock file path is unsafe");
    if (i > 0 && p.dependency_lock_files[i] <= p.dependency_lock_files[i - 1]) {
      return base::fail("dependency lock files must be uniquely sorted");
    }
  }
  if (anyInstall(p)) return base::fail("mutable cache and runtime/network dependency installs must be disabled");
  TRY(validatePlatformOn(p, runnerArch));
  return validateCommandCatalog(p);
}

// All four fields or none. A profile with no build evidence passes, but one filled field makes the
// other three necessary. The request digest is bare hex, while the manifest and bundle digests are
// checked as OCI digests.
base::Result<> validateBuildEvidence(const RepositoryExecutionProfile& p) {
  const bool any = !p.environment_build_uuid.empty() || !p.environment_build_request_digest.empty() ||
                   !p.environment_runtime_manifest_digest.empty() || !p.environment_dependency_bundle_digest.empty();
  if (!any) return {};
  if (isBlank(p.environment_build_uuid) || p.environment_build_uuid.size() > kMaxBuildUUIDBytes ||
      !kLowerHexSHA256Pattern.matches(p.environment_build_request_digest) ||
      !kOCIDigestPattern.matches(p.environment_runtime_manifest_digest) ||
      !kOCIDigestPattern.matches(p.environment_dependency_bundle_digest)) {
    return base::fail("execution profile environment build evidence is incomplete");
  }
  return {};
}

// The result points into the given vector, so it holds only as long as that vector lives
// unchanged. An unknown id gives null.
const ProfileCommand* findCommand(const std::vector<ProfileCommand>& commands, std::string_view id) {
  auto it = std::find_if(commands.begin(), commands.end(), [&](const ProfileCommand& c) { return c.command_id == id; });
  return it == commands.end() ? nullptr : &*it;
}

// One evidence entry against the catalog; false when it does not count as
// passing on the final head.
base::Result<bool> checkEvidence(const RepositoryExecutionProfile& p, const CommandEvidence& e,
                                 const ProfileCommand& command, std::string_view finalHead,
                                 const std::vector<std::string>& enforcedIDs) {
  if (e.profile_digest != p.profile_digest || e.command_catalog_digest != p.command_catalog_digest) {
    return base::fail(base::errorf("validation evidence command %q has a profile mismatch", e.command_id));
  }
  // The digest is computed from the command as the profile has it now. Evidence recorded for other
  // arguments, limits or variables under the same id is refused here.
  const auto digest = command.Digest();
  if (!digest || *digest != e.command_digest) {
    return base::fail(base::errorf("validation evidence command %q has a digest mismatch", e.command_id));
  }
  if (e.exit_code < 0 || e.exit_code > 255) {
    return base::fail(base::errorf("validation evidence command %q has an invalid exit code", e.command_id));
  }
  // Only one direction is a contradiction. An exit code of 0 without a pass is allowed, and
  // CommandEvidenceGaps reports it as a dirty or moving worktree.
  if (e.passed && e.exit_code != 0) {
    return base::fail(base::errorf("validation evidence command %q has inconsistent pass state", e.command_id));
  }
  // Heads are hex, so letter case is ignored. Evidence on the final head gives its own pass state.
  if (base::equalFoldASCII(e.head_oid, finalHead)) return e.passed;
  // On another head an enforced command is an error, while one that isn't enforced just doesn't
  // count as passing.
  if (std::find(enforcedIDs.begin(), enforcedIDs.end(), e.command_id) != enforcedIDs.end()) {
    return base::fail(base::errorf("validation evidence command %q ran on a different head", e.command_id));
  }
  return false;
}

}  // namespace

// Uses the same object as the catalog digest, so a command's own digest and its part in the
// catalog cannot drift apart.
base::Result<std::string> ProfileCommand::Digest() const { return canonicalDigest(digestObject(*this)); }

// Wraps the list in an object under "commands" and doesn't sort it: the same commands in another
// order give another digest. It validates nothing, which is left to validateCommandCatalog.
base::Result<std::string> ProfileCommandCatalogDigest(const std::vector<ProfileCommand>& commands) {
  base::json::Value list = base::json::Value::array();
  for (const ProfileCommand& command : commands) list.push_back(digestObject(command));
  base::json::Value catalog = base::json::Value::object();
  catalog["commands"] = std::move(list);
  return canonicalDigest(catalog);
}

base::Result<std::string> EnvironmentCapability(std::string_view environmentDigest) {
  return capability(environmentDigest, "env-", "environment_digest must be a lowercase sha256 digest");
}

base::Result<std::string> DependencyCapability(std::string_view lockDigest) {
  return capability(lockDigest, "deps-", "dependency_lock_digest must be a lowercase sha256 digest");
}

// Reports the architecture the program was built for, fixed at compile time. A 32-bit x86 build
// says "386" even on a 64-bit machine.
std::string_view runnerArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

// Splits the name at underscores and looks up each part and each pair of neighbours. MY_API_KEY is
// tried as MY, MY_API, API, API_KEY and KEY. Because whole parts are compared, a fragment KEY
// would not match MONKEY. Letter case is left as given.
bool profileCommandEnvironmentNameIsSensitive(std::string_view name) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t end = name.find('_', start);
    parts.push_back(name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    // The last part is already stored when the loop ends, so a name without underscores still
    // gives one part.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (isSensitivePart(parts[i])) return true;
    if (i + 1 < parts.size() && isSensitivePart(std::string(parts[i]) + "_" + std::string(parts[i + 1]))) {
      return true;
    }
  }
  return false;
}

bool profileCommandEnvironmentValueIsSecretShaped(std::string_view value) {
  // The end of a PEM private key's BEGIN/END lines, of any key type, and the
  // OpenPGP armour of a private key block.
  if (value.find("PRIVATE KEY-----") != std::string_view::npos ||
      value.find("PRIVATE KEY BLOCK-----") != std::string_view::npos) {
    return true;
  }
  return kHostedGitTokenPattern.matches(value) || kCloudAccessKeyIDPattern.matches(value) ||
         kChatServiceTokenPattern.matches(value);
}

// Checks against the architecture of this program; ValidateOn lets the caller name another one.
base::Result<> RepositoryExecutionProfile::Validate() const { return ValidateOn(runnerArchitecture()); }

base::Result<> RepositoryExecutionProfile::ValidateOn(std::string_view runnerArch) const {
  // Comes first because the rules below belong to this one protocol version.
  if (protocol_version != kExecutionProfileProtocolVersion) {
    return base::fail(base::errorf("unsupported protocol_version %q", protocol_version));
  }
  if (isBlank(profile_uuid)) return base::fail("profile_uuid is required");
  if (!kLowerHexSHA256Pattern.matches(profile_digest)) {
    return base::fail("profile_digest must be a lowercase sha256 digest");
  }
  static constexpr std::string_view kFamilies[] = {"python", "go", "node", "mixed", "custom"};
  if (!contains(kFamilies, runtime_family)) return base::fail("execution profile runtime_family is unsupported");
  TRY(validateToolchains(toolchains));
  if (!kEnvironmentIDPattern.matches(environment_id)) return base::fail("environment_id is unsafe");
  // Session-prepared profiles leave here. Any other mode goes on as a prebuilt image and is named
  // as wrong only further down, so an unknown mode without an image digest is reported for the
  // missing digest first.
  if (dependency_mode == "session-prepared") return validateSessionPrepared(*this, runnerArch);

  if (!kOCIDigestPattern.matches(environment_digest)) {
    return base::fail("environment_digest must be a lowercase sha256 digest");
  }
  // The capability is derived from the digest again and compared, so the two fields cannot name
  // different images.
  const auto envCapability = EnvironmentCapability(environment_digest);
  if (!kEnvironmentCapabilityPattern.matches(environment_capability) || !envCapability ||
      *envCapability != environment_capability) {
    return base::fail("environment_capability does not match environment_digest");
  }
  TRY(validateBuildEvidence(*this));
  TRY(validatePlatformOn(*this, runnerArch));
  if (!kOCIDigestPattern.matches(dependency_lock_digest)) {
    return base::fail("dependency_lock_digest must be a lowercase sha256 digest");
  }
  // Here the capability is "deps-" plus the hex of the lock digest, unlike the "deps-kind-" form
  // of the session-prepared branch.
  const auto depsCapability = DependencyCapability(dependency_lock_digest);
  if (!depsCapability || *depsCapability != dependency_capability) {
    return base::fail("dependency_capability does not match dependency_lock_digest");
  }
  if (dependency_mode != "prebuilt-image") return base::fail("dependency_mode must be prebuilt-image");
  if (cache_mode != "read-only-image-layers") return base::fail("cache_mode must be read-only-image-layers");
  if (anyInstall(*this)) return base::fail("mutable cache and runtime/network dependency installs must be disabled");
  return validateCommandCatalog(*this);
}

// Removes repeats and sorts: "test", "lint", "test" becomes "lint", "test". The set holds views
// into ids, which isn't changed here, while out holds copies.
std::vector<std::string> normalizedCommandIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An explicit list replaces the required commands and is not added to them. Its ids aren't looked
// up here; ValidateCommandEvidence fails on one that the profile doesn't declare.
std::vector<std::string> RepositoryExecutionProfile::EnforcedCommandIDs(
    const std::vector<std::string>& explicitIDs) const {
  if (!explicitIDs.empty()) return normalizedCommandIDs(explicitIDs);
  std::vector<std::string> required;
  for (const ProfileCommand& command : commands) {
    if (command.required) required.push_back(command.command_id);
  }
  return normalizedCommandIDs(required);
}

// Works in two passes. The first checks every entry and records by id whether it passed on the
// final head; the second asks for a pass from each enforced id. An entry that breaks a rule thus
// fails the whole set, even if its command isn't enforced.
base::Result<> RepositoryExecutionProfile::ValidateCommandEvidence(std::string_view finalHead,
                                                                   const std::vector<CommandEvidence>& evidence,
                                                                   const std::vector<std::string>& enforcedIDs) const {
  // The rest relies on a valid profile, above all on unique command ids, which findCommand needs
  // to return the one right command.
  TRY(base::wrapped("execution profile", Validate()));
  if (!kGitObjectIDPattern.matches(finalHead)) return base::fail("validation evidence final head_oid is invalid");
  // With one entry per command, a longer list must hold a repeat or an unknown id.
  if (evidence.size() > commands.size()) return base::fail("validation evidence exceeds the command catalog");
  std::map<std::string, bool> recorded;  // command id to passing on the final head
  for (const CommandEvidence& e : evidence) {
    const ProfileCommand* command = findCommand(commands, e.command_id);
    if (command == nullptr) return base::fail(base::errorf("validation evidence command %q is unknown", e.command_id));
    if (recorded.contains(e.command_id)) {
      return base::fail(base::errorf("validation evidence command %q is duplicated", e.command_id));
    }
    recorded[e.command_id] = TRY(checkEvidence(*this, e, *command, finalHead, enforcedIDs));
  }
  // An empty list is a failure. Otherwise the loop below would have nothing to ask for and would
  // accept any evidence.
  if (enforcedIDs.empty()) return base::fail("no validation command is required");
  for (const std::string& id : enforcedIDs) {
    if (findCommand(commands, id) == nullptr) {
      return base::fail(base::errorf("required command %q is not declared by the execution profile", id));
    }
    // Missing evidence and evidence that didn't pass on the final head end in the same error.
    if (auto it = recorded.find(id); it == recorded.end() || !it->second) {
      return base::fail(base::errorf("required profile command %q has no passing evidence", id));
    }
  }
  return {};
}

// Describes and doesn't judge: it never fails and doesn't check the profile, digests or exit code
// range, so an empty result is no substitute for ValidateCommandEvidence.
std::vector<std::string> RepositoryExecutionProfile::CommandEvidenceGaps(
    std::string_view finalHead, const std::vector<CommandEvidence>& evidence,
    const std::vector<std::string>& enforcedIDs) const {
  std::map<std::string_view, const CommandEvidence*> latest;
  // For a repeated id the last entry wins, where ValidateCommandEvidence refuses the repeat. The
  // map only points into evidence, so it must not outlive this call.
  for (const CommandEvidence& e : evidence) latest[e.command_id] = &e;
  std::vector<std::string> gaps;
  // The first reason that fits is the only one given for an id, so a failed run on another head
  // reads "test ran on 0123456789ab" and not "test exit 1". An entry that passed on the final head
  // adds nothing.
  for (const std::string& id : enforcedIDs) {
    const auto it = latest.find(id);
    if (findCommand(commands, id) == nullptr) {
      gaps.push_back(id + " not in profile");
    } else if (it == latest.end()) {
      gaps.push_back(id + " not run");
    } else if (const CommandEvidence& e = *it->second; !base::equalFoldASCII(e.head_oid, finalHead)) {
      gaps.push_back(base::sprintf("%s ran on %s", id, shortOID(e.head_oid)));
    } else if (!e.passed && e.exit_code != 0) {
      gaps.push_back(base::sprintf("%s exit %d", id, e.exit_code));
    } else if (!e.passed) {
      gaps.push_back(id + " exit 0 on a dirty or moving worktree");
    }
  }
  return gaps;
}

// Gives the first 12 characters in lower case. Text that isn't an object id becomes a phrase that
// still reads well after "ran on".
std::string shortOID(std::string_view oid) {
  if (!kGitObjectIDPattern.matches(oid)) return "an unknown head";
  return base::toLowerASCII(oid.substr(0, 12));
}

}  // namespace runnerprotocol
