// The handle check when the host process may not use process_vm_readv (container seccomp
// profiles commonly refuse it): the pipe fallback must refuse unreadable addresses without
// faulting, and this copy's own trees (read directly) still work. The refusal is installed in a
// forked child, so the rest of the suite keeps the ordinary path. A tree of another copy, which
// the fallback must accept, is tested across the plug-ins (tests/plugins/handle_test.cpp).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.h"
#include "vm_readv_refusal.h"

namespace kdtest {
namespace {

// Runs in the child; the exit code names the first check that failed.
int check_with_fallback() {
  if (!refuse_process_vm_readv()) return 10;
  if (!process_vm_readv_refused()) return 11;  // the test would not reach the fallback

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
