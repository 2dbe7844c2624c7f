// Fixed-size records taken in order from reserved address space, for tree records whose address
// is a handle that users hold on to. An address comes back only after every other one has been
// taken, so a released tree's handle is not soon the address of a newer tree; memory once given
// out stays readable for the life of the process, so any slot ever handed out can be read
// without a check of the address, also after the code that took it has been unloaded.
#ifndef KD_CORE_RECORD_SPACE_H
#define KD_CORE_RECORD_SPACE_H

#include <stddef.h>
#include <stdint.h>

const int RECORD_MAX_RANGES = 32;

struct record_range {
  unsigned char *base;
  size_t bytes;      // reserved
  size_t committed;  // readable and writable from base
  size_t used;       // handed out from base, whole slots
};

// Zero-initialise, then set the three sizes before the first record is taken.
struct record_space {
  size_t slot_bytes;   // a record plus one pointer (the queue link), a multiple of its alignment
  size_t first_bytes;  // the first range; each later one is twice the one before
  size_t cap_bytes;    // past this much reserved, released slots are taken before fresh ones
  record_range ranges[RECORD_MAX_RANGES];
  int range_count;
  size_t reserved_bytes;  // all ranges together
  // Released slots in order of release, linked through the pointer at each slot's end.
  unsigned char *oldest_released;
  unsigned char *newest_released;
};

// A slot for a record: a fresh one while the space is below its cap; once the cap is reached,
// the slot released longest ago; a fresh one again when none is released. Null when neither
// address space nor memory could be had. A fresh slot is zero; a taken-again one holds what
// its last record left.
void *take_record(record_space *s);
// Puts a slot of `s` (taken and no longer in use) at the end of the release queue.
void give_back_record(record_space *s, void *slot);
// Whether `address` is the start of a slot that `s` has handed out (readable for good).
bool holds_record(const record_space *s, uintptr_t address);
// Whether `address` lies anywhere in the ranges `s` has reserved.
bool in_record_ranges(const record_space *s, uintptr_t address);

#endif
