// A stand-in for BuildKit's `buildctl` client: a shell script that records
// each argument vector, writes the metadata file of an image output and the
// three evidence files of a local output, and can be scripted to fail one
// invocation with given output. Its control files live beside it.
#pragma once

#include <string>
#include <vector>

namespace fakes {

class FakeBuildctl {
 public:
  // Writes the script into dir (which must exist and outlive the fake).
  explicit FakeBuildctl(std::string dir);

  const std::string& path() const { return path_; }

  // The "containerimage.digest" value written to every metadata file (any
  // JSON text when raw).
  void setImageDigest(const std::string& digest);
  void setRawMetadata(const std::string& json);
  // The content exported as name ("runtime-manifest.json", ...) for every
  // run, or only for run ("run-1", "run-2").
  void setEvidence(const std::string& name, const std::string& content);
  void setRunEvidence(const std::string& run, const std::string& name, const std::string& content);
  // Invocation n (from 1) prints output and exits with status 1.
  void failInvocation(int n, const std::string& output);
  // Invocation n (from 1) sleeps this many seconds first, so that a test
  // can end it through its context.
  void stallInvocation(int n, int seconds);

  // Every recorded argument vector, in order.
  std::vector<std::vector<std::string>> invocations() const;

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace fakes
