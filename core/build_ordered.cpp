// Subtrees of rows of two coordinates whose keys are all distinct, standing strictly ascending
// on one of them (A) and in no order on the other (B): time series, scan lines. Each node is
// then the median of its rows on its coordinate and each side the rows below or above it, so
// the subtree follows from two lists of its rows, one in A order and one in B order: a node is
// the middle entry of the list of its coordinate, whose two halves are its sides' lists, and
// the other list is split by a stable pass that sends each entry to its side. A row is known by
// its place in A order (its id), so a split on A compares ids, and a split on B compares the
// ids' places in B order (their B ranks). One sort of the B keys, then a pass of 4-byte ids a
// level: no selection, no keys read again, no record moved.
#include "build_fast.h"

namespace kdbuild {

namespace {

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

// Sends the entries of list [0, n) but the node's to the left side (from 0) or the right side
// (from m + 1) in the order they stand in, the left ones those `below` says. The left side is
// written where entries were read, never ahead; the right one goes through the spare.
template <typename Below>
void split_list(int32_t *list, int32_t *spare, ptrdiff_t n, int32_t node, Below below) {
  const ptrdiff_t m = n / 2;
  ptrdiff_t lo = 0, hi = 0;
  for (ptrdiff_t k = 0; k < n; k++) {
    const int32_t id = list[k];
    if (__builtin_expect(id == node, 0)) continue;
    // Without branches on the side: on most data either is as likely.
    const ptrdiff_t go_left = below(id);
    *(go_left ? list + lo : spare + hi) = id;
    lo += go_left;
    hi += 1 - go_left;
  }
  KD_ASSERT(lo == m && hi == n - m - 1);
  memcpy(list + m + 1, spare, sizeof(int32_t) * (size_t)hi);
}

// The range of n rows from index position o.a + at, pre-order position `slot`, split on `dim`.
void build_range(const ordered &o, ptrdiff_t at, ptrdiff_t n, ptrdiff_t slot, int dim) {
  for (;;) {
    KD_ASSERT(n >= 1);
    const int other = 1 - dim;
    const ptrdiff_t m = n / 2;
    const int32_t node = o.list[dim][at + m];
    emit(*o.b, o.src, o.rec[node], slot, o.a + at + m, dim, n);
    if (n == 1) return;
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

}  // namespace

int ordered_along(const build &b, const task &t) {
  if (b.dims != 2 || t.n < 2 || !keys_distinct_everywhere(b)) return -1;
  const bool a0 = (t.ascending & dim_bit(0)) != 0, a1 = (t.ascending & dim_bit(1)) != 0;
  return a0 == a1 ? -1 : a0 ? 0 : 1;
}

// The task's stretch of the work area (16 bytes a row) holds the A list, the spare, the B list
// and the ranks; the other buffer's range (at least 16 bytes a row, its last 4 the range's
// order list when it is listed) holds the records by id, then the radix sort's spare.
void build_ordered(build &b, const task &t) {
  const int along = ordered_along(b, t);
  KD_ASSERT(along >= 0);
  const ptrdiff_t n = t.n;
  unsigned char *src = b.rec[t.buf], *dst = b.rec[t.buf ^ 1];
  const int32_t *order = t.listed ? order_of(dst, b.lay, t.a, n) : NULL;
  unsigned char *front = dst + (size_t)t.a * b.lay.stride;
  int32_t *rec = (int32_t *)front;
  for (ptrdiff_t k = 0; k < n; k++) rec[k] = (int32_t)record_at(order, t.a, k);
  // B keys by id, sorted with their ids: the B list.
  unsigned char *work = (unsigned char *)keys_of(b, t.a);
  double *key = (double *)work;
  int32_t *by_b = (int32_t *)(work + 8 * (size_t)n);
  const int other = 1 - along;
  for (ptrdiff_t k = 0; k < n; k++) {
    key[k] = coords(src, b.lay, rec[k])[other];
    by_b[k] = (int32_t)k;
  }
  // The spare's 12 bytes a row follow the records' 4, and end before a listed range's order
  // list (records of two coordinates take 24 bytes).
  const size_t room = (size_t)n * b.lay.stride - (order != NULL ? 4 * (size_t)n : 0);
  KD_ASSERT(16 * (size_t)n <= room);
  (void)room;
  sort_distinct(key, by_b, n, front + 4 * (size_t)n);
  int32_t *by_a = (int32_t *)work, *spare = (int32_t *)(work + 4 * (size_t)n);
  int32_t *rank = (int32_t *)(work + 12 * (size_t)n);
  for (ptrdiff_t k = 0; k < n; k++) {
    by_a[k] = (int32_t)k;
    rank[by_b[k]] = (int32_t)k;
  }
  ordered o;
  o.b = &b;
  o.src = src;
  o.rec = rec;
  o.rank = rank;
  o.list[along] = by_a;
  o.list[other] = by_b;
  o.spare = spare;
  o.a = t.a;
  o.along = along;
  build_range(o, 0, n, t.slot, t.dim);
}

}  // namespace kdbuild
