// Edge coverage for AFL++ from GCC's own instrumentation (-fsanitize-coverage=trace-pc calls this
// at every basic block): the classic AFL edge hash of the previous and current block into the
// map AFL++'s runtime shares with afl-fuzz. Debian's AFL++ GCC plugin only loads into the exact
// GCC build it was made with; this needs nothing but the runtime.
#include <cstdint>

extern "C" uint8_t* __afl_area_ptr;

namespace {
thread_local uintptr_t prevBlock;
}

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uintptr_t cur = (pc ^ (pc >> 16)) & 0xffff;
  __afl_area_ptr[cur ^ prevBlock]++;
  prevBlock = cur >> 1;
}
