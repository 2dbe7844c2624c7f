// Fast construction of the tree that build_kdtree_core builds: the same records, the same
// pre-order, the same index array afterwards, for every input without NaN.
//
// The plain build fully sorts each node's range with a first-entry-pivot Hoare quicksort. Its
// result is fixed by two things only: the node's row (the one at position n/2 of the sort) and
// the order each side is left in, which is the next node's input order. Where a range's keys are
// all distinct, the sorted order is unique, so a selection gives the same node and the same two
// sets, and each child's input order is just its rows sorted by the parent's key; it is only
// needed if the child must run the exact sort. Where keys tie, the exact exchange sequence
// decides which equal key goes where, so such ranges run that very sort (on gathered keys, with
// long scans answered from lazily kept block minima and maxima).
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

// Level t holds one (min, max) per aligned block of 16^(t+1) positions of the pair array. An
// entry is only ever used for a block that lies wholly inside the range of the sort using it,
// so tasks on disjoint ranges never touch the same entry. Entries are recomputed on demand
// from their dirty flag: an exchange marks the blocks holding its two positions.
const int SHIFT = 4;
const int FAN = 1 << SHIFT;
const int MAX_LEVELS = 8;  // 16^8 = 2^32 positions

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
  for (ptrdiff_t i = lo + 1; i <= hi; i++) {
    double ki = key[i];
    int32_t pi = pos[i];
    ptrdiff_t j = i;
    for (; j > lo && key[j - 1] > ki; j--) {
      key[j] = key[j - 1];
      pos[j] = pos[j - 1];
    }
    key[j] = ki;
    pos[j] = pi;
  }
}

// --- duplicate detection ------------------------------------------------------------------------

// Bits of a key with -0.0 read as +0.0, since the two compare equal.
inline uint64_t key_bits(double v) {
  if (v == 0.0) v = 0.0;
  uint64_t u;
  memcpy(&u, &v, sizeof u);
  return u;
}

// The build's shared state.
struct build {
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
  uint64_t *bits[2];       // duplicate detection: seen, and seen twice
  int hash_shift;
};

// The sort keys and record positions of range [a, a+n) in the work area.
inline double *keys_of(build &b, ptrdiff_t a) { return b.work + 2 * a; }
inline int32_t *pos_of(build &b, ptrdiff_t a, ptrdiff_t n) { return (int32_t *)(b.work + 2 * a + n); }

inline void copy_record(unsigned char *to, const unsigned char *from, size_t stride) {
  for (size_t w = 0; w < stride; w += 8) memcpy(to + w, from + w, 8);
}

