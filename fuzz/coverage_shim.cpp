// Coverage for libFuzzer when the code is built by g++: g++ instruments
// every basic block with a call to __sanitizer_cov_trace_pc, which current
// libFuzzer no longer counts. This maps each calling PC into a table of
// 8-bit counters registered with libFuzzer, the form it does count. Built
// without instrumentation; linked ahead of the libFuzzer runtime.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const uintptr_t* begin, const uintptr_t* end);

namespace {

constexpr size_t kSlots = size_t{1} << 16;
uint8_t counters[kSlots];
uintptr_t pcTable[2 * kSlots];  // {pc, flags} per counter; the "pcs" are slot numbers

struct Registration {
  Registration() {
    for (size_t i = 0; i < kSlots; ++i) pcTable[2 * i] = i + 1;
    __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
    __sanitizer_cov_pcs_init(pcTable, pcTable + 2 * kSlots);
  }
} registration;

}  // namespace

extern "C" __attribute__((no_sanitize_address, no_sanitize_undefined)) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  pc ^= pc >> 17;
  ++counters[(pc * 0x9E3779B97F4A7C15ull) >> 48];
}

// g++ also reports floating-point comparisons, which libFuzzer has no hook
// for; they carry nothing for these targets.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
