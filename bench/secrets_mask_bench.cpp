// Cost of masking remembered secrets: an 8 KB log line and a 1 MiB text
// with 1,024 values remembered (a long-lived serve holds one agent token per
// run) against memchr over the same text, and the line with one value
// remembered. Prints the ratios: the cost must not grow with the count.
#include <benchmark/benchmark.h>
#include <string.h>

#include <cstdio>
#include <string>

#include "base/secrets.h"
#include "bench_report.h"

namespace {

// Log-like text: words, paths, numbers; holds none of the values.
std::string logText(size_t bytes) {
  static constexpr const char* kWords[] = {"GET",   "/api/app/runs/", "status", "200",  "took", "12ms",
                                           "token", "refused",        "retry",  "%2F", "\\n",  "worker-7"};
  std::string out;
  out.reserve(bytes + 32);
  for (size_t i = 0; out.size() < bytes; ++i) {
    out += kWords[(i * 7 + i / 5) % std::size(kWords)];
    out += (i % 17 == 16) ? '\n' : ' ';
  }
  out.resize(bytes);
  return out;
}

const std::string& line() {
  static const std::string* s = new std::string(logText(8 * 1024));
  return *s;
}

const std::string& mebibyte() {
  static const std::string* s = new std::string(logText(1024 * 1024));
  return *s;
}

void rememberTokens(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    base::secrets::remember("agt_" + std::to_string(1000003 * (i + 1)) + "_Zq9xK2pLm7Rv" + std::to_string(i));
  }
}

void BM_MemchrLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(::memchr(line().data(), '\x01', line().size()));
}

void BM_MemchrMebibyte(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(::memchr(mebibyte().data(), '\x01', mebibyte().size()));
}

// Runs before the others remember more: benchmarks run in registration order.
void BM_MaskLineOneSecret(benchmark::State& state) {
  rememberTokens(1);
  for (auto _ : state) benchmark::DoNotOptimize(base::secrets::mask(line()));
}

void BM_MaskLine1024Secrets(benchmark::State& state) {
  rememberTokens(base::secrets::kMaxRemembered);
  for (auto _ : state) benchmark::DoNotOptimize(base::secrets::mask(line()));
}

void BM_MaskMebibyte1024Secrets(benchmark::State& state) {
  rememberTokens(base::secrets::kMaxRemembered);
  for (auto _ : state) benchmark::DoNotOptimize(base::secrets::mask(mebibyte()));
}

BENCHMARK(BM_MemchrLine)->MinTime(0.5);
BENCHMARK(BM_MemchrMebibyte)->MinTime(0.5);
BENCHMARK(BM_MaskLineOneSecret)->MinTime(0.5);
BENCHMARK(BM_MaskLine1024Secrets)->MinTime(0.5);
BENCHMARK(BM_MaskMebibyte1024Secrets)->MinTime(0.5);

void printSummary(const bench::Times& times) {
  const double memchrLine = bench::timeOf(times, "BM_MemchrLine");
  const double memchrMiB = bench::timeOf(times, "BM_MemchrMebibyte");
  const double one = bench::timeOf(times, "BM_MaskLineOneSecret");
  const double many = bench::timeOf(times, "BM_MaskLine1024Secrets");
  const double mib = bench::timeOf(times, "BM_MaskMebibyte1024Secrets");
  if (memchrLine <= 0 || memchrMiB <= 0 || one <= 0) return;
  std::printf("ratio 8 KB line, 1024 secrets / memchr: %.1f\n", many / memchrLine);
  std::printf("ratio 1 MiB, 1024 secrets / memchr: %.1f\n", mib / memchrMiB);
  std::printf("ratio 8 KB line, 1024 secrets / 1 secret: %.2f\n", many / one);
}

}  // namespace

int main(int argc, char** argv) { return bench::runWithSummary(argc, argv, printSummary); }
