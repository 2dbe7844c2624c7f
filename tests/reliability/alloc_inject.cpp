#include "alloc_inject.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

// The C library's own entry points, which the definitions below forward to.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *block);
}

namespace {

// The plug-ins allocate on worker threads too: every entry point holds this lock while it reads
// or changes the state below. A spin lock, since it lives inside the allocator and is held only
// for a few instructions (the C library's own allocation included).
std::atomic_flag busy = ATOMIC_FLAG_INIT;
struct Locked {
  Locked() {
    while (busy.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~Locked() { busy.clear(std::memory_order_release); }
};

bool armed = false;
long countdown = 0;
long seen_count = 0;
bool has_fired = false;
long live = 0;

// Blocks allocated while armed and not freed since, with the code that asked for them: a leak
// report can then say where each leaked block came from. Fixed-size, since it lives inside
// the allocator.
struct Tracked {
  void *block;
  void *caller;
};
Tracked tracked[4096];
size_t tracked_count = 0;

void track(void *block, void *caller) {
  if (block == nullptr || !armed || tracked_count == sizeof tracked / sizeof tracked[0]) return;
  tracked[tracked_count++] = {block, caller};
}

bool untrack(void *block) {
  for (size_t i = 0; i < tracked_count; i++)
    if (tracked[i].block == block) {
      tracked[i] = tracked[--tracked_count];
      return true;
    }
  return false;
}

// Exhaustion mode: only callers inside these address ranges count, and once the failure has
// happened every later allocation of theirs fails too.
bool exhausted_mode = false;
const uintptr_t (*eligible)[2] = nullptr;
size_t eligible_count = 0;

bool counts(void *caller) {
  if (!exhausted_mode) return true;
  for (size_t i = 0; i < eligible_count; i++)
    if ((uintptr_t)caller >= eligible[i][0] && (uintptr_t)caller < eligible[i][1]) return true;
  return false;
}

// True when this allocation is to fail.
bool fail_now(void *caller) {
  if (!armed || !counts(caller)) return false;
  seen_count++;
  if ((has_fired && exhausted_mode) || (countdown > 0 && --countdown == 0)) {
    has_fired = true;
    errno = ENOMEM;
    return true;
  }
  return false;
}

void *counted(void *block) {
  if (block != nullptr) live++;
  return block;
}

}  // namespace

namespace inject {
void arm_exhausted(long k, const uintptr_t (*ranges)[2], size_t count) {
  arm(k);
  Locked hold;
  exhausted_mode = true;
  eligible = ranges;
  eligible_count = count;
}
void arm(long k) {
  Locked hold;
  exhausted_mode = false;
  tracked_count = 0;
  countdown = k;
  seen_count = 0;
  has_fired = false;
  armed = true;
}
void disarm() {
  Locked hold;
  armed = false;
}
long seen() {
  Locked hold;
  return seen_count;
}
bool fired() {
  Locked hold;
  return has_fired;
}
long live_blocks() {
  Locked hold;
  return live;
}
size_t call_blocks(void **callers, size_t max) {
  Locked hold;
  size_t n = tracked_count < max ? tracked_count : max;
  for (size_t i = 0; i < n; i++) callers[i] = tracked[i].caller;
  return tracked_count;
}
}  // namespace inject

extern "C" {

void *malloc(size_t size) {
  Locked hold;
  if (fail_now(__builtin_return_address(0))) return nullptr;
  void *block = counted(__libc_malloc(size));
  track(block, __builtin_return_address(0));
  return block;
}

void *calloc(size_t count, size_t size) {
  Locked hold;
  if (fail_now(__builtin_return_address(0))) return nullptr;
  void *block = counted(__libc_calloc(count, size));
  track(block, __builtin_return_address(0));
  return block;
}

void free(void *block) {
  if (block == nullptr) return;
  Locked hold;
  live--;
  untrack(block);
  __libc_free(block);
}

void *realloc(void *block, size_t size) {
  if (block == nullptr) return malloc(size);
  if (size == 0) {  // this C library frees the block and returns null
    free(block);
    return nullptr;
  }
  Locked hold;
  if (fail_now(__builtin_return_address(0))) return nullptr;
  void *moved = __libc_realloc(block, size);
  if (moved != nullptr && moved != block && untrack(block)) track(moved, __builtin_return_address(0));
  return moved;
}

void *memalign(size_t alignment, size_t size) {
  Locked hold;
  if (fail_now(__builtin_return_address(0))) return nullptr;
  void *block = counted(__libc_memalign(alignment, size));
  track(block, __builtin_return_address(0));
  return block;
}

void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void **out, size_t alignment, size_t size) {
  void *block = memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

void *valloc(size_t size) { return memalign(4096, size); }

void *pvalloc(size_t size) { return memalign(4096, (size + 4095) & ~(size_t)4095); }

}  // extern "C"

extern "C" void *reallocarray(void *block, size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(block, count * size);
}
