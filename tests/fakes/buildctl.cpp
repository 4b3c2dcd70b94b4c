/*
 * Installs a shell script in place of buildctl and exchanges everything with it through files in
 * one directory. The setters write files that the script looks up when it runs, so they may be
 * called between builds and affect the later ones. The script in turn leaves one argument file per
 * run, which invocations() reads back.
 */
#include "fakes/buildctl.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fakes {
namespace {

// The arguments are recorded before the stall and the failure, so a run that is ended early still
// shows up. Each one is closed by a NUL, which keeps spaces, newlines and empty arguments intact.
// prev holds the preceding argument, so a value is recognised by the flag before it. The run's
// name is the parent directory of the destination: /w/run-1/out gives run-1, whose own evidence is
// preferred to the shared file.
constexpr const char* kScript = R"sh(#!/bin/sh
dir=$(dirname "$0")
n=$(( $(cat "$dir/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$dir/count"
: > "$dir/args-$n"
for a in "$@"; do printf '%s\0' "$a" >> "$dir/args-$n"; done
if [ -f "$dir/stall-$n" ]; then sleep "$(cat "$dir/stall-$n")"; fi
if [ -f "$dir/fail-$n" ]; then cat "$dir/fail-$n"; exit 1; fi
meta=""; dest=""; prev=""
for a in "$@"; do
  case "$prev" in
    --metadata-file) meta="$a" ;;
    --output) case "$a" in type=local,dest=*) dest="${a#type=local,dest=}" ;; esac ;;
  esac
  prev="$a"
done
if [ -n "$meta" ]; then cp "$dir/metadata.json" "$meta"; fi
if [ -n "$dest" ]; then
  run=$(basename "$(dirname "$dest")")
  for f in runtime-manifest.json bundle-manifest.json repository-lock.json; do
    src="$dir/evidence-$run-$f"
    [ -f "$src" ] || src="$dir/evidence-$f"
    if [ -f "$src" ]; then cp "$src" "$dest/$f"; fi
  done
fi
echo "#1 [internal] load build definition"
)sh";

void write(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// The path is built from dir_, because the parameter has been moved from by then; this relies on
// dir_ being declared first.
FakeBuildctl::FakeBuildctl(std::string dir) : dir_(std::move(dir)), path_(dir_ + "/buildctl") {
  write(path_, kScript);
  ::chmod(path_.c_str(), 0755);
  // These defaults let a build succeed without further setup.
  setImageDigest("sha256:" + std::string(64, 'a'));
  setEvidence("runtime-manifest.json", R"({"m":1})");
  setEvidence("bundle-manifest.json", R"({"entries":[]})");
  setEvidence("repository-lock.json", R"({"l":1})");
}

void FakeBuildctl::setImageDigest(const std::string& digest) {
  // The digest goes into the JSON unescaped, so it must not contain quotes or backslashes.
  setRawMetadata(R"({"containerimage.digest":")" + digest + R"(","image.name":"x"})");
}

void FakeBuildctl::setRawMetadata(const std::string& json) { write(dir_ + "/metadata.json", json); }

void FakeBuildctl::setEvidence(const std::string& name, const std::string& content) {
  write(dir_ + "/evidence-" + name, content);
}

void FakeBuildctl::setRunEvidence(const std::string& run, const std::string& name, const std::string& content) {
  write(dir_ + "/evidence-" + run + "-" + name, content);
}

void FakeBuildctl::failInvocation(int n, const std::string& output) {
  write(dir_ + "/fail-" + std::to_string(n), output);
}

void FakeBuildctl::stallInvocation(int n, int seconds) {
  write(dir_ + "/stall-" + std::to_string(n), std::to_string(seconds));
}

std::vector<std::vector<std::string>> FakeBuildctl::invocations() const {
  std::vector<std::vector<std::string>> out;
  // The script numbers its runs from 1 without gaps, so the first absent file ends the list.
  for (int n = 1; std::filesystem::exists(dir_ + "/args-" + std::to_string(n)); ++n) {
    const std::string raw = read(dir_ + "/args-" + std::to_string(n));
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
      // The NUL ends an argument and is not part of it: "a", NUL, "b c", NUL yields "a" and "b c".
      if (raw[i] == '\0') {
        args.push_back(raw.substr(start, i - start));
        start = i + 1;
      }
    }
    out.push_back(std::move(args));
  }
  return out;
}

}  // namespace fakes
