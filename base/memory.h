// Memory the allocator keeps after a large job.
#pragma once

namespace base {

// Hands the free memory the allocator still holds back to the system, so that a long-running
// program shrinks back to what it uses once a large job (a backup's buffers) is over. Large
// blocks go straight back when freed on Windows (the heap maps them one by one); the C library's
// heap on Linux keeps them in its arenas until asked.
void ReleaseFreeMemory();

// For a program that runs all day: all its tasks share a few heaps. The C library on Linux
// otherwise gives each busy task a heap of its own, and every one of them keeps some free memory
// that ReleaseFreeMemory cannot give back. Call before the program starts its tasks. Windows has
// one process heap already.
void UseFewHeaps();

}  // namespace base
