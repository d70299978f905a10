#include "base/memory.h"

#include <cstdlib>  // first: it tells which C library this is (__GLIBC__)
#if defined(__GLIBC__) || defined(_WIN32)
#include <malloc.h>
#endif

namespace base {

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);  // every arena, not only the main one
#elif defined(_WIN32)
  _heapmin();
#endif
}

void UseFewHeaps() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace base
