// Arbitrary bytes as the integration-test worker's credential file, read and
// checked as the worker does: the bounded strict read of the file, then the
// envelope's check against the worker's configuration.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/timefmt.h"
#include "runner/integration/worker_config.h"
#include "runner/integration/worker_input.h"

namespace {

using namespace runnerprotocol;
using runner::integration::IntegrationTestWorkerConfig;

const IntegrationTestWorkerConfig& workerConfig() {
  static const IntegrationTestWorkerConfig config{
      .schema = std::string(runner::integration::kWorkerConfigSchema),
      .integration_test_attempt_uuid = "attempt-1",
      .runner_execution_uuid = "execution-1",
      .workspace_lease_uuid = "lease-1",
      .head_oid = std::string(40, 'a'),
      .command_digest = std::string(64, 'b'),
      .secret_binding_digest = std::string(64, 'c'),
      .test =
          {
              .test_id = "api-smoke",
              .argv = {"pytest"},
              .timeout_seconds = 60,
              .max_output_bytes = 4096,
              .network_mode = "pod-policy",
              .egress_rules = std::vector<IntegrationTestEgressRule>{},
              .host_aliases = std::vector<IntegrationTestHostAlias>{},
              .secret_bindings =
                  std::vector<IntegrationTestSecretBinding>{
                      {"0123456789abcdef0123456789abcdef", "token", "API_TOKEN"},
                      {"0123456789abcdef0123456789abcdef", "url", "DB_URL"},
                  },
          },
  };
  return config;
}

// The credential file, rewritten for each input in a directory of its own
// that goes when the fuzzer exits.
class CredentialFile {
 public:
  CredentialFile() {
    char dir[] = "/tmp/credential-envelope-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr) __builtin_trap();
    dir_ = dir;
    path_ = dir_ + "/secret";
  }
  ~CredentialFile() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

const std::string& credentialPath() {
  static const CredentialFile file;
  return file.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = credentialPath();
  {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd || !base::writeAll(fd.get(), std::string_view(reinterpret_cast<const char*>(data), size))) __builtin_trap();
  }
  auto envelope = runner::integration::readBoundedWorkerJSON<IntegrationTestCredentialEnvelope>(path);
  if (!envelope) return 0;
  static const base::SystemTime now = base::parseRFC3339("2029-12-31T00:00:00Z").value();
  if (runner::integration::validateWorkerCredentialEnvelope(*envelope, workerConfig(), now)) {
    // Only the bound variables, each with a bounded value, come through.
    if (envelope->environment.size() != 2) __builtin_trap();
    for (const auto& [name, value] : envelope->environment) {
      if (value.empty() || value.size() > 32768 || (name != "API_TOKEN" && name != "DB_URL")) __builtin_trap();
    }
  }
  return 0;
}
