#include "base/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace base {
namespace {

// The resident set size in bytes, from /proc/self/statm; 0 when unreadable.
uint64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Blocks freed between ones still in use stay in the heap until they are
// handed back: what a serve's busy moment leaves behind. Every other block
// stays, so no free() can shrink the heap's top whatever the heap held
// before (a test binary runs many tests in one process).
TEST(ReleaseFreeMemory, HandsBackWhatABusyMomentFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own heap";
#endif
  constexpr size_t kBlock = 64 * 1024;  // below the allocator's mmap threshold
  constexpr size_t kBlocks = 2048;      // 128 MiB, half of it freed
  std::vector<std::unique_ptr<char[]>> blocks;
  for (size_t i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(new char[kBlock]);
    std::memset(blocks.back().get(), 1, kBlock);
  }
  for (size_t i = 0; i < kBlocks; i += 2) blocks[i].reset();
  const uint64_t held = residentBytes();
  releaseFreeMemory();
  const uint64_t after = residentBytes();
  ASSERT_GT(held, 0u);
  EXPECT_LT(after + 32 * 1024 * 1024, held) << "held " << held << " after " << after;
}

}  // namespace
}  // namespace base
