// The fixed patterns and name sets that every protocol validator shares.
// Each pattern is compiled once, on first use, and read-only afterwards; the
// runner package uses these same objects wherever its patterns have the same
// text, so one identifier form is never checked two ways.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "base/pattern.h"

namespace runnerprotocol {

// Opaque identifiers of 1 to 128 characters (most UUID-like fields).
inline constinit const base::Pattern kSafeOpaqueIdentifierPattern{"^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$"};
// Opaque identifiers and keys of 1 to 255 characters (delivery clean-up).
inline constinit const base::Pattern kCleanupOpaqueIdentifierPattern{"^[A-Za-z0-9][A-Za-z0-9._:-]{0,254}$"};
// A SHA-256 digest as 64 lower-case hexadecimal digits.
inline constinit const base::Pattern kLowerHexSHA256Pattern{"^[0-9a-f]{64}$"};
// A SHA-1 or SHA-256 Git object id, either case.
inline constinit const base::Pattern kGitObjectIDPattern{"^(?:[0-9a-fA-F]{40}|[0-9a-fA-F]{64})$"};
// refs/heads/ and a branch name of 1 to 240 characters.
inline constinit const base::Pattern kFullBranchRefPattern{"^refs/heads/[A-Za-z0-9][A-Za-z0-9._/-]{0,239}$"};
inline constinit const base::Pattern kOCIDigestPattern{"^sha256:[0-9a-f]{64}$"};
// Command ids, toolchain names, test ids: 1 to 64 characters.
inline constinit const base::Pattern kLowerSlugPattern{"^[a-z0-9][a-z0-9._-]{0,63}$"};
inline constinit const base::Pattern kEnvironmentIDPattern{"^[a-z0-9][a-z0-9._+-]{0,63}$"};
inline constinit const base::Pattern kEnvironmentCapabilityPattern{"^env-[0-9a-f]{64}$"};
// A bare program name: no path separator.
inline constinit const base::Pattern kProgramNamePattern{"^[A-Za-z0-9][A-Za-z0-9._+-]{0,127}$"};
inline constinit const base::Pattern kEnvironmentVariableNamePattern{"^[A-Z][A-Z0-9_]{0,127}$"};
inline constinit const base::Pattern kCapabilityNamePattern{"^[a-z0-9][a-z0-9._:-]{0,127}$"};
inline constinit const base::Pattern kNativeRepositoryRefPattern{"^[A-Za-z0-9][A-Za-z0-9._/-]{0,127}$"};
// The owner or the name of a provider repository.
inline constinit const base::Pattern kProviderRepositoryPartPattern{"^[A-Za-z0-9][A-Za-z0-9._-]{0,99}$"};
// owner/name.
inline constinit const base::Pattern kProviderRepositoryPattern{
    "^[A-Za-z0-9][A-Za-z0-9._-]{0,99}/[A-Za-z0-9][A-Za-z0-9._-]{0,99}$"};
// Lower-case DNS labels of 1 to 63 characters joined by dots.
inline constinit const base::Pattern kHostAliasNamePattern{
    "^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)*$"};
inline constinit const base::Pattern kSecretBindingKeyPattern{"^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"};
// 32 hexadecimal digits, or the grouped 8-4-4-4-12 form; either case.
inline constinit const base::Pattern kConnectionUUIDPattern{
    "^(?:[0-9a-fA-F]{32}|[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})$"};
inline constinit const base::Pattern kFailureCodePattern{"^[a-z][a-z0-9_]{0,63}$"};

// Whole values shaped like a vendor's access token. GitHub: the classic
// OAuth (gho_), personal (ghp_), server-to-server (ghs_) and user-to-server
// (ghu_) prefixes (refresh tokens, ghr_, are not among them) and the
// fine-grained personal token prefix.
inline constinit const base::Pattern kHostedGitTokenPattern{"^(?:gh[opsu]_|github_pat_)[A-Za-z0-9_]{20,}$"};
// AWS long-term (AKIA) and temporary (ASIA) access key ids.
inline constinit const base::Pattern kCloudAccessKeyIDPattern{"^(?:AKIA|ASIA)[A-Z0-9]{16}$"};
// Slack bot, user, app, refresh and session (legacy) tokens.
inline constinit const base::Pattern kChatServiceTokenPattern{"^xox[abprs]-[A-Za-z0-9-]{10,}$"};

// Fixed name sets. Membership is exact: no case folding.
bool contains(std::span<const std::string_view> set, std::string_view value);

// Names no profile command, no integration-test secret binding and no
// command of the command sandbox may set: what changes how a shell, the
// loader, Python or Git start, and every name the command sandbox sets
// itself (its home, temporary directories, Git guards and network mode),
// which a caller must not be able to override. PATH is the sandbox's own
// rule: it takes a PATH whose every entry lies in the sandbox. The locale
// it sets (LANG, LC_ALL) is only a default and stays the caller's.
inline constexpr auto kReservedEnvironmentNames = std::to_array<std::string_view>({
    "BASH_ENV",
    "ENV",
    "GIT_ASKPASS",
    "GIT_CONFIG_GLOBAL",
    "GIT_CONFIG_NOSYSTEM",
    "GIT_CONFIG_SYSTEM",
    "GIT_SSH",
    "GIT_SSH_COMMAND",
    "GIT_TERMINAL_PROMPT",
    "HOME",
    "IFS",
    "LD_AUDIT",
    "LD_LIBRARY_PATH",
    "LD_PRELOAD",
    "PATH",
    "PYTHONPATH",
    "SHELLOPTS",
    "SSH_ASKPASS",
    "TALVENDO_SANDBOX_NETWORK",
    "TMP",
    "TEMP",
    "TMPDIR",
    "XDG_CONFIG_HOME",
    "XDG_RUNTIME_DIR",
});

// Prefixes of names no one of them may set either (the loaders').
inline constexpr auto kReservedEnvironmentPrefixes = std::to_array<std::string_view>({"DYLD_", "LD_"});

// Whether name is no variable name (kEnvironmentVariableNamePattern), or is
// reserved: in kReservedEnvironmentNames or starting with one of
// kReservedEnvironmentPrefixes.
bool isReservedEnvironmentName(std::string_view name);

// Parts of a variable name that make it sensitive.
inline constexpr auto kSensitiveNameFragments = std::to_array<std::string_view>({
    "ACCESS_KEY",
    "API_KEY",
    "AUTHORIZATION",
    "CLIENT_SECRET",
    "COOKIE",
    "CREDENTIAL",
    "CREDENTIALS",
    "PASSWORD",
    "PASSWD",
    "PRIVATE_KEY",
    "SECRET",
    "SESSION",
    "TOKEN",
});

inline constexpr auto kProfileCommandClasses = std::to_array<std::string_view>({
    "build",
    "custom",
    "format",
    "generate",
    "lint",
    "preflight",
    "test",
    "typecheck",
});

// Lower-case program names a profile command may not run; the rule lowers
// the program name first.
inline constexpr auto kShellInterpreters = std::to_array<std::string_view>({
    "ash",
    "bash",
    "cmd",
    "dash",
    "fish",
    "ksh",
    "powershell",
    "pwsh",
    "sh",
    "zsh",
});

inline constexpr auto kSupportedArchitectures = std::to_array<std::string_view>({"amd64", "arm64"});

// IPv4 networks an integration-test egress rule may not overlap: this
// network, private, shared address space, loopback, link-local,
// benchmarking, multicast and reserved space.
inline constexpr auto kProhibitedEgressNetworks = std::to_array<std::string_view>({
    "0.0.0.0/8",
    "10.0.0.0/8",
    "100.64.0.0/10",
    "127.0.0.0/8",
    "169.254.0.0/16",
    "172.16.0.0/12",
    "192.168.0.0/16",
    "198.18.0.0/15",
    "224.0.0.0/4",
    "240.0.0.0/4",
});

}  // namespace runnerprotocol
