// Freed memory goes back to the system when asked, even where the allocator would keep it: free
// blocks below one that is still in use.
#include "base/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <unistd.h>
#endif

namespace {

#if defined(__GLIBC__)
int64_t residentBytes() {
  std::ifstream f("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

TEST(Memory, FreedBlocksBelowALiveOneGoBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory in its quarantine, not in glibc's heaps";
#endif
  constexpr size_t kBlock = 64 << 10;  // small enough to come from the heap, not a mapping of its own
  constexpr size_t kBlocks = 1024;     // 64 MiB
  std::unique_ptr<char[]> pin;
  int64_t full = 0, freed = 0;
  // On a task of its own, so that the blocks come from a heap that is not the main one.
  std::thread([&] {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (size_t i = 0; i < kBlocks; i++) {
      blocks.push_back(std::make_unique<char[]>(kBlock));
      std::memset(blocks.back().get(), 1, kBlock);
    }
    pin = std::make_unique<char[]>(kBlock);  // keeps the heap's top in use
    full = residentBytes();
    blocks.clear();
    freed = residentBytes();
  }).join();
  base::ReleaseFreeMemory();
  int64_t released = residentBytes();
  EXPECT_GT(full, int64_t(64) << 20);
  EXPECT_GT(freed - released, int64_t(48) << 20) << "full " << full << " freed " << freed << " released " << released;
}
#endif

TEST(Memory, CallsAreHarmlessAnyTime) {
  base::UseFewHeaps();
  auto p = std::make_unique<std::vector<int>>(1000, 7);
  base::ReleaseFreeMemory();
  base::ReleaseFreeMemory();
  EXPECT_EQ((*p)[999], 7);  // what is in use stays
}

}  // namespace
