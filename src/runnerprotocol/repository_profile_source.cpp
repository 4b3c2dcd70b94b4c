/*
 * Turns the raw JSON of a repository profile source into a checked, normalized record and ties it
 * to one environment build. ValidateRepositoryProfileSource runs the path in a fixed order: size
 * limit, strict decoding, normalization, digest, comparison of digests, and last the comparison of
 * fields with the build. The digest is taken from the normalized record, so normalization has to
 * come before it. A step that fails ends the path, and no partly checked record is returned.
 * IndexProfileCommands stands apart and only rekeys a map of commands.
 */
#include "runnerprotocol/repository_profile_source.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "runnerprotocol/canonical.h"
#include "runnerprotocol/field_checks.h"
#include "runnerprotocol/patterns.h"
#include "runnerprotocol/text.h"

namespace runnerprotocol {
namespace {

using base::json::Value;

constexpr int64_t kMaxProfileVersion = 1000000;
constexpr size_t kSourceMaxCommands = 128;
constexpr size_t kSourceMaxToolchains = 32;
constexpr size_t kSourceMaxToolchainVersionBytes = 512;
constexpr size_t kSourceMaxCapabilities = 64;
// Equals the number of names normalizeAccessClasses accepts; as it refuses repeats, a longer list
// could not pass anyway.
constexpr size_t kMaxAccessClasses = 2;
// 256 KiB for each section, measured on its canonical form and not on the raw text.
constexpr size_t kMaxSectionBytes = 262144;


std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }
std::string trimmedLower(std::string_view s) { return base::toLowerASCII(trimSpace(s)); }

// Every number of a free-form value as the double it reads as; false when
// one is beyond the double range.
bool numbersAsDoubles(Value& v) {
  // After this step 1 and 1.0 are the same double, so the way a number was written does not reach
  // the digest.
  if (base::json::isNumber(v)) {
    const auto d = base::json::toDouble(v);
    if (!d) return false;
    v = Value(*d);
    return true;
  }
  if (v.is_object() || v.is_array()) {
    // Children are changed in place. On failure the earlier ones are already converted, so a
    // caller has to drop the value, as both callers' paths here do.
    for (auto& child : v) {
      if (!numbersAsDoubles(child)) return false;
    }
  }
  return true;
}

bool sectionNumbersAsDoubles(FreeFormSection& section) {
  return std::all_of(section.begin(), section.end(), [](auto& member) { return numbersAsDoubles(member.second); });
}

// An absent section passes here; sourceContractHolds is what later insists on its presence.
bool sectionNumbersAsDoubles(std::optional<FreeFormSection>& section) {
  return !section || sectionNumbersAsDoubles(*section);
}

// One JSON value decoded strictly; trailing data is told apart from a value
// that does not decode.
base::Result<RepositoryProfileSource> decodeSource(std::string_view raw) {
  auto first = base::json::parseFirst(raw);
  if (!first) return base::fail("repository profile source is invalid");
  auto source = base::json::fromValue<RepositoryProfileSource>(first->value, base::json::Strictness::Strict);
  if (!source) return base::fail("repository profile source is invalid");
  if (!sectionNumbersAsDoubles(source->commands) || !sectionNumbersAsDoubles(source->network_policy) ||
      !sectionNumbersAsDoubles(source->resource_limits) || !sectionNumbersAsDoubles(source->workspace_policy) ||
      !sectionNumbersAsDoubles(source->test_policy)) {
    return base::fail("repository profile source is invalid");
  }
  // Tested last: a value that does not decode is reported as invalid even if more data follows it,
  // and only a good value gets the trailing data text.
  if (!first->rest.empty()) return base::fail("repository profile source contains trailing data");
  return source;
}

// Expects the trimmed and lower-cased copy that normalized() makes, since it compares exactly. It
// also establishes that the four optional sections are present, which the later steps rely on when
// they dereference them. The runtime family is not judged here; matchesBuild compares it with the
// build's.
bool sourceContractHolds(const RepositoryProfileSource& s) {
  return s.schema == kRepositoryProfileSourceSchema && s.profile_version >= 1 &&
         s.profile_version <= kMaxProfileVersion && s.sandbox_class == "provider-blind-v1" &&
         kEnvironmentIDPattern.matches(s.environment_id) && s.operating_system == "linux" &&
         (s.architecture == "amd64" || s.architecture == "arm64") && !s.commands.empty() &&
         s.commands.size() <= kSourceMaxCommands && s.network_policy && s.resource_limits && s.workspace_policy &&
         s.test_policy;
}

base::Result<std::map<std::string, std::string>> normalizeToolchains(const std::map<std::string, std::string>& in) {
  if (in.empty() || in.size() > kSourceMaxToolchains) return base::fail("repository profile source toolchains are invalid");
  std::map<std::string, std::string> out;
  for (const auto& [name, version] : in) {
    // The length limit applies to the trimmed version: " 1.22 " counts as 4 bytes and is stored as
    // "1.22".
    const std::string_view trimmedVersion = trimSpace(version);
    // Names must already be in normal form; only versions are trimmed.
    if (!kLowerSlugPattern.matches(name) || trimmedVersion.empty() ||
        trimmedVersion.size() > kSourceMaxToolchainVersionBytes || hasLineBreakOrNul(trimmedVersion)) {
      return base::fail("repository profile source toolchains are invalid");
    }
    out.emplace(name, trimmedVersion);
  }
  return out;
}

base::Result<> normalizeCapabilities(std::optional<std::vector<std::string>>& capabilities) {
  // An absent list stays absent and an empty one stays empty.
  if (!capabilities) return {};
  if (capabilities->size() > kSourceMaxCapabilities) return base::fail("repository profile capabilities are invalid");
  // A separate pass ahead of the duplicate check, so a list with both a malformed and a repeated
  // name is reported as invalid, not as duplicated.
  for (const std::string& capability : *capabilities) {
    if (!kCapabilityNamePattern.matches(capability)) return base::fail("repository profile capabilities are invalid");
  }
  // The set holds views into the list's own strings. The list must not be reordered while the set
  // is in use, so the sort comes after the loop.
  std::set<std::string_view> seen;
  for (const std::string& capability : *capabilities) {
    if (!seen.insert(capability).second) return base::fail("repository profile capabilities are duplicated");
  }
  // Sorted so that the order in which the source lists its capabilities does not change the
  // digest.
  std::sort(capabilities->begin(), capabilities->end());
  return {};
}

base::Result<> normalizeAccessClasses(std::optional<std::vector<std::string>>& classes) {
  if (!classes) return {};
  if (classes->size() > kMaxAccessClasses) return base::fail("repository profile access classes are invalid");
  std::set<std::string_view> seen;
  for (const std::string& access : *classes) {
    // The insert runs only for an accepted name, and a repeated one fails with the same text as an
    // unknown one.
    if ((access != "git-source-read" && access != "package-registry-read") || !seen.insert(access).second) {
      return base::fail("repository profile access classes are invalid");
    }
  }
  std::sort(classes->begin(), classes->end());
  return {};
}

bool sectionBounded(const FreeFormSection& section) {
  // Spacing in the raw text does not count towards the limit. A section that cannot be put into
  // canonical form is treated as too large.
  const auto bytes = base::json::canonical(base::json::toValue(section), base::json::ObjectKeys::Sorted);
  return bytes && bytes->size() <= kMaxSectionBytes;
}

// Dereferences the four optional sections without a test, so it may run only after
// sourceContractHolds has returned true.
base::Result<> validateSectionBounds(const RepositoryProfileSource& s) {
  const std::pair<std::string_view, const FreeFormSection*> sections[] = {
      {"commands", &s.commands},
      {"network_policy", &*s.network_policy},
      {"resource_limits", &*s.resource_limits},
      {"workspace_policy", &*s.workspace_policy},
      {"test_policy", &*s.test_policy},
  };
  for (const auto& [key, section] : sections) {
    if (!sectionBounded(*section)) return base::fail(base::errorf("repository profile source %s is invalid", key));
  }
  return {};
}

// Expects a normalized source. The build's fields are taken as they stand, so an upper-case
// runtime family in the build would not equal the lower-cased one here.
bool matchesBuild(const RepositoryProfileSource& s, const EnvironmentBuild& build) {
  if (s.runtime_family != build.runtime_family || s.operating_system != build.operating_system ||
      s.architecture != build.architecture || s.environment_id != build.environment_id) {
    return false;
  }
  // An absent map counts as an empty one. A normalized source has at least one toolchain, so such
  // a build does not match.
  const auto& buildToolchains = build.toolchains ? *build.toolchains : std::map<std::string, std::string>{};
  if (s.toolchains != buildToolchains) return false;
  if (!sameEnvironmentSpecification(s.dependency.specification, build.specification)) return false;
  // Element by element: an absent list and an empty one both hold none.
  const std::vector<std::string> none;
  // The source's list is sorted by now, so the build's list has to hold the same names in the same
  // order.
  const auto& mine = s.dependency.required_access_classes ? *s.dependency.required_access_classes : none;
  const auto& theirs = build.required_access_classes ? *build.required_access_classes : none;
  return mine == theirs;
}

}  // namespace

