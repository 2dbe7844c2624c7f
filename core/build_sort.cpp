// The exact sort: the plain build's quicksort (Hoare's partition, the first entry as pivot),
// giving the same final order step for step, without its quadratic cases. Where keys tie, or
// hold NaN, the exact exchange sequence decides which row goes where, so nothing here may
// reorder keys the plain sort would not. Every comparison is the plain sort's own (or its
// negation for a stopper), so NaN keys, which compare false both ways, take the same path. Only
// a part whose keys are known to be distinct and ordered has one result that any sort gives.
#include <math.h>

#include <atomic>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "build_fast.h"

namespace kdbuild {

namespace {

// A scan longer than this inside a partition of at least BLOCK_MIN entries is finished from the
// summaries. Smaller partitions scan plainly: their cost is bounded by their size squared, and
// no partition reaching into them ever runs again, so their exchanges need no marks either.
const int LONG_SCAN = 32;

inline void exchange(sorter &s, ptrdiff_t i, ptrdiff_t j) {
  std::swap(s.key[i], s.key[j]);
  std::swap(s.pos[i], s.pos[j]);
}

inline void exchange_marked(sorter &s, ptrdiff_t i, ptrdiff_t j) {
  exchange(s, i, j);
  if (s.active) {
    mark(s, i);
    mark(s, j);
  }
}

// Hoare's partition with the first entry as pivot, step for step as in plain/build_plain.cpp.
ptrdiff_t partition_plain(sorter &s, ptrdiff_t lo, ptrdiff_t hi) {
  KD_ASSERT(lo < hi);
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
      // The pivot's own entry, or the last one exchanged to the left, stops it.
      j = next_stopper(s, SCAN_DOWN, lo, j - 1, pivot);
    }
    steps = 0;
    do i++; while (k[i] < pivot && ++steps < LONG_SCAN);
    if (k[i] < pivot) {
      if (!s.active) activate(s);
      i = next_stopper(s, SCAN_UP, i + 1, hi, pivot);
    }
    if (i >= j) return j;
    exchange_marked(s, i, j);
  }
}

// Hoare's partition again, its exchanges found a block at a time. The t-th exchange pairs the
// t-th entry from the left that stops the left scan with the t-th entry from the right that
// stops the right scan, as long as the first lies below the second. While both come from
// disjoint blocks of still untouched entries it always does, so the blocks' stoppers are
// collected without a branch on the keys and exchanged in pairs; near the middle the
// element-wise steps take over from the state after the last exchange. A block with no stopper
// is followed by a summary search for the next one, so long runs of keys on one side cost no
// scan.
const int BLOCK = 64;
const ptrdiff_t BLOCK_MIN = 4 * BLOCK;

// The offsets of the set bits of each byte, in ascending order, and their number.
struct stopper_bytes {
  uint64_t offsets[256];  // byte k: the k-th offset
  unsigned char count[256];
};

const stopper_bytes &stopper_table() {
  static const stopper_bytes table = [] {
    stopper_bytes t;
    for (int bits = 0; bits < 256; bits++) {
      uint64_t at = 0;
      int n = 0;
      for (int b = 0; b < 8; b++)
        if (bits >> b & 1) at |= (uint64_t)b << (8 * n++);
      t.offsets[bits] = at;
      t.count[bits] = (unsigned char)n;
    }
    return t;
  }();
  return table;
}

// Bit t: key[t] stops the upward scan (is not below the pivot), or for the downward one key[-t]
// does (is not above it), t < BLOCK. A downward pair is loaded from the lower address up, so
// its two keys are swapped before they are compared. Eight keys a step, their bits joined
// before they join the mask.
#ifdef __SSE2__
template <bool Up>
inline unsigned stopper_pair(const double *key, int t, __m128d p);

template <>
inline unsigned stopper_pair<true>(const double *key, int t, __m128d p) {
  return (unsigned)_mm_movemask_pd(_mm_cmpnlt_pd(_mm_loadu_pd(key + t), p));
}
template <>
inline unsigned stopper_pair<false>(const double *key, int t, __m128d p) {
  __m128d v = _mm_loadu_pd(key - t - 1);
  return (unsigned)_mm_movemask_pd(_mm_cmpngt_pd(_mm_shuffle_pd(v, v, 1), p));
}
#endif

template <bool Up>
inline uint64_t stoppers(const double *key, double pivot) {
  uint64_t mask = 0;
  int t = 0;
#ifdef __SSE2__
  const __m128d p = _mm_set1_pd(pivot);
  for (; t < BLOCK; t += 8) {
    unsigned eight = stopper_pair<Up>(key, t, p) | stopper_pair<Up>(key, t + 2, p) << 2 |
                     stopper_pair<Up>(key, t + 4, p) << 4 | stopper_pair<Up>(key, t + 6, p) << 6;
    mask |= (uint64_t)eight << t;
  }
#endif
  for (; t < BLOCK; t++) mask |= (uint64_t)(Up ? !(key[t] < pivot) : !(key[-t] > pivot)) << t;
  return mask;
}

// One side's stoppers, read a block at a time from its end of the untouched entries. `Up` is
// the left side, whose scan moves up.
template <bool Up>
struct side_queue {
  ptrdiff_t next;  // this side's end of the untouched, unread entries
  ptrdiff_t last;  // the last position this side exchanged (just outside the range before any)
  ptrdiff_t base;  // the first position of the block read last, on this side
  int head, tail;  // its stoppers not yet exchanged: offsets at[head .. tail) from base, inwards
  unsigned char at[BLOCK + 8];  // room for the last byte's eight

