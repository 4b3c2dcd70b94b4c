/*
 * Computes the digest of an attempt's outcome and stores the finished result record in a file. The
 * two functions don't call each other: the writer encodes the record as given, so its digest must
 * be filled in beforehand.
 */
#include "runner/integration/result.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "runnerprotocol/canonical.h"

namespace runner::integration {
namespace {

// The NULs are pushed as characters because appending the literal "\0" would add nothing; "stdout"
// thus adds 8 bytes.
void appendLabel(std::string& out, std::string_view label) {
  out.push_back('\0');
  out.append(label);
  out.push_back('\0');
}

}  // namespace

std::string integrationResultDigest(int64_t exitCode, std::string_view output, std::string_view errorOutput,
                                    std::string_view failureCode) {
  std::string message(kWorkerResultSchema);
  message.push_back('\0');
  message.append(std::to_string(exitCode));
  appendLabel(message, "stdout");
  message.append(output);
  appendLabel(message, "stderr");
  message.append(errorOutput);
  appendLabel(message, "failure");
  message.append(failureCode);
  return runnerprotocol::sha256Hex(message);
}

base::Result<> writeIntegrationWorkerResult(const std::string& path, const IntegrationTestWorkerResult& result) {
  auto encoded = base::json::encode(result);
  if (!encoded) return base::fail("integration worker result cannot be encoded");
  // Checked before the open, since O_TRUNC would already have emptied an existing file.
  if (encoded->size() > kMaxWorkerResultBytes) return base::fail("integration worker result exceeds its bound");
  encoded->push_back('\n');
  // The path is a mounted termination log, a regular file: never a link.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd || !base::writeAll(fd.get(), *encoded)) return base::fail("integration worker result cannot be written");
  // A close can report a delayed write error, so success waits for it.
  if (!fd.close()) return base::fail("integration worker result cannot be written");
  return {};
}

}  // namespace runner::integration
