// Fast construction of the tree that build_kdtree_core builds: the same records, the same
// pre-order, the same index array afterwards, for every input.
//
// The plain build fully sorts each node's range with a first-entry-pivot Hoare quicksort. Its
// result is fixed by two things only: the node's row (the one at position n/2 of the sort) and
// the order each side is left in, which is the next node's input order. Where a range's keys are
// all distinct, the sorted order is unique, so a selection gives the same node and the same two
// sets, and each child's input order is just its rows sorted by the parent's key; it is only
// needed if the child must run the exact sort. Where keys tie, or are NaN (which compares false
// with everything), the exact exchange sequence decides which key goes where, so such ranges run
// that very sort: on gathered keys, its exchanges found a block at a time, long scans answered
// from lazily kept block minima and maxima, and ranges known to hold one key value (or already
// ascending) given the order the sort is proven to leave them in.
//
// Rows that stand strictly ascending on the split coordinate (checked per coordinate as the
// records are gathered) have distinct keys already in order: the node is the row at n/2 and the
// sides are the rows before and after it, with nothing selected or moved. While such a
// coordinate is still to be split on, splits on the other coordinates keep each side's rows in
// the order they stood in, so that the property lasts down the tree.
//
// Every node works on a working copy of its rows (coordinates, row number, flags), contiguous
// per range, so each level reads sequentially; sides are copied into a second buffer in their
// new order, and the two buffers alternate from level to level. Small subtrees, whose records
// stay in cache, stop moving them: their splits pass on lists of record positions instead; where
// no key of any coordinate ties, such a subtree is built in place on one array of positions.
// Below the top levels the subtrees are independent and are built as tasks on several threads;
// each task writes only its own ranges of the scratch buffers, the node and coordinate blocks
// and the index array, so the tree does not depend on the thread count. All scratch memory is
// allocated on the calling thread before any work starts; workers never allocate.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "build_fast.h"
#include "core.h"
#include "kdtree.h"
#include "platform.h"
#include "workers.h"

