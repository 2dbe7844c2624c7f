// The handle check when the host process may not use process_vm_readv (container seccomp
// profiles commonly refuse it): the pipe fallback must still accept live trees and refuse
// unreadable addresses without faulting. The refusal is installed in a forked child, so the rest
// of the suite keeps the ordinary path.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support.h"

namespace kdtest {
namespace {

#if defined(__x86_64__)
const unsigned int kArch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
const unsigned int kArch = AUDIT_ARCH_I386;
#else
const unsigned int kArch = 0;
#endif

// Makes process_vm_readv fail with EPERM in this process from now on.
bool refuse_process_vm_readv() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_readv, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {(unsigned short)(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Runs in the child; the exit code names the first check that failed.
int check_with_fallback() {
  if (!refuse_process_vm_readv()) return 10;
  char probe[8] = {0};
  struct iovec local = {probe, sizeof probe}, remote = {probe + 0, sizeof probe};
  errno = 0;
  if (syscall(__NR_process_vm_readv, getpid(), &local, 1, &remote, 1, 0) != -1 || errno != EPERM)
    return 11;  // the refusal is not in force, so the test would not reach the fallback

  tree *t = build(from_rows({{1, 2}, {3, 4}, {5, 0}}));
  if (t == nullptr) return 12;
  double h = tree_to_handle(t);
  if (tree_from_handle(h) != t) return 1;

  long page = sysconf(_SC_PAGESIZE);
  char *base = (char *)mmap(nullptr, (size_t)page * 2, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return 13;
  if (mprotect(base + page, (size_t)page, PROT_NONE) != 0) return 14;
  if (tree_from_handle(handle_encode_as<intptr_t>((uintptr_t)(base + page))) != nullptr) return 2;
  if (tree_from_handle(handle_encode_as<intptr_t>((uintptr_t)(base + page - 16))) != nullptr)
    return 3;
  if (tree_from_handle(4096.0) != nullptr) return 4;

  release_tree(t);
  if (tree_from_handle(h) != nullptr) return 5;
  return 0;
}

TEST(Handle, PipeFallbackWhenProcessVmReadvIsRefused) {
  if (kArch == 0) GTEST_SKIP() << "no seccomp architecture code for this target";
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) _exit(check_with_fallback());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "seccomp filters are not available here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "first failed check: " << WEXITSTATUS(status);
}

}  // namespace
}  // namespace kdtest
