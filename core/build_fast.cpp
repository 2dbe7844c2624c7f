// Fast construction of the tree that build_kdtree_core builds: the same records, the same
// pre-order, the same index array afterwards, for every input without NaN.
//
// The plain build fully sorts each node's range with a first-entry-pivot Hoare quicksort. Its
// result is fixed by two things only: the node's row (the one at position n/2 of the sort) and
// the order each side is left in, which is the next node's input order. Where a range's keys are
// all distinct, the sorted order is unique, so a selection gives the same node and the same two
// sets, and each child's input order is just its rows sorted by the parent's key; it is only
// needed if the child must run the exact sort. Where keys tie, the exact exchange sequence
// decides which equal key goes where, so such ranges run that very sort: on gathered keys, its
// exchanges found a block at a time, long scans answered from lazily kept block minima and
// maxima, and ranges known to hold one key value (or already ascending) given the order the
// sort is proven to leave them in.
//
// Every node works on a working copy of its rows (coordinates, row number, duplicate flags),
// contiguous per range, so each level reads sequentially; sides are copied into a second buffer
// in their new order, and the two buffers alternate from level to level. Below the top levels
// the subtrees are independent and are built as tasks on several threads; each task writes only
// its own ranges of the scratch buffers, the node and coordinate blocks and the index array, so
// the tree does not depend on the thread count. All scratch memory is allocated on the calling
// thread before any work starts; workers never allocate.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "kdtree.h"
#include "platform.h"
#include "workers.h"

