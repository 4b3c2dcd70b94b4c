// Export of the committed range between an exact base and head as a Git
// bundle (version 3, one synthetic ref, the base as its only prerequisite)
// with its canonical manifest, and import of such a bundle through a private
// quarantine repository. Git runs with a sealed environment and bounded
// output; nothing here reaches the network. A cancelled context kills the
// running Git command and the call fails with the running step's message.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "gitartifact/manifest.h"

namespace gitartifact {

// What Export gives: the manifest, its canonical bytes and their digest.
struct Result {
  gitartifact::Manifest Manifest;
  std::string ManifestJSON;
  std::string ManifestSHA256;
};

struct ImportResult {
  std::string HeadOID;      // lower case
  std::string ImportedRef;  // "refs/talvendo/imports/<artifact uuid>"
  std::string ManifestSHA256;
  int64_t ObjectCount = 0;  // as measured in the quarantine
  int64_t UncompressedBytes = 0;
};

struct Exporter {
  std::string GitBinary;  // "git" when empty
  gitartifact::Limits Limits;

  // Writes the bundle of identity's base..head from repository (a worktree
  // or repository holding both commits) to destination, which must not exist
  // and whose parent must. On success destination is the bundle (mode 0600);
  // on failure nothing is there. The export workspace (a private bare
  // repository borrowing repository's objects) lives beside destination
  // while the call runs. Every failure is one plain error with a fixed text,
  // e.g. "git artifact destination already exists", "git artifact head does
  // not descend from its exact base", "git artifact object count exceeds
  // its bound".
  [[nodiscard]] base::Result<gitartifact::Result> Export(const base::Context& ctx, const std::string& repository,
                                                         const std::string& destination,
                                                         const Identity& identity) const;
};

struct Importer {
  std::string GitBinary;  // "git" when empty
  gitartifact::Limits Limits;

  // Verifies bundle and manifestBytes against the expected identity in a
  // quarantine beside the bundle, then fetches the head into destination
  // under the import ref. Only that final step changes destination; an
  // import ref already at the head is success without a fetch. Errors are
  // fixed texts, e.g. "git artifact bundle digest or size mismatch", "git
  // artifact import ref already identifies another head".
  [[nodiscard]] base::Result<ImportResult> Import(const base::Context& ctx, const std::string& destination,
                                                  const std::string& bundle, std::string_view manifestBytes,
                                                  const Identity& expected) const;
};

}  // namespace gitartifact
