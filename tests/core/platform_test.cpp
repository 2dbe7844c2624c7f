// The operating-system layer on the system it was built for: readable-memory checks at page
// edges, reserved and committed ranges, the CPU count, pinning, and the wiping store.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform.h"
#include "workers.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// Sets (or, with null, removes) a variable the way a host may: on Windows in the process's
// environment only, which the C library's copy that getenv reads does not follow.
void set_in_process(const char *name, const char *value) {
#ifdef _WIN32
  // A failed ASSERT returns from this helper only, so the calling test carries on and its own
  // checks must notice.
  ASSERT_TRUE(SetEnvironmentVariableA(name, value));
#else
  // The 1 makes setenv overwrite an existing value; unsetenv also succeeds when the name is
  // absent.
  ASSERT_EQ(value ? setenv(name, value, 1) : unsetenv(name), 0);
#endif
}

TEST(Platform, ReadsWhatTheHostSetInTheEnvironment) {
  set_in_process("KD_PLATFORM_TEST", "12345");
  char out[8] = {};
  ASSERT_TRUE(read_environment("KD_PLATFORM_TEST", out, sizeof out));
  EXPECT_STREQ(out, "12345");
  EXPECT_TRUE(read_environment("KD_PLATFORM_TEST", out, 6)) << "exactly the value and its zero";
  // Five bytes hold the digits of "12345" but not the terminating zero.
  EXPECT_FALSE(read_environment("KD_PLATFORM_TEST", out, 5)) << "too small";
  set_in_process("KD_PLATFORM_TEST", nullptr);
  EXPECT_FALSE(read_environment("KD_PLATFORM_TEST", out, sizeof out));

  set_in_process("TESSARY_THREADS", "3");
  EXPECT_EQ(configured_threads(), 3);
  set_in_process("TESSARY_THREADS", nullptr);
}

TEST(Platform, CommittedPartOfAReservedRangeIsZeroedWritableAndTheRestUnreadable) {
  size_t page = page_bytes();
  ASSERT_GE(page, 4096u);
  // Clearing the lowest set bit leaves zero only for a power of two: 4096 & 4095 is 0, while 6144
  // & 6143 is 4096.
  ASSERT_EQ(page & (page - 1), 0u) << "not a power of two";
  // Three pages, so that the middle one, committed below, has an uncommitted neighbour on each
  // side.
  char *base = (char *)reserve_address_range(page * 3);
  ASSERT_NE(base, nullptr);
  char byte = 1;
  EXPECT_FALSE(copy_if_readable((uintptr_t)base, &byte, 1)) << "reserved, not committed";

  ASSERT_TRUE(commit_address_range(base + page, page));
  // Pre-filled with ones, so the zeros compared below must have come from the copy.
  std::vector<char> seen(page, 1);
  ASSERT_TRUE(copy_if_readable((uintptr_t)(base + page), seen.data(), page));
  EXPECT_EQ(seen, std::vector<char>(page, 0));
  base[page] = 'a';
  base[2 * page - 1] = 'z';
  char ends[2] = {0, 0};
  ASSERT_TRUE(copy_if_readable((uintptr_t)(base + 2 * page - 1), &ends[1], 1));
  ASSERT_TRUE(copy_if_readable((uintptr_t)(base + page), &ends[0], 1));
  EXPECT_EQ(ends[0], 'a');
  EXPECT_EQ(ends[1], 'z');

  // Ranges that run over either edge of the committed page, and the pages beside it.
  struct Case {
    const char *name;
    char *from;
    size_t len;
  };
  // "before" ends in readable memory, "after" starts in it, and "all three" has it only in the
  // middle, so testing just one end of a range, or just its middle page, would let a case through.
  const Case refused[] = {{"before", base + page - 8, 16},
                          {"after", base + 2 * page - 8, 16},
                          {"page before", base, 8},
                          {"page after", base + 2 * page, 8},
                          {"all three", base, 3 * page}};
  for (const Case &c : refused) {
    std::vector<char> out(c.len, 7);
    EXPECT_FALSE(copy_if_readable((uintptr_t)c.from, out.data(), c.len)) << c.name;
  }
}

TEST(Platform, CopiesOrdinaryMemoryAndRefusesLowAddresses) {
  // sizeof counts the terminating zero, so the copy is 15 bytes and can be compared as a string.
  const char text[] = "readable bytes";
  char out[sizeof text] = {};
  ASSERT_TRUE(copy_if_readable((uintptr_t)text, out, sizeof text));
  EXPECT_STREQ(out, text);
  for (uintptr_t low : {(uintptr_t)0, (uintptr_t)16, (uintptr_t)4096})
    EXPECT_FALSE(copy_if_readable(low, out, 8)) << low;
}

TEST(Platform, CpuCountWithinTheMachines) {
  int n = process_cpu_count();
  EXPECT_GE(n, 1);
  unsigned machine = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown, which gives no upper bound to
  // test.
  if (machine > 0) {
    EXPECT_LE((unsigned)n, machine);
  }
}

TEST(Platform, WipeZeroesExactlyTheGivenBytes) {
  unsigned char bytes[64];
  std::memset(bytes, 0xAB, sizeof bytes);
  // Clears bytes 8 to 47; the 8 before and the 16 after must keep 0xAB, which exposes an overrun
  // at either end.
  wipe_bytes(bytes + 8, 40);
  for (size_t k = 0; k < sizeof bytes; k++)
    EXPECT_EQ(bytes[k], k >= 8 && k < 48 ? 0 : 0xAB) << k;
}

#ifndef _WIN32
TEST(Platform, ProcessIdChangesInAForkedChild) {
  // Asked before the fork on purpose: an id cached in memory here would be inherited by the child
  // and fail its check.
  long parent = process_id();
  EXPECT_GT(parent, 0);
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  // The child reports through its exit status, and _exit ends it without running the remaining
  // tests or flushing stdio buffers copied from the parent.
  if (pid == 0) _exit(process_id() != parent && process_id() == (long)getpid() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // WEXITSTATUS has meaning only after a normal exit, so WIFEXITED is tested first; a child killed
  // by a signal fails.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
#endif

}  // namespace