namespace {

// --- the working records ----------------------------------------------------------------------

// Record layout: D coordinates, the row (int32) and ceil(D/32) words of duplicate flags, padded
// to 8 bytes. Flag bit c says that the row's coordinate c may occur more than once among the
// tree's rows; a range with no flagged row has distinct keys on c.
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

// A key and the working position of its record.
struct kpair {
  double key;
  int32_t pos;
};

inline bool key_less(const kpair &x, const kpair &y) { return x.key < y.key; }

// --- block summaries for long scans -------------------------------------------------------------

// Level t holds one (min, max) per aligned block of 16^(t+1) positions of the keys (the key view
// of the work area). An entry is only ever used for a block that lies wholly inside the range
// of the sort using it, so tasks on disjoint ranges never touch the same entry. Entries are
// recomputed on demand from their dirty flag: an exchange marks the blocks holding its two
// positions. A search costs O(log n) and a mark O(1) on average, so no input makes a sort
// quadratic: each exchange moves one entry to each side, O(n log n) of them in all.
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

// A scan longer than this inside a partition of at least BLOCK_MIN entries is finished from the
// summaries. Smaller partitions scan plainly: their cost is bounded by their size squared, and
// no partition reaching into them ever runs again, so their exchanges need no marks either.
const int LONG_SCAN = 32;

struct sorter {
  double *key;   // keys of the sort, at positions [first, end) of the whole key view
  int32_t *pos;  // their records, indexed like `key`
  ptrdiff_t first, end;
  blocks *b;
  bool active;  // summaries in use for this sort: exchanges mark them
};

const summary &get_summary(sorter &s, int t, ptrdiff_t e) {
  summary &x = s.b->sum[t][e];
  if (s.b->dirty[t][e]) {
    double lo, hi;
    if (t == 0) {
      const double *q = s.key + (e << SHIFT);
      lo = hi = q[0];
      for (int c = 1; c < FAN; c++) {
        lo = q[c] < lo ? q[c] : lo;
        hi = q[c] > hi ? q[c] : hi;
      }
    } else {
      const summary &f = get_summary(s, t - 1, e << SHIFT);
      lo = f.lo;
      hi = f.hi;
      for (int c = 1; c < FAN; c++) {
        const summary &g = get_summary(s, t - 1, (e << SHIFT) + c);
        lo = g.lo < lo ? g.lo : lo;
        hi = g.hi > hi ? g.hi : hi;
      }
    }
    x.lo = lo;
    x.hi = hi;
    s.b->dirty[t][e] = 0;
  }
  return x;
}

// Level k unit starting at `start`: an element for k = 0, else a block of level k-1.
inline bool unit_has_le(sorter &s, int k, ptrdiff_t start, double pivot) {
  if (k == 0) return s.key[start] <= pivot;
  return get_summary(s, k - 1, start >> (SHIFT * k)).lo <= pivot;
}
inline bool unit_has_ge(sorter &s, int k, ptrdiff_t start, double pivot) {
  if (k == 0) return s.key[start] >= pivot;
  return get_summary(s, k - 1, start >> (SHIFT * k)).hi >= pivot;
}
inline ptrdiff_t unit_size(int k) { return (ptrdiff_t)1 << (SHIFT * k); }

// The last position in [lo, hi] whose key is <= pivot; lo - 1 if none. Climbs from hi through
// ever larger aligned units, then descends into the first unit that holds one.
ptrdiff_t last_le(sorter &s, ptrdiff_t lo, ptrdiff_t hi, double pivot) {
  ptrdiff_t q = hi;  // q + 1 stays aligned to the current unit size
  int k = 0;
  for (; k < s.b->levels; k++) {
    ptrdiff_t size = unit_size(k), parent = unit_size(k + 1);
    for (; (q + 1) % parent != 0; q -= size) {
      ptrdiff_t start = q + 1 - size;
      if (start < lo) goto remainder;
      if (unit_has_le(s, k, start, pivot)) goto found;
    }
  }
remainder:
  for (; k >= 0; k--)
    for (ptrdiff_t size = unit_size(k); q - lo + 1 >= size; q -= size)
      if (unit_has_le(s, k, q + 1 - size, pivot)) goto found;
  return lo - 1;
found:
  for (ptrdiff_t start = q + 1 - unit_size(k); k > 0;) {
    k--;
    ptrdiff_t size = unit_size(k);
    int c = FAN - 1;
    while (!unit_has_le(s, k, start + c * size, pivot)) c--;
    start += c * size;
    if (k == 0) return start;
  }
  return q;
}

// The first position in [lo, hi] whose key is >= pivot; hi + 1 if none.
ptrdiff_t first_ge(sorter &s, ptrdiff_t lo, ptrdiff_t hi, double pivot) {
  ptrdiff_t q = lo;  // q stays aligned to the current unit size
  int k = 0;
  for (; k < s.b->levels; k++) {
    ptrdiff_t size = unit_size(k), parent = unit_size(k + 1);
    for (; q % parent != 0; q += size) {
      if (q + size - 1 > hi) goto remainder;
      if (unit_has_ge(s, k, q, pivot)) goto found;
    }
  }
remainder:
  for (; k >= 0; k--)
    for (ptrdiff_t size = unit_size(k); hi - q + 1 >= size; q += size)
      if (unit_has_ge(s, k, q, pivot)) goto found;
  return hi + 1;
found:
  for (ptrdiff_t start = q; k > 0;) {
    k--;
    ptrdiff_t size = unit_size(k);
    int c = 0;
    while (!unit_has_ge(s, k, start + c * size, pivot)) c++;
    start += c * size;
    if (k == 0) return start;
  }
  return q;
}

// Marks every summary entry wholly inside the sort's range as stale.
void activate(sorter &s) {
  s.active = true;
  for (int t = 0; t < s.b->levels; t++) {
    ptrdiff_t size = unit_size(t + 1);
    ptrdiff_t from = (s.first + size - 1) / size, to = s.end / size;
    if (from < to) memset(s.b->dirty[t] + from, 1, (size_t)(to - from));
  }
}

// A stale entry's enclosing entries are stale too (an entry is only cleaned by recomputing it
// from its own, cleaned, parts), so marking stops at the first entry already marked.
inline void mark(sorter &s, ptrdiff_t x) {
  for (int t = 0; t < s.b->levels; t++) {
    int sh = SHIFT * (t + 1);
    ptrdiff_t e = x >> sh, start = e << sh;
    if (start < s.first || start + ((ptrdiff_t)1 << sh) > s.end || s.b->dirty[t][e]) return;
    s.b->dirty[t][e] = 1;
  }
}

// Marks the entries holding positions [from, to].
inline void mark_span(sorter &s, ptrdiff_t from, ptrdiff_t to) {
  for (ptrdiff_t x = from; x <= to; x = (x | (FAN - 1)) + 1) mark(s, x);
}

// --- the exact sort -----------------------------------------------------------------------------

inline void exchange(sorter &s, ptrdiff_t i, ptrdiff_t j) {
  std::swap(s.key[i], s.key[j]);
  std::swap(s.pos[i], s.pos[j]);
}

// Hoare's partition with the first entry as pivot, step for step as in build.cpp.
ptrdiff_t partition_plain(sorter &s, ptrdiff_t lo, ptrdiff_t hi) {
  const double *k = s.key;
  double pivot = k[lo];
  ptrdiff_t i = lo - 1, j = hi + 1;
  for (;;) {
    do j--; while (k[j] > pivot);
    do i++; while (k[i] < pivot);
    if (i >= j) return j;
    exchange(s, i, j);
  }
}

inline void exchange_marked(sorter &s, ptrdiff_t i, ptrdiff_t j) {
  exchange(s, i, j);
  if (s.active) {
    mark(s, i);
    mark(s, j);
  }
}

// The same steps from the state after an exchange at (i, j), or from (lo-1, hi+1), with the
// pivot read before the first exchange moved it. A scan that runs long is finished by a summary
// search, which stops where the scan would have stopped.
ptrdiff_t partition_rest(sorter &s, ptrdiff_t lo, ptrdiff_t hi, double pivot, ptrdiff_t i,
                         ptrdiff_t j) {
  const double *k = s.key;
  for (;;) {
    int steps = 0;
    do j--; while (k[j] > pivot && ++steps < LONG_SCAN);
    if (k[j] > pivot) {
      if (!s.active) activate(s);
      j = last_le(s, lo, j - 1, pivot);  // the pivot's own entry, or the last exchanged one, stops it
    }
    steps = 0;
    do i++; while (k[i] < pivot && ++steps < LONG_SCAN);
    if (k[i] < pivot) {
      if (!s.active) activate(s);
      i = first_ge(s, i + 1, hi, pivot);
    }
    if (i >= j) return j;
    exchange_marked(s, i, j);
  }
}

// Hoare's partition again, its exchanges found a block at a time. The t-th exchange pairs the
// t-th entry from the left whose key is >= pivot with the t-th entry from the right whose key
// is <= pivot, as long as the first lies below the second. While both come from disjoint
// blocks of still untouched entries it always does, so the blocks' stoppers are collected
// without a branch on the keys and exchanged in pairs; near the middle the element-wise steps
// take over from the state after the last exchange. A block with no stopper is followed by a
// summary search for the next one, so long runs of keys on one side cost no scan.
const int BLOCK = 64;

ptrdiff_t partition_block(sorter &s, ptrdiff_t lo, ptrdiff_t hi) {
  const double *k = s.key;
  double pivot = k[lo];
  ptrdiff_t i = lo - 1, j = hi + 1;  // the last exchange
  ptrdiff_t l = lo, r = hi;          // entries [l, r] are untouched and unread
  unsigned char left[BLOCK], right[BLOCK];
  int nl = 0, ql = 0, nr = 0, qr = 0;  // queued stoppers: left[ql .. nl), right[qr .. nr)
  ptrdiff_t lbase = 0, rbase = 0;
  for (;;) {
    if (ql == nl) {
      if (r - l + 1 < BLOCK) break;
      nl = ql = 0;
      lbase = l;
      for (int t = 0; t < BLOCK; t++) {
        left[nl] = (unsigned char)t;
        nl += k[l + t] >= pivot;
      }
      l += BLOCK;
      if (nl == 0) {
        if (!s.active) activate(s);
        ptrdiff_t x = first_ge(s, l, r, pivot);
        if (x > r) break;
        l = x;
        continue;
      }
    }
    if (qr == nr) {
      if (r - l + 1 < BLOCK) break;
      nr = qr = 0;
      rbase = r;
      for (int t = 0; t < BLOCK; t++) {
        right[nr] = (unsigned char)t;
        nr += k[r - t] <= pivot;
      }
      r -= BLOCK;
      if (nr == 0) {
        if (!s.active) activate(s);
        ptrdiff_t x = last_le(s, l, r, pivot);
        if (x < l) break;
        r = x;
        continue;
      }
    }
    int num = std::min(nl - ql, nr - qr);
    for (int t = 0; t < num; t++) exchange(s, lbase + left[ql + t], rbase - right[qr + t]);
    i = lbase + left[ql + num - 1];
    j = rbase - right[qr + num - 1];
    if (s.active) {
      mark_span(s, lbase + left[ql], i);
      mark_span(s, j, rbase - right[qr]);
    }
    ql += num;
    qr += num;
  }
  return partition_rest(s, lo, hi, pivot, i, j);
}

// The order that the sort leaves a range of equal keys in: each partition exchanges the two
// ends pairwise towards the middle, which reverses the range, and splits it after its first
// ceil(n/2) entries. Only the record positions move; the keys are all alike.
void equal_sort(int32_t *pos, ptrdiff_t lo, ptrdiff_t hi) {
  while (lo < hi) {
    std::reverse(pos + lo, pos + hi + 1);
    ptrdiff_t c = (hi - lo + 2) / 2;
    equal_sort(pos, lo, lo + c - 1);
    lo += c;
  }
}

const ptrdiff_t BLOCK_MIN = 4 * BLOCK;

// Sorts the smaller part recursively and loops over the larger: the parts are disjoint, so the
// order among equal keys is the same as the two-way recursion gives. `below` and `above` bound
// the keys of [lo, hi] (earlier pivots); a part whose bounds meet holds equal keys only.
void exact_sort(sorter &s, ptrdiff_t lo, ptrdiff_t hi, double below, double above) {
  while (lo < hi) {
    if (below == above) {
      equal_sort(s.pos, lo, hi);
      return;
    }
    double pivot = s.key[lo];
    ptrdiff_t m = hi - lo + 1 >= BLOCK_MIN ? partition_block(s, lo, hi) : partition_plain(s, lo, hi);
    if (m - lo < hi - m) {
      exact_sort(s, lo, m, below, pivot);
      lo = m + 1;
      below = pivot;
    } else {
      exact_sort(s, m + 1, hi, pivot, above);
      hi = m;
      above = pivot;
    }
  }
}

// --- selection among distinct keys --------------------------------------------------------------

// An order-preserving image of a key's bits: unsigned comparison of the images agrees with the
// comparison of the keys (-0.0 taken as +0.0).
inline uint64_t key_order_bits(double v) {
  if (v == 0.0) v = 0.0;
  uint64_t u;
  memcpy(&u, &v, sizeof u);
  return u >> 63 ? ~u : u | ((uint64_t)1 << 63);
}

// Sorts a few keys by insertion.
void insertion_sort(double *key, int32_t *pos, ptrdiff_t n) {
  for (ptrdiff_t i = 1; i < n; i++) {
    double ki = key[i];
    int32_t pi = pos[i];
    ptrdiff_t j = i;
    for (; j > 0 && key[j - 1] > ki; j--) {
      key[j] = key[j - 1];
      pos[j] = pos[j - 1];
    }
    key[j] = ki;
    pos[j] = pi;
  }
}

// Rearranges key/pos [0, n) so that entry m holds the m-th smallest key, smaller keys before it
// and larger after. Keys are distinct, so the result sets are unique. The partition is
// Lomuto's without branches on the comparison, which random keys would mispredict half the time.
void select_distinct(double *key, int32_t *pos, ptrdiff_t n, ptrdiff_t m) {
  ptrdiff_t lo = 0, hi = n - 1;
  while (hi - lo >= 16) {
    ptrdiff_t mid = lo + (hi - lo) / 2;
    // Median of three to position hi.
    if (key[mid] < key[lo]) std::swap(key[mid], key[lo]), std::swap(pos[mid], pos[lo]);
    if (key[hi] < key[lo]) std::swap(key[hi], key[lo]), std::swap(pos[hi], pos[lo]);
    if (key[mid] < key[hi]) std::swap(key[mid], key[hi]), std::swap(pos[mid], pos[hi]);
    double pivot = key[hi];
    ptrdiff_t store = lo;
    for (ptrdiff_t i = lo; i < hi; i++) {
      double ki = key[i];
      int32_t pi = pos[i];
      ptrdiff_t less = ki < pivot;
      key[i] = key[store];
      pos[i] = pos[store];
      key[store] = ki;
      pos[store] = pi;
      store += less;
    }
    std::swap(key[store], key[hi]);
    std::swap(pos[store], pos[hi]);
    if (store == m) return;
    if (m < store) hi = store - 1;
    else lo = store + 1;
  }
  insertion_sort(key + lo, pos + lo, hi - lo + 1);
}

// --- the build's state and its parallel passes ---------------------------------------------------

// A subtree still to build: records [a, a+n) of buffer `buf`, pre-order position `slot`,
// split coordinate `dim`. `sorted_by` >= 0: the plain build would have these rows in their order
// on that coordinate (distinct there); -1: they already stand in the plain build's order.
struct task {
  ptrdiff_t a, n, slot;
  int dim, sorted_by, buf;
};

// The build's shared state.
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
  uint32_t *hist;          // duplicate detection: per piece and bucket, counts then offsets
  int bucket_bits;
  task *tasks;  // the top levels' subtrees: two arrays of task_cap
  int task_cap;
  int threads;  // the most this build uses
};