// Flags, for coordinate c, every record whose key may occur more than once: a key whose hash
// bucket holds several keys is a candidate, and candidates are compared exactly unless they
// are so many that the column is plainly full of repeats (then all stay flagged). Flags only
// have to err on the side of "may repeat": a flagged range runs the exact sort. The second
// record buffer, unused yet, holds the candidates.
void flag_duplicates(build &b, int c) {
  const layout &l = b.lay;
  unsigned char *rec = b.rec[0];
  kpair *cand = (kpair *)b.rec[1];
  size_t words = ((size_t)1 << (64 - b.hash_shift)) / 64;
  memset(b.bits[0], 0, words * 8);
  memset(b.bits[1], 0, words * 8);
  const uint64_t mul = 0x9E3779B97F4A7C15ull;
  for (ptrdiff_t k = 0; k < b.count; k++) {
    uint64_t h = (key_bits(coords(rec, l, k)[c]) * mul) >> b.hash_shift;
    uint64_t bit = (uint64_t)1 << (h & 63);
    if (b.bits[0][h >> 6] & bit) b.bits[1][h >> 6] |= bit;
    b.bits[0][h >> 6] |= bit;
  }
  ptrdiff_t n = 0;
  for (ptrdiff_t k = 0; k < b.count; k++) {
    double v = coords(rec, l, k)[c];
    uint64_t h = (key_bits(v) * mul) >> b.hash_shift;
    if ((b.bits[1][h >> 6] >> (h & 63)) & 1u) cand[n++] = kpair{v, (int32_t)k};
  }
  uint32_t bit = 1u << (c & 31);
  if (n > b.count / 4) {
    b.col_dup[c] = 1;
    for (ptrdiff_t k = 0; k < n; k++) flags_of(rec, l, cand[k].pos)[c >> 5] |= bit;
    return;
  }
  std::sort(cand, cand + n, key_less);
  for (ptrdiff_t k = 0; k < n;) {
    ptrdiff_t e = k + 1;
    while (e < n && cand[e].key == cand[k].key) e++;
    if (e - k > 1) {
      b.col_dup[c] = 1;
      for (ptrdiff_t x = k; x < e; x++) flags_of(rec, l, cand[x].pos)[c >> 5] |= bit;
    }
    k = e;
  }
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

// A subtree still to build: records [a, a+n) of buffer `buf`, pre-order position `slot`,
// split coordinate `dim`. `sorted_by` >= 0: the plain build would have these rows in their order
// on that coordinate (distinct there); -1: they already stand in the plain build's order.
struct task {
  ptrdiff_t a, n, slot;
  int dim, sorted_by, buf;
};

// Ranges at least this long split distinct keys in one pass: two keys drawn from a sample
// bracket the median, records below and above go straight to their side, and only those in
// between are gathered and selected. The sample size is about 4 sqrt(n), the bracket four
// standard deviations of the median's rank in it wide, so it misses (and the range is split
// the general way) about once in 10^4 ranges.
const ptrdiff_t SAMPLED_MIN = 8192;

bool split_sampled(build &b, const task &t, unsigned char *src, unsigned char *dst) {
  const layout &l = b.lay;
  ptrdiff_t a = t.a, n = t.n, m = n / 2;
  ptrdiff_t samples = 4;
  while (samples * samples < 16 * n) samples *= 2;
  double *key = keys_of(b, a);
  for (ptrdiff_t k = 0; k < samples; k++) key[k] = coords(src, l, a + (k * n) / samples)[t.dim];
  std::sort(key, key + samples);
  ptrdiff_t r = (m * samples) / n, g = 2 * (ptrdiff_t)sqrt((double)samples) + 2;
  double below = r - g >= 0 ? key[r - g] : -INFINITY;
  double above = r + g < samples ? key[r + g] : INFINITY;
  int32_t *pos = pos_of(b, a, n);
  unsigned char *front = dst + (size_t)a * l.stride, *back = dst + (size_t)(a + n - 1) * l.stride;
  ptrdiff_t mid = 0;
  for (ptrdiff_t k = a; k < a + n; k++) {
    unsigned char *from = src + (size_t)k * l.stride;
    double v = ((const double *)from)[t.dim];
    bool left = v < below, right = v > above;
    if (!left && !right) {
      key[mid] = v;
      pos[mid++] = (int32_t)k;
      continue;
    }
    unsigned char *to = left ? front : back;
    copy_record(to, from, l.stride);
    front += left ? l.stride : 0;
    back -= left ? 0 : l.stride;
  }
  ptrdiff_t lows = (front - dst) / (ptrdiff_t)l.stride - a;
  if (m < lows || m >= lows + mid) return false;
  select_distinct(key, pos, mid, m - lows);
  emit(b, src, pos[m - lows], t.slot, a + m, t.dim, n);
  for (ptrdiff_t k = 0; k < mid; k++)
    if (k != m - lows)
      copy_record(dst + (size_t)(a + lows + k) * l.stride, src + (size_t)pos[k] * l.stride, l.stride);
  return true;
}

// Splits one node: writes its record, leaves its two sides in the other buffer in the order the
// plain build leaves them (or a state from which that order follows), and returns the children.
void split(build &b, const task &t, task *left, task *right) {
  const layout &l = b.lay;
  unsigned char *src = b.rec[t.buf], *dst = b.rec[t.buf ^ 1];
  ptrdiff_t a = t.a, n = t.n, m = n / 2;
  bool distinct = range_distinct(b, src, dst, a, n, t.dim);
  if (!distinct || n < SAMPLED_MIN || !split_sampled(b, t, src, dst)) {
    double *key = keys_of(b, a);
    int32_t *pos = pos_of(b, a, n);
    if (!distinct && t.sorted_by >= 0) {
      // Distinct on sorted_by: any sort gives the order the plain build has.
      kpair *p = (kpair *)(dst + (size_t)a * l.stride);
      for (ptrdiff_t k = 0; k < n; k++)
        p[k] = kpair{coords(src, l, a + k)[t.sorted_by], (int32_t)(a + k)};
      std::sort(p, p + n, key_less);
      for (ptrdiff_t k = 0; k < n; k++) {
        pos[k] = p[k].pos;
        key[k] = coords(src, l, p[k].pos)[t.dim];
      }
    } else {
      for (ptrdiff_t k = 0; k < n; k++) {
        key[k] = coords(src, l, a + k)[t.dim];
        pos[k] = (int32_t)(a + k);
      }
    }
    if (distinct) {
      select_distinct(key, pos, n, m);
    } else {
      sorter s = {b.work, pos - 2 * a, 2 * a, 2 * a + n, &b.sums, false};
      exact_sort(s, 2 * a, 2 * a + n - 1, -INFINITY, INFINITY);
    }
    emit(b, src, pos[m], t.slot, a + m, t.dim, n);
    for (ptrdiff_t k = 0; k < n; k++)
      if (k != m) copy_record(dst + (size_t)(a + k) * l.stride, src + (size_t)pos[k] * l.stride, l.stride);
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
  split(b, t, &left, &right);
  build_subtree(b, left);
  if (right.n > 0) build_subtree(b, right);
}

// --- scratch ------------------------------------------------------------------------------------

// count * size, or 0 when it does not fit a size_t.
size_t bytes_for(size_t count, size_t size) {
  return size != 0 && count > (size_t)-1 / size ? 0 : count * size;
}

void *alloc_bytes(size_t count, size_t size) {
  size_t n = bytes_for(count, size);
  return n == 0 ? NULL : malloc(n);
}

void free_scratch(build &b) {
  free(b.rec[0]);
  free(b.rec[1]);
  free(b.work);
  for (int t = 0; t < b.sums.levels; t++) {
    free(b.sums.sum[t]);
    free(b.sums.dirty[t]);
  }
  free(b.col_dup);
  free(b.bits[0]);
  free(b.bits[1]);
}

bool alloc_scratch(build &b) {
  size_t count = (size_t)b.count;
  b.rec[0] = (unsigned char *)alloc_bytes(count, b.lay.stride);
  b.rec[1] = (unsigned char *)alloc_bytes(count, b.lay.stride);
  b.work = (double *)alloc_bytes(count, 2 * sizeof(double));
  b.col_dup = (unsigned char *)calloc((size_t)b.dims, 1);
  // About 16 hash bits per row, at least one word.
  int log_bits = 6;
  while (log_bits < 62 && ((size_t)1 << log_bits) < count * 16) log_bits++;
  b.hash_shift = 64 - log_bits;
  size_t words = ((size_t)1 << log_bits) / 64;
  b.bits[0] = (uint64_t *)alloc_bytes(words, 8);
  b.bits[1] = (uint64_t *)alloc_bytes(words, 8);
  bool ok = b.rec[0] && b.rec[1] && b.work && b.col_dup && b.bits[0] && b.bits[1];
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
  b.dims = dims;
  b.index = index;
  b.count = count;
  b.slots = slots;
  b.values = values;
  b.lay.dims = dims;
  b.lay.flag_words = (dims + 31) / 32;
  b.lay.stride = (8 * (size_t)dims + 4 + 4 * (size_t)b.lay.flag_words + 7) / 8 * 8;
  if (!alloc_scratch(b)) {
    free_scratch(b);
    return KD_NOMEM;
  }
  const layout &l = b.lay;
  bool nan = false;
  for (ptrdiff_t k = 0; k < count; k++) {
    double *v = coords(b.rec[0], l, k);
    for (int c = 0; c < dims; c++) {
      v[c] = points[(ptrdiff_t)c * stride + index[k]];
      nan |= isnan(v[c]);
    }
    *row_of(b.rec[0], l, k) = index[k];
    memset(flags_of(b.rec[0], l, k), 0, 4 * (size_t)l.flag_words);
  }
  if (nan) {
    // NaN defeats every comparison-based shortcut; such trees take the literal steps.
    free_scratch(b);
    build_kdtree_core(points, stride, dims, index, count, dim, slots, values);
    return KD_OK;
  }
  for (int c = 0; c < dims; c++) flag_duplicates(b, c);
  build_subtree(b, task{0, count, 0, dim, -1, 0});
  free_scratch(b);
  return KD_OK;
}