  // The queue of a partition whose range ends, on this side, at `end`.
  void start(ptrdiff_t end) {
    next = base = end;
    last = end + (Up ? -1 : 1);
    head = tail = 0;
  }
  bool empty() const { return head == tail; }
  ptrdiff_t position(int q) const { return Up ? base + at[q] : base - at[q]; }

  // Reads the next BLOCK entries from this side and queues the ones that stop its scan: a
  // mask of them (the negated comparisons, so that NaN stops either scan), turned into offsets
  // a byte of it at a time.
  void refill(const double *k, double pivot, const stopper_bytes &bytes) {
    const uint64_t mask = stoppers<Up>(k + next, pivot);
    int n = 0;
    for (int byte = 0; byte < BLOCK / 8; byte++) {
      const unsigned bits = (unsigned)(mask >> (8 * byte)) & 0xFF;
      // Offsets within the byte, each raised by the byte's first offset (at most 63: no carry).
      uint64_t at8 = bytes.offsets[bits] + 0x0808080808080808ull * (uint64_t)byte;
      memcpy(at + n, &at8, 8);
      n += bytes.count[bits];
    }
    head = 0;
    tail = n;
    base = next;
    next += Up ? BLOCK : -BLOCK;
  }
};

// Gets a stopper into an empty queue: reads blocks until one holds a stopper, jumping over
// blocks without one by a summary search. False when the untouched entries are too few for a
// block or hold no stopper for this side: the element-wise steps finish the partition.
template <bool Up>
bool fill_queue(sorter &s, side_queue<Up> &q, ptrdiff_t &l, ptrdiff_t &r, double pivot,
                const stopper_bytes &bytes) {
  for (;;) {
    if (r - l + 1 < BLOCK) return false;
    q.refill(s.key, pivot, bytes);
    if (!q.empty()) return true;
    if (!s.active) activate(s);
    ptrdiff_t x = next_stopper(s, Up ? SCAN_UP : SCAN_DOWN, l, r, pivot);
    if (Up ? x > r : x < l) return false;
    q.next = x;
  }
}

// Exchanges the next `num` stoppers of the two queues pairwise. The queues' state is read into
// locals first: the exchanges store int32 record positions, which could otherwise be taken to
// alias the queues' indices and force a reload at every step.
void exchange_queued(sorter &s, const side_queue<true> &left, const side_queue<false> &right,
                     int num) {
  double *key = s.key;
  int32_t *pos = s.pos;
  const unsigned char *up = left.at + left.head, *down = right.at + right.head;
  ptrdiff_t lb = left.base, rb = right.base;
  for (int t = 0; t < num; t++) {
    ptrdiff_t i = lb + up[t], j = rb - down[t];
    std::swap(key[i], key[j]);
    std::swap(pos[i], pos[j]);
  }
}

ptrdiff_t partition_block(sorter &s, ptrdiff_t lo, ptrdiff_t hi) {
  KD_ASSERT(lo < hi && lo >= s.first && hi < s.end);
  double pivot = s.key[lo];
  side_queue<true> left;
  side_queue<false> right;
  left.start(lo);
  right.start(hi);
  const stopper_bytes &bytes = stopper_table();
  // The untouched entries are [left.next, right.next]; each fill moves one of the two ends.
  for (;;) {
    if (left.empty() && !fill_queue(s, left, left.next, right.next, pivot, bytes)) break;
    if (right.empty() && !fill_queue(s, right, left.next, right.next, pivot, bytes)) break;
    int num = std::min(left.tail - left.head, right.tail - right.head);
    exchange_queued(s, left, right, num);
    left.last = left.position(left.head + num - 1);
    right.last = right.position(right.head + num - 1);
    if (s.active) {
      mark_span(s, left.position(left.head), left.last);
      mark_span(s, right.last, right.position(right.head));
    }
    left.head += num;
    right.head += num;
  }
  return partition_rest(s, lo, hi, pivot, left.last, right.last);
}

// Each partition exchanges the two ends pairwise towards the middle, which reverses the range,
// and splits it after its first ceil(n/2) entries.
void equal_sort_in_place(int32_t *pos, ptrdiff_t lo, ptrdiff_t hi) {
  while (lo < hi) {
    std::reverse(pos + lo, pos + hi + 1);
    ptrdiff_t c = (hi - lo + 2) / 2;
    equal_sort_in_place(pos, lo, lo + c - 1);
    lo += c;
  }
}

// The order of every short part, once: entry k of a part of n comes from entry
// short_orders()[n][k]. Entries past n, up to the next multiple of EQUAL_STEP, name entry 0.
const int EQUAL_SHORT = 32, EQUAL_STEP = 8;
struct short_order_table {
  unsigned char from[EQUAL_SHORT + 1][EQUAL_SHORT];
};
const short_order_table &short_orders() {
  static const short_order_table table = [] {
    short_order_table t;
    memset(&t, 0, sizeof t);
    for (int n = 1; n <= EQUAL_SHORT; n++) {
      int32_t order[EQUAL_SHORT];
      for (int k = 0; k < n; k++) order[k] = k;
      equal_sort_in_place(order, 0, n - 1);
      for (int k = 0; k < n; k++) t.from[n][k] = (unsigned char)order[k];
    }
    return t;
  }();
  return table;
}

// The same order written to `out` from the n entries in[0], in[step], ...: the reversals are
// followed by walking the input backwards rather than made, so that each entry moves once
// instead of once a level. A short part is written EQUAL_STEP entries at a time, a count whose
// exit mispredicts less than one a part: up to EQUAL_STEP - 1 entries past n are written too,
// which the next part (written after it) or the buffer's spare room takes.
void equal_sort_into(const int32_t *in, ptrdiff_t step, ptrdiff_t n, int32_t *out,
                     const short_order_table &orders) {
  if (n <= EQUAL_SHORT) {
    const unsigned char *from = orders.from[n];
    for (ptrdiff_t k = 0; k < n; k += EQUAL_STEP)
      for (int e = 0; e < EQUAL_STEP; e++) out[k + e] = in[from[k + e] * step];
    return;
  }
  const int32_t *rev = in + (n - 1) * step;
  ptrdiff_t c = (n + 1) / 2;
  equal_sort_into(rev, -step, c, out, orders);
  equal_sort_into(rev - c * step, -step, n - c, out + c, orders);
}