// The sort keys and record positions of range [a, a+n) in the work area.
inline double *keys_of(build &b, ptrdiff_t a) { return b.work + 2 * a; }
inline int32_t *pos_of(build &b, ptrdiff_t a, ptrdiff_t n) { return (int32_t *)(b.work + 2 * a + n); }

inline void copy_record(unsigned char *to, const unsigned char *from, size_t stride) {
  for (size_t w = 0; w < stride; w += 8) memcpy(to + w, from + w, 8);
}

// Pieces a pass over one range is cut into when it runs on several threads: a few per thread,
// so that a slow thread holds up little.
const int MAX_PIECES = 256;
inline int pieces_for(int threads) { return std::min(4 * threads, MAX_PIECES); }

// Where piece k of `pieces` starts in a range of n entries (64-bit products on 32-bit builds).
inline ptrdiff_t piece_start(ptrdiff_t n, int k, int pieces) {
  return (ptrdiff_t)((int64_t)n * k / pieces);
}

// Runs f(k, from, to) for every piece k of [a, a+n), on up to `threads` threads.
template <typename F>
void for_pieces(int threads, ptrdiff_t a, ptrdiff_t n, F f) {
  if (threads <= 1) {
    f(0, a, a + n);
    return;
  }
  int pieces = pieces_for(threads);
  auto run = [&](int k) { f(k, a + piece_start(n, k, pieces), a + piece_start(n, k + 1, pieces)); };
  run_tasks(threads, pieces, run);
}

