// The result package of a sandbox execution: a Git bundle (version 3) and
// its manifest, whose exact bytes and digest travel with it. Records only;
// git.h builds them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json_record.h"

namespace sandboxworkspace {

// One command the agent ran in the sandbox.
struct CommandRecord {
  std::vector<std::string> Argv;
  std::string WorkingDir;  // relative to the workspace
  int64_t ExitCode = 0;
  int64_t DurationMS = 0;
  bool TimedOut = false;
  bool Exceeded = false;  // hit its output bound
  std::string LogSHA256;
  int64_t LogBytes = 0;

  static constexpr auto kFields = std::make_tuple(base::json::field("argv", &CommandRecord::Argv),
                                                  base::json::field("cwd", &CommandRecord::WorkingDir),
                                                  base::json::field("exit_code", &CommandRecord::ExitCode),
                                                  base::json::field("duration_ms", &CommandRecord::DurationMS),
                                                  base::json::field("timed_out", &CommandRecord::TimedOut),
                                                  base::json::field("output_exceeded", &CommandRecord::Exceeded),
                                                  base::json::field("log_sha256", &CommandRecord::LogSHA256),
                                                  base::json::field("log_bytes", &CommandRecord::LogBytes));
};

// Every key is always written; "commands" is [] when there are none.
struct Manifest {
  int64_t SchemaVersion = 0;  // set by buildPackage: 1
  std::string Format;         // set by buildPackage: "git_bundle_v3"
  std::string SandboxUUID;
  std::string SourceSHA256;
  std::string ImageDigest;
  std::string InputOID;   // set by buildPackage
  std::string ResultOID;  // set by buildPackage
  bool IncludesInput = false;
  std::string BundleSHA256;     // set by buildPackage
  int64_t BundleSizeBytes = 0;  // set by buildPackage
  std::vector<CommandRecord> Commands;
  std::string NetworkPolicy;
  int64_t CreatedAtUnixSecs = 0;

  static constexpr auto kFields = std::make_tuple(
      base::json::field("schema_version", &Manifest::SchemaVersion), base::json::field("format", &Manifest::Format),
      base::json::field("sandbox_uuid", &Manifest::SandboxUUID),
      base::json::field("source_sha256", &Manifest::SourceSHA256),
      base::json::field("image_digest", &Manifest::ImageDigest), base::json::field("input_oid", &Manifest::InputOID),
      base::json::field("result_oid", &Manifest::ResultOID),
      base::json::field("includes_input", &Manifest::IncludesInput),
      base::json::field("bundle_sha256", &Manifest::BundleSHA256),
      base::json::field("bundle_size_bytes", &Manifest::BundleSizeBytes),
      base::json::field("commands", &Manifest::Commands), base::json::field("network_policy", &Manifest::NetworkPolicy),
      base::json::field("created_at", &Manifest::CreatedAtUnixSecs));
};

struct Package {
  std::string BundlePath;
  sandboxworkspace::Manifest Manifest;
  std::string ManifestJSON;    // the exact encoded bytes
  std::string ManifestSHA256;  // of ManifestJSON, 64 lower-case hexadecimal digits
};

}  // namespace sandboxworkspace
