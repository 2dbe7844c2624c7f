// Block summaries for a partition's long scans. An entry is only ever used for a block that lies
// wholly inside the range of the sort using it, so tasks on disjoint ranges never touch the same
// entry. Entries are recomputed on demand from their dirty flag: an exchange marks the blocks
// holding its two positions. A search costs O(log n) and a mark O(1) on average, so no input
// makes a sort quadratic: each exchange moves one entry to each side, O(n log n) of them in all.
#include <math.h>

#include "build_fast.h"

namespace kdbuild {

namespace {

// Entry e of level t, recomputed first if stale. A NaN anywhere in the block makes both bounds
// NaN: such a block holds a stopper for either scan.
const summary &get_summary(sorter &s, int t, ptrdiff_t e) {
  KD_ASSERT(t >= 0 && t < s.b->levels);
  KD_ASSERT((e << (SHIFT * (t + 1))) >= s.first && ((e + 1) << (SHIFT * (t + 1))) <= s.end);
  summary &x = s.b->sum[t][e];
  if (s.b->dirty[t][e]) {
    double lo, hi;
    bool nan;
    if (t == 0) {
      const double *q = s.key + (e << SHIFT);
      lo = hi = q[0];
      nan = false;
      for (int c = 1; c < FAN; c++) {
        lo = q[c] < lo ? q[c] : lo;
        hi = q[c] > hi ? q[c] : hi;
      }
      if (!s.ordered)
        for (int c = 0; c < FAN; c++) nan |= q[c] != q[c];
    } else {
      const summary &f = get_summary(s, t - 1, e << SHIFT);
      lo = f.lo;
      hi = f.hi;
      nan = f.lo != f.lo;
      for (int c = 1; c < FAN; c++) {
        const summary &g = get_summary(s, t - 1, (e << SHIFT) + c);
        lo = g.lo < lo ? g.lo : lo;
        hi = g.hi > hi ? g.hi : hi;
        nan |= g.lo != g.lo;
      }
    }
    x.lo = nan ? NAN : lo;
    x.hi = nan ? NAN : hi;
    s.b->dirty[t][e] = 0;
  }
  return x;
}

// Whether the level-k unit starting at `start` holds a key that stops the scan going `Up`
// (a key not below the pivot) or down (a key not above it). Negated comparisons, so that NaN,
// in a key or the pivot, stops both scans as in the element-wise partition.
template <bool Up>
inline bool holds_stopper(sorter &s, int k, ptrdiff_t start, double pivot) {
  if (k == 0) return Up ? !(s.key[start] < pivot) : !(s.key[start] > pivot);
  KD_ASSERT(start % unit_size(k) == 0);  // summaries cover aligned blocks only
  const summary &x = get_summary(s, k - 1, start >> (SHIFT * k));
  return Up ? !(x.hi < pivot) : !(x.lo > pivot);
}

// The search behind next_stopper. A cursor `at` separates the positions passed from those still
// to look at: going up the next unit starts at `at`, going down it ends just before `at`. The
// search climbs (one unit at a time, then the next level up once the cursor is aligned to it),
// sweeps the rest with ever smaller units once the larger ones no longer fit, and descends into
// the first unit that holds a stopper, child by child from the cursor's side.
template <bool Up>
ptrdiff_t find_stopper(sorter &s, ptrdiff_t lo, ptrdiff_t hi, double pivot) {
  ptrdiff_t at = Up ? lo : hi + 1;
  auto room = [&] { return Up ? hi + 1 - at : at - lo; };  // positions still to look at
  auto next = [&](ptrdiff_t size) { return Up ? at : at - size; };  // the next unit's start
  auto pass = [&](ptrdiff_t size) { at += Up ? size : -size; };
  int k = 0;
  for (; k < s.b->levels; k++) {
    ptrdiff_t size = unit_size(k), parent = unit_size(k + 1);
    for (; at % parent != 0; pass(size)) {
      if (room() < size) goto sweep;
      if (holds_stopper<Up>(s, k, next(size), pivot)) goto found;
    }
  }
sweep:
  for (; k >= 0; k--)
    for (ptrdiff_t size = unit_size(k); room() >= size; pass(size))
      if (holds_stopper<Up>(s, k, next(size), pivot)) goto found;
  return Up ? hi + 1 : lo - 1;
found:
  ptrdiff_t start = next(unit_size(k));
  while (k > 0) {
    k--;
    ptrdiff_t size = unit_size(k);
    int c = Up ? 0 : FAN - 1;
    while (!holds_stopper<Up>(s, k, start + c * size, pivot)) c += Up ? 1 : -1;
    start += c * size;
  }
  return start;
}

}  // namespace

ptrdiff_t next_stopper(sorter &s, scan_dir dir, ptrdiff_t lo, ptrdiff_t hi, double pivot) {
  KD_ASSERT(s.active);
  KD_ASSERT(lo >= s.first && hi < s.end && lo <= hi + 1);
  return dir == SCAN_UP ? find_stopper<true>(s, lo, hi, pivot)
                        : find_stopper<false>(s, lo, hi, pivot);
}

void activate(sorter &s) {
  s.active = true;
  for (int t = 0; t < s.b->levels; t++) {
    ptrdiff_t size = unit_size(t + 1);
    ptrdiff_t from = (s.first + size - 1) / size, to = s.end / size;
    if (from < to) memset(s.b->dirty[t] + from, 1, (size_t)(to - from));
  }
}

}  // namespace kdbuild
