// Records from reserved address space, at a size where the cap is reached: addresses come in
// order, a released one only once every other has been used, oldest released first, and a
// live one never; past the cap with nothing released the space grows.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "platform.h"
#include "record_space.h"

namespace {

const size_t SLOT = 64;

record_space small_space(size_t first_pages, size_t cap_pages) {
  record_space s{};
  s.slot_bytes = SLOT;
  s.first_bytes = first_pages * page_bytes();
  s.cap_bytes = cap_pages * page_bytes();
  return s;
}

TEST(RecordSpace, ReleasedSlotsComeBackOnlyAfterEveryOtherOldestFirst) {
  record_space s = small_space(1, 4);  // ranges of 1, 2, then 1 page: the cap
  const size_t total = 4 * page_bytes() / SLOT;
  std::set<void *> seen;
  void *live = take_record(&s);  // kept throughout: never handed out again
  ASSERT_NE(live, nullptr);
  seen.insert(live);
  std::vector<void *> released;
  for (size_t k = 1; k < total; k++) {  // a build and a release each
    unsigned char *slot = (unsigned char *)take_record(&s);
    ASSERT_NE(slot, nullptr);
    ASSERT_TRUE(seen.insert(slot).second) << "slot " << k << " handed out twice";
    for (size_t b = 0; b < SLOT; b++) ASSERT_EQ(slot[b], 0) << "a fresh slot is not zero";
    EXPECT_TRUE(holds_record(&s, (uintptr_t)slot));
    EXPECT_FALSE(holds_record(&s, (uintptr_t)slot + 8));
    slot[0] = 1;  // writable
    give_back_record(&s, slot);
    released.push_back(slot);
  }
  EXPECT_EQ(s.reserved_bytes, s.cap_bytes);
  // Now in order of release, twice round, and the live slot never.
  for (int round = 0; round < 2; round++)
    for (size_t k = 0; k < released.size(); k++) {
      void *slot = take_record(&s);
      ASSERT_EQ(slot, released[k]) << "round " << round << ", release " << k;
      give_back_record(&s, slot);
    }
  EXPECT_EQ(s.reserved_bytes, s.cap_bytes);
}

TEST(RecordSpace, GrowsPastTheCapOnlyWhenEverySlotIsLive) {
  record_space s = small_space(1, 2);
  const size_t total = 2 * page_bytes() / SLOT;
  std::vector<void *> live;
  for (size_t k = 0; k < total; k++) live.push_back(take_record(&s));
  EXPECT_EQ(s.reserved_bytes, s.cap_bytes);
  void *beyond = take_record(&s);
  ASSERT_NE(beyond, nullptr);
  EXPECT_GT(s.reserved_bytes, s.cap_bytes);
  for (void *p : live) EXPECT_NE(p, beyond);
  EXPECT_TRUE(holds_record(&s, (uintptr_t)beyond));
  // The slots of the new range come first, then the released ones.
  give_back_record(&s, live[3]);
  void *next = take_record(&s);
  EXPECT_NE(next, live[3]);
  EXPECT_EQ(next, (unsigned char *)beyond + SLOT);
}

TEST(RecordSpace, AddressesNotHandedOutAreNotRecords) {
  record_space s = small_space(1, 4);
  EXPECT_FALSE(holds_record(&s, 4096));
  unsigned char *first = (unsigned char *)take_record(&s);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(holds_record(&s, (uintptr_t)first));
  EXPECT_FALSE(holds_record(&s, (uintptr_t)(first + SLOT))) << "reserved, not yet handed out";
  EXPECT_TRUE(in_record_ranges(&s, (uintptr_t)(first + SLOT)));
  EXPECT_FALSE(holds_record(&s, (uintptr_t)(first - SLOT)));
  EXPECT_FALSE(in_record_ranges(&s, (uintptr_t)(first + s.first_bytes)));
}

}  // namespace
