/*
 * Loads the two kinds of spec and the runtime manifest, which share one route: a path check, a
 * type and size check, a bounded read and a strict decode. A spec is returned with its content
 * unchecked. A manifest goes on to Verify and must then encode back to the very bytes that were
 * read. The digest is set only after that, so a result taken straight from Verify has none.
 */
#include "runnerenvironment/manifest.h"

#include <errno.h>
#include <sys/stat.h>

#include <chrono>

#include "base/format.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/sha256.h"
#include "runnerenvironment/documents.h"
#include "runnerenvironment/paths.h"
#include "runnerenvironment/verify.h"

namespace runnerenvironment {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDefaultProbeTimeout = 10s;
constexpr base::Duration kMinProbeTimeout = 1s;
constexpr base::Duration kMaxProbeTimeout = 2min;

// The shared procedure of both spec loaders; kind is "build" or "extend".
template <class Spec>
base::Result<Spec> loadSpec(const std::string& path, std::string_view kind) {
  const std::string what = "runner environment " + std::string(kind) + " spec";
  if (!cleanAbsolute(path)) return base::fail(what + " path must be clean and absolute");
  struct stat st {};
  // lstat reports a symbolic link as itself, so the S_ISREG test below refuses it even when its
  // target is a regular file.
  if (::lstat(path.c_str(), &st) != 0)
    return base::fail(base::errorf("stat %s: %w", {what, base::pathError("lstat", path, errno)}));
  // An empty file is refused here, before the decoder sees it. The read below applies the upper
  // limit again, since the file can change after lstat.
  if (!S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > static_cast<off_t>(kMaxDocumentBytes)) {
    return base::fail(what + " must be a bounded regular file");
  }
  auto bytes = TRY(base::wrapped("read " + what, readDocumentNoFollow(path, kMaxDocumentBytes)));
  return decodeSingleDocument<Spec>(bytes, "decode " + what);
}

}  // namespace

base::Result<std::string> canonicalValue(const base::json::Value& value) {
  return base::json::encode(value, {.escaping = base::json::Escaping::CanonicalSeparatorsEscaped});
}

std::string digestOf(std::string_view bytes) { return "sha256:" + base::sha256Hex(bytes); }

base::Result<base::Duration> normalizeProbeTimeout(base::Duration timeout) {
  // Zero must be handled before the range test, which would refuse it. Negative values and 500 ms
  // fail there, while exactly 1 s and 2 min pass.
  if (timeout == base::Duration::zero()) return kDefaultProbeTimeout;
  if (timeout < kMinProbeTimeout || timeout > kMaxProbeTimeout) {
    return base::fail(base::sprintf("runner environment probe timeout must be between %s and %s",
                                    base::formatDuration(kMinProbeTimeout), base::formatDuration(kMaxProbeTimeout)));
  }
  return timeout;
}

base::Result<BuildSpec> LoadBuildSpec(const std::string& path) { return loadSpec<BuildSpec>(path, "build"); }

base::Result<ExtendSpec> LoadExtendSpec(const std::string& path) { return loadSpec<ExtendSpec>(path, "extend"); }

std::optional<DependencyBundle> VerifiedManifest::Bundle(const std::string& lockDigest) const {
  auto it = bundles_.find(lockDigest);
  if (it == bundles_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> VerifiedManifest::DependencyLockDigests() const {
  std::vector<std::string> digests;
  // The map iterates in key order, which makes the result ascending without a sort.
  for (const auto& [digest, bundle] : bundles_) digests.push_back(digest);
  return digests;
}

base::Result<VerifiedManifest> LoadAndVerify(const base::Context& ctx, const std::string& path,
                                             const VerifyOptions& options) {
  if (!cleanAbsolute(path)) return base::fail("runner environment manifest path must be clean and absolute");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return base::fail(base::errorf("stat runner environment manifest: %w", {base::pathError("lstat", path, errno)}));
  }
  if (!S_ISREG(st.st_mode)) return base::fail("runner environment manifest must be a regular file");
  if (st.st_size < 1 || st.st_size > static_cast<off_t>(kMaxDocumentBytes)) {
    return base::fail("runner environment manifest size is out of bounds");
  }
  auto bytes = TRY(base::wrapped("read runner environment manifest", readDocumentNoFollow(path, kMaxDocumentBytes)));
  auto manifest = TRY(decodeSingleDocument<Manifest>(bytes, "decode runner environment manifest"));
  // Runs before the canonical comparison, so a manifest with both faults reports the one Verify
  // finds.
  auto verified = TRY(Verify(ctx, options, manifest));
  auto canonical = TRY(base::wrapped("canonicalize runner environment manifest", canonicalJSON(manifest)));
  // Indentation or reordered keys decode to the same manifest but fail here, so each accepted
  // manifest has one spelling and therefore one digest.
  if (canonical != bytes) return base::fail("runner environment manifest is not canonical JSON");
  verified.digest_ = digestOf(bytes);
  return verified;
}

base::Result<VerifiedManifest> Verify(const base::Context& ctx, const VerifyOptions& options,
                                      const Manifest& manifest) {
  if (manifest.schema != kManifestSchema) return base::fail("runner environment manifest schema is unsupported");
  if (!kEnvironmentIDPattern.matches(manifest.environment_id)) return base::fail("runner environment_id is unsafe");
#if defined(__linux__)
  // Compiled in on Linux only; elsewhere a manifest that passes the two checks above is still
  // refused.
  return verifyOnHost(ctx, options, manifest);
#else
  return base::fail("runner environment operating system is unsupported");
#endif
}

}  // namespace runnerenvironment