namespace kdbuild {

namespace {

// --- one node -----------------------------------------------------------------------------------

// How a node's range is split; each gives the plain build's node and sides.
enum split_way {
  // Distinct keys, long range: one pass around a bracket drawn from a sample (which may miss).
  SPLIT_SAMPLED,
  // Distinct keys: a selection; the sides' order is of no consequence.
  SPLIT_SELECT,
  // Keys that may tie, rows already in the plain build's order: the exact sort.
  SPLIT_SORT,
  // Keys that may tie, rows known only as a set distinct on the parent's key: sorted by that
  // key first (any sort gives the plain order there), then the exact sort.
  SPLIT_RESTORE_SORT,
};

split_way choose_split(bool distinct, ptrdiff_t n, int sorted_by) {
  if (distinct) return n >= SAMPLED_MIN ? SPLIT_SAMPLED : SPLIT_SELECT;
  return sorted_by >= 0 ? SPLIT_RESTORE_SORT : SPLIT_SORT;
}

// Lists the sides of a split at the key `median` (one row's, distinct from the others') in
// pos, each side in the order its rows stand in; the node's row at m. key[k] is the k-th row's.
void keep_order(const task &t, const int32_t *order, const double *key, double median,
                int32_t *pos) {
  ptrdiff_t a = t.a, n = t.n, m = n / 2, lo = 0, hi = m + 1;
  int32_t node_at = -1;
  for (ptrdiff_t k = 0; k < n; k++) {
    int32_t r = (int32_t)record_at(order, a, k);
    double v = key[k];
    if (__builtin_expect(v == median, 0)) {
      node_at = r;
      continue;
    }
    ptrdiff_t left = v < median;
    pos[left ? lo : hi] = r;
    lo += left;
    hi += 1 - left;
  }
  KD_ASSERT(lo == m && hi == n && node_at >= 0);
  pos[m] = node_at;
}

// Copies records pos[from, to) of src, all but the node's (at m), to their places in `to_range`.
// The records are read in sorted order, scattered over the range: fetched some way ahead, so
// that many misses are under way at once. Made for the common record sizes (S; 0 for any),
// whose copies then need no loop.
template <size_t S>
void copy_in_order(unsigned char *to_range, const unsigned char *src, const int32_t *pos,
                   ptrdiff_t from, ptrdiff_t to, ptrdiff_t m, size_t stride) {
  const size_t size = S != 0 ? S : stride;
  const ptrdiff_t AHEAD = 16;
  for (ptrdiff_t k = from; k < to; k++) {
    if (k + AHEAD < to) __builtin_prefetch(src + (size_t)pos[k + AHEAD] * size);
    if (k != m) copy_record(to_range + (size_t)k * size, src + (size_t)pos[k] * size, size);
  }
}

// Writes the node of a range whose rows stand in pos in split order (the node's at n/2) and
// copies the sides to `dst` in that order, or lists them there.
void split_done(build &b, const task &t, const int32_t *pos, bool list_sides, unsigned char *src,
                unsigned char *dst, int threads) {
  const layout &l = b.lay;
  ptrdiff_t a = t.a, n = t.n, m = n / 2;
  emit(b, src, pos[m], t.slot, a + m, t.dim, n);
  if (list_sides) {
    KD_ASSERT(threads == 1);
    memcpy(order_of(dst, l, a, m), pos, sizeof(int32_t) * (size_t)m);
    ptrdiff_t right = n - m - 1;
    memcpy(order_of(dst, l, a + m + 1, right), pos + m + 1, sizeof(int32_t) * (size_t)right);
    return;
  }
  unsigned char *to_range = dst + (size_t)a * l.stride;
  for_pieces(threads, 0, n, [&](int, ptrdiff_t from, ptrdiff_t to) {
    switch (l.stride) {
      case 16: copy_in_order<16>(to_range, src, pos, from, to, m, l.stride); break;
      case 24: copy_in_order<24>(to_range, src, pos, from, to, m, l.stride); break;
      case 32: copy_in_order<32>(to_range, src, pos, from, to, m, l.stride); break;
      default: copy_in_order<0>(to_range, src, pos, from, to, m, l.stride);
    }
  });
}

// A split on a coordinate the rows stand strictly ascending on: the node is the record at n/2
// and the sides are the rows before and after it, already in the plain build's order. Nothing
// moves but a listed range's left order list (its right one is the tail of the range's own).
void split_ascending(build &b, const task &t, task *left, task *right) {
  const layout &l = b.lay;
  unsigned char *src = b.rec[t.buf], *dst = b.rec[t.buf ^ 1];
  ptrdiff_t a = t.a, n = t.n, m = n / 2;
  int32_t *order = t.listed ? order_of(dst, l, a, n) : NULL;
  emit(b, src, record_at(order, a, m), t.slot, a + m, t.dim, n);
  if (order != NULL) {
    KD_ASSERT(order_of(dst, l, a + m + 1, n - m - 1) == order + m + 1);
    memmove(order_of(dst, l, a, m), order, sizeof(int32_t) * (size_t)m);
  }
  int child = (t.dim + 1) % b.lay.dims;
  *left = task{a, m, t.slot + 1, child, -1, t.buf, t.listed, t.ascending};
  *right = task{a + m + 1, n - m - 1, t.slot + 1 + m, child, -1, t.buf, t.listed, t.ascending};
}

// The general split (every way but the sampled one): the range's keys gathered into the work
// area, put in order (selection or exact sort), the node written and the sides copied to `dst`
// in that order, or, where the sides are listed, their order lists written there. `stable`:
// the sides keep the order their rows stand in (keys distinct).
void split_in_work(build &b, const task &t, split_way way, key_kind kind, ptrdiff_t nans,
                   const int32_t *order, bool list_sides, bool stable, unsigned char *src,
                   unsigned char *dst, int threads, int share) {
  const layout &l = b.lay;
  ptrdiff_t a = t.a, n = t.n, m = n / 2;
  double *key = keys_of(b, a);
  int32_t *pos = pos_of(b, a, n);
  // The other buffer's range is free until the sides are copied (its order list, if any, is read
  // here first): the spare of the sorts.
  unsigned char *spare = dst + (size_t)a * l.stride;
  int first = way == SPLIT_RESTORE_SORT ? t.sorted_by : t.dim;
  if (way == SPLIT_SELECT && stable) {
    // The median's key alone (the positions' area, written only after it, and the other
    // buffer's free front its spares): the sides are listed from the rows' own order.
    for_pieces(threads, 0, n, [&](int, ptrdiff_t from, ptrdiff_t to) {
      for (ptrdiff_t k = from; k < to; k++)
        key[k] = coords(src, l, record_at(order, a, k))[t.dim];
    });
    const double median = select_key(key, n, m, (double *)pos, (double *)spare);
    keep_order(t, order, key, median, pos);
    split_done(b, t, pos, list_sides, src, dst, threads);
    return;
  }
  for_pieces(threads, 0, n, [&](int, ptrdiff_t from, ptrdiff_t to) {
    for (ptrdiff_t k = from; k < to; k++) {
      ptrdiff_t r = record_at(order, a, k);
      key[k] = coords(src, l, r)[first];
      pos[k] = (int32_t)r;
    }
  });
  if (way == SPLIT_RESTORE_SORT) {
    sort_distinct(key, pos, n, spare);
    for_pieces(threads, 0, n, [&](int, ptrdiff_t from, ptrdiff_t to) {
      for (ptrdiff_t k = from; k < to; k++) key[k] = coords(src, l, pos[k])[t.dim];
    });
  }
  if (way == SPLIT_SELECT) {
    select_distinct(key, pos, n, m);
  } else {
    sorter s = {b.work, pos - 2 * a, 2 * a, 2 * a + n, &b.sums, false, !b.col_nan[t.dim],
                kind == KEYS_NAN_OTHERWISE_DISTINCT, spare, 2 * a};
    exact_sort_par(s, 2 * a, 2 * a + n - 1, nans, share);
  }
  split_done(b, t, pos, list_sides, src, dst, threads);
}

// The threads of a forked node's side k of `share` (0: the left, by a row the larger).
inline int side_share(int share, int k) {
  return k == 0 ? share - share / 2 : std::max(share / 2, 1);
}

// Splits one node, with up to `share` threads for its passes: writes its record, leaves its
// two sides in the other buffer in the order the plain build leaves them (or a state from
// which that order follows), and returns the children.
void split(build &b, const task &t, task *left, task *right, int share) {
  KD_ASSERT(t.n >= 2 && t.a >= 0 && t.a + t.n <= b.count);
  if (t.ascending & dim_bit(t.dim)) {
    split_ascending(b, t, left, right);
    return;
  }
  unsigned char *src = b.rec[t.buf], *dst = b.rec[t.buf ^ 1];
  ptrdiff_t a = t.a, n = t.n, m = n / 2;
  int threads = threads_for(share, n, PASS_ROWS);
  const int32_t *order = t.listed ? order_of(dst, b.lay, a, n) : NULL;
  ptrdiff_t nans;
  key_kind kind = range_keys(b, src, dst, a, n, order, t.dim, &nans);
  bool distinct = kind == KEYS_DISTINCT;
  // Coordinates the rows stand ascending on are kept so through splits on distinct keys; the
  // exact sort's order is the plain build's own, which keeps nothing.
  const uint64_t ascending = distinct ? t.ascending : 0;
  const bool stable = ascending != 0;
  // A listed range's sides are listed too: its records lie anywhere in the range that went
  // listed, among its neighbours'.
  const ptrdiff_t listed_rows =
      stable ? ORDERED_LISTED_ROWS : distinct ? LISTED_ROWS : TIED_LISTED_ROWS;
  bool list_sides = t.listed || n <= listed_rows;
  split_way way = choose_split(distinct, n, t.sorted_by);
  if (way == SPLIT_SAMPLED && list_sides) way = SPLIT_SELECT;
  side_bracket drawn[2] = {{false, 0, 0}, {false, 0, 0}};
  if (way == SPLIT_SAMPLED) {
    // Where the passes are shared, the sides' brackets are drawn beside the median's selection.
    const int sides[2] = {threads_for(side_share(share, 0), m, PASS_ROWS),
                          threads_for(side_share(share, 1), n - m - 1, PASS_ROWS)};
    bool split_done = stable ? split_sampled_stable(b, t, src, dst, threads)
                             : split_sampled(b, t, src, dst, threads,
                                             share > 1 ? sides : NULL, drawn);
    if (!split_done) way = SPLIT_SELECT;  // the sample's bracket missed the median
  }
  if (way != SPLIT_SAMPLED)
    split_in_work(b, t, way, kind, nans, order, list_sides, stable, src, dst, threads, share);
  int child = (t.dim + 1) % b.lay.dims;
  int sorted_by = distinct ? t.dim : -1;
  int buf = list_sides ? t.buf : t.buf ^ 1, listed = list_sides ? 1 : 0;
  *left = task{a, m, t.slot + 1, child, sorted_by, buf, listed, ascending};
  *right = task{a + m + 1, n - m - 1, t.slot + 1 + m, child, sorted_by, buf, listed, ascending};
  task *sides[2] = {left, right};
  for (int k = 0; k < 2; k++) {
    sides[k]->bracketed = drawn[k].drawn;
    sides[k]->below = drawn[k].below;
    sides[k]->above = drawn[k].above;
  }
}

// Builds the subtree of `t` from its row numbers when its rows are all one point (ranges in the
// plain build's order only: a range sorted by its parent's distinct key has no two equal rows).
// Short ranges are left to the general split, which costs them as little.
const ptrdiff_t ONE_POINT_ROWS = 8;
bool built_as_one_point(build &b, const task &t, ptrdiff_t grain) {
  unsigned char *src = b.rec[t.buf];
  const int32_t *order = t.listed ? order_of(b.rec[t.buf ^ 1], b.lay, t.a, t.n) : NULL;
  if (t.n < ONE_POINT_ROWS || t.sorted_by >= 0 ||
      !flagged(src, b.lay, record_at(order, t.a, 0), t.dim) ||
      !range_one_point(b, src, t.a, t.n, order))
    return false;
  for (ptrdiff_t k = 0; k < t.n; k++)
    b.index[t.a + k] = *row_of(src, b.lay, record_at(order, t.a, k));
  __atomic_store_n(&b.copies, 1, __ATOMIC_RELAXED);
  const double *point = coords(src, b.lay, record_at(order, t.a, 0));
  build_one_point(b, point, t.a, t.n, t.slot, t.dim, grain);
  return true;
}

// Builds a subtree of two or three rows whose keys are distinct (and none NaN): the plain
// build's sort then leaves them in their one sorted order, the node in the middle and each
// other row a leaf on its side. False, having written nothing, where keys tie or are NaN.
bool built_small(build &b, const task &t) {
  const layout &l = b.lay;
  unsigned char *src = b.rec[t.buf];
  const int32_t *order = t.listed ? order_of(b.rec[t.buf ^ 1], l, t.a, t.n) : NULL;
  ptrdiff_t r[3];
  double v[3];
  for (ptrdiff_t k = 0; k < t.n; k++) {
    r[k] = record_at(order, t.a, k);
    v[k] = coords(src, l, r[k])[t.dim];
  }
  // Sorted by comparisons that are all true only for distinct keys without NaN.
  if (!(v[0] < v[1]) && !(v[1] < v[0])) return false;
  if (v[1] < v[0]) std::swap(v[0], v[1]), std::swap(r[0], r[1]);
  if (t.n == 3) {
    if (!(v[2] < v[0]) && !(v[0] < v[2])) return false;
    if (!(v[2] < v[1]) && !(v[1] < v[2])) return false;
    if (v[2] < v[1]) std::swap(v[1], v[2]), std::swap(r[1], r[2]);
    if (v[1] < v[0]) std::swap(v[0], v[1]), std::swap(r[0], r[1]);
  }
  int child = (t.dim + 1) % l.dims;
  emit(b, src, r[1], t.slot, t.a + 1, t.dim, t.n);
  emit(b, src, r[0], t.slot + 1, t.a, child, 1);
  if (t.n == 3) emit(b, src, r[2], t.slot + 2, t.a + 2, child, 1);
  return true;
}

// Subtrees whose records take up to this much, and whose keys are all distinct, are built in
// place (build_distinct.cpp): their records stay in the outer caches, so the keys gathered for
// each node by position are found there, and moving the records to keep them close costs more.
const size_t IN_PLACE_BYTES = (size_t)2 << 20;

// Subtrees of two coordinates ascending on one, from ORDERED_MIN rows, are built from their
// lists (build_ordered.cpp), up to ORDERED_MAX, whose lists, ranks and records (about 44 bytes a
// row) then stay in a core's own caches; smaller ones cost as little split by split, and larger
// ones read their ranks and records scattered (measured on the time series: 32768 rows gained
// nothing, 10^6 at once was slower than splitting).
const ptrdiff_t ORDERED_MIN = 16, ORDERED_MAX = 8192;

void build_subtree(build &b, const task &t) {
  if (t.n >= ORDERED_MIN && t.n <= ORDERED_MAX && ordered_along(b, t) >= 0) {
    build_ordered(b, t);
    return;
  }
  if ((size_t)t.n * b.lay.stride <= IN_PLACE_BYTES && t.ascending == 0 &&
      keys_distinct_everywhere(b)) {
    build_distinct(b, t);
    return;
  }
  if ((t.n == 2 || t.n == 3) && built_small(b, t)) return;
  if (built_as_one_point(b, t, b.count)) return;
  if (t.n <= FEW_ROWS) {
    build_few(b, t);
    return;
  }
  task side[2];
  split(b, t, &side[0], &side[1], 1);
  if (side[1].n >= TAIL_FORK_ROWS && worker_idle(b.threads)) {
    auto one = [&](int k) { build_subtree(b, side[k]); };
    run_tasks_helping(2, 2, one);
    return;
  }
  build_subtree(b, side[0]);
  if (side[1].n > 0) build_subtree(b, side[1]);
}

// A subtree on the thread that took it, its two sides offered to idle threads (a nested
// run_tasks) while it is larger than `grain`: no thread waits for a whole level to finish,
// which on a busy machine, where some thread is always held up, would cost every level.
// `share` threads are meant for this subtree: its node's passes use them, and its sides divide
// them, so the top levels, where there are fewer nodes than threads, still run on every thread.
void build_forked(build &b, const task &t, ptrdiff_t grain, int share) {
  if (built_as_one_point(b, t, grain)) return;
  if (t.n <= grain) {
    build_subtree(b, t);
    return;
  }
  task side[2];
  split(b, t, &side[0], &side[1], share);
  auto one = [&](int k) { build_forked(b, side[k], grain, side_share(share, k)); };
  // Once both sides are built this node is done: while the other side is still built, its
  // thread helps elsewhere.
  run_tasks_helping(2, side[1].n > 0 ? 2 : 1, one);
}

// From the root down, each node's passes on the threads its subtree was given and its sides
// on idle threads: no level waits for its slowest node. Every task writes only its own ranges.
void build_tree(build &b, const task &root, int threads) {
  if (threads <= 1) {
    build_subtree(b, root);
    return;
  }
  const ptrdiff_t grain = std::max(TREE_ROWS, (ptrdiff_t)b.count / (4 * threads));
  build_forked(b, root, grain, threads);
}

// --- scratch ------------------------------------------------------------------------------------

// Fresh blocks are mapped a page at a time on first touch; for blocks of many megabytes the
// faults cost as much as the work, so large pages are asked for (a hint, ignored where the
// system does not offer them).
void prefer_large_pages(void *block, size_t bytes) {
  if (block == NULL || bytes < ((size_t)4 << 20)) return;
  advise_large_pages(block, bytes);
}

void free_scratch(build &b) {
  free(b.scratch_block);
  b.scratch_block = NULL;
  b.scratch = NULL;
}

// Pieces of the passes over all rows. One a thread would leave a pass waiting for the slowest
// thread (on a busy machine, one that is not running); a few a thread let the others take its
// share. No piece under PASS_PIECE_ROWS rows, and the per-piece counts (`counts` a piece) no
// larger than a few megabytes, or what one piece a thread needs.
const ptrdiff_t PASS_PIECE_ROWS = 16384;
const size_t PASS_COUNTS_BYTES = (size_t)4 << 20;
int pass_pieces(int threads, ptrdiff_t rows, size_t counts) {
  if (threads <= 1) return 1;
  ptrdiff_t want = std::min((ptrdiff_t)pieces_for(threads), rows / PASS_PIECE_ROWS);
  if (want <= threads || counts > PASS_COUNTS_BYTES / sizeof(uint32_t) / (size_t)want)
    return threads;
  return (int)want;
}

// The scratch's parts, laid out one after the other in one block: a first run only counts the
// bytes (`base` null), a second hands out the parts. Each part starts on a cache line.
struct carver {
  unsigned char *base;
  size_t used;
  bool fits;  // every size so far fits a size_t
};

template <typename T>
void carve(carver &c, T **part, size_t count, size_t size = sizeof(T)) {
  const size_t LINE = 64;
  size_t bytes = bytes_for(count, size);
  if (bytes == 0 && count != 0) c.fits = false;
  size_t rounded = (bytes + LINE - 1) / LINE * LINE;
  if (rounded < bytes || !add_bytes(&c.used, 1, rounded)) c.fits = false;
  *part = c.fits && c.base != NULL ? (T *)(c.base + c.used - rounded) : NULL;
}

// Doubles between two pieces' bounds: whole cache lines, since every row of a piece updates
// its bounds while the neighbouring pieces run on other threads.
inline size_t bounds_stride(int dims) { return (2 * (size_t)dims + 7) / 8 * 8; }

void carve_scratch(build &b, carver &c) {
  size_t count = (size_t)b.count;
  carve(c, &b.rec[0], count, b.lay.stride);
  carve(c, &b.rec[1], count, b.lay.stride);
  carve(c, &b.work, count, 2 * sizeof(double));
  carve(c, &b.col_dup, (size_t)b.dims);
  carve(c, &b.col_nan, (size_t)b.dims);
  // Duplicate detection takes every coordinate at once on several threads, one on one.
  const size_t hist_cols = b.pass_threads > 1 ? (size_t)b.dims : 1;
  carve(c, &b.hist, (hist_cols * (size_t)b.pass_pieces) << b.bucket_bits);
  carve(c, &b.bounds, (size_t)b.pass_pieces * bounds_stride(b.dims));
  carve(c, &b.root.sample, (size_t)b.root.samples);
  // The summaries cover the key view of the work area, two doubles a position.
  for (int t = 0; t < b.sums.levels; t++) {
    size_t entries = (2 * count + (size_t)unit_size(t + 1) - 1) / (size_t)unit_size(t + 1);
    carve(c, &b.sums.sum[t], entries);
    carve(c, &b.sums.dirty[t], entries);
  }
}

// The scratch block, on large pages from 4 MB (its last large page taken whole), freed when the
// build ends. It is allocated unaligned and aligned here: the C library's threshold (below) is
// the size of the largest mapped block freed, and an aligned allocation frees less than it
// asks for next time (its slack for the alignment), so every build would map its scratch
// afresh.
const uintptr_t LARGE_PAGE = (uintptr_t)2 << 20;

bool take_scratch(build &b, size_t bytes) {
  const size_t LARGE = LARGE_PAGE;
  const bool large = bytes >= 2 * LARGE && bytes <= SIZE_MAX - 2 * LARGE;
  const size_t whole = large ? (bytes + LARGE - 1) / LARGE * LARGE : bytes;
  b.scratch_block = malloc(large ? whole + LARGE : bytes);
  if (b.scratch_block == NULL) return false;
  uintptr_t at = (uintptr_t)b.scratch_block;
  if (large) at = (at + LARGE - 1) & ~(uintptr_t)(LARGE - 1);
  b.scratch = (unsigned char *)at;
  if (large) advise_large_pages(b.scratch, whole);
  return true;
}

// All scratch in one block. Besides a single allocation, that lets the C library serve the next
// build's scratch from memory it keeps: it maps blocks afresh (each page then faulted in and
// zeroed by the system, which costs more than the build on small trees) only above a threshold
// that it raises to the largest block freed.
bool alloc_scratch(build &b) {
  size_t count = (size_t)b.count;
  // Buckets of about 4096 keys (larger ones past 2^24 rows, which still fit a cache level),
  // two at least (duplicate detection keeps a bit of each entry for its mark); counts for every
  // piece of the passes over all rows.
  b.bucket_bits = 1;
  while (b.bucket_bits < 12 && ((size_t)4096 << b.bucket_bits) < count) b.bucket_bits++;
  b.pass_threads = threads_for(b.threads, b.count, PASS_ROWS);
  b.pass_pieces = pass_pieces(b.pass_threads, b.count, (size_t)b.dims << b.bucket_bits);
  // The root's split runs on the passes' threads.
  if (b.pass_threads > 1 && b.count >= SAMPLED_MIN) {
    b.root.threads = b.pass_threads;
    b.root.pieces = b.pass_pieces;
    b.root.samples = bracket_samples(b.count, b.root.threads);
  }
  b.sums.levels = 0;
  while (b.sums.levels < MAX_LEVELS && unit_size(b.sums.levels) < 2 * (ptrdiff_t)count)
    b.sums.levels++;
  carver c = {NULL, 0, true};
  carve_scratch(b, c);
  if (!c.fits || !take_scratch(b, c.used)) return false;
  c = carver{b.scratch, 0, true};
  carve_scratch(b, c);
  memset(b.col_dup, 0, (size_t)b.dims);
  memset(b.col_nan, 0, (size_t)b.dims);
  return true;
}

// A fresh block's pages are zeroed by the system on first touch, by whichever thread touches
// them: on the top levels that is the few threads of a split (the sides' second buffer, the
// nodes near the root), while the others wait. Touching every page of the large blocks first,
// evenly on all threads, puts that work where it is shared; on memory already mapped it costs
// one store a page.
// A block is touched in chunks cut where large pages start: threads that fault one large page
// at once each zero a page of their own, and all but one of those are thrown away. Blocks under
// a megabyte have none.
int chunks_of(uintptr_t start, uintptr_t end) {
  const uintptr_t first = start & ~(LARGE_PAGE - 1);
  if (end - start < ((uintptr_t)1 << 20)) return 0;
  return (int)((end - first + LARGE_PAGE - 1) / LARGE_PAGE);
}

void touch_chunk(uintptr_t start, uintptr_t end, int k) {
  const uintptr_t page = page_bytes(), first = start & ~(LARGE_PAGE - 1);
  const uintptr_t from = std::max(start, first + (uintptr_t)k * LARGE_PAGE);
  const uintptr_t to = std::min(end, first + (uintptr_t)(k + 1) * LARGE_PAGE);
  for (uintptr_t x = from; x < to; x = (x | (page - 1)) + 1) *(volatile unsigned char *)x = 0;
}

// The output blocks (nodes, then coordinates unless the index takes them) are not written
// before the tree is built, so their pages are touched among duplicate detection's checks, which
// work in cache and leave the memory to them (about 40 % of the pages, at three coordinates).
struct output_chunks {
  uintptr_t start[2], end[2];
  int chunks[2];
};

void touch_output_chunk(void *ctx, int k) {
  const output_chunks &o = *(const output_chunks *)ctx;
  if (k < o.chunks[0]) touch_chunk(o.start[0], o.end[0], k);
  else touch_chunk(o.start[1], o.end[1], k - o.chunks[0]);
}

// The root's bracket is drawn meanwhile, on one of the threads: it needs the host's rows alone.
void touch_blocks(build &b, int dim) {
  if (b.pass_threads <= 1) return;
  const size_t count = (size_t)b.count;
  const uintptr_t start[3] = {(uintptr_t)b.rec[0], (uintptr_t)b.rec[1], (uintptr_t)b.work};
  const size_t bytes[3] = {count * b.lay.stride, count * b.lay.stride, count * 2 * sizeof(double)};
  int chunks[3], draws = b.root.threads > 0, tasks = draws;
  for (int i = 0; i < 3; i++) tasks += chunks[i] = chunks_of(start[i], start[i] + bytes[i]);
  auto touch = [&](int k) {
    if (k < draws) {
      draw_root_bracket(b, dim);
      return;
    }
    k -= draws;
    int i = 0;
    for (; k >= chunks[i]; i++) k -= chunks[i];
    touch_chunk(start[i], start[i] + bytes[i], k);
  };
  run_tasks(b.pass_threads, tasks, touch);
}

// Set up once it is known whether the coordinate block is written (values_left).
void touch_outputs_beside(build &b, output_chunks *o) {
  if (b.pass_threads <= 1) return;
  size_t count = (size_t)b.count;
  o->start[0] = (uintptr_t)b.slots;
  o->end[0] = o->start[0] + count * sizeof(node);
  o->start[1] = (uintptr_t)b.values;
  o->end[1] = o->start[1] + (b.values_left ? 0 : count * (size_t)b.dims * sizeof(double));
  for (int i = 0; i < 2; i++) o->chunks[i] = chunks_of(o->start[i], o->end[i]);
  b.beside = side_tasks{o->chunks[0] + o->chunks[1], touch_output_chunk, o};
}

// The tracked coordinates on which gathered record k does not stand above record k - 1 (NaN
// stands above nothing), and in *drops those on which it stands below it or either is NaN.
inline uint64_t descents(const build &b, ptrdiff_t k, int tracked, uint64_t *drops) {
  const double *v = coords(b.rec[0], b.lay, k), *p = coords(b.rec[0], b.lay, k - 1);
  uint64_t d = 0, e = 0;
  for (int c = 0; c < tracked; c++) {
    d |= (uint64_t) !(v[c] > p[c]) << c;
    e |= (uint64_t) !(v[c] >= p[c]) << c;
  }
  *drops = e;
  return d;
}

// Gathers records [from, to) of a piece. With the coordinate count D known (D > 0), the bounds,
// the ascending bits and the last row's coordinates stay in registers: kept in memory, every
// row waited on the stores of the one before.
template <int D>
void gather_piece(build &b, ptrdiff_t from, ptrdiff_t to, double *lo_out, double *hi_out,
                  uint64_t *asc_out, uint64_t *nondec_out, bool *in_order_out, ptrdiff_t *lows_out,
                  ptrdiff_t *highs_out) {
  const layout &l = b.lay;
  const root_bracket &rb = b.root;
  ptrdiff_t lows = 0, highs = 0;
  const int dims = D > 0 ? D : b.dims;
  const int tracked = std::min(dims, ASCENDING_DIMS);
  const uint64_t all = tracked == 64 ? ~(uint64_t)0 : ((uint64_t)1 << tracked) - 1;
  const int flag_words = D > 0 ? (D + 31) / 32 : l.flag_words;
  double lo_here[D > 0 ? D : 1], hi_here[D > 0 ? D : 1], last[D > 0 ? D : 1];
  double *lo = D > 0 ? lo_here : lo_out, *hi = D > 0 ? hi_here : hi_out;
  for (int c = 0; c < dims; c++) lo[c] = INFINITY, hi[c] = -INFINITY;
  for (int c = 0; D > 0 && c < dims; c++) last[c] = 0.0;  // not compared for the first row
  uint64_t asc = all, nondec = all;  // asc within nondec
  bool rows_in_order = true;
  for (ptrdiff_t k = from; k < to; k++) {
    double *v = coords(b.rec[0], l, k);
    int row = b.index[k];
    rows_in_order &= row == k;
    // Word by word: a call of memset a record, of a size the compiler cannot see, costs more.
    uint32_t *flags = flags_of(b.rec[0], l, k);
    for (int w = 0; w < flag_words; w++) flags[w] = 0;
    uint64_t down = 0, drop = 0;
    for (int c = 0; c < dims; c++) {
      const double x = b.points[(ptrdiff_t)c * b.stride + row];
      v[c] = x;
      if (__builtin_expect(isnan(x), 0)) {
        set_flag(b.rec[0], l, k, c);
        __atomic_store_n(&b.col_dup[c], (unsigned char)1, __ATOMIC_RELAXED);
        __atomic_store_n(&b.col_nan[c], (unsigned char)1, __ATOMIC_RELAXED);
      }
      lo[c] = x < lo[c] ? x : lo[c];
      hi[c] = x > hi[c] ? x : hi[c];
      if (D > 0) {
        down |= (uint64_t)!(x > last[c]) << c;
        drop |= (uint64_t)!(x >= last[c]) << c;
        last[c] = x;
      }
    }
    *row_of(b.rec[0], l, k) = row;
    if (rb.threads > 0) {  // as the root's split counts (NaN within the bracket)
      lows += v[rb.dim] < rb.below;
      highs += v[rb.dim] > rb.above;
    }
    // On most data no coordinate is left non-decreasing after a few rows.
    if (D > 0 && k > from) asc &= ~down, nondec &= ~drop;
    if (D == 0 && nondec != 0 && k > from) {
      uint64_t drops;
      asc &= ~descents(b, k, tracked, &drops);
      nondec &= ~drops;
    }
  }
  for (int c = 0; D > 0 && c < dims; c++) lo_out[c] = lo[c], hi_out[c] = hi[c];
  *asc_out = asc;
  *nondec_out = nondec;
  *in_order_out = rows_in_order;
  *lows_out = lows;
  *highs_out = highs;
}

// The records, in index order, each with its NaN coordinates flagged (NaN compares equal to
// nothing, so no range holding one may be taken for distinct); each piece also bounds its
// coordinates (NaN, which no comparison holds for, left out).
void gather_records(build &b, int pieces) {
  const int tracked = std::min(b.dims, ASCENDING_DIMS);
  const uint64_t all = tracked == 64 ? ~(uint64_t)0 : ((uint64_t)1 << tracked) - 1;
  uint64_t ascending[MAX_PIECES], nondecreasing[MAX_PIECES];
  bool in_order[MAX_PIECES];
  root_bracket &rb = b.root;
  KD_ASSERT(pieces <= MAX_PIECES && (rb.threads == 0 || rb.pieces == pieces));
  auto gather = [&](int piece) {
    ptrdiff_t from = piece_start(b.count, piece, pieces), to = piece_start(b.count, piece + 1, pieces);
    double *lo = b.bounds + bounds_stride(b.dims) * (size_t)piece, *hi = lo + b.dims;
    auto *one = b.dims == 2 ? gather_piece<2> : b.dims == 3 ? gather_piece<3> : gather_piece<0>;
    one(b, from, to, lo, hi, &ascending[piece], &nondecreasing[piece], &in_order[piece],
        &rb.lows[piece], &rb.highs[piece]);
  };
  run_tasks(b.pass_threads, pieces, gather);
  b.ascending = b.nondecreasing = all;
  b.rows_in_order = true;
  for (int piece = 0; piece < pieces; piece++) {
    ptrdiff_t from = piece_start(b.count, piece, pieces);
    b.ascending &= ascending[piece];
    b.nondecreasing &= nondecreasing[piece];
    b.rows_in_order &= in_order[piece];
    if (piece > 0 && from > 0 && from < b.count) {
      uint64_t drops;
      b.ascending &= ~descents(b, from, tracked, &drops);
      b.nondecreasing &= ~drops;
    }
  }
}

// What the gathering pass saw, its pieces' bounds joined.
void tell_seen(const build &b, int pieces, rows_seen *seen) {
  double *lo = seen->box, *hi = lo + b.dims;
  for (int c = 0; c < b.dims; c++) lo[c] = INFINITY, hi[c] = -INFINITY;
  for (int piece = 0; piece < pieces; piece++) {
    const double *plo = b.bounds + bounds_stride(b.dims) * (size_t)piece, *phi = plo + b.dims;
    for (int c = 0; c < b.dims; c++) {
      lo[c] = plo[c] < lo[c] ? plo[c] : lo[c];
      hi[c] = phi[c] > hi[c] ? phi[c] : hi[c];
    }
  }
  seen->nan = 0;
  for (int c = 0; c < b.dims; c++) seen->nan |= b.col_nan[c];
  seen->ascending = b.ascending;
}

// The whole input one point: no working records at all.
int build_input_one_point(build &b, int dim) {
  double *point = (double *)malloc(sizeof(double) * (size_t)b.dims);
  if (point == NULL) return KD_NOMEM;
  for (int c = 0; c < b.dims; c++) point[c] = b.points[(ptrdiff_t)c * b.stride + b.index[0]];
  ptrdiff_t grain =
      b.threads <= 1 ? b.count : std::max(TREE_ROWS, (ptrdiff_t)b.count / (4 * b.threads));
  if (!build_input_by_orders(b, point, dim, grain))
    build_one_point(b, point, 0, b.count, 0, dim, grain);
  free(point);
  return KD_OK;
}

}  // namespace

}  // namespace kdbuild