// Works on a copy and leaves the source itself untouched. The text fields are cleaned before the
// contract is checked, and the contract is checked before a section is dereferenced.
base::Result<RepositoryProfileSource> RepositoryProfileSource::normalized() const {
  RepositoryProfileSource out = *this;
  out.schema = trimmed(schema);
  out.runtime_family = trimmedLower(runtime_family);
  out.operating_system = trimmedLower(operating_system);
  out.architecture = trimmedLower(architecture);
  out.environment_id = trimmedLower(environment_id);
  if (!sourceContractHolds(out)) return base::fail("repository profile source contract is invalid");
  // The mode has to be present, a string and exactly "deny"; values in the sections are not
  // trimmed or lower-cased, so "Deny" is refused.
  const auto mode = out.network_policy->find("mode");
  if (mode == out.network_policy->end() || !mode->second.is_string() || mode->second.get<std::string>() != "deny") {
    return base::fail("repository profile source network policy is invalid");
  }
  out.toolchains = TRY(normalizeToolchains(out.toolchains));
  TRY(normalizeCapabilities(out.required_capabilities));
  out.dependency.specification = TRY(out.dependency.specification.normalized());
  TRY(normalizeAccessClasses(out.dependency.required_access_classes));
  TRY(validateSectionBounds(out));
  return out;
}

