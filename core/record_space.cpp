#include "record_space.h"

#include "kd_assert.h"
#include "platform.h"

namespace {

// Memory is committed in steps of this much (or a page, when pages are larger): a system call
// per thousand records, not per record.
const size_t COMMIT_STEP = (size_t)64 << 10;

size_t round_to_pages(size_t bytes) {
  size_t page = page_bytes();
  return (bytes + page - 1) / page * page;
}

unsigned char **link_of(const record_space *s, unsigned char *slot) {
  return (unsigned char **)(slot + s->slot_bytes - sizeof(unsigned char *));
}

enum fresh_status { FRESH_OK, FRESH_FULL, FRESH_NOMEM };

// The next slot of the newest range.
fresh_status fresh_slot(record_space *s, unsigned char **slot) {
  if (s->range_count == 0) return FRESH_FULL;
  record_range *r = &s->ranges[s->range_count - 1];
  KD_ASSERT(r->used <= r->committed && r->committed <= r->bytes);
  if (r->bytes - r->used < s->slot_bytes) return FRESH_FULL;
  if (r->committed - r->used < s->slot_bytes) {
    size_t step = round_to_pages(COMMIT_STEP > s->slot_bytes ? COMMIT_STEP : s->slot_bytes);
    if (step > r->bytes - r->committed) step = r->bytes - r->committed;
    if (!commit_address_range(r->base + r->committed, step)) return FRESH_NOMEM;
    r->committed += step;
  }
  *slot = r->base + r->used;
  r->used += s->slot_bytes;
  return FRESH_OK;
}

// Reserves the next range: twice the last, but below the cap no further than the cap; half
// of that, and so on, when the system will not give so much.
bool add_range(record_space *s) {
  if (s->range_count == RECORD_MAX_RANGES) return false;
  size_t want = s->range_count == 0 ? s->first_bytes : 2 * s->ranges[s->range_count - 1].bytes;
  if (s->reserved_bytes < s->cap_bytes && want > s->cap_bytes - s->reserved_bytes)
    want = s->cap_bytes - s->reserved_bytes;
  const size_t least = round_to_pages(s->slot_bytes);
  for (want = round_to_pages(want); want >= least; want = round_to_pages(want / 2)) {
    void *base = reserve_address_range(want);
    if (base != NULL) {
      // Slots are whole multiples of the record's alignment from a page-aligned base.
      KD_ASSERT((uintptr_t)base % page_bytes() == 0);
      s->ranges[s->range_count++] = record_range{(unsigned char *)base, want, 0, 0};
      s->reserved_bytes += want;
      return true;
    }
    if (want == least) break;
  }
  return false;
}

unsigned char *oldest_released(record_space *s) {
  unsigned char *slot = s->oldest_released;
  if (slot == NULL) return NULL;
  KD_ASSERT(holds_record(s, (uintptr_t)slot));
  s->oldest_released = *link_of(s, slot);
  if (s->oldest_released == NULL) s->newest_released = NULL;
  return slot;
}

}  // namespace

void *take_record(record_space *s) {
  KD_ASSERT(s->slot_bytes >= sizeof(unsigned char *) &&
            s->slot_bytes % sizeof(unsigned char *) == 0);
  KD_ASSERT(s->first_bytes >= s->slot_bytes && s->cap_bytes >= s->first_bytes);
  unsigned char *slot = NULL;
  fresh_status st = fresh_slot(s, &slot);
  if (st == FRESH_OK) return slot;
  // Fresh addresses while below the cap, so that a released address waits as long as it can.
  if (st == FRESH_FULL && s->reserved_bytes < s->cap_bytes && add_range(s) &&
      fresh_slot(s, &slot) == FRESH_OK)
    return slot;
  if ((slot = oldest_released(s)) != NULL) return slot;
  // Every slot is in use: only more space will do, beyond the cap.
  if (st == FRESH_FULL && add_range(s) && fresh_slot(s, &slot) == FRESH_OK) return slot;
  return NULL;
}

void give_back_record(record_space *s, void *slot) {
  KD_ASSERT(holds_record(s, (uintptr_t)slot));
  unsigned char *p = (unsigned char *)slot;
  *link_of(s, p) = NULL;
  if (s->newest_released != NULL) *link_of(s, s->newest_released) = p;
  else s->oldest_released = p;
  s->newest_released = p;
}

bool holds_record(const record_space *s, uintptr_t address) {
  for (int k = 0; k < s->range_count; k++) {
    const record_range &r = s->ranges[k];
    uintptr_t base = (uintptr_t)r.base;
    if (address >= base && address - base < r.used) return (address - base) % s->slot_bytes == 0;
  }
  return false;
}

bool in_record_ranges(const record_space *s, uintptr_t address) {
  for (int k = 0; k < s->range_count; k++) {
    uintptr_t base = (uintptr_t)s->ranges[k].base;
    if (address >= base && address - base < s->ranges[k].bytes) return true;
  }
  return false;
}