// Threads worth using on `n` units of work, each thread taking at least `least` of them.
// Starting and joining a thread costs tens of microseconds (hundreds on a busy machine), so
// a single pass over a range (a few nanoseconds an entry) is shared only when it is long,
// a sort of it (some hundred nanoseconds an entry) sooner, and whole subtrees sooner still.
const ptrdiff_t PASS_ROWS = 65536, SORT_ROWS = 16384, TREE_ROWS = 4096;
inline int threads_for(int threads, ptrdiff_t n, ptrdiff_t least) {
  ptrdiff_t most = n / least;
  return most < 1 ? 1 : (most < threads ? (int)most : threads);
}

// Parts of the parallel exact sort: the top partitions run on the calling thread until the
// parts are small enough to share out; each part is then sorted on its own, with the summary
// state it inherits (entries wholly inside a part stay exact, since only that part changes
// them).
struct part {
  ptrdiff_t lo, hi;
  double below, above;
};

void exact_sort_parts(sorter &s, ptrdiff_t lo, ptrdiff_t hi, int threads);

// Keys already in non-decreasing order. The first partition then finds its pivot's run of
// equal keys at the front, exchanges within that run exactly as it would in the run alone,
// and leaves the rest of the run, still followed by the larger keys, on the right; so by
// induction the sort treats each run as an all-equal range of its own.
bool sort_if_ascending(sorter &s, ptrdiff_t lo, ptrdiff_t hi) {
  const double *k = s.key;
  for (ptrdiff_t x = lo + 1; x <= hi; x++)
    if (k[x] < k[x - 1]) return false;
  for (ptrdiff_t x = lo; x <= hi;) {
    ptrdiff_t y = x;
    while (y < hi && k[y + 1] == k[x]) y++;
    equal_sort(s.pos, x, y);
    x = y + 1;
  }
  return true;
}

// Sorts key/pos [0, n) by key, keys distinct (+0.0 and -0.0 never both present), so that any
// sort gives the one order: a radix sort on the keys' bits made order-preserving, 8 bits a
// pass, passes on bytes all keys share skipped. `spare` holds 12 n bytes. Only `pos` is left
// meaningful.
void sort_distinct(double *key, int32_t *pos, ptrdiff_t n, unsigned char *spare) {
  if (n < 64) {
    insertion_sort(key, pos, n);
    return;
  }
  // The images overwrite the keys; both areas are accessed bytewise, as neither holds
  // uint64_t objects.
  unsigned char *u = (unsigned char *)key, *u2 = spare;
  int32_t *p = pos, *p2 = (int32_t *)(spare + 8 * (size_t)n);
  size_t count[8][256];
  memset(count, 0, sizeof count);
  for (ptrdiff_t k = 0; k < n; k++) {
    uint64_t x = key_order_bits(key[k]);
    memcpy(u + 8 * k, &x, 8);
    for (int d = 0; d < 8; d++) count[d][(x >> (8 * d)) & 255]++;
  }
  for (int d = 0; d < 8; d++) {
    uint64_t first;
    memcpy(&first, u, 8);
    if (count[d][(first >> (8 * d)) & 255] == (size_t)n) continue;  // one byte value: no move
    size_t at[256], sum = 0;
    for (int v = 0; v < 256; v++) {
      at[v] = sum;
      sum += count[d][v];
    }
    for (ptrdiff_t k = 0; k < n; k++) {
      uint64_t x;
      memcpy(&x, u + 8 * k, 8);
      size_t q = at[(x >> (8 * d)) & 255]++;
      memcpy(u2 + 8 * q, &x, 8);
      p2[q] = p[k];
    }
    std::swap(u, u2);
    std::swap(p, p2);
  }
  if (p != pos) memcpy(pos, p, sizeof(int32_t) * (size_t)n);
}