int build_kdtree_fast(const double *points, int stride, int dims, int *index, int count, int dim,
                      node *slots, double *values, int *copies, rows_seen *seen) {
  using namespace kdbuild;
  KD_ASSERT(count >= 1 && dims >= 1 && dim >= 0 && dim < dims && stride >= count);
  build b;
  memset(&b, 0, sizeof b);
  b.points = points;
  b.stride = stride;
  b.dims = dims;
  b.index = index;
  b.count = count;
  b.slots = slots;
  b.values = values;
  b.lay.dims = dims;
  b.lay.flag_words = (dims + 31) / 32;
  b.lay.stride = (8 * (size_t)dims + 4 + 4 * (size_t)b.lay.flag_words + 7) / 8 * 8;
  int threads = worker_count((size_t)count, (size_t)TREE_ROWS);
  b.threads = threads;
  prefer_large_pages(slots, (size_t)count * sizeof(node));
  prefer_large_pages(values, (size_t)count * (size_t)dims * sizeof(double));
  if (copies != NULL) *copies = 0;
  if (seen != NULL) seen->values_left = 0;
  if (input_one_point(b)) {
    if (copies != NULL) *copies = 1;
    if (seen != NULL) {  // no NaN in the one point
      for (int c = 0; c < dims; c++)
        seen->box[c] = seen->box[dims + c] = points[(ptrdiff_t)c * stride + index[0]];
      seen->nan = 0;
    }
    return build_input_one_point(b, dim);
  }
  if (!alloc_scratch(b)) return KD_NOMEM;
  touch_blocks(b, dim);
  gather_records(b, b.pass_pieces);
  if (seen != NULL) {
    tell_seen(b, b.pass_pieces, seen);
    b.values_left = b.rows_in_order && seen->leave_values != NULL &&
                    seen->leave_values(seen, count, dims);
    seen->values_left = b.values_left;
    if (b.values_left && seen->rank_of != NULL && seen->dim_of != NULL) {
      b.rank_of = seen->rank_of;
      b.dim_of = seen->dim_of;
      b.row_coords = seen->row_coords;
    }
  }
  output_chunks outputs;
  touch_outputs_beside(b, &outputs);
  // A coordinate the rows stand strictly ascending on holds no repeat and no NaN.
  flag_duplicates(b);
  // No column went through the buckets (each ascending or non-decreasing): the output blocks
  // are touched now.
  if (b.beside.count > 0) run_tasks(b.pass_threads, b.beside.count, b.beside.run, b.beside.ctx);
  b.beside.count = 0;
  build_tree(b, task{0, count, 0, dim, -1, 0, 0, b.ascending}, threads);
  free_scratch(b);
  if (copies != NULL) *copies = b.copies;
  return KD_OK;
}