// The caller has to pass a normalized source: the lists are hashed in the order they have, so
// unsorted capabilities would give another digest.
base::Result<std::string> profileSourceDigest(const RepositoryProfileSource& normalizedSource) {
  // Read back as a generic value, the whole record is a map: every object's
  // keys sort. Numbers are the doubles they read as, also for a source that
  // was decoded elsewhere (the record's own integers are small and print
  // the same either way).
  Value value = base::json::toValue(normalizedSource);
  if (!numbersAsDoubles(value)) return base::fail("repository profile source cannot be canonicalized");
  auto bytes = base::json::canonical(value, base::json::ObjectKeys::Sorted);
  if (!bytes) return base::fail("repository profile source cannot be canonicalized");
  return sha256Hex(*bytes);
}

base::Result<RepositoryProfileSource> ValidateRepositoryProfileSource(std::string_view raw,
                                                                      std::string_view expectedDigest,
                                                                      const EnvironmentBuild& build) {
  // The size is tested before parsing, so an oversized input costs no decoding.
  if (raw.empty() || raw.size() > kMaxRepositoryProfileSourceBytes) {
    return base::fail("repository profile source is empty or unbounded");
  }
  const auto decoded = TRY(decodeSource(raw));
  auto source = TRY(decoded.normalized());
  const std::string observed = TRY(profileSourceDigest(source));
  // The expected digest and the build's own both have to equal the one computed here; agreement
  // between those two alone is not enough.
  if (!kLowerHexSHA256Pattern.matches(expectedDigest) || expectedDigest != observed ||
      build.repository_profile_source_digest != observed) {
    return base::fail(
        base::errorf("repository profile source digest does not match the build (observed %s)", observed));
  }
  // The digest covers the source's content, while this compares that content with the fields the
  // build itself carries.
  if (!matchesBuild(source, build)) return base::fail("repository profile source does not match the immutable build");
  return source;
}

// Keys each command by its command_id, or by its map key when the id is empty.
std::map<std::string, ProfileCommand> IndexProfileCommands(const std::map<std::string, ProfileCommand>& commands) {
  std::map<std::string, ProfileCommand> index;
  // std::map already visits its keys in byte order.
  for (const auto& [key, command] : commands) {
    const std::string& indexKey = command.command_id.empty() ? key : command.command_id;
    // emplace keeps the first entry: if keys "a" and "b" both carry the id "x", the command under
    // "a" is indexed and the one under "b" is left out.
    index.emplace(indexKey, command);
  }
  return index;
}

}  // namespace runnerprotocol