// The exact sort of one node's range.
void exact_sort_par(sorter &s, ptrdiff_t lo, ptrdiff_t hi, int threads) {
  if (sort_if_ascending(s, lo, hi)) return;
  threads = threads_for(threads, hi - lo + 1, SORT_ROWS);
  if (threads <= 1) exact_sort(s, lo, hi, -INFINITY, INFINITY);
  else exact_sort_parts(s, lo, hi, threads);
}

__attribute__((noinline)) void exact_sort_parts(sorter &s, ptrdiff_t lo, ptrdiff_t hi, int threads) {
  part parts[MAX_PIECES];
  int count = 1, cap = pieces_for(threads);
  parts[0] = part{lo, hi, -INFINITY, INFINITY};
  ptrdiff_t target = (hi - lo + 1) / cap;
  while (count < cap) {
    int big = -1;
    for (int k = 0; k < count; k++)
      if (parts[k].below != parts[k].above && parts[k].hi - parts[k].lo + 1 > target &&
          (big < 0 || parts[k].hi - parts[k].lo > parts[big].hi - parts[big].lo))
        big = k;
    if (big < 0) break;
    part p = parts[big];
    double pivot = s.key[p.lo];
    ptrdiff_t m = partition_block(s, p.lo, p.hi);
    parts[big] = part{p.lo, m, p.below, pivot};
    parts[count++] = part{m + 1, p.hi, pivot, p.above};
  }
  auto sort_part = [&](int k) {
    sorter own = {s.key, s.pos, parts[k].lo, parts[k].hi + 1, s.b, s.active};
    exact_sort(own, parts[k].lo, parts[k].hi, parts[k].below, parts[k].above);
  };
  run_tasks(threads, count, sort_part);
}

// --- duplicate detection ------------------------------------------------------------------------

// Bits of a key with -0.0 read as +0.0, since the two compare equal.
inline uint64_t key_bits(double v) {
  if (v == 0.0) v = 0.0;
  uint64_t u;
  memcpy(&u, &v, sizeof u);
  return u;
}

inline uint64_t hash_bits(uint64_t u) { return u * 0x9E3779B97F4A7C15ull; }

// A key's bits and its record, during duplicate detection.
struct keyed {
  uint64_t bits;
  int32_t rec;
};

// Flags, for coordinate c, every record whose key occurs more than once (+0.0 and -0.0 count as
// one key). The keys are first sent to buckets by the top bits of their hash (the second record
// buffer, unused yet, holds them), so that each bucket is then checked with a hash table small
// enough to stay in cache (in the bucket's stretch of the work area), and buckets can be
// checked in parallel.
inline int bucket_of(const build &b, double v) {
  return b.bucket_bits == 0 ? 0 : (int)(hash_bits(key_bits(v)) >> (64 - b.bucket_bits));
}

// `pieces` pieces of the records, each on a thread of its own, counted their keys on c per
// bucket while the records were gathered: hist + (c * pieces + k) * buckets for piece k.
void flag_duplicates(build &b, int c, int pieces) {
  const layout &l = b.lay;
  unsigned char *rec = b.rec[0];
  keyed *sorted = (keyed *)b.rec[1];
  const int buckets = 1 << b.bucket_bits, threads = pieces;
  uint32_t *hist = b.hist + (size_t)c * pieces * buckets;
  auto piece_range = [&](int k, ptrdiff_t *from, ptrdiff_t *to) {
    *from = piece_start(b.count, k, pieces);
    *to = piece_start(b.count, k + 1, pieces);
  };
  // Offsets: bucket by bucket, and within a bucket piece by piece.
  uint32_t total = 0;
  for (int q = 0; q < buckets; q++)
    for (int k = 0; k < pieces; k++) {
      uint32_t n = hist[(size_t)k * buckets + q];
      hist[(size_t)k * buckets + q] = total;
      total += n;
    }
  auto scatter_piece = [&](int k) {
    uint32_t *h = hist + (size_t)k * buckets;
    ptrdiff_t from, to;
    piece_range(k, &from, &to);
    // The keys straight from the host's column: a third of the bytes a record holds.
    const double *column = b.points + (ptrdiff_t)c * b.stride;
    for (ptrdiff_t x = from; x < to; x++) {
      double v = column[b.index[x]];
      sorted[h[bucket_of(b, v)]++] = keyed{key_bits(v), (int32_t)x};
    }
  };
  run_tasks(threads, pieces, scatter_piece);
  // After the scatter, the last piece's offset of bucket q is where bucket q + 1 starts.
  uint32_t *ends = hist + (size_t)(pieces - 1) * buckets;
  auto check_bucket = [&](int q) {
    size_t start = q == 0 ? 0 : ends[q - 1], n = ends[q] - start;
    if (n < 2) return;
    // Slots hold 1 + the entry's place in the bucket, 0 when free; 2n <= slots <= 4n, so the
    // table fits the bucket's 16 bytes a position of the work area.
    size_t slots = 2;
    int slot_bits = 1;
    while (slots < 2 * n) slots *= 2, slot_bits++;
    uint32_t *table = (uint32_t *)(b.work + 2 * start);
    memset(table, 0, sizeof(uint32_t) * slots);
    const keyed *e = sorted + start;
    bool dup = false;
    uint32_t bit = 1u << (c & 31);
    for (size_t x = 0; x < n; x++) {
      // The bits below the bucket's: a product's low bits are zero wherever the key's are.
      size_t at = (size_t)((hash_bits(e[x].bits) << b.bucket_bits) >> (64 - slot_bits));
      for (; table[at] != 0; at = (at + 1) & (slots - 1)) {
        const keyed &y = e[table[at] - 1];
        if (y.bits != e[x].bits) continue;
        flags_of(rec, l, y.rec)[c >> 5] |= bit;
        flags_of(rec, l, e[x].rec)[c >> 5] |= bit;
        dup = true;
        break;
      }
      if (table[at] == 0) table[at] = (uint32_t)(x + 1);
    }
    if (dup) __atomic_store_n(&b.col_dup[c], (unsigned char)1, __ATOMIC_RELAXED);
  };
  run_tasks(threads, buckets, check_bucket);
}

