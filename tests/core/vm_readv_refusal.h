// Makes process_vm_readv fail with EPERM in this process from now on, as container seccomp
// profiles commonly do, so that the handle check takes its pipe fallback. Meant for a forked
// child, so the rest of a suite keeps the ordinary path.
#ifndef KD_TESTS_VM_READV_REFUSAL_H
#define KD_TESTS_VM_READV_REFUSAL_H

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kdtest {

#if defined(__x86_64__)
inline constexpr unsigned int kArch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
inline constexpr unsigned int kArch = AUDIT_ARCH_I386;
#else
inline constexpr unsigned int kArch = 0;
#endif

// Makes process_vm_readv fail with EPERM in this process from now on.
inline bool refuse_process_vm_readv() {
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

// Whether the refusal is in force: the call fails with EPERM.
inline bool process_vm_readv_refused() {
  char probe[8] = {0};
  struct iovec local = {probe, sizeof probe}, remote = {probe + 0, sizeof probe};
  errno = 0;
  return syscall(__NR_process_vm_readv, getpid(), &local, 1, &remote, 1, 0) == -1 &&
         errno == EPERM;
}

}  // namespace kdtest

#endif
