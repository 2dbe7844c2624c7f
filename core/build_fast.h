// The fast construction's private state, shared by its units (not part of the core's interface):
//   build_fast.cpp     the driver: working records, one node's split, the levels, scratch
//   build_summary.cpp  block summaries, which answer a partition's long scans
//   build_sort.cpp     the exact sort: the plain build's quicksort, step for step
//   build_select.cpp   selection and sorting among distinct keys, the one-pass sampled split
//   build_dups.cpp     duplicate detection: which keys may tie
//   build_equal.cpp    subtrees whose rows are all one point, built from row numbers alone
//   build_distinct.cpp subtrees whose keys are distinct on every coordinate, built in place
//   build_few.cpp      subtrees of a few rows, by the plain build's own steps
//   build_ordered.cpp  subtrees of two distinct coordinates, ascending on one, from two lists
// build_fast.cpp explains how the pieces make the plain build's tree.
#ifndef KD_CORE_BUILD_FAST_H
#define KD_CORE_BUILD_FAST_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "kd_assert.h"
#include "kdtree.h"
#include "workers.h"

namespace kdbuild {

// --- the working records ----------------------------------------------------------------------

// Record layout: D coordinates, the row (int32) and ceil(D/32) words of flags, padded to 8 bytes.
// Flag bit c says that the row's coordinate c may compare equal to another row's (it occurs
// more than once among the tree's rows, or it is NaN, which no comparison orders); a range with
// no flagged row has distinct, ordered keys on c.
struct layout {
  int dims;
  int flag_words;
  size_t stride;  // bytes per record
};

inline double *coords(unsigned char *base, const layout &l, ptrdiff_t k) {
  return (double *)(base + (size_t)k * l.stride);
}
inline int32_t *row_of(unsigned char *base, const layout &l, ptrdiff_t k) {
  return (int32_t *)(base + (size_t)k * l.stride + 8 * (size_t)l.dims);
}
inline uint32_t *flags_of(unsigned char *base, const layout &l, ptrdiff_t k) {
  return (uint32_t *)(base + (size_t)k * l.stride + 8 * (size_t)l.dims + 4);
}
inline bool flagged(unsigned char *base, const layout &l, ptrdiff_t k, int c) {
  return (flags_of(base, l, k)[c >> 5] >> (c & 31)) & 1u;
}
inline void set_flag(unsigned char *base, const layout &l, ptrdiff_t k, int c) {
  flags_of(base, l, k)[c >> 5] |= 1u << (c & 31);
}

inline void copy_record(unsigned char *to, const unsigned char *from, size_t stride) {
  for (size_t w = 0; w < stride; w += 8) memcpy(to + w, from + w, 8);
}

// The same, written past the caches: for passes over ranges far larger than them, whose records
// are not read again soon, this saves reading each destination line before writing it.
// Callers end their pass with stream_fence() before another thread reads what they wrote.
inline void stream_record(unsigned char *to, const unsigned char *from, size_t stride) {
#if defined(__x86_64__) || defined(_M_X64)
  for (size_t w = 0; w < stride; w += 8) {
    long long v;
    memcpy(&v, from + w, 8);
    _mm_stream_si64((long long *)(to + w), v);
  }
#else
  copy_record(to, from, stride);
#endif
}
inline void stream_fence() {
#if defined(__x86_64__) || defined(_M_X64)
  _mm_sfence();
#endif
}

// --- block summaries (build_summary.cpp) ---------------------------------------------------------

// Level t holds one (min, max) per aligned block of 16^(t+1) positions of the keys (the key view
// of the work area); a block holding a NaN has NaN for both, since NaN stops either scan.
const int SHIFT = 4;
const int FAN = 1 << SHIFT;
// Enough levels for every position; the largest unit size must fit a ptrdiff_t.
const int MAX_LEVELS = sizeof(ptrdiff_t) >= 8 ? 8 : 7;

struct summary {
  double lo, hi;
};

struct blocks {
  int levels;
  summary *sum[MAX_LEVELS];
  unsigned char *dirty[MAX_LEVELS];
};

// Positions of a level-k unit: an element for k = 0, else a block of level k-1.
inline ptrdiff_t unit_size(int k) { return (ptrdiff_t)1 << (SHIFT * k); }

// One sort's view of the keys and the summaries over them.
struct sorter {
  double *key;   // keys of the sort, at positions [first, end) of the whole key view
  int32_t *pos;  // their records, indexed like `key`
  ptrdiff_t first, end;
  blocks *b;
  bool active;   // summaries in use for this sort: exchanges mark them
  bool ordered;  // no key is NaN: the plain comparisons stand for the negated ones
  // Only NaN keys may compare equal to another (the other keys are distinct): a part without
  // NaN then has one sorted order, which any sort gives. `spare` holds 12 bytes a position
  // for that sort, from position `spare_from` on.
  bool nan_only;
  unsigned char *spare;
  ptrdiff_t spare_from;
};

// The two scans of Hoare's partition. The left one moves up and stops at a key that is not
// below the pivot; the right one moves down and stops at a key that is not above it. A NaN key,
// or a NaN pivot, stops both, since every comparison with NaN is false.
enum scan_dir { SCAN_DOWN, SCAN_UP };

// The position in [lo, hi] nearest to the scan's start (hi for SCAN_DOWN, lo for SCAN_UP) whose
// key stops the scan; lo - 1 (down) or hi + 1 (up) if none does. The answer of the element-wise
// scan, found from the summaries in O(log n).
ptrdiff_t next_stopper(sorter &s, scan_dir dir, ptrdiff_t lo, ptrdiff_t hi, double pivot);

// Puts the summaries in use for the sort: every entry wholly inside its range becomes stale.
void activate(sorter &s);

// A stale entry's enclosing entries are stale too (an entry is only cleaned by recomputing it
// from its own, cleaned, parts), so marking stops at the first entry already marked.
inline void mark(sorter &s, ptrdiff_t x) {
  KD_ASSERT(x >= s.first && x < s.end);
  for (int t = 0; t < s.b->levels; t++) {
    int sh = SHIFT * (t + 1);
    ptrdiff_t e = x >> sh, start = e << sh;
    if (start < s.first || start + ((ptrdiff_t)1 << sh) > s.end || s.b->dirty[t][e]) return;
    s.b->dirty[t][e] = 1;
  }
}

// Marks the entries holding positions [from, to]: level by level, as mark() does for each
// position, up to the first level where every entry was marked already.
inline void mark_span(sorter &s, ptrdiff_t from, ptrdiff_t to) {
  KD_ASSERT(from >= s.first && to < s.end && from <= to);
  for (int t = 0; t < s.b->levels; t++) {
    const int sh = SHIFT * (t + 1);
    ptrdiff_t e = from >> sh, last = to >> sh;
    if ((e << sh) < s.first) e++;
    if (((last + 1) << sh) > s.end) last--;
    unsigned char *dirty = s.b->dirty[t], fresh = 0;
    for (; e <= last; e++) {
      fresh |= dirty[e] ^ 1;
      dirty[e] = 1;
    }
    if (!fresh) return;
  }
}

// --- the exact sort (build_sort.cpp) -------------------------------------------------------------

// Sorts key/pos [lo, hi] exactly as the plain build's quicksort would, on up to `threads`
// threads. lo < hi, inside the sorter's range; `nans` NaN keys among them (counted where the
// sorter is nan_only). Keys of parts sorted as distinct are left meaningless; `pos` is the
// result.
void exact_sort_par(sorter &s, ptrdiff_t lo, ptrdiff_t hi, ptrdiff_t nans, int threads);

// The order that the sort leaves pos [lo, hi] in when every comparison in it is false (its keys
// all equal, perhaps with NaN among them).
void equal_sort(int32_t *pos, ptrdiff_t lo, ptrdiff_t hi);

// The order the sort leaves key/pos [0, n) in for the few patterns tabled (2 <= n; n <= 5 and no
// NaN, or n <= 8 and at most three key values): false, having changed nothing, for others.
bool sort_few_tabled(const double *key, int32_t *pos, int n);

// --- threads ------------------------------------------------------------------------------------

// Threads worth using on `n` units of work, each thread taking at least `least` of them.
// Starting and joining a thread costs tens of microseconds (hundreds on a busy machine), so
// a single pass over a range (a few nanoseconds an entry) is shared only when it is long,
// a sort of it (some hundred nanoseconds an entry) sooner, and whole subtrees sooner still.
// A gather of records in no order (a cache miss each) is shared sooner than a pass.
const ptrdiff_t PASS_ROWS = 65536, SORT_ROWS = 16384, TREE_ROWS = 4096, GATHER_ROWS = 4096;
// Subtrees being built on one thread while others have nothing left to do (the last ones of a
// build) give those threads their nodes' sides from this size on.
const ptrdiff_t TAIL_FORK_ROWS = 4096;
inline int threads_for(int threads, ptrdiff_t n, ptrdiff_t least) {
  ptrdiff_t most = n / least;
  return most < 1 ? 1 : (most < threads ? (int)most : threads);
}

// --- the build's state ---------------------------------------------------------------------------

// A subtree still to build: records [a, a+n) of buffer `buf`, pre-order position `slot`,
// split coordinate `dim`. `sorted_by` >= 0: the plain build would have these rows in their order
// on that coordinate (distinct there); -1: they already stand in the plain build's order.
// `listed`: the rows are records of `buf` anywhere in the range of the subtree that went listed,
// in the order of the range's order list (order_of), not records [a, a+n).
// `ascending`: bit c (c < 64) says the rows stand strictly ascending on coordinate c, so they are
// distinct and ordered there, and a split on c is the record at n/2 and the halves either side.
// `bracketed`: below and above bracket the median on `dim`, drawn while the parent was split,
// for a one-pass split of the rows.
struct task {
  ptrdiff_t a, n, slot;
  int dim, sorted_by, buf, listed;
  uint64_t ascending;
  bool bracketed = false;
  double below = 0, above = 0;
};

// Coordinates tracked for `ascending`.
const int ASCENDING_DIMS = 64;
inline uint64_t dim_bit(int c) { return c < ASCENDING_DIMS ? (uint64_t)1 << c : 0; }

// Subtrees of at most this many rows keep their records where they are (a few hundred
// kilobytes, in cache): each split then writes its sides' order lists, 4 bytes a row, instead
// of moving the records themselves, which cost a 32-byte copy a row on every level.
const ptrdiff_t LISTED_ROWS = 4096;
// Where keys may tie, each split is the exact sort, whose cost per row dwarfs the lists'
// scattered reads in the outer caches: moving the records gains nothing there from far larger
// ranges on (measured on grid, duplicated and integer data: 32768 rows 2-6 % faster builds than
// 4096).
const ptrdiff_t TIED_LISTED_ROWS = 32768;
// Where the splits keep the rows' order, each order list stands in the order of the records'
// places, so they are read in address order: lists pay on subtrees well beyond the caches.
const ptrdiff_t ORDERED_LISTED_ROWS = 32768;

// Tasks given to another pass to run among its own: run(ctx, k) for k in [0, count).
struct side_tasks {
  int count;
  void (*run)(void *ctx, int k);
  void *ctx;
};

// The root's bracket, drawn from the host's rows while the scratch is touched, and each piece of
// the gathering pass's count of the rows below and above it: the root's one-pass split then
// starts with its scatter. `threads`: what the root's split runs on; zero: not drawn.
struct root_bracket {
  double below, above;
  int dim, threads, pieces;
  double *sample;  // scratch for the draw
  ptrdiff_t samples;
  ptrdiff_t lows[MAX_PIECES], highs[MAX_PIECES];
};

struct build {
  const double *points;  // the host matrix, `stride` rows
  ptrdiff_t stride;
  int dims;
  int *index;
  int count;
  node *slots;
  double *values;
  layout lay;
  unsigned char *rec[2];
  double *work;  // 16 bytes a position: a range's sort keys, then their record positions
  blocks sums;   // over the key view of `work`
  unsigned char *col_dup;  // per coordinate: some row may be flagged
  unsigned char *col_nan;  // per coordinate: some row is NaN there
  uint32_t *hist;          // duplicate detection: per coordinate, piece and bucket, counts
                           // then offsets
  int bucket_bits;
  int pass_threads;  // threads of the passes over all rows (gathering, duplicate detection)
  int pass_pieces;   // pieces those passes are cut into, hist's pieces
  int threads;  // the most this build uses
  int copies;   // a subtree of one point was built (written by whichever thread met it)
  uint64_t ascending;  // coordinates the gathered records stand strictly ascending on
  uint64_t nondecreasing;  // and those they stand non-decreasing on (a superset)
  bool rows_in_order;  // index[] is 0 .. count-1 in order
  bool values_left;    // `values` is not written (rows_seen::leave_values)
  unsigned int *rank_of;  // null, or per row: its node's pre-order position
  unsigned char *dim_of;  // and split coordinate
  double *row_coords;     // null, or where the records point: row by row (rows_seen)
  double *bounds;  // per piece of the gathering pass: its least, then its greatest coordinates
  unsigned char *scratch;  // the one block that holds every part above
  void *scratch_block;     // what was allocated for it, to free
  side_tasks beside;  // run among duplicate detection's checks (see flag_duplicates)
  root_bracket root;
};

// The order list of a listed range [a, a+n): its last 4n bytes in the other buffer, which holds
// no records of it. The first 12n bytes stay free for a sort's spare and the key check's
// scratch (records are 16 bytes at least).
inline int32_t *order_of(unsigned char *other, const layout &l, ptrdiff_t a, ptrdiff_t n) {
  return (int32_t *)(other + (size_t)(a + n) * l.stride) - n;
}

// The record of the range's k-th row: listed, or the k-th from a.
inline ptrdiff_t record_at(const int32_t *order, ptrdiff_t a, ptrdiff_t k) {
  return order != NULL ? order[k] : a + k;
}

// The sort keys and record positions of range [a, a+n) in the work area.
inline double *keys_of(build &b, ptrdiff_t a) { return b.work + 2 * a; }
inline int32_t *pos_of(build &b, ptrdiff_t a, ptrdiff_t n) { return (int32_t *)(b.work + 2 * a + n); }

// Writes the node at pre-order position `slot` over a range of n rows: row `row`, whose
// coordinates are `point`.
inline void emit_row(build &b, const double *point, int row, ptrdiff_t slot, int dim,
                     ptrdiff_t n) {
  KD_ASSERT(n >= 1 && slot >= 0 && slot + n <= b.count);
  node *x = &b.slots[slot];
  double *v = b.values + slot * b.dims;
  // One test on the common path: the rows' tables and places come only with values left.
  if (__builtin_expect(!b.values_left, 1)) {
    memcpy(v, point, sizeof(double) * (size_t)b.dims);
  } else if (b.rank_of != NULL) {
    v = b.row_coords + (ptrdiff_t)row * b.dims;
    b.rank_of[row] = (unsigned int)slot;
    b.dim_of[row] = (unsigned char)dim;
  }
  x->value = v;
  x->dim = dim;
  x->idx = (unsigned int)row;
  ptrdiff_t m = n / 2;
  x->left = n >= 2 ? &b.slots[slot + 1] : NULL;
  x->right = n - m >= 2 ? &b.slots[slot + 1 + m] : NULL;
}

// The same for the record at `from` of
// `src`, which the plain build's sort leaves at index position `pos`.
inline void emit(build &b, unsigned char *src, ptrdiff_t from, ptrdiff_t slot, ptrdiff_t pos,
                 int dim, ptrdiff_t n) {
  KD_ASSERT(pos >= 0 && pos < b.count);
  const layout &l = b.lay;
  int row = *row_of(src, l, from);
  emit_row(b, coords(src, l, from), row, slot, dim, n);
  b.index[pos] = row;
}

// --- selection among distinct keys (build_select.cpp) --------------------------------------------

// Rearranges key/pos [0, n) so that entry m holds the m-th smallest key, smaller keys before it
// and larger after. Keys distinct and never NaN, 0 <= m < n.
void select_distinct(double *key, int32_t *pos, ptrdiff_t n, ptrdiff_t m);

// The m-th smallest of key [0, n), which it leaves as they are; keys distinct and never NaN.
// `spare` and `spare2` hold n doubles each.
double select_key(double *key, ptrdiff_t n, ptrdiff_t m, double *spare, double *spare2);

// Sorts key/pos [0, n) by key, keys distinct and never NaN (+0.0 and -0.0 never both present).
// `spare` holds 12 n bytes. Only `pos` is left meaningful.
void sort_distinct(double *key, int32_t *pos, ptrdiff_t n, unsigned char *spare);

// Ranges at least this long whose keys are distinct are split in one pass from a sample.
const ptrdiff_t SAMPLED_MIN = 8192;

// The sample size of the one-pass split of n rows on `threads` threads.
ptrdiff_t bracket_samples(ptrdiff_t n, int threads);

// Draws b.root's bracket for a root split on `dim` from the host's rows (b.root.sample holding
// b.root.samples doubles), its `threads` and `pieces` already set.
void draw_root_bracket(build &b, int dim);

// The one-pass split of a range of distinct keys: writes the node and both sides into the
// other buffer, or returns false, having written nothing that counts, when the sample's bracket
// missed the median (about once in 10^4 ranges). Given `sides` (the threads each side is to be
// split on, sides[0] its left), it also draws each side's bracket on the coordinate after the
// range's while the range's median is selected, into `drawn` (`drawn` false for a side whose
// bracket is better drawn by its own split).
struct side_bracket {
  bool drawn;
  double below, above;
};
bool split_sampled(build &b, const task &t, unsigned char *src, unsigned char *dst, int threads,
                   const int *sides = NULL, side_bracket *drawn = NULL);

// The same, each side keeping the rows in the order they stand in (so that coordinates they
// stand ascending on stay so): the median's key is found first, then one pass sends each record
// to its side.
bool split_sampled_stable(build &b, const task &t, unsigned char *src, unsigned char *dst,
                          int threads);

// --- subtrees of one point (build_equal.cpp) -----------------------------------------------------

// Whether rows index[0 .. count) of the host matrix all hold the same bits in every coordinate
// (none NaN).
bool input_one_point(const build &b);

// Whether the n records of src from a (or listed by `order`) all hold the same bits in every
// coordinate (none NaN).
bool range_one_point(const build &b, const unsigned char *src, ptrdiff_t a, ptrdiff_t n,
                     const int32_t *order);

// Builds the subtree over index positions [a, a+n), which hold rows of the one point `point` in
// their current order; pre-order position `slot`, split coordinate `dim`. Sides longer than
// `grain` rows are offered to idle threads.
void build_one_point(build &b, const double *point, ptrdiff_t a, ptrdiff_t n, ptrdiff_t slot,
                     int dim, ptrdiff_t grain);

// The same for the whole input (every row one point), on the calling thread's scratch: false,
// having built nothing, when that cannot be had.
bool build_input_by_orders(build &b, const double *point, int dim, ptrdiff_t grain);

// --- subtrees of distinct keys (build_distinct.cpp) ---------------------------------------------

// Whether no coordinate of any row may compare equal to another row's (nothing flagged).
bool keys_distinct_everywhere(const build &b);

// Builds the subtree of `t` where keys_distinct_everywhere holds and no coordinate is kept
// ascending (t.ascending == 0), in its own stretch of the work area.
void build_distinct(build &b, const task &t);

// --- subtrees of a few rows (build_few.cpp) ------------------------------------------------------

const int FEW_ROWS = 8;

// Builds the subtree of `t` (at most FEW_ROWS rows, in the state any task's rows are in) by the
// plain build's steps.
void build_few(build &b, const task &t);

// --- subtrees of two coordinates, ascending on one (build_ordered.cpp) ---------------------------

// The coordinate the rows of `t` stand ascending on where the input has two coordinates, both
// distinct everywhere, and the rows stand ascending on exactly one of them; else -1.
int ordered_along(const build &b, const task &t);

// Builds the subtree of `t` where ordered_along is a coordinate, in its own stretch of the work
// area and its range of the other buffer.
void build_ordered(build &b, const task &t);

// --- duplicate detection (build_dups.cpp) --------------------------------------------------------

// Bits of a key with -0.0 read as +0.0, since the two compare equal.
inline uint64_t key_bits(double v) {
  if (v == 0.0) v = 0.0;
  uint64_t u;
  memcpy(&u, &v, sizeof u);
  return u;
}

inline uint64_t hash_bits(uint64_t u) { return u * 0x9E3779B97F4A7C15ull; }

// The keys are sent to buckets by the top bits of their hash.
inline int bucket_of(const build &b, double v) {
  KD_ASSERT(b.bucket_bits >= 1 && b.bucket_bits < 64);
  return (int)(hash_bits(key_bits(v)) >> (64 - b.bucket_bits));
}

// Flags, for every coordinate but those the records stand ascending on (b.ascending), every
// record whose key occurs more than once (+0.0 and -0.0 count as one key), once the records are
// gathered (on coordinates they stand non-decreasing on, by comparing neighbours); sets b.col_dup[c] where one does. Uses the second record buffer, the work area and
// b.hist as scratch. The first pass of checks, which work in cache, also runs b.beside's tasks
// (then cleared), interleaved with its own: they may use the memory meanwhile.
void flag_duplicates(build &b);

// What the keys on c of the n records of src from a (or listed by `order`) are known to be. May
// use the first 2n bytes of the same range of `dst` as scratch.
enum key_kind {
  KEYS_DISTINCT,      // all distinct, none NaN: one sorted order
  KEYS_NAN_OTHERWISE_DISTINCT,  // NaN (*nans of them) and otherwise distinct keys
  KEYS_MAY_TIE,
};
key_kind range_keys(build &b, unsigned char *src, unsigned char *dst, ptrdiff_t a, ptrdiff_t n,
                    const int32_t *order, int c, ptrdiff_t *nans);

}  // namespace kdbuild

#endif