// --- one node -----------------------------------------------------------------------------------

// Whether the keys on c of records [a, a+n) of src are all distinct. Few flagged records are
// compared exactly (in the range of the other buffer, free at this point); many are taken to tie.
bool range_distinct(build &b, unsigned char *src, unsigned char *dst, ptrdiff_t a, ptrdiff_t n,
                    int c) {
  if (!b.col_dup[c]) return true;
  ptrdiff_t limit = n / 8, f = 0;
  kpair *keys = (kpair *)(dst + (size_t)a * b.lay.stride);
  for (ptrdiff_t k = a; k < a + n; k++) {
    if (!flagged(src, b.lay, k, c)) continue;
    if (f == limit) return false;
    keys[f++] = kpair{coords(src, b.lay, k)[c], 0};
  }
  std::sort(keys, keys + f, key_less);
  for (ptrdiff_t k = 1; k < f; k++)
    if (keys[k].key == keys[k - 1].key) return false;
  return true;
}

void emit(build &b, unsigned char *src, ptrdiff_t from, ptrdiff_t slot, ptrdiff_t pos, int dim,
          ptrdiff_t n) {
  const layout &l = b.lay;
  node *x = &b.slots[slot];
  double *v = b.values + slot * l.dims;
  memcpy(v, coords(src, l, from), sizeof(double) * (size_t)l.dims);
  int row = *row_of(src, l, from);
  x->value = v;
  x->dim = dim;
  x->idx = (unsigned int)row;
  ptrdiff_t m = n / 2;
  x->left = n >= 2 ? &b.slots[slot + 1] : NULL;
  x->right = n - m >= 2 ? &b.slots[slot + 1 + m] : NULL;
  b.index[pos] = row;
}

// Ranges at least this long split distinct keys in one pass: two keys drawn from a sample
// bracket the median, records below and above go straight to their side, and only those in
// between are gathered and selected. The sample size is about 4 sqrt(n), the bracket four
// standard deviations of the median's rank in it wide, so it misses (and the range is split
// the general way) about once in 10^4 ranges. Within a side the records' order is of no
// consequence: the children see their rows as a set.
const ptrdiff_t SAMPLED_MIN = 8192;

struct bracket {
  double below, above;
  int dim;
};

// Sends the records [from, to) of src below the bracket to dst from `front` up, those above it
// from `back` down, and lists those within it at key/pos from `mid` on. Returns how many went
// below and how many within.
struct shares {
  ptrdiff_t below, within;
};

shares scatter(const layout &l, const bracket &br, unsigned char *src, unsigned char *dst,
               ptrdiff_t from, ptrdiff_t to, ptrdiff_t front, ptrdiff_t back, ptrdiff_t mid,
               double *key, int32_t *pos) {
  unsigned char *f = dst + (size_t)front * l.stride, *bk = dst + (size_t)back * l.stride;
  ptrdiff_t first_mid = mid;
  for (ptrdiff_t k = from; k < to; k++) {
    unsigned char *rec = src + (size_t)k * l.stride;
    double v = ((const double *)rec)[br.dim];
    uintptr_t left = v < br.below, side = left | (uintptr_t)(v > br.above) << 1;
    // Both tests are kept as values (the empty asm hides their origin), so the compiler cannot
    // turn them back into a branch on one test alone, which random keys would mispredict.
    __asm__("" : "+r"(side));
    if (__builtin_expect(side == 0, 0)) {  // within the bracket: rare, so well predicted
      key[mid] = v;
      pos[mid++] = (int32_t)k;
      continue;
    }
    uintptr_t mask = (uintptr_t)0 - left;
    unsigned char *to_rec = (unsigned char *)(((uintptr_t)f & mask) | ((uintptr_t)bk & ~mask));
    copy_record(to_rec, rec, l.stride);
    f += l.stride & mask;
    bk -= l.stride & ~mask;
  }
  return shares{(ptrdiff_t)((size_t)(f - dst) / l.stride) - front, mid - first_mid};
}

