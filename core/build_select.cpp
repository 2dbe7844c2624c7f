// Selection and sorting among distinct keys. Where a range's keys are all distinct (and none is
// NaN), the sorted order is unique, so any selection gives the plain build's node and its two
// sides, and any sort gives the plain build's order.
#include <math.h>

#include "build_fast.h"

namespace kdbuild {

namespace {

// An order-preserving image of a key's bits: unsigned comparison of the images agrees with the
// comparison of the keys (-0.0 taken as +0.0).
inline uint64_t key_order_bits(double v) {
  uint64_t u = key_bits(v);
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

// Sorts at most RANKED_MAX distinct keys by their ranks: each key's count of smaller keys is its
// place. The counts are branch-free, where an insertion sort mispredicts about once a key.
const ptrdiff_t RANKED_MAX = 16;
void rank_sort(double *key, int32_t *pos, ptrdiff_t n) {
  KD_ASSERT(n <= RANKED_MAX);
  double k0[RANKED_MAX];
  int32_t p0[RANKED_MAX];
  memcpy(k0, key, sizeof(double) * (size_t)n);
  memcpy(p0, pos, sizeof(int32_t) * (size_t)n);
  for (ptrdiff_t i = 0; i < n; i++) {
    ptrdiff_t rank = 0;
    for (ptrdiff_t j = 0; j < n; j++) rank += k0[j] < k0[i];
    key[rank] = k0[i];
    pos[rank] = p0[i];
  }
}

// Moves the entries of [lo, hi] whose key is below `pivot` (or not above it, with `or_equal`)
// to its front, and returns where the others start. Lomuto's partition without branches on the
// comparison, which random keys would mispredict half the time: every entry is exchanged with
// the first one not taken, which moves nothing out of place when it is not taken itself.
template <bool or_equal>
ptrdiff_t partition_at(double *key, int32_t *pos, ptrdiff_t lo, ptrdiff_t hi, double pivot) {
  ptrdiff_t store = lo;
  for (ptrdiff_t i = lo; i <= hi; i++) {
    double ki = key[i];
    int32_t pi = pos[i];
    ptrdiff_t taken = or_equal ? ki <= pivot : ki < pivot;
    key[i] = key[store];
    pos[i] = pos[store];
    key[store] = ki;
    pos[store] = pi;
    store += taken;
  }
  return store;
}

}  // namespace

// Keys are distinct, so the result sets are unique. Long ranges first draw two keys from a
// sample that bracket the m-th, and partition at the lower, then the part above it at the upper:
// about 1.5 n moves leave only the keys between the two (2 / sqrt(samples) of them), where
// partitions around single pivots move about 2.75 n in all. A bracket that misses still leaves
// a part to go on with. Then quickselect with a median of three.
const ptrdiff_t SAMPLED_SELECT_MIN = 256;
void select_distinct(double *key, int32_t *pos, ptrdiff_t n, ptrdiff_t m) {
  KD_ASSERT(m >= 0 && m < n);
  ptrdiff_t lo = 0, hi = n - 1;
  if (n >= SAMPLED_SELECT_MIN) {
    // About 2 sqrt(n) samples, the bracket two standard deviations of the m-th's rank in them
    // either side: it holds the m-th in about 19 ranges of 20.
    double sample[512];
    ptrdiff_t samples = 16;
    while (samples < 512 && samples * samples < 4 * n) samples *= 2;
    for (ptrdiff_t k = 0; k < samples; k++) sample[k] = key[(ptrdiff_t)((int64_t)k * n / samples)];
    std::sort(sample, sample + samples);
    ptrdiff_t r = (ptrdiff_t)((int64_t)m * samples / n), g = (ptrdiff_t)sqrt((double)samples);
    bool above_lower = true;
    if (r - g >= 0) {
      ptrdiff_t lows = partition_at<false>(key, pos, 0, n - 1, sample[r - g]);
      above_lower = m >= lows;
      if (above_lower) lo = lows;
      else hi = lows - 1;
    }
    if (above_lower && r + g < samples) {
      ptrdiff_t ends = partition_at<true>(key, pos, lo, hi, sample[r + g]);
      if (m < ends) hi = ends - 1;
      else lo = ends;
    }
  }
  while (hi - lo >= RANKED_MAX) {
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
  rank_sort(key + lo, pos + lo, hi - lo + 1);
}

namespace {

// The m-th smallest of a few distinct keys: the one with m keys below it, counted without
// branches (a sort of so few would mispredict about every other comparison).
const ptrdiff_t FEW_KEYS = 16;
double rank_select(const double *key, ptrdiff_t n, ptrdiff_t m) {
  for (ptrdiff_t i = 0;; i++) {
    KD_ASSERT(i < n);
    ptrdiff_t below = 0;
    for (ptrdiff_t j = 0; j < n; j++) below += key[j] < key[i];
    if (below == m) return key[i];
  }
}

// The m-th smallest of the n distinct keys at `from` (left as they are), by a quickselect whose
// passes go from one buffer to another (`a` and `b`, n doubles each; `b` may be `from`): each
// writes the keys below its pivot from the front of the other buffer and the rest from its
// back. Every key is written to both ends and the one it belongs to kept, so no branch depends
// on a key (random keys would mispredict half of them) and no iteration waits for the last
// one's store, as an exchange in place does.
double select_between(const double *from, ptrdiff_t n, ptrdiff_t m, double *a, double *b) {
  KD_ASSERT(m >= 0 && m < n && a != from);
  const double *src = from;
  double *dst = a, *other = b;
  // The pivots are medians of three; where they keep falling badly the standard selection
  // finishes, and a few keys are ranked by counting.
  for (int rounds = 0; n > FEW_KEYS; rounds++) {
    if (rounds == 64) {
      if (src == from) {
        memcpy(dst, src, sizeof(double) * (size_t)n);
        src = dst;
      }
      double *keys = (double *)src;
      std::nth_element(keys, keys + m, keys + n);
      return keys[m];
    }
    double x = src[0], y = src[n / 2], z = src[n - 1];
    double pivot = x < y ? (y < z ? y : x < z ? z : x) : (x < z ? x : y < z ? z : y);
    ptrdiff_t lo = 0, hi = n - 1;
    for (ptrdiff_t k = 0; k < n; k++) {
      const double v = src[k];
      const ptrdiff_t below = v < pivot;
      dst[lo] = v;
      dst[hi] = v;
      lo += below;
      hi -= 1 - below;
    }
    // Keys below the pivot at [0, lo), the others (the pivot the least of them) at [lo, n). A
    // median of three distinct keys is never the least of all, so lo >= 1.
    if (m < lo) {
      n = lo;
    } else {
      if (m == lo) return pivot;
      m -= lo;
      n -= lo;
      dst += lo;
    }
    src = dst;
    dst = other;
    other = (double *)src;
  }
  return rank_select(src, n, m);
}

}  // namespace

// select_distinct without the positions, half the data moved, and the keys left as they
// stand (the selection runs in `spare` and `spare2`, n doubles each); long ranges first keep
// only the keys between two drawn from a sample (as the one-pass split does), in `spare`, and
// select among those, which leaves a few times fewer keys to move. Where the sample's bracket
// missed the median (rarely), the keys themselves are selected among.
const ptrdiff_t BRACKETED_MIN = 512;
double select_key(double *key, ptrdiff_t n, ptrdiff_t m, double *spare, double *spare2) {
  KD_ASSERT(m >= 0 && m < n);
  if (n < BRACKETED_MIN) return select_between(key, n, m, spare, spare2);
  ptrdiff_t samples = 4;
  while ((int64_t)samples * samples < 16 * (int64_t)n) samples *= 2;
  for (ptrdiff_t k = 0; k < samples; k++) spare[k] = key[(ptrdiff_t)((int64_t)k * n / samples)];
  // The bracket's two keys selected from the sample (left as drawn, the selections in the
  // second spare: samples < n / 2 from BRACKETED_MIN on), not the sample sorted.
  KD_ASSERT(2 * samples <= n);
  ptrdiff_t r = (ptrdiff_t)((int64_t)m * samples / n), g = 2 * (ptrdiff_t)sqrt((double)samples) + 2;
  const double below =
      r - g >= 0 ? select_between(spare, samples, r - g, spare2, spare2 + samples) : -INFINITY;
  const double above =
      r + g < samples ? select_between(spare, samples, r + g, spare2, spare2 + samples) : INFINITY;
  ptrdiff_t lows = 0, mids = 0;
  for (ptrdiff_t k = 0; k < n; k++) {
    double v = key[k];
    lows += v < below;
    spare[mids] = v;
    mids += v >= below && v <= above;
  }
  if (m >= lows && m < lows + mids) return select_between(spare, mids, m - lows, spare2, spare);
  return select_between(key, n, m, spare, spare2);
}

namespace {

// A radix sort on the keys' bits made order-preserving, Bits bits a pass, passes on digits all
// keys share skipped.
template <int Bits>
void radix_sort(double *key, int32_t *pos, ptrdiff_t n, unsigned char *spare) {
  const int DIGITS = (64 + Bits - 1) / Bits;
  const uint64_t MASK = ((uint64_t)1 << Bits) - 1;
  // The images overwrite the keys; both areas are accessed bytewise, as neither holds
  // uint64_t objects.
  unsigned char *u = (unsigned char *)key, *u2 = spare;
  int32_t *p = pos, *p2 = (int32_t *)(spare + 8 * (size_t)n);
  uint32_t count[DIGITS][(size_t)1 << Bits];
  memset(count, 0, sizeof count);
  for (ptrdiff_t k = 0; k < n; k++) {
    KD_ASSERT(!isnan(key[k]));
    uint64_t x = key_order_bits(key[k]);
    memcpy(u + 8 * k, &x, 8);
    for (int d = 0; d < DIGITS; d++) count[d][(x >> (Bits * d)) & MASK]++;
  }
  for (int d = 0; d < DIGITS; d++) {
    uint64_t first;
    memcpy(&first, u, 8);
    uint32_t *at = count[d];
    if (at[(first >> (Bits * d)) & MASK] == (uint32_t)n) continue;  // one digit value: no move
    // The counts become each digit value's first place.
    uint32_t sum = 0;
    for (size_t v = 0; v <= MASK; v++) {
      uint32_t c = at[v];
      at[v] = sum;
      sum += c;
    }
    for (ptrdiff_t k = 0; k < n; k++) {
      uint64_t x;
      memcpy(&x, u + 8 * k, 8);
      uint32_t q = at[(x >> (Bits * d)) & MASK]++;
      memcpy(u2 + 8 * (size_t)q, &x, 8);
      p2[q] = p[k];
    }
    std::swap(u, u2);
    std::swap(p, p2);
  }
  if (p != pos) memcpy(pos, p, sizeof(int32_t) * (size_t)n);
}

}  // namespace

// Long ranges take 11-bit digits, six passes where bytes take eight; their counts (48 KB) would
// cost short ranges more than the passes they save.
const ptrdiff_t WIDE_DIGITS_MIN = 2048;
void sort_distinct(double *key, int32_t *pos, ptrdiff_t n, unsigned char *spare) {
  KD_ASSERT(n >= 0);
  if (n < 64)
    insertion_sort(key, pos, n);
  else if (n < WIDE_DIGITS_MIN)
    radix_sort<8>(key, pos, n, spare);
  else
    radix_sort<11>(key, pos, n, spare);
}

// --- the one-pass split from a sample ------------------------------------------------------------

// Two keys drawn from a sample bracket the median, records below and above go straight to their
// side, and only those in between are gathered and selected. The sample size is about 4 sqrt(n),
// the bracket four standard deviations of the median's rank in it wide, so it misses (and the
// range is split the general way) about once in 10^4 ranges. Within a side the records' order is
// of no consequence: the children see their rows as a set.
namespace {

struct bracket {
  double below, above;
  int dim;
};

// How many records went below the bracket and how many within it.
struct shares {
  ptrdiff_t below, within;
};

// Sends the records [from, to) of src below the bracket to dst from `front` up, those above it
// from `back` down, and lists those within it at key/pos from `mid` on.
template <bool streamed>
shares scatter_as(const layout &l, const bracket &br, unsigned char *src, unsigned char *dst,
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
    if (streamed)
      stream_record(to_rec, rec, l.stride);
    else
      copy_record(to_rec, rec, l.stride);
    f += l.stride & mask;
    bk -= l.stride & ~mask;
  }
  if (streamed) stream_fence();
  return shares{(ptrdiff_t)((size_t)(f - dst) / l.stride) - front, mid - first_mid};
}

shares scatter(bool streamed, const layout &l, const bracket &br, unsigned char *src,
               unsigned char *dst, ptrdiff_t from, ptrdiff_t to, ptrdiff_t front, ptrdiff_t back,
               ptrdiff_t mid, double *key, int32_t *pos) {
  return streamed ? scatter_as<true>(l, br, src, dst, from, to, front, back, mid, key, pos)
                  : scatter_as<false>(l, br, src, dst, from, to, front, back, mid, key, pos);
}

// Where the build's threads together split more records than the outer caches hold, the sides
// are written past them: they are not read again before the caches have turned over.
const size_t STREAMED_BYTES = (size_t)16 << 20;
inline bool streams(const build &b, ptrdiff_t n) {
  return (size_t)n * b.lay.stride * (size_t)b.threads > STREAMED_BYTES;
}

// The bracket around the key of rank m among n keys, from `samples` of them drawn evenly, in
// key (whose order it changes). Only two ranks of the sample are needed, so they are selected,
// not sorted.
bracket bracket_of_sample(double *key, ptrdiff_t samples, ptrdiff_t n, ptrdiff_t m, int dim) {
  ptrdiff_t r = (ptrdiff_t)((int64_t)m * samples / n), g = 2 * (ptrdiff_t)sqrt((double)samples) + 2;
  double above = INFINITY, below = -INFINITY;
  ptrdiff_t upto = samples;
  if (r + g < samples) {
    std::nth_element(key, key + r + g, key + samples);
    above = key[r + g];
    upto = r + g;
  }
  if (r - g >= 0) {
    std::nth_element(key, key + r - g, key + upto);
    below = key[r - g];
  }
  return bracket{below, above, dim};
}

// The samples lie far apart, a cache miss each: fetched some way ahead.
const ptrdiff_t SAMPLE_AHEAD = 16;

// `samples` keys drawn evenly from `count` into out: key(i) points at the key of the i-th.
template <typename Key>
void take_samples(double *out, ptrdiff_t samples, ptrdiff_t count, Key key) {
  auto place = [&](ptrdiff_t k) { return (ptrdiff_t)((int64_t)k * count / samples); };
  for (ptrdiff_t k = 0; k < samples; k++) {
    if (k + SAMPLE_AHEAD < samples) __builtin_prefetch(key(place(k + SAMPLE_AHEAD)));
    out[k] = *key(place(k));
  }
}

// The bracket drawn from a sample of the range, gathered in `key` (its first entries are
// overwritten). On the top levels this would run on one thread while the others wait, so
// there it is drawn beforehand (draw_root_bracket, draw_side).
bracket draw_bracket(const layout &l, const task &t, unsigned char *src, double *key, int threads) {
  ptrdiff_t a = t.a, n = t.n;
  KD_ASSERT(n >= SAMPLED_MIN && threads >= 1);
  const ptrdiff_t samples = bracket_samples(n, threads);
  take_samples(key, samples, n, [&](ptrdiff_t i) { return coords(src, l, a + i) + t.dim; });
  return bracket_of_sample(key, samples, n, n / 2, t.dim);
}

// The bracket of a side of `side_n` rows, to be split on `threads`, drawn while its parent's
// median is selected: around the median of the `count` records of `from` on that went to it
// beyond doubt (the parent's lows or highs, all but a few per cent of it), which the side's
// median is near. Its sample goes to `scratch`, `room` doubles. Not drawn for a side on one
// thread (it would find a miss only after moving its records) or where the sample has no room.
side_bracket draw_side(const layout &l, unsigned char *recs, ptrdiff_t from, ptrdiff_t count,
                       ptrdiff_t side_n, int threads, int dim, double *scratch, ptrdiff_t room) {
  side_bracket none = {false, 0, 0};
  if (side_n < SAMPLED_MIN || threads <= 1) return none;
  const ptrdiff_t samples = bracket_samples(side_n, threads);
  if (samples > room || samples > count) return none;
  take_samples(scratch, samples, count,
               [&](ptrdiff_t i) { return coords(recs, l, from + i) + dim; });
  bracket br = bracket_of_sample(scratch, samples, count, count / 2, dim);
  return side_bracket{true, br.below, br.above};
}

}  // namespace

// About 4 sqrt(n threads): where the passes are shared by `threads` threads, the parts left to
// one (the selection among the keys within the bracket, and their copy) weigh that much more,
// and the bracket narrows as the sample grows.
ptrdiff_t bracket_samples(ptrdiff_t n, int threads) {
  ptrdiff_t samples = 4;
  while ((int64_t)samples * samples < 16 * (int64_t)n * threads) samples *= 2;
  KD_ASSERT(samples <= n);
  return samples;
}

// The same samples as the root's draw_bracket would take, read through the index from the
// host's columns, before any record is gathered.
void draw_root_bracket(build &b, int dim) {
  root_bracket &rb = b.root;
  const ptrdiff_t n = b.count, samples = rb.samples;
  KD_ASSERT(samples == bracket_samples(n, rb.threads));
  const double *column = b.points + (ptrdiff_t)dim * b.stride;
  take_samples(rb.sample, samples, n, [&](ptrdiff_t i) { return column + b.index[i]; });
  bracket br = bracket_of_sample(rb.sample, samples, n, n / 2, dim);
  rb.below = br.below;
  rb.above = br.above;
  rb.dim = dim;
}

// Not inlined into the recursion of the driver: its per-piece arrays would sit in every frame.
__attribute__((noinline)) bool split_sampled(build &b, const task &t, unsigned char *src,
                                             unsigned char *dst, int threads, const int *sides,
                                             side_bracket *drawn) {
  const layout &l = b.lay;
  ptrdiff_t a = t.a, n = t.n, m = n / 2;
  double *key = keys_of(b, a);
  int32_t *pos = pos_of(b, a, n);
  threads = threads_for(threads, n, PASS_ROWS);
  const root_bracket &rb = b.root;
  // The root's bracket and counts may be known from the gathering pass, a side's bracket from its
  // parent's split. Either is checked before any record moves, and drawn anew if it misses.
  const bool counted = rb.threads > 0 && threads > 1 && a == 0 && n == b.count && t.buf == 0 &&
                       !t.listed && rb.dim == t.dim;
  const bool given = counted || (t.bracketed && threads > 1);
  bracket br = counted ? bracket{rb.below, rb.above, t.dim}
               : given ? bracket{t.below, t.above, t.dim}
                       : draw_bracket(l, t, src, key, threads);
  ptrdiff_t lows = 0, mids = 0;
  if (threads <= 1) {
    shares sh = scatter(streams(b, n), l, br, src, dst, a, a + n, a, a + n - 1, 0, key, pos);
    lows = sh.below;
    mids = sh.within;
  } else {
    // Count each piece's share first, so every piece knows where its records go.
    const int pieces = counted ? rb.pieces : pieces_for(threads);
    ptrdiff_t below[MAX_PIECES], within[MAX_PIECES], above[MAX_PIECES];
    for (int k = 0; k < pieces && counted; k++) {
      below[k] = rb.lows[k];
      above[k] = rb.highs[k];
      within[k] = piece_start(n, k + 1, pieces) - piece_start(n, k, pieces) - below[k] - above[k];
    }
    auto count = [&](int k, ptrdiff_t from, ptrdiff_t to) {
      ptrdiff_t lo = 0, hi = 0;
      for (ptrdiff_t x = from; x < to; x++) {
        double v = coords(src, l, x)[t.dim];
        lo += v < br.below;
        hi += v > br.above;
      }
      below[k] = lo;
      above[k] = hi;
      within[k] = to - from - lo - hi;
    };
    if (!counted) run_pieces(threads, pieces, a, n, count);
    if (given) {
      ptrdiff_t lo = 0, w = 0;
      for (int k = 0; k < pieces; k++) lo += below[k], w += within[k];
      if (m < lo || m >= lo + w) {
        br = draw_bracket(l, t, src, key, threads);
        run_pieces(threads, pieces, a, n, count);
      }
    }
    const bool streamed = streams(b, n);
    ptrdiff_t front[MAX_PIECES], back[MAX_PIECES], mid[MAX_PIECES], highs = 0;
    for (int k = 0; k < pieces; k++) {
      front[k] = a + lows;
      back[k] = a + n - 1 - highs;
      mid[k] = mids;
      lows += below[k];
      highs += above[k];
      mids += within[k];
    }
    run_pieces(threads, pieces, a, n, [&](int k, ptrdiff_t from, ptrdiff_t to) {
      scatter(streamed, l, br, src, dst, from, to, front[k], back[k], mid[k], key, pos);
    });
  }
  if (m < lows || m >= lows + mids) return false;
  auto select = [&] { select_distinct(key, pos, mids, m - lows); };
  if (sides != NULL && threads > 1) {
    // The sides' samples go past the positions, in the last quarter of the range's work area:
    // each side's would otherwise be drawn on one thread while its others wait.
    double *scratch = keys_of(b, a) + n + (n + 1) / 2;
    const ptrdiff_t room = n / 4, highs = n - lows - mids, right = n - m - 1;
    const int child = t.dim + 1 == l.dims ? 0 : t.dim + 1;
    auto finish = [&](int k) {
      if (k == 0) select();
      else if (k == 1)
        drawn[0] = draw_side(l, dst, a, lows, m, sides[0], child, scratch, room);
      else
        drawn[1] = draw_side(l, dst, a + n - highs, highs, right, sides[1], child, scratch + room,
                             room);
    };
    run_tasks(3, 3, finish);
  } else {
    select();
  }
  emit(b, src, pos[m - lows], t.slot, a + m, t.dim, n);
  // The records within the bracket are read in no order, a cache miss each: on the top levels
  // they are many (some 6% of a million rows), so the copy is shared too.
  const int copiers = threads_for(threads, mids, GATHER_ROWS);
  for_pieces(copiers, 0, mids, [&](int, ptrdiff_t from, ptrdiff_t to) {
    for (ptrdiff_t k = from; k < to; k++)
      if (k != m - lows)
        copy_record(dst + (size_t)(a + lows + k) * l.stride, src + (size_t)pos[k] * l.stride,
                    l.stride);
  });
  return true;
}

// Three passes where the one-pass split has one and a copy: the keys within the bracket listed
// (each piece from its own start, then closed up), their median selected, and the records sent
// to their sides in order. The passes read only the key of each record but the last.
__attribute__((noinline)) bool split_sampled_stable(build &b, const task &t, unsigned char *src,
                                                    unsigned char *dst, int threads) {
  const layout &l = b.lay;
  const size_t stride = l.stride;
  ptrdiff_t a = t.a, n = t.n, m = n / 2;
  double *key = keys_of(b, a);
  int32_t *pos = pos_of(b, a, n);
  threads = threads_for(threads, n, PASS_ROWS);
  bracket br = draw_bracket(l, t, src, key, threads);
  const int pieces = threads <= 1 ? 1 : pieces_for(threads);
  ptrdiff_t below[MAX_PIECES], within[MAX_PIECES], start[MAX_PIECES + 1];
  for (int k = 0; k <= pieces; k++) start[k] = a + piece_start(n, k, pieces);
  for_pieces(threads, a, n, [&](int k, ptrdiff_t from, ptrdiff_t to) {
    KD_ASSERT(from == start[k] && to == start[k + 1]);
    ptrdiff_t lo = 0, w = from - a;
    for (ptrdiff_t x = from; x < to; x++) {
      double v = coords(src, l, x)[t.dim];
      lo += v < br.below;
      if (__builtin_expect(v >= br.below && v <= br.above, 0)) {  // rare: well predicted
        key[w] = v;
        pos[w++] = (int32_t)x;
      }
    }
    below[k] = lo;
    within[k] = w - (from - a);
  });
  ptrdiff_t lows = 0, mids = 0;
  for (int k = 0; k < pieces; k++) {
    ptrdiff_t first = start[k] - a;
    memmove(key + mids, key + first, sizeof(double) * (size_t)within[k]);
    memmove(pos + mids, pos + first, sizeof(int32_t) * (size_t)within[k]);
    lows += below[k];
    mids += within[k];
  }
  if (m < lows || m >= lows + mids) return false;
  select_distinct(key, pos, mids, m - lows);
  const double median = key[m - lows];
  const ptrdiff_t node_at = pos[m - lows];
  emit(b, src, node_at, t.slot, a + m, t.dim, n);
  // Each piece's share of the left side: its rows below the bracket and those within it that
  // the selection put before the median. Its right side is the rest but the median's record.
  ptrdiff_t lefts[MAX_PIECES], front[MAX_PIECES], back[MAX_PIECES];
  for (int k = 0; k < pieces; k++) lefts[k] = below[k];
  if (pieces == 1) lefts[0] = m;
  for (ptrdiff_t j = 0; j < m - lows && pieces > 1; j++)
    lefts[std::upper_bound(start, start + pieces + 1, (ptrdiff_t)pos[j]) - start - 1]++;
  ptrdiff_t to_left = a, to_right = a + m + 1;
  for (int k = 0; k < pieces; k++) {
    front[k] = to_left;
    back[k] = to_right;
    to_left += lefts[k];
    bool holds_node = node_at >= start[k] && node_at < start[k + 1];
    to_right += start[k + 1] - start[k] - lefts[k] - holds_node;
  }
  KD_ASSERT(to_left == a + m && to_right == a + n);
  for_pieces(threads, a, n, [&](int k, ptrdiff_t from, ptrdiff_t to) {
    unsigned char *f = dst + (size_t)front[k] * stride, *g = dst + (size_t)back[k] * stride;
    for (ptrdiff_t x = from; x < to; x++) {
      if (__builtin_expect(x == node_at, 0)) continue;
      const unsigned char *rec = src + (size_t)x * stride;
      uintptr_t left = ((const double *)rec)[t.dim] < median;
      __asm__("" : "+r"(left));  // kept a value: random keys would mispredict a branch
      uintptr_t mask = (uintptr_t)0 - left;
      unsigned char *to_rec = (unsigned char *)(((uintptr_t)f & mask) | ((uintptr_t)g & ~mask));
      copy_record(to_rec, rec, stride);
      f += stride & mask;
      g += stride & ~mask;
    }
  });
  return true;
}

}  // namespace kdbuild
