// The operating-system layer for Linux and other POSIX systems; Windows has platform_win.cpp.
// Linux-only calls are guarded, each with a POSIX fallback.
#include "platform.h"

#ifndef _WIN32

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <thread>

#ifdef __linux__
#include <sched.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#endif

namespace {

// A pipe write is checked by the kernel, so an unreadable source gives an error, not a fault.
bool copy_through_pipe(uintptr_t address, void *out, size_t len) {
  int fds[2];
  if (pipe(fds) != 0) return false;
#ifdef __linux__
  // The raw system call keeps instrumented wrappers of write() from inspecting the bytes.
  bool sent = syscall(SYS_write, fds[1], (const void *)address, len) == (long)len;
#else
  bool sent = write(fds[1], (const void *)address, len) == (ssize_t)len;
#endif
  bool ok = sent && read(fds[0], out, len) == (ssize_t)len;
  close(fds[0]);
  close(fds[1]);
  return ok;
}

}  // namespace

bool copy_if_readable(uintptr_t address, void *out, size_t len) {
#ifdef __linux__
  // The kernel does the reading, so an unmapped or protected address yields an error instead
  // of a fault, and no instrumented load touches memory that is not ours.
  struct iovec local = {out, len};
  struct iovec remote = {(void *)address, len};
  ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (got == (ssize_t)len) return true;
  if (got >= 0 || errno == EFAULT) return false;
  // The call is unavailable (old kernel, seccomp): the pipe is also checked by the kernel.
#endif
  return copy_through_pipe(address, out, len);
}

int process_cpu_count(void) {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n >= 1) return n;
  }
#endif
  unsigned n = std::thread::hardware_concurrency();
  return n >= 1 && n <= 65536 ? (int)n : 1;
}

void advise_large_pages(void *block, size_t bytes) {
#ifdef MADV_HUGEPAGE
  const uintptr_t page = 4096;
  uintptr_t from = ((uintptr_t)block + page - 1) & ~(page - 1);
  uintptr_t to = ((uintptr_t)block + bytes) & ~(page - 1);
  if (to > from) madvise((void *)from, to - from, MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}

void *alloc_large_pages(size_t bytes, bool whole) {
#ifdef MADV_HUGEPAGE
  // The large page of the platforms that have them; where it is larger the block is still
  // aligned to this much, and the advice covers what it can.
  const size_t LARGE = (size_t)2 << 20;
  // From here on the rounding up to a whole large page wastes less than a third.
  if (bytes >= 2 * LARGE && bytes <= SIZE_MAX - LARGE) {
    const size_t rounded = (bytes + LARGE - 1) / LARGE * LARGE;
    void *block = NULL;
    if (posix_memalign(&block, LARGE, whole ? rounded : bytes) != 0) return NULL;
    madvise(block, whole ? rounded : bytes / LARGE * LARGE, MADV_HUGEPAGE);
    return block;
  }
#else
  (void)whole;
#endif
  return malloc(bytes);
}

size_t page_bytes(void) {
  long n = sysconf(_SC_PAGESIZE);
  return n > 0 ? (size_t)n : 4096;
}

void *reserve_address_range(size_t bytes) {
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_NORESERVE
  flags |= MAP_NORESERVE;  // only committed parts should count against the memory limit
#endif
  void *at = mmap(NULL, bytes, PROT_NONE, flags, -1, 0);
  return at == MAP_FAILED ? NULL : at;
}

bool commit_address_range(void *at, size_t bytes) {
  // Pages of an anonymous mapping that were never written read as zero.
  return mprotect(at, bytes, PROT_READ | PROT_WRITE) == 0;
}

bool pin_module_while_threads_run(void) { return false; }

long process_id(void) { return (long)getpid(); }

void wipe_bytes(void *p, size_t n) {
#ifdef __GLIBC__
  explicit_bzero(p, n);
#else
  memset(p, 0, n);
  // The compiler must assume the asm reads the bytes, so the stores stay.
  __asm__ __volatile__("" : : "r"(p) : "memory");
#endif
}

bool read_environment(const char *name, char *out, size_t size) {
  const char *value = getenv(name);
  size_t len = value != NULL ? strlen(value) : 0;
  if (len == 0 || len >= size) return false;
  memcpy(out, value, len + 1);
  return true;
}

#endif  // !_WIN32
