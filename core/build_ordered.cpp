// Subtrees of rows of two coordinates whose keys are all distinct, standing strictly ascending
// on one of them (A) and in no order on the other (B): time series, scan lines. Each node is
// then the median of its rows on its coordinate and each side the rows below or above it, so
// the subtree follows from two lists of its rows, one in A order and one in B order: a node is
// the middle entry of the list of its coordinate, whose two halves are its sides' lists, and
// the other list is split by a stable pass that sends each entry to its side. A row is known by
// its place in A order (its id), so a split on A compares ids, and a split on B compares the
// ids' places in B order (their B ranks). One sort of the B keys, then a pass of 4-byte ids a
// level: no selection, no keys read again, no record moved.
#include <algorithm>

#include "build_fast.h"

namespace kdbuild {

namespace {

// Ids, ranks and lists are 32-bit: 16-bit ones, though a subtree here has at most a few
// thousand rows, made the time series' build about 10 % slower.
struct ordered {
  build *b;
  unsigned char *src;
  const int32_t *rec;     // id -> the row's record in src
  const int32_t *rank;    // id -> its place in B order
  int32_t *list[2];       // per coordinate: the ids of each range in that coordinate's order
  int32_t *spare;         // the right side of a split, until it is copied into place
  ptrdiff_t a;            // the subtree's first index position
  int along;              // A
};

// Copies n ids between lists that do not overlap. Most copies are of a few ids, for which a call
// of memcpy costs more than the copy: those take fixed-size moves, the last one overlapping
// the one before.
inline void copy_ids(int32_t *to, const int32_t *from, ptrdiff_t n) {
  if (n > 256) {
    memcpy(to, from, sizeof(int32_t) * (size_t)n);
  } else if (n >= 8) {
    for (ptrdiff_t k = 0; k + 8 <= n; k += 8) memcpy(to + k, from + k, 32);
    memcpy(to + n - 8, from + n - 8, 32);
  } else if (n >= 4) {
    memcpy(to, from, 16);
    memcpy(to + n - 4, from + n - 4, 16);
  } else {
    for (ptrdiff_t k = 0; k < n; k++) to[k] = from[k];
  }
}

// Sends the entries of list [0, n) but the node's to the left side (from 0) or the right side
// (from m + 1) in the order they stand in, the left ones those `below` says. The left side is
// written where entries were read, never ahead; the right one goes through the spare (n entries).
template <typename Below>
void split_list(int32_t *list, int32_t *spare, ptrdiff_t n, int32_t node, Below below) {
  const ptrdiff_t m = n / 2;
  ptrdiff_t lo = 0, hi = 0;
  for (ptrdiff_t k = 0; k < n; k++) {
    const int32_t id = list[k];
    if (__builtin_expect(id == node, 0)) continue;
    // Written to both sides, the one it does not go to overwritten by the next entry there:
    // no branch and no selected address on the side, which on most data is as likely either
    // way. The left side's last write may land on the node's place, which no side reads.
    const ptrdiff_t go_left = below(id);
    list[lo] = id;
    spare[hi] = id;
    lo += go_left;
    hi += 1 - go_left;
  }
  KD_ASSERT(lo == m && hi == n - m - 1);
  copy_ids(list + m + 1, spare, hi);
}

// The range of n rows from index position o.a + at, pre-order position `slot`, split on `dim`.
void build_range(const ordered &o, ptrdiff_t at, ptrdiff_t n, ptrdiff_t slot, int dim) {
  for (;;) {
    KD_ASSERT(n >= 1);
    const int other = 1 - dim;
    const ptrdiff_t m = n / 2;
    const int32_t node = o.list[dim][at + m];
    emit(*o.b, o.src, o.rec[node], slot, o.a + at + m, dim, n);
    if (n <= 3) {
      // Sides of one row each are leaves, whose order on the other coordinate is of no
      // consequence: no list to split.
      const int32_t *mine = o.list[dim] + at;
      if (n >= 2) emit(*o.b, o.src, o.rec[mine[0]], slot + 1, o.a + at, other, 1);
      if (n == 3) emit(*o.b, o.src, o.rec[mine[2]], slot + 2, o.a + at + 2, other, 1);
      return;
    }
    int32_t *side = o.list[other] + at;
    if (dim == o.along) {
      split_list(side, o.spare, n, node, [node](int32_t id) { return id < node; });
    } else {
      const int32_t *rank = o.rank;
      const int32_t pivot = rank[node];
      split_list(side, o.spare, n, node, [rank, pivot](int32_t id) { return rank[id] < pivot; });
    }
    build_range(o, at, m, slot + 1, other);
    if (n - m - 1 == 0) return;
    // The right side in this frame: the recursion is as deep as the tree.
    at += m + 1;
    slot += m + 1;
    n -= m + 1;
    dim = other;
  }
}

// An order-keeping image of a key rounded to single precision: images of keys in order are in
// order, but keys closer than a float's step share one (zeros of both signs too, as they should).
inline uint32_t narrow_image(double v) {
  float f = (float)v;
  if (f == 0.0f) f = 0.0f;
  uint32_t u;
  memcpy(&u, &f, sizeof u);
  return u >> 31 ? ~u : u | 0x80000000u;
}

// Sorts words by their upper 32 bits, least significant digit first (11, 11 and 10 bits),
// between `word` and `spare`, a pass skipped where all words share its digit. `count` holds
// each digit's counts on entry. Where the sorted words end up. (Four passes of a byte halve the
// misses of the scattered writes but took as long; filling each bucket from both ends at once,
// for two chains of counter increments, gained nothing either.)
uint64_t *sort_by_image(uint64_t *word, uint64_t *spare, ptrdiff_t n, uint32_t (*count)[2048]) {
  const int SHIFT_OF[3] = {32, 43, 54};
  for (int d = 0; d < 3; d++) {
    const int sh = SHIFT_OF[d];
    uint32_t *at = count[d];
    if (at[(word[0] >> sh) & 2047] == (uint32_t)n) continue;
    uint32_t sum = 0;
    for (int v = 0; v < 2048; v++) {
      const uint32_t c = at[v];
      at[v] = sum;
      sum += c;
    }
    for (ptrdiff_t k = 0; k < n; k++) {
      const uint64_t x = word[k];
      spare[at[(x >> sh) & 2047]++] = x;
    }
    std::swap(word, spare);
  }
  return word;
}

// Keys of distinct ids that share an image: the ids by_b[from, to) put in the order of their
// keys, which are distinct, so any sort gives it, and their ranks written again.
void order_shared_image(const ordered &o, int32_t *by_b, int32_t *rank, ptrdiff_t from,
                        ptrdiff_t to, int other) {
  const build &b = *o.b;
  auto key = [&](int32_t id) { return coords(o.src, b.lay, o.rec[id])[other]; };
  std::sort(by_b + from, by_b + to, [&](int32_t x, int32_t y) { return key(x) < key(y); });
  for (ptrdiff_t k = from; k < to; k++) rank[by_b[k]] = (int32_t)k;
}

// The B list (ids in B order) and each id's B rank, from one sort of 8-byte words, the key's
// narrow image above its id: three passes where the keys' own 64 bits took six of 12 bytes.
// Ids that share an image (rare: keys within a float's step) are then ordered by their keys.
// `word` and `spare` hold n words each.
void rank_other(const ordered &o, ptrdiff_t n, int other, uint64_t *word, uint64_t *spare,
                int32_t *by_b, int32_t *rank) {
  uint32_t count[3][2048];
  memset(count, 0, sizeof count);
  for (ptrdiff_t k = 0; k < n; k++) {
    const uint32_t image = narrow_image(coords(o.src, o.b->lay, o.rec[k])[other]);
    word[k] = (uint64_t)image << 32 | (uint32_t)k;
    count[0][image & 2047]++;
    count[1][(image >> 11) & 2047]++;
    count[2][image >> 22]++;
  }
  const uint64_t *sorted = sort_by_image(word, spare, n, count);
  ptrdiff_t shared_from = -1;
  for (ptrdiff_t k = 0; k < n; k++) {
    const uint64_t x = sorted[k];
    const int32_t id = (int32_t)(uint32_t)x;
    by_b[k] = id;
    rank[id] = (int32_t)k;
    const bool shared = k > 0 && (x >> 32) == (sorted[k - 1] >> 32);
    if (__builtin_expect(shared, 0)) {
      if (shared_from < 0) shared_from = k - 1;
    } else if (__builtin_expect(shared_from >= 0, 0)) {
      order_shared_image(o, by_b, rank, shared_from, k, other);
      shared_from = -1;
    }
  }
  if (shared_from >= 0) order_shared_image(o, by_b, rank, shared_from, n, other);
}

}  // namespace

int ordered_along(const build &b, const task &t) {
  if (b.dims != 2 || t.n < 2 || !keys_distinct_everywhere(b)) return -1;
  const bool a0 = (t.ascending & dim_bit(0)) != 0, a1 = (t.ascending & dim_bit(1)) != 0;
  return a0 == a1 ? -1 : a0 ? 0 : 1;
}

// The task's stretch of the work area (16 bytes a row) holds the sort's words, then the A list
// and the spare, beside the B list and the ranks; the other buffer's range (at least 16 bytes a
// row, its last 4 the range's order list when it is listed) holds the records by id, then the
// sort's spare words.
void build_ordered(build &b, const task &t) {
  const int along = ordered_along(b, t);
  KD_ASSERT(along >= 0);
  const ptrdiff_t n = t.n;
  unsigned char *src = b.rec[t.buf], *dst = b.rec[t.buf ^ 1];
  const int32_t *order = t.listed ? order_of(dst, b.lay, t.a, n) : NULL;
  unsigned char *front = dst + (size_t)t.a * b.lay.stride;
  int32_t *rec = (int32_t *)front;
  for (ptrdiff_t k = 0; k < n; k++) rec[k] = (int32_t)record_at(order, t.a, k);
  // The spare's 8 bytes a row follow the records' 4 (from a multiple of 8 bytes, as the range
  // starts on one), and end before a listed range's order list (records of two coordinates
  // take 24 bytes).
  const size_t spare_at = (4 * (size_t)n + 7) / 8 * 8;
  const size_t room = (size_t)n * b.lay.stride - (order != NULL ? 4 * (size_t)n : 0);
  KD_ASSERT(spare_at + 8 * (size_t)n <= room && b.lay.stride % 8 == 0);
  (void)room;
  unsigned char *work = (unsigned char *)keys_of(b, t.a);
  int32_t *by_a = (int32_t *)work, *spare = (int32_t *)(work + 4 * (size_t)n);
  int32_t *by_b = (int32_t *)(work + 8 * (size_t)n), *rank = (int32_t *)(work + 12 * (size_t)n);
  ordered o;
  o.b = &b;
  o.src = src;
  o.rec = rec;
  o.rank = rank;
  o.spare = spare;
  o.a = t.a;
  o.along = along;
  const int other = 1 - along;
  rank_other(o, n, other, (uint64_t *)work, (uint64_t *)(front + spare_at), by_b, rank);
  for (ptrdiff_t k = 0; k < n; k++) by_a[k] = (int32_t)k;
  o.list[along] = by_a;
  o.list[other] = by_b;
  build_range(o, 0, n, t.slot, t.dim);
}

}  // namespace kdbuild
