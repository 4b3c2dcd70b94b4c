// The control plane's side of one coding artifact for capture tests: each
// call moves the record as the platform would. A step can be made to fail
// once, and the record can live in a file so that a killed process and its
// successor share it.
#pragma once

#include <signal.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json_record.h"
#include "runner/controlplane/workers.h"

namespace artifact_test {

using runnerprotocol::CodingArtifact;

class FakeArtifactControl : public runner::controlplane::CodingArtifactControlPlane {
 public:
  std::optional<CodingArtifact> record;
  std::vector<std::string> calls;
  std::vector<runnerprotocol::CodingArtifactReserveInput> reserves;
  std::map<std::string, std::string> failOnce;  // call name -> error text
  std::string organization = "org-1";
  std::string stateFile;  // when set, the record is read before and written after each call
  std::string killAt;     // "<call>:before" or "<call>:after": the process kills itself there

  base::Result<CodingArtifact> ReserveCodingArtifact(const base::Context&,
                                                     const runnerprotocol::CodingArtifactReserveInput& in) override {
    TRY(step("reserve"));
    reserves.push_back(in);
    if (!record) {
      CodingArtifact a;
      a.artifact_uuid = "art-1";
      a.organization_uuid = organization;
      a.repository_uuid = in.repository_uuid;
      a.work_uuid = in.work_uuid;
      a.delivery_uuid = "delivery-1";
      a.state = "reserved";
      a.format = in.format;
      a.manifest_version = 1;
      a.object_format = in.object_format;
      a.base_oid = in.base_oid;
      a.head_oid = in.head_oid;
      a.session_uuid = in.session_uuid;
      a.execution_uuid = in.execution_uuid;
      a.workspace_lease_uuid = in.workspace_lease_uuid;
      a.expires_at = in.expires_at;
      record = a;
    }
    return done("reserve");
  }
  base::Result<CodingArtifact> PrepareCodingArtifact(const base::Context&,
                                                     const runnerprotocol::CodingArtifactPrepareInput& in,
                                                     const CodingArtifact&) override {
    load();
    kill("prepare:before");
    record->manifest_sha256 = in.manifest_sha256;
    record->artifact_sha256 = in.artifact_sha256;
    record->size_bytes = in.size_bytes;
    record->object_count = in.object_count;
    record->uncompressed_bytes = in.uncompressed_bytes;
    record->state = "prepared";
    save();
    // The answer may be lost after the platform kept the manifest.
    TRY(step("prepare"));
    return done("prepare");
  }
  base::Result<CodingArtifact> StartCodingArtifactUpload(const base::Context&, const CodingArtifact&) override {
    TRY(step("upload_start"));
    record->state = "uploading";
    return done("upload_start");
  }
  base::Result<CodingArtifact> MarkCodingArtifactAvailable(const base::Context&, const CodingArtifact&,
                                                           std::string_view storage) override {
    TRY(step("available"));
    record->state = "available";
    record->storage_object_uuid = std::string(storage);
    return done("available");
  }

 private:
  void load() {
    if (stateFile.empty()) return;
    auto text = base::readFileBounded(stateFile, 1 << 20);
    if (text) record = MUST(base::json::decodeStrict<CodingArtifact>(*text));
  }
  void save() {
    if (stateFile.empty() || !record) return;
    MUST(base::atomicPrivateWrite(stateFile, MUST(base::json::encode(*record))));
  }
  void kill(const std::string& point) {
    if (point == killAt) ::raise(SIGKILL);
  }
  base::Result<> step(const std::string& name) {
    load();
    kill(name + ":before");
    calls.push_back(name);
    if (auto it = failOnce.find(name); it != failOnce.end()) {
      std::string text = it->second;
      failOnce.erase(it);
      return base::fail(text);
    }
    return {};
  }
  base::Result<CodingArtifact> done(const std::string& name) {
    save();
    kill(name + ":after");
    return *record;
  }
};

}  // namespace artifact_test
