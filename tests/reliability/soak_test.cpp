// One process makes 10^5 plug-in calls of every kind; the heap in use must end where it began,
// but for what the plug-ins' threads take once.
#include <gtest/gtest.h>
#include <malloc.h>

#include "sequence.h"

namespace {

// Bytes handed out by the C library heap, small and large blocks alike.
size_t heap_in_use() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST(Soak, HeapInUseIsFlatAfter100000Calls) {
  const size_t target = 100000;
  rel::Tally tally;
  // One round first, so that what the host keeps for good (console buffer, matrix registry,
  // loaded plug-ins) is in place before the measurement starts.
  rel::run_round(0, &tally);
  ASSERT_EQ(tally.failure_count, 0u) << tally.failures.front();
  const size_t start = heap_in_use();
  tally.calls = 0;
  for (unsigned round = 1; tally.calls < target; round++) rel::run_round(round, &tally);
  const size_t end = heap_in_use();
  for (const std::string &f : tally.failures) ADD_FAILURE() << f;
  EXPECT_EQ(tally.failure_count, 0u);
  // The plug-ins' pool threads stay for good, and each takes a per-thread heap cache (656
  // bytes here) at its first allocation, which may come in any round. That is bounded by the
  // threads, not the calls: a leak of one small block per call would show as megabytes.
  const size_t per_process = 16384;
  EXPECT_LE(end, start + per_process)
      << "heap in use grew by " << (long long)(end - start) << " bytes";
  std::printf("soak: %zu calls, heap in use %zu bytes before and %zu after\n", tally.calls, start,
              end);
}

}  // namespace
