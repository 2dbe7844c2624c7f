// The operating-system layer for Linux (and, where noted, other POSIX systems).
#include "platform.h"

#include <dlfcn.h>
#include <errno.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <thread>

bool copy_if_readable(uintptr_t address, void *out, size_t len) {
  // The kernel does the reading, so an unmapped or protected address yields an error instead
  // of a fault, and no instrumented load touches memory that is not ours.
  struct iovec local = {out, len};
  struct iovec remote = {(void *)address, len};
  ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (got == (ssize_t)len) return true;
  if (got >= 0 || errno == EFAULT) return false;
  // The call is unavailable (old kernel, seccomp): a pipe write is also checked by the kernel.
  // The raw system call keeps instrumented wrappers of write() from inspecting the bytes.
  int fds[2];
  if (pipe(fds) != 0) return false;
  bool ok = syscall(SYS_write, fds[1], (const void *)address, len) == (long)len &&
            read(fds[0], out, len) == (ssize_t)len;
  close(fds[0]);
  close(fds[1]);
  return ok;
}

int process_cpu_count(void) {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n >= 1) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n >= 1 && n <= 65536 ? (int)n : 1;
}

bool keep_module_loaded(void) {
  // A copy linked into an executable is not found by name and needs nothing: an executable is
  // never unloaded.
  Dl_info info;
  if (dladdr((void *)&keep_module_loaded, &info) == 0 || info.dli_fname == NULL) return false;
  return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != NULL;
}

void advise_large_pages(void *block, size_t bytes) {
  const uintptr_t page = 4096;
  uintptr_t from = ((uintptr_t)block + page - 1) & ~(page - 1);
  uintptr_t to = ((uintptr_t)block + bytes) & ~(page - 1);
  if (to > from) madvise((void *)from, to - from, MADV_HUGEPAGE);
}

long process_id(void) { return (long)getpid(); }