// Not inlined into the recursion of build_subtree: its per-piece arrays would sit in every frame.
__attribute__((noinline)) bool split_sampled(build &b, const task &t, unsigned char *src,
                                             unsigned char *dst, int threads) {
  const layout &l = b.lay;
  ptrdiff_t a = t.a, n = t.n, m = n / 2;
  ptrdiff_t samples = 4;
  while ((int64_t)samples * samples < 16 * (int64_t)n) samples *= 2;
  double *key = keys_of(b, a);
  int32_t *pos = pos_of(b, a, n);
  for (ptrdiff_t k = 0; k < samples; k++)
    key[k] = coords(src, l, a + (ptrdiff_t)((int64_t)k * n / samples))[t.dim];
  std::sort(key, key + samples);
  ptrdiff_t r = (ptrdiff_t)((int64_t)m * samples / n), g = 2 * (ptrdiff_t)sqrt((double)samples) + 2;
  bracket br = {r - g >= 0 ? key[r - g] : -INFINITY, r + g < samples ? key[r + g] : INFINITY,
                t.dim};
  ptrdiff_t lows = 0, mids = 0;
  threads = threads_for(threads, n, PASS_ROWS);
  if (threads <= 1) {
    shares sh = scatter(l, br, src, dst, a, a + n, a, a + n - 1, 0, key, pos);
    lows = sh.below;
    mids = sh.within;
  } else {
    // Count each piece's share first, so every piece knows where its records go.
    ptrdiff_t below[MAX_PIECES], within[MAX_PIECES], above[MAX_PIECES];
    for_pieces(threads, a, n, [&](int k, ptrdiff_t from, ptrdiff_t to) {
      ptrdiff_t lo = 0, hi = 0;
      for (ptrdiff_t x = from; x < to; x++) {
        double v = coords(src, l, x)[t.dim];
        lo += v < br.below;
        hi += v > br.above;
      }
      below[k] = lo;
      above[k] = hi;
      within[k] = to - from - lo - hi;
    });
    ptrdiff_t front[MAX_PIECES], back[MAX_PIECES], mid[MAX_PIECES], highs = 0;
    for (int k = 0; k < pieces_for(threads); k++) {
      front[k] = a + lows;
      back[k] = a + n - 1 - highs;
      mid[k] = mids;
      lows += below[k];
      highs += above[k];
      mids += within[k];
    }
    for_pieces(threads, a, n, [&](int k, ptrdiff_t from, ptrdiff_t to) {
      scatter(l, br, src, dst, from, to, front[k], back[k], mid[k], key, pos);
    });
  }
  if (m < lows || m >= lows + mids) return false;
  select_distinct(key, pos, mids, m - lows);
  emit(b, src, pos[m - lows], t.slot, a + m, t.dim, n);
  for (ptrdiff_t k = 0; k < mids; k++)
    if (k != m - lows)
      copy_record(dst + (size_t)(a + lows + k) * l.stride, src + (size_t)pos[k] * l.stride, l.stride);
  return true;
}

// Splits one node, with up to `share` threads for its passes: writes its record, leaves its
// two sides in the other buffer in the order the plain build leaves them (or a state from
// which that order follows), and returns the children.
void split(build &b, const task &t, task *left, task *right, int share) {
  const layout &l = b.lay;
  unsigned char *src = b.rec[t.buf], *dst = b.rec[t.buf ^ 1];
  ptrdiff_t a = t.a, n = t.n, m = n / 2;
  int threads = threads_for(share, n, PASS_ROWS);
  bool distinct = range_distinct(b, src, dst, a, n, t.dim);
  if (!distinct || n < SAMPLED_MIN || !split_sampled(b, t, src, dst, threads)) {
    double *key = keys_of(b, a);
    int32_t *pos = pos_of(b, a, n);
    sorter s = {b.work, pos - 2 * a, 2 * a, 2 * a + n, &b.sums, false};
    // Distinct on sorted_by: any sort of the rows by it gives the order the plain build has.
    bool restore = !distinct && t.sorted_by >= 0;
    int first = restore ? t.sorted_by : t.dim;
    for_pieces(threads, 0, n, [&](int, ptrdiff_t from, ptrdiff_t to) {
      for (ptrdiff_t k = from; k < to; k++) {
        key[k] = coords(src, l, a + k)[first];
        pos[k] = (int32_t)(a + k);
      }
    });
    if (restore) {
      sort_distinct(key, pos, n, dst + (size_t)a * l.stride);
      for_pieces(threads, 0, n, [&](int, ptrdiff_t from, ptrdiff_t to) {
        for (ptrdiff_t k = from; k < to; k++) key[k] = coords(src, l, pos[k])[t.dim];
      });
      s.active = false;
    }
    if (distinct) select_distinct(key, pos, n, m);
    else exact_sort_par(s, 2 * a, 2 * a + n - 1, share);
    emit(b, src, pos[m], t.slot, a + m, t.dim, n);
    for_pieces(threads, 0, n, [&](int, ptrdiff_t from, ptrdiff_t to) {
      for (ptrdiff_t k = from; k < to; k++)
        if (k != m) copy_record(dst + (size_t)(a + k) * l.stride, src + (size_t)pos[k] * l.stride, l.stride);
    });
  }
  int child = (t.dim + 1) % l.dims;
  int sorted_by = distinct ? t.dim : -1;
  *left = task{a, m, t.slot + 1, child, sorted_by, t.buf ^ 1};
  *right = task{a + m + 1, n - m - 1, t.slot + 1 + m, child, sorted_by, t.buf ^ 1};
}

void build_subtree(build &b, const task &t) {
  if (t.n == 1) {
    emit(b, b.rec[t.buf], t.a, t.slot, t.a, t.dim, 1);
    return;
  }
  task left, right;
  split(b, t, &left, &right, 1);
  build_subtree(b, left);
  if (right.n > 0) build_subtree(b, right);
}

// The top levels one level at a time, each node's passes shared among the threads while there
// are fewer nodes than threads, then whole nodes as tasks; once there are a few subtrees per
// thread, each is built as one task. Every task writes only its own ranges.
void build_tree(build &b, const task &root, int threads) {
  if (threads <= 1) {
    build_subtree(b, root);
    return;
  }
  task *level = b.tasks, *next = b.tasks + b.task_cap;
  int count = 1;
  level[0] = root;
  while (count < 4 * threads) {
    int share = threads / count;
    auto one = [&](int k) {
      if (level[k].n == 1) {
        next[2 * k] = level[k];
        next[2 * k + 1].n = 0;
      } else {
        split(b, level[k], &next[2 * k], &next[2 * k + 1], share > 1 ? share : 1);
      }
    };
    run_tasks(std::min(count, threads), count, one);
    int kept = 0;
    for (int k = 0; k < 2 * count; k++)
      if (next[k].n > 0) next[kept++] = next[k];
    std::swap(level, next);
    bool more = false;
    for (int k = 0; k < kept; k++) more |= level[k].n > 1;
    count = kept;
    if (!more) break;
  }
  auto whole = [&](int k) { build_subtree(b, level[k]); };
  run_tasks(threads, count, whole);
}

