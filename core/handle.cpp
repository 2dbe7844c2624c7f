// The tree record's seal and the handle check.
//
// A handle is a bare address that the host carries as a double, so any number can come back to
// us: released trees, typos, NaN. The tree record therefore holds a seal: two words derived from
// the record's own address and its root. Release wipes the seal. A handle is accepted only when
// it is an exact integer in pointer range, suitably aligned, the record behind it can be read,
// and the seal matches. Every plug-in compiles this code, so each recognises the others' trees
// without any shared registry or exported symbol.
//
// Records come from reserved address space, taken in order (record_space.h): a released
// record's address is handed out again only after every other address of the space has been,
// about 1.9 million trees later in a 64-bit process (420,000 in a 32-bit one), so a stale
// handle meets a wiped seal and is refused rather than denoting a newer tree. The space is never
// unmapped, so any record ever handed out stays readable: this copy reads its own records
// directly, and remembers a few records of other copies (another plug-in's, or its own from
// before an unload) once proven readable by the kernel. Nothing has to keep the plug-in loaded.
//
// What this cannot tell apart: a released tree's address once it has been handed out again
// (the old handle then denotes the new tree), and a forged record that copies a seal.
#include <math.h>
#include <stdlib.h>

#include "platform.h"
#include "record_space.h"
#include "tree_block.h"

namespace {

// A record and the space's link pointer, in whole multiples of the record's alignment.
const size_t SLOT_ALIGN =
    alignof(tree_block) > alignof(void *) ? alignof(tree_block) : alignof(void *);
const size_t SLOT_BYTES =
    (sizeof(tree_block) + sizeof(void *) + SLOT_ALIGN - 1) / SLOT_ALIGN * SLOT_ALIGN;
static_assert(SLOT_BYTES % alignof(tree_block) == 0, "every record aligned");
// A 32-bit process has little address space to spare and more plug-ins than one may share it.
const size_t FIRST_RANGE_BYTES = sizeof(void *) >= 8 ? (size_t)1 << 20 : (size_t)256 << 10;
const size_t RANGE_CAP_BYTES = sizeof(void *) >= 8 ? (size_t)128 << 20 : (size_t)16 << 20;

// This copy's tree records.
record_space records = {SLOT_BYTES, FIRST_RANGE_BYTES, RANGE_CAP_BYTES, {}, 0, 0, NULL, NULL};

// Records of other copies proven readable, by address hash; 0 is an empty slot. They lie in
// reserved space that is never unmapped, so they stay readable.
const int PROVEN_SLOTS = 64;
uintptr_t proven[PROVEN_SLOTS];

// Records lie SLOT_BYTES apart, so consecutive ones take consecutive entries.
int proven_slot(uintptr_t address) { return (int)((address / SLOT_BYTES) % PROVEN_SLOTS); }
void remember_block(uintptr_t address) { proven[proven_slot(address)] = address; }
bool known_block(uintptr_t address) { return proven[proven_slot(address)] == address; }

const uintptr_t SEAL_ADDR = (uintptr_t)0x9E3779B97F4A7C15ull;
const uintptr_t SEAL_ROOT = (uintptr_t)0xC2B2AE3D27D4EB4Full;

}  // namespace

tree_block *take_block(void) {
  tree_block *b = (tree_block *)take_record(&records);
  KD_ASSERT(b == NULL ||
            ((uintptr_t)b % alignof(tree_block) == 0 && holds_record(&records, (uintptr_t)b)));
  return b;
}

void seal_block(tree_block *b) {
  b->seal[0] = SEAL_ADDR ^ (uintptr_t)b;
  b->seal[1] = SEAL_ROOT ^ (uintptr_t)b->t.root;
}

void unseal_block(tree_block *b) {
  // Only a live tree: a second release would queue its record twice.
  KD_ASSERT(b->seal[0] == (SEAL_ADDR ^ (uintptr_t)b) && b->nodes != NULL);
  wipe_bytes(b->seal, sizeof b->seal);
}

void give_back_block(tree_block *b) {
  // Another copy's record (another plug-in's, or this one's from before an unload) stays out of
  // this copy's queue: only the space that handed it out could hand it out again, and that
  // space never learns of the release (or went with the unloaded copy), so it is never reused.
  if (holds_record(&records, (uintptr_t)b)) give_back_record(&records, b);
}

double tree_to_handle(const tree *t) { return handle_encode_as<intptr_t>((uintptr_t)t); }

tree *tree_from_handle(double h) {
  const double limit = ldexp(1.0, (int)(sizeof(intptr_t) * 8 - 1));
  if (!(h >= -limit && h < limit)) return NULL;  // also NaN and +-Inf
  if (h != trunc(h)) return NULL;
  uintptr_t address = handle_decode_as<intptr_t>(h);
  if (address == 0 || address % alignof(tree_block) != 0) return NULL;
  bool own = holds_record(&records, address);
  if (!own && in_record_ranges(&records, address)) return NULL;  // in our space, not a record
  bool known = own || known_block(address);
  tree_block copy;
  if (known) {
    copy = *(const tree_block *)address;  // a record handed out for good: readable
  } else if (!copy_if_readable(address, &copy, sizeof copy)) {
    return NULL;
  }
  if (copy.seal[0] != (SEAL_ADDR ^ address) || copy.seal[1] != (SEAL_ROOT ^ (uintptr_t)copy.t.root))
    return NULL;
  if (copy.t.root == NULL || copy.t.dims < 1) return NULL;
  if (!known) remember_block(address);
  return (tree *)address;
}