// Parts up to EQUAL_BUFFER entries go through a buffer on the stack (in a frame of its own, so
// that the recursion over longer parts does not hold one a level).
const ptrdiff_t EQUAL_BUFFER = 2048;
__attribute__((noinline)) void equal_sort_buffered(int32_t *pos, ptrdiff_t n) {
  KD_ASSERT(n >= 1 && n <= EQUAL_BUFFER);
  int32_t buffer[EQUAL_BUFFER + EQUAL_STEP];
  equal_sort_into(pos, 1, n, buffer, short_orders());
  memcpy(pos, buffer, sizeof(int32_t) * (size_t)n);
}

}  // namespace

void equal_sort(int32_t *pos, ptrdiff_t lo, ptrdiff_t hi) {
  while (hi - lo + 1 > EQUAL_BUFFER) {
    std::reverse(pos + lo, pos + hi + 1);
    ptrdiff_t c = (hi - lo + 2) / 2;
    equal_sort(pos, lo, lo + c - 1);
    lo += c;
  }
  if (hi > lo) equal_sort_buffered(pos + lo, hi - lo + 1);
}

namespace {

// NaN keys in [lo, hi].
ptrdiff_t count_nan(const sorter &s, ptrdiff_t lo, ptrdiff_t hi) {
  ptrdiff_t n = 0;
  for (ptrdiff_t x = lo; x <= hi; x++) n += s.key[x] != s.key[x];
  return n;
}

// A part of distinct keys, none NaN: its one sorted order, from any sort (its keys are spent).
void sort_distinct_part(sorter &s, ptrdiff_t lo, ptrdiff_t hi) {
  const double *k = s.key;
  ptrdiff_t x = lo + 1;
  while (x <= hi && k[x] > k[x - 1]) x++;
  if (x > hi) return;  // already ascending
  KD_ASSERT(lo >= s.spare_from);
  sort_distinct(s.key + lo, s.pos + lo, hi - lo + 1, s.spare + 12 * (size_t)(lo - s.spare_from));
}

// --- the sort loop ------------------------------------------------------------------------------

// Sorts the smaller part recursively and loops over the larger: the parts are disjoint, so the
// order among equal keys is the same as the two-way recursion gives. `below` and `above` bound
// the keys of [lo, hi] (earlier pivots: no key is below `below` or above `above`); a part whose
// bounds meet holds one key value (and perhaps NaN), so every comparison in it is false. A NaN
// pivot bounds nothing and never meets.
//
// The view V holds the keys and `pos` and supplies: `bound`, the bounds' type (wider than a key
// where a bound must lie outside every key); pivot(lo); finish(lo, hi, below, above, hint),
// true where it sorted the part some cheaper way (`hint` is its own state, inherited by the
// subparts); and partition(lo, hi), Hoare's split point, or -1 where it found every comparison
// of the part false.
template <typename V>
void sort_loop(V &v, ptrdiff_t lo, ptrdiff_t hi, typename V::bound below,
               typename V::bound above, int hint) {
  while (lo < hi) {
    if (below == above) {
      equal_sort(v.pos, lo, hi);
      return;
    }
    if (v.finish(lo, hi, below, above, hint)) return;
    typename V::bound pivot = v.pivot(lo);
    ptrdiff_t m = v.partition(lo, hi);
    if (m < 0) {
      equal_sort(v.pos, lo, hi);
      return;
    }
    KD_ASSERT(m >= lo && m < hi);
    if (m - lo < hi - m) {
      sort_loop(v, lo, m, below, pivot, hint);
      lo = m + 1;
      below = pivot;
    } else {
      sort_loop(v, m + 1, hi, pivot, above, hint);
      hi = m;
      above = pivot;
    }
  }
}

// --- short parts, partitioned from bit masks -----------------------------------------------------

// A short part (most of the sort's work lies in them) is partitioned from two bit masks of its
// keys against the pivot, found a few keys per vector instruction, with no branch on a key:
// partition_masked takes the exchanges from them. Parts of small integers (grids, integer data)
// are sorted on an int16 copy of their keys, which compare as their doubles do, sixteen keys in
// a few instructions; other parts on their doubles in place.
const int SHORT_PART = 16384;
// Parts of int16 keys beyond this many are partitioned from masks only while their splits stay
// balanced. A mask partition reads the whole part, where the block partition's summaries skip a
// long scan; so a part that keeps splitting off a few keys is handed back to the block partition
// after LOPSIDED_SPLITS such splits: a part then costs at most a few passes over it more than
// with parts of this size alone.
const int BALANCED_PART = 1024;
const int LOPSIDED_SPLITS = 4;
const int16_t INT16_LO = -32768, INT16_HI = 32767;
// Parts of doubles up to this many keys are sorted from masks. Each partition classes the
// whole part, as the plain scans would (they meet), so its cost is the same number of
// comparisons without their mispredicted branches.
const int SHORT_DOUBLES = 256;

// Masks of parts of up to 64 * W keys.
template <int W>
struct part_masks {
  uint64_t up[W], down[W];  // bit x: key x stops the upward / downward scan
};

inline uint64_t low_bits(int len) { return len >= 64 ? ~(uint64_t)0 : (((uint64_t)1 << len) - 1); }

// Bits of the keys q[0, len) below and above the pivot, len <= 64. The int16 keys are read 16 at
// a time, up to 15 past len (their buffer has the room).
inline void class_word(const int16_t *q, int len, int16_t pivot, uint64_t *below,
                       uint64_t *above) {
  uint64_t lt_bits = 0, gt_bits = 0;
#ifdef __SSE2__
  const __m128i pv = _mm_set1_epi16(pivot);
  for (int x = 0; x < len; x += 16) {
    __m128i a = _mm_loadu_si128((const __m128i *)(q + x));
    __m128i b = _mm_loadu_si128((const __m128i *)(q + x + 8));
    __m128i lt = _mm_packs_epi16(_mm_cmplt_epi16(a, pv), _mm_cmplt_epi16(b, pv));
    __m128i gt = _mm_packs_epi16(_mm_cmpgt_epi16(a, pv), _mm_cmpgt_epi16(b, pv));
    lt_bits |= (uint64_t)(uint16_t)_mm_movemask_epi8(lt) << x;
    gt_bits |= (uint64_t)(uint16_t)_mm_movemask_epi8(gt) << x;
  }
#else
  for (int x = 0; x < len; x++) {
    lt_bits |= (uint64_t)(q[x] < pivot) << x;
    gt_bits |= (uint64_t)(q[x] > pivot) << x;
  }
#endif
  *below = lt_bits;
  *above = gt_bits;
}

// The same for doubles, read in place, none past len. The vector comparisons are the ordered
// ones, false with NaN like the scalar ones.
inline void class_word(const double *q, int len, double pivot, uint64_t *below, uint64_t *above) {
  uint64_t lt_bits = 0, gt_bits = 0;
  int x = 0;
#ifdef __SSE2__
  const __m128d pv = _mm_set1_pd(pivot);
  for (; x + 4 <= len; x += 4) {
    __m128d a = _mm_loadu_pd(q + x), b = _mm_loadu_pd(q + x + 2);
    uint64_t lt = (uint64_t)(_mm_movemask_pd(_mm_cmplt_pd(a, pv)) |
                             (_mm_movemask_pd(_mm_cmplt_pd(b, pv)) << 2));
    uint64_t gt = (uint64_t)(_mm_movemask_pd(_mm_cmpgt_pd(a, pv)) |
                             (_mm_movemask_pd(_mm_cmpgt_pd(b, pv)) << 2));
    lt_bits |= lt << x;
    gt_bits |= gt << x;
  }
#endif
  for (; x < len; x++) {
    lt_bits |= (uint64_t)(q[x] < pivot) << x;
    gt_bits |= (uint64_t)(q[x] > pivot) << x;
  }
  *below = lt_bits;
  *above = gt_bits;
}

// Masks of keys [0, n) against the pivot; bits from n on are clear.
template <typename K, int W>
void class_keys(const K *key, int n, K pivot, part_masks<W> &m) {
  const int words = (n + 63) / 64;
  for (int w = 0; w < words; w++) {
    const int len = std::min(64, n - 64 * w);
    uint64_t below, above;
    class_word(key + 64 * w, len, pivot, &below, &above);
    m.up[w] = ~below & low_bits(len);
    m.down[w] = ~above & low_bits(len);
  }
}

// Hoare's partition of keys [lo, lo + n) from their masks. The t-th exchange pairs the t-th
// position from the bottom that stops the upward scan with the t-th from the top that stops the
// downward one, as long as the first lies below the second: the entries between them are still
// untouched, so both sequences are the masks' bits. The downward scan then stops at its next
// bit, or at the last position exchanged upwards, which holds a key not above the pivot. The
// pivot's own position stops both scans, so the first exchange always takes place. The two
// words in use are kept in locals, so that the exchanges' stores cannot be taken to alias them.
// A downward word is taken bit-reversed, so that both words drop their next bit with x & (x-1):
// each exchange then waits on no bit search of the one before.
inline uint64_t reverse_bits(uint64_t x) {
  x = ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
  x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
  x = ((x >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((x & 0x0F0F0F0F0F0F0F0Full) << 4);
  return __builtin_bswap64(x);
}

template <typename K, int W>
ptrdiff_t partition_masked(K *key, int32_t *pos, const part_masks<W> &m, ptrdiff_t lo, int n) {
  key += lo;
  pos += lo;
  if (n <= 64) {
    // One word: the downward mask keeps the pivot's bit 0 to the end (an exchange takes a
    // higher one), so only the upward one can run out.
    uint64_t up = m.up[0], down = reverse_bits(m.down[0]);
    int last_up = -1;
    for (;;) {
      int b = 63 - __builtin_ctzll(down);
      if (up == 0 || __builtin_ctzll(up) >= b) return lo + std::max(b, last_up);
      int a = __builtin_ctzll(up);
      std::swap(key[a], key[b]);
      std::swap(pos[a], pos[b]);
      up &= up - 1;
      down &= down - 1;
      last_up = a;
    }
  }
  const int words = (n + 63) / 64;
  int wu = 0, wd = words - 1, last_up = -1;
  uint64_t up = m.up[0], down = reverse_bits(m.down[words - 1]);
  for (;;) {
    while (down == 0 && wd > 0) down = reverse_bits(m.down[--wd]);
    while (up == 0 && wu < words - 1) up = m.up[++wu];
    if (wu < wd && up != 0 && down != 0) {
      // Words apart: every pair of their bits lies in order, so the pairs are exchanged until
      // one word runs out, without the test for the scans' meeting.
      const int a0 = 64 * wu, b0 = 64 * wd + 63;
      do {
        const int a = a0 + __builtin_ctzll(up), b = b0 - __builtin_ctzll(down);
        std::swap(key[a], key[b]);
        std::swap(pos[a], pos[b]);
        up &= up - 1;
        down &= down - 1;
        last_up = a;
      } while (up != 0 && down != 0);
      continue;
    }
    int b = down != 0 ? 64 * wd + 63 - __builtin_ctzll(down) : -1;
    int a = up != 0 ? 64 * wu + __builtin_ctzll(up) : -1;
    if (a < 0 || a >= b) return lo + std::max(b, last_up);
    std::swap(key[a], key[b]);
    std::swap(pos[a], pos[b]);
    up &= up - 1;
    down &= down - 1;
    last_up = a;
  }
}

// Every key of the n classed stops both scans: each equals the pivot or is NaN. With a pivot
// that is not NaN, every comparison among them is then false.
template <int W>
inline bool all_stop(const part_masks<W> &m, int n) {
  const int words = (n + 63) / 64;
  for (int w = 0; w < words; w++)
    if ((m.up[w] & m.down[w]) != low_bits(n - 64 * w)) return false;
  return true;
}

// --- tiny parts, by table ------------------------------------------------------------------------

// The sort's result on a part depends only on how its keys compare (none NaN), so the orders of
// the tiny parts that most partitions end in are tabled once: for parts up to TINY_ANY keys every
// pattern, for parts up to TINY_TWO keys those of two key values, and those of three as they are
// met (where ties lie, a part's keys seldom take more). Entry k of a tabled order says which
// entry of the part comes k-th.
const int TINY_ANY = 5;
const int TINY_TWO = 8;

// Parts of n keys by the number of keys below each, key i's count the i-th digit in base n.
const int ANY_BYTES = 2 * 2 * 2 + 3 * 3 * 3 * 3 + 4 * 256 + 5 * 3125;
// Parts of two values by the bit mask of the keys above the smaller one, n bytes an entry.
const int TWO_BYTES = 2 * 4 + 3 * 8 + 4 * 16 + 5 * 32 + 6 * 64 + 7 * 128 + 8 * 256;

struct tiny_table {
  int any_at[TINY_ANY + 1], two_at[TINY_TWO + 1];  // each size's first entry
  unsigned char any[ANY_BYTES], two[TWO_BYTES];
};

// The plain build's quicksort (Hoare's partition, the first entry as pivot) of the order of
// `key`'s entries: the reference the tables are made from.
void plain_sort(const int *key, unsigned char *order, int lo, int hi) {
  while (lo < hi) {
    int pivot = key[order[lo]], i = lo - 1, j = hi + 1;
    for (;;) {
      do j--; while (key[order[j]] > pivot);
      do i++; while (key[order[i]] < pivot);
      if (i >= j) break;
      std::swap(order[i], order[j]);
    }
    if (j - lo < hi - j) {
      plain_sort(key, order, lo, j);
      lo = j + 1;
    } else {
      plain_sort(key, order, j + 1, hi);
      hi = j;
    }
  }
}

// The order of a part of n keys whose key i is digit i of `pattern` in base `radix`.
void tabled_order(int n, int radix, int pattern, unsigned char *order) {
  int key[TINY_TWO];
  for (int i = 0; i < n; i++, pattern /= radix) key[i] = pattern % radix;
  for (int i = 0; i < n; i++) order[i] = (unsigned char)i;
  plain_sort(key, order, 0, n - 1);
}

const tiny_table &tiny_orders() {
  static const tiny_table table = [] {
    tiny_table t;
    int at = 0;
    for (int n = 2; n <= TINY_ANY; n++) {
      t.any_at[n] = at;
      int patterns = 1;
      for (int i = 0; i < n; i++) patterns *= n;
      for (int p = 0; p < patterns; p++, at += n) tabled_order(n, n, p, t.any + at);
    }
    KD_ASSERT(at == ANY_BYTES);
    at = 0;
    for (int n = 2; n <= TINY_TWO; n++) {
      t.two_at[n] = at;
      for (int p = 0; p < 1 << n; p++, at += n) tabled_order(n, 2, p, t.two + at);
    }
    KD_ASSERT(at == TWO_BYTES);
    return t;
  }();
  return table;
}

inline void apply_order(const unsigned char *order, int32_t *pos, int n) {
  int32_t was[TINY_TWO];
  memcpy(was, pos, sizeof(int32_t) * (size_t)n);
  for (int k = 0; k < n; k++) pos[k] = was[order[k]];
}

// Parts of TINY_ANY + 1 to TINY_TWO keys of three values, by the digits 0, 1, 2 of the keys'
// values in base 3: their orders, 3 bits an entry, made the first time a pattern is met (all
// of them at once would cost more than the sorts of a small tree). The bit THREE_MADE marks a
// made order; threads that meet a pattern together write the same order.
const int THREE_SIZES = TINY_TWO - TINY_ANY;
const int THREE_PATTERNS = 6561;  // 3^TINY_TWO
const uint32_t THREE_MADE = 1u << 31;
std::atomic<uint32_t> three_orders[THREE_SIZES][THREE_PATTERNS];

void tabled_order(int n, int radix, int pattern, unsigned char *order);

template <int N>
void apply_three(int pattern, int32_t *pos) {
  static_assert(N > TINY_ANY && N <= TINY_TWO, "a size of three-value parts");
  std::atomic<uint32_t> &slot = three_orders[N - TINY_ANY - 1][pattern];
  uint32_t packed = slot.load(std::memory_order_relaxed);
  if (!(packed & THREE_MADE)) {
    unsigned char order[TINY_TWO];
    tabled_order(N, 3, pattern, order);
    packed = THREE_MADE;
    for (int k = 0; k < N; k++) packed |= (uint32_t)order[k] << (3 * k);
    slot.store(packed, std::memory_order_relaxed);
  }
  int32_t was[TINY_TWO];
  memcpy(was, pos, sizeof(int32_t) * (size_t)N);
  for (int k = 0; k < N; k++) pos[k] = was[(packed >> (3 * k)) & 7];
}

// Sorts the N keys of a tiny part (and their `pos`) from the tables; false, having changed
// nothing, for a pattern they do not hold (NaN, or more than three values in a part beyond
// TINY_ANY). The keys are left as they are: the part is finished. N is fixed, so its loops
// unroll: loops that run n times mispredict their exits, several a part.
template <typename K, int N>
bool sort_tiny_few_values(const K *key, int32_t *pos, const tiny_table &t);

template <typename K, int N>
bool sort_tiny_n(const K *key, int32_t *pos, const tiny_table &t) {
  static_assert(N >= 2 && N <= TINY_TWO, "a tabled size");
  if constexpr (N <= TINY_ANY) {
    int pattern = 0, scale = 1;
    bool nan = false;
    for (int i = 0; i < N; i++, scale *= N) {
      int below = 0;
      for (int j = 0; j < N; j++) below += key[j] < key[i];
      pattern += below * scale;
      nan |= key[i] != key[i];
    }
    if (nan) return false;
    apply_order(t.any + t.any_at[N] + pattern * N, pos, N);
    return true;
  } else {
    return sort_tiny_few_values<K, N>(key, pos, t);
  }
}

// The same for parts past TINY_ANY keys: two or three values.
template <typename K, int N>
bool sort_tiny_few_values(const K *key, int32_t *pos, const tiny_table &t) {
  // A NaN fails the equality with either value, the first key's included.
  K low = key[0], high = key[0];
  for (int i = 1; i < N; i++) {
    low = key[i] < low ? key[i] : low;
    high = key[i] > high ? key[i] : high;
  }
  int pattern = 0;
  bool two = true;
  for (int i = 0; i < N; i++) {
    two &= (key[i] == low) | (key[i] == high);
    pattern |= (int)(key[i] > low) << i;
  }
  if (two) {
    apply_order(t.two + t.two_at[N] + pattern * N, pos, N);
    return true;
  }
  // Three values: the middle one is the greatest key below the greatest.
  K mid = low;
  for (int i = 0; i < N; i++) mid = key[i] < high && key[i] > mid ? key[i] : mid;
  bool three = true;
  pattern = 0;
  for (int i = N - 1; i >= 0; i--) {
    three &= (key[i] == low) | (key[i] == mid) | (key[i] == high);
    pattern = 3 * pattern + (key[i] > low) + (key[i] > mid);
  }
  if (!three) return false;
  apply_three<N>(pattern, pos);
  return true;
}

template <typename K>
bool sort_tiny(const K *key, int32_t *pos, int n, const tiny_table &t) {
  KD_ASSERT(n >= 2 && n <= TINY_TWO);
  static_assert(TINY_TWO == 8, "a case for each tabled size");
  switch (n) {
    case 2: return sort_tiny_n<K, 2>(key, pos, t);
    case 3: return sort_tiny_n<K, 3>(key, pos, t);
    case 4: return sort_tiny_n<K, 4>(key, pos, t);
    case 5: return sort_tiny_n<K, 5>(key, pos, t);
    case 6: return sort_tiny_n<K, 6>(key, pos, t);
    case 7: return sort_tiny_n<K, 7>(key, pos, t);
    default: return sort_tiny_n<K, 8>(key, pos, t);
  }
}

}  // namespace

bool sort_few_tabled(const double *key, int32_t *pos, int n) {
  return n <= TINY_TWO && sort_tiny(key, pos, n, tiny_orders());
}

namespace {

// The view of a short part for sort_loop: keys K, bounds B, up to 64 * W keys.
template <typename K, typename B, int W>
struct masked_view {
  typedef B bound;
  K *key;
  int32_t *pos;
  const tiny_table *tiny;
  part_masks<W> masks;

  B pivot(ptrdiff_t lo) const { return key[lo]; }
  bool finish(ptrdiff_t lo, ptrdiff_t hi, B, B, int &) const {
    return hi - lo < TINY_TWO && sort_tiny(key + lo, pos + lo, (int)(hi - lo + 1), *tiny);
  }
  ptrdiff_t partition(ptrdiff_t lo, ptrdiff_t hi) {
    const int n = (int)(hi - lo + 1);
    const K pivot = key[lo];
    class_keys(key + lo, n, pivot, masks);
    if (pivot == pivot && all_stop(masks, n)) return -1;
    return partition_masked(key, pos, masks, lo, n);
  }
};

// The key as an int16 when it is one exactly (NaN and -0.0 included: NaN fails, -0.0 is 0).
inline bool as_int16(double v, int *out) {
  if (!(v >= INT16_LO && v <= INT16_HI)) return false;
  int x = (int)v;
  *out = x;
  return (double)x == v;
}

inline int int_bound(double v, int outside) {
  int x;
  return as_int16(v, &x) ? x : outside;
}

// Keys [0, n) as int16 into `out`, or false where one is not such. Checked a few keys at a
// time, so that a part of other keys is left at once.
bool load_int16(const double *key, ptrdiff_t n, int16_t *out) {
  ptrdiff_t x = 0;
#ifdef __SSE2__
  const __m128d least = _mm_set1_pd(INT16_LO), most = _mm_set1_pd(INT16_HI);
  while (x + 8 <= n) {
    int fits = 3;
    for (int t = 0; t < 8; t += 2, x += 2) {
      __m128d v = _mm_loadu_pd(key + x);
      __m128i i = _mm_cvttpd_epi32(v);
      // In range (NaN is not) and unchanged by the round trip (-0.0 is 0, as it compares).
      __m128d ok = _mm_and_pd(_mm_and_pd(_mm_cmpge_pd(v, least), _mm_cmple_pd(v, most)),
                              _mm_cmpeq_pd(_mm_cvtepi32_pd(i), v));
      fits &= _mm_movemask_pd(ok);
      out[x] = (int16_t)_mm_cvtsi128_si32(i);
      out[x + 1] = (int16_t)_mm_cvtsi128_si32(_mm_srli_si128(i, 4));
    }
    if (fits != 3) return false;
  }
#endif
  for (; x < n; x++) {
    int v;
    if (!as_int16(key[x], &v)) return false;
    out[x] = (int16_t)v;
  }
  return true;
}

// What the whole sort tries on its parts: int16 keys up to SHORT_PART keys, only up to
// BALANCED_PART (a part handed back from the int16 keys), or not at all.
enum { INTS_NONE, INTS_ANY, INTS_BALANCED };

void exact_sort_from(sorter &s, ptrdiff_t lo, ptrdiff_t hi, double below, double above,
                     int try_ints);

// The view of a part's int16 copy: keys [0, n) stand for positions base .. base + n - 1 of the
// sort. A lopsided split of a part beyond BALANCED_PART is counted; past the limit, such a
// part's keys are put back as doubles (they compare as the originals) and the whole sort takes
// it over.
struct int16_view : masked_view<int16_t, int, SHORT_PART / 64> {
  sorter *s;
  ptrdiff_t base;
  int lopsided;

  static double bound_of(int b) {
    return b < INT16_LO ? -INFINITY : (b > INT16_HI ? INFINITY : (double)b);
  }
  bool finish(ptrdiff_t lo, ptrdiff_t hi, int below, int above, int &hint) {
    if (hi - lo + 1 <= BALANCED_PART || lopsided < LOPSIDED_SPLITS)
      return masked_view::finish(lo, hi, below, above, hint);
    for (ptrdiff_t x = lo; x <= hi; x++) s->key[base + x] = key[x];
    // Summaries over these positions saw the keys in their old order.
    if (s->active) mark_span(*s, base + lo, base + hi);
    exact_sort_from(*s, base + lo, base + hi, bound_of(below), bound_of(above), INTS_BALANCED);
    return true;
  }
  ptrdiff_t partition(ptrdiff_t lo, ptrdiff_t hi) {
    const ptrdiff_t m = masked_view::partition(lo, hi), n = hi - lo + 1;
    if (n > BALANCED_PART && m >= 0 && std::min(m - lo + 1, hi - m) < n / 16) lopsided++;
    return m;
  }
};

// The sort of a short part through int16 keys, when all its keys are such; false, having
// changed nothing, otherwise. The part's double keys are left meaningless. Bounds outside the
// int16 range where they are not int16 keys.
__attribute__((noinline)) bool sort_short_ints(sorter &s, ptrdiff_t lo, ptrdiff_t hi, double below,
                                               double above) {
  const ptrdiff_t n = hi - lo + 1;
  KD_ASSERT(n <= SHORT_PART);
  // Room for the last 16-key load of any subpart. A longer part's copy (2 bytes a key) goes to
  // its own stretch of the sort's spare (12 bytes a position), which keeps the frames small.
  int16_t own[BALANCED_PART + 16];
  KD_ASSERT(n <= BALANCED_PART || (s.spare != NULL && lo >= s.spare_from));
  int16_t *key =
      n <= BALANCED_PART ? own : (int16_t *)(s.spare + 12 * (size_t)(lo - s.spare_from));
  if (!load_int16(s.key + lo, n, key)) return false;
  memset(key + n, 0, 16 * sizeof(int16_t));
  int16_view v;
  v.key = key;
  v.pos = s.pos + lo;
  v.tiny = &tiny_orders();
  v.s = &s;
  v.base = lo;
  v.lopsided = 0;
  sort_loop(v, 0, n - 1, int_bound(below, INT16_LO - 1), int_bound(above, INT16_HI + 1), 0);
  return true;
}

// The same on the part's doubles, in place. Its exchanges mark no summaries: no partition that
// reads them reaches into a part sorted to the end.
__attribute__((noinline)) void sort_short_doubles(sorter &s, ptrdiff_t lo, ptrdiff_t hi,
                                                  double below, double above) {
  KD_ASSERT(hi - lo + 1 <= SHORT_DOUBLES);
  masked_view<double, double, SHORT_DOUBLES / 64> v;
  v.key = s.key;
  v.pos = s.pos;
  v.tiny = &tiny_orders();
  sort_loop(v, lo, hi, below, above, 0);
}

// The view of the whole sort: long parts by the block partition (whose summaries keep long
// scans cheap), short ones as above. A part of up to BALANCED_PART keys that is not all small
// integers seldom has parts that are: tried once (the hint); longer ones fail at their first
// other key, and their parts are tried again.
struct sorter_view {
  typedef double bound;
  sorter &s;
  int32_t *pos;

  double pivot(ptrdiff_t lo) const { return s.key[lo]; }
  bool finish(ptrdiff_t lo, ptrdiff_t hi, double below, double above, int &try_ints) {
    const ptrdiff_t n = hi - lo + 1;
    if (try_ints != INTS_NONE && n <= (try_ints == INTS_ANY ? SHORT_PART : BALANCED_PART)) {
      if (sort_short_ints(s, lo, hi, below, above)) return true;
      if (n <= BALANCED_PART) try_ints = INTS_NONE;
    }
    if (n > SHORT_DOUBLES) return false;
    sort_short_doubles(s, lo, hi, below, above);
    return true;
  }
  ptrdiff_t partition(ptrdiff_t lo, ptrdiff_t hi) {
    return hi - lo + 1 >= BLOCK_MIN ? partition_block(s, lo, hi) : partition_plain(s, lo, hi);
  }
};

void exact_sort_from(sorter &s, ptrdiff_t lo, ptrdiff_t hi, double below, double above,
                     int try_ints) {
  sorter_view v{s, s.pos};
  sort_loop(v, lo, hi, below, above, try_ints);
}

void exact_sort(sorter &s, ptrdiff_t lo, ptrdiff_t hi, double below, double above) {
  exact_sort_from(s, lo, hi, below, above, INTS_ANY);
}
// The same sort for a nan_only sorter, which also follows `nans`, the NaN keys of the part: the
// smaller part is counted and the larger gets the rest, so counting costs no more than the
// sort. A part without NaN is finished by any sort. A function of its own, so that the other
// sorts, run on every small range, keep their lean frames; and it partitions small ranges with
// the block partition too (exact for any size: its element-wise steps take over at once), so
// that the plain partition stays inlined into its one caller.
void exact_sort_nan_only(sorter &s, ptrdiff_t lo, ptrdiff_t hi, double below, double above,
                         ptrdiff_t nans) {
  while (lo < hi) {
    if (nans == 0) {
      sort_distinct_part(s, lo, hi);
      return;
    }
    if (below == above) {
      equal_sort(s.pos, lo, hi);
      return;
    }
    double pivot = s.key[lo];
    ptrdiff_t m = partition_block(s, lo, hi);
    KD_ASSERT(m >= lo && m < hi);
    if (m - lo < hi - m) {
      ptrdiff_t part = count_nan(s, lo, m);
      exact_sort_nan_only(s, lo, m, below, pivot, part);
      lo = m + 1;
      below = pivot;
      nans -= part;
    } else {
      ptrdiff_t part = count_nan(s, m + 1, hi);
      exact_sort_nan_only(s, m + 1, hi, pivot, above, part);
      hi = m;
      above = pivot;
      nans -= part;
    }
  }
}

void exact_sort_any(sorter &s, ptrdiff_t lo, ptrdiff_t hi, double below, double above,
                    ptrdiff_t nans) {
  if (s.nan_only) exact_sort_nan_only(s, lo, hi, below, above, nans);
  else exact_sort(s, lo, hi, below, above);
}

// Keys already in non-decreasing order (so none is NaN). The first partition then finds its
// pivot's run of equal keys at the front, exchanges within that run exactly as it would in the
// run alone, and leaves the rest of the run, still followed by the larger keys, on the right; so
// by induction the sort treats each run as an all-equal range of its own.
bool sort_if_ascending(sorter &s, ptrdiff_t lo, ptrdiff_t hi) {
  const double *k = s.key;
  for (ptrdiff_t x = lo + 1; x <= hi; x++)
    if (!(k[x] >= k[x - 1])) return false;
  for (ptrdiff_t x = lo; x <= hi;) {
    ptrdiff_t y = x;
    while (y < hi && k[y + 1] == k[x]) y++;
    equal_sort(s.pos, x, y);
    x = y + 1;
  }
  return true;
}

// Keys of one value and NaN only (a column of NaN, say): every comparison is false.
bool sort_if_one_value(sorter &s, ptrdiff_t lo, ptrdiff_t hi) {
  const double *k = s.key;
  double value = NAN;
  for (ptrdiff_t x = lo; x <= hi; x++) {
    if (k[x] != k[x]) continue;
    if (value != value) value = k[x];
    else if (k[x] != value) return false;
  }
  equal_sort(s.pos, lo, hi);
  return true;
}

// Parts of the parallel exact sort: the top partitions run on the calling thread until the
// parts are small enough to share out; each part is then sorted on its own, with the summary
// state it inherits (entries wholly inside a part stay exact, since only that part changes
// them).
struct part {
  ptrdiff_t lo, hi;
  double below, above;
  ptrdiff_t nans;  // NaN keys in it, where the sorter is nan_only
};

void exact_sort_parts(sorter &s, ptrdiff_t lo, ptrdiff_t hi, ptrdiff_t nans, int threads) {
  part parts[MAX_PIECES];
  int count = 1, cap = pieces_for(threads);
  parts[0] = part{lo, hi, -INFINITY, INFINITY, nans};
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
    ptrdiff_t left = s.nan_only ? count_nan(s, p.lo, m) : 0;
    parts[big] = part{p.lo, m, p.below, pivot, left};
    parts[count++] = part{m + 1, p.hi, pivot, p.above, p.nans - left};
  }
  auto sort_part = [&](int k) {
    sorter own = s;
    own.first = parts[k].lo;
    own.end = parts[k].hi + 1;
    exact_sort_any(own, parts[k].lo, parts[k].hi, parts[k].below, parts[k].above, parts[k].nans);
  };
  run_tasks(threads, count, sort_part);
}

}  // namespace

void exact_sort_par(sorter &s, ptrdiff_t lo, ptrdiff_t hi, ptrdiff_t nans, int threads) {
  KD_ASSERT(lo < hi && lo >= s.first && hi < s.end);
  KD_ASSERT(!s.nan_only || nans == count_nan(s, lo, hi));
  // Without NaN, one key value is ascending too.
  if (sort_if_ascending(s, lo, hi) || (!s.ordered && sort_if_one_value(s, lo, hi))) return;
  threads = threads_for(threads, hi - lo + 1, SORT_ROWS);
  if (threads <= 1) exact_sort_any(s, lo, hi, -INFINITY, INFINITY, nans);
  else exact_sort_parts(s, lo, hi, nans, threads);
}

}  // namespace kdbuild