// --- scratch ------------------------------------------------------------------------------------

// count * size, or 0 when it does not fit a size_t.
size_t bytes_for(size_t count, size_t size) {
  return size != 0 && count > (size_t)-1 / size ? 0 : count * size;
}

// Fresh blocks are mapped a page at a time on first touch; for blocks of many megabytes the
// faults cost as much as the work, so large pages are asked for (a hint, ignored where the
// system does not offer them).
void prefer_large_pages(void *block, size_t bytes) {
  if (block == NULL || bytes < ((size_t)4 << 20)) return;
  advise_large_pages(block, bytes);
}

void *alloc_bytes(size_t count, size_t size) {
  size_t n = bytes_for(count, size);
  void *block = n == 0 ? NULL : malloc(n);
  prefer_large_pages(block, n);
  return block;
}

void free_scratch(build &b) {
  free(b.tasks);
  free(b.rec[0]);
  free(b.rec[1]);
  free(b.work);
  for (int t = 0; t < b.sums.levels; t++) {
    free(b.sums.sum[t]);
    free(b.sums.dirty[t]);
  }
  free(b.col_dup);
  free(b.hist);
}

bool alloc_scratch(build &b) {
  size_t count = (size_t)b.count;
  b.rec[0] = (unsigned char *)alloc_bytes(count, b.lay.stride);
  b.rec[1] = (unsigned char *)alloc_bytes(count, b.lay.stride);
  b.work = (double *)alloc_bytes(count, 2 * sizeof(double));
  b.col_dup = (unsigned char *)calloc((size_t)b.dims, 1);
  // Buckets of about 4096 keys for duplicate detection.
  // Buckets of about 4096 keys (larger ones past 2^24 rows, which still fit a cache level);
  // counts for every coordinate and gathering thread.
  b.bucket_bits = 0;
  while (b.bucket_bits < 12 && ((size_t)4096 << b.bucket_bits) < count) b.bucket_bits++;
  b.hist = (uint32_t *)alloc_bytes((size_t)b.threads * (size_t)b.dims << b.bucket_bits, 4);
  bool ok = b.rec[0] && b.rec[1] && b.work && b.col_dup && b.hist;
  // The summaries cover the key view of the work area, two doubles a position.
  b.sums.levels = 0;
  while (ok && b.sums.levels < MAX_LEVELS && unit_size(b.sums.levels) < 2 * (ptrdiff_t)count) {
    int t = b.sums.levels;
    size_t entries = (2 * count + (size_t)unit_size(t + 1) - 1) / (size_t)unit_size(t + 1);
    b.sums.sum[t] = (summary *)alloc_bytes(entries, sizeof(summary));
    b.sums.dirty[t] = (unsigned char *)alloc_bytes(entries, 1);
    b.sums.levels++;
    ok = b.sums.sum[t] && b.sums.dirty[t];
  }
  return ok;
}

}  // namespace

int build_kdtree_fast(const double *points, int stride, int dims, int *index, int count, int dim,
                      node *slots, double *values) {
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
  b.task_cap = 8 * threads + 2;
  b.tasks = (task *)alloc_bytes(2 * (size_t)b.task_cap, sizeof(task));
  if (b.tasks == NULL || !alloc_scratch(b)) {
    free_scratch(b);
    return KD_NOMEM;
  }
  prefer_large_pages(slots, (size_t)count * sizeof(node));
  prefer_large_pages(values, (size_t)count * (size_t)dims * sizeof(double));
  const layout &l = b.lay;
  // The records, in index order; each piece also counts its keys per duplicate bucket.
  const int pieces = threads_for(threads, count, PASS_ROWS), buckets = 1 << b.bucket_bits;
  bool nan[MAX_PIECES] = {false};
  auto gather = [&](int piece) {
    ptrdiff_t from = piece_start(count, piece, pieces), to = piece_start(count, piece + 1, pieces);
    uint32_t *hist = b.hist + (size_t)piece * buckets;
    size_t column = (size_t)pieces * buckets;
    for (int c = 0; c < dims; c++) memset(hist + c * column, 0, sizeof(uint32_t) * (size_t)buckets);
    bool seen = false;
    for (ptrdiff_t k = from; k < to; k++) {
      double *v = coords(b.rec[0], l, k);
      for (int c = 0; c < dims; c++) {
        v[c] = points[(ptrdiff_t)c * stride + index[k]];
        seen |= isnan(v[c]);
        hist[c * column + bucket_of(b, v[c])]++;
      }
      *row_of(b.rec[0], l, k) = index[k];
      memset(flags_of(b.rec[0], l, k), 0, 4 * (size_t)l.flag_words);
    }
    nan[piece] = seen;
  };
  run_tasks(pieces, pieces, gather);
  if (std::find(nan, nan + MAX_PIECES, true) != nan + MAX_PIECES) {
    // NaN defeats every comparison-based shortcut; such trees take the literal steps.
    free_scratch(b);
    build_kdtree_core(points, stride, dims, index, count, dim, slots, values);
    return KD_OK;
  }
  for (int c = 0; c < dims; c++) flag_duplicates(b, c, pieces);
  build_tree(b, task{0, count, 0, dim, -1, 0}, threads);
  free_scratch(b);
  return KD_OK;
}
