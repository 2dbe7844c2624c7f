// Allocation-failure injection for the whole process. The executable defines the C library's
// heap functions, so every allocation of the plug-ins and of the host goes through them; the
// k-th allocation after arming fails, and live blocks are counted to find leaks.
#ifndef KD_TESTS_RELIABILITY_ALLOC_INJECT_H
#define KD_TESTS_RELIABILITY_ALLOC_INJECT_H

#include <stddef.h>
#include <stdint.h>

namespace inject {

// From now on count allocations; the k-th one fails (k = 0: none fails).
void arm(long k);
// The same, counting only allocations asked for by code in `ranges` (pairs of start and end
// addresses), and failing every one of them from the k-th on: the heap stays exhausted for that
// code, while the rest of the process (the host) still gets memory.
void arm_exhausted(long k, const uintptr_t (*ranges)[2], size_t count);
void disarm();
// Allocations made while armed (the failed one included).
long seen();
// Whether the armed failure has happened.
bool fired();
// Blocks allocated and not yet freed, counted over the whole process life.
long live_blocks();
// Blocks allocated during the last armed span and still live; the first `max` callers (the
// code that asked for each block) go to `callers`.
size_t call_blocks(void **callers, size_t max);

}  // namespace inject

#endif
