// The outputs of a range search for one point: the points found, their distances and rows.
#include <math.h>

#include "core.h"
#include "sumsq.h"

namespace {

// The hits are scattered over the tree (and the index's block, where it has one): their
// records are fetched a few hits ahead, and the coordinates of a record fetched earlier. A
// large answer fetches further ahead, so that more misses are under way at once (at 16 and
// 8 hits ahead, 10^6 hits took 1.7 times as long); a small one would then fetch nothing.
// The distance is calcdistance's sum and root written out here, so that the compiler sees the
// width and overlaps the roots of successive hits (root_of_sums takes one root for copies).
template <int D, bool Packed>
void write_hits(const double *preorder, const node *nodes, int dims, const double *q,
                const unsigned int *pos, size_t n, double *p, double *dist, double *idx) {
  const int d = D > 0 ? D : dims;
  const size_t rec_ahead = n >= 1024 ? 64 : 16, value_ahead = rec_ahead / 2;
  root_of_sums root;
  for (size_t k = 0; k < n; k++) {
    if (!Packed && k + rec_ahead < n) __builtin_prefetch(&nodes[pos[k + rec_ahead]]);
    if (!Packed && k + value_ahead < n) __builtin_prefetch(nodes[pos[k + value_ahead]].value);
    const double *v = position_point<Packed>(preorder, nodes, d, (int)pos[k]);
    for (int l = 0; l < d; l++) p[k + (size_t)l * n] = v[l];
    if (dist != NULL) dist[k] = root(sum_sq<D>(q, v, d));
    if (idx != NULL) idx[k] = (double)nodes[pos[k]].idx + 1.0;
  }
}

}  // namespace

void range_write(const tree *t, const double *q, const range_hits *hits, double *p,
                 double *dist, double *idx) {
  const double *preorder = tree_preorder(t);
  const node *nodes = tree_nodes(t);
  with_dims(t->dims, [&](auto d) {
    constexpr int D = decltype(d)::value;
    if (preorder != NULL)
      write_hits<D, true>(preorder, nodes, t->dims, q, hits->pos, hits->count, p, dist, idx);
    else
      write_hits<D, false>(preorder, nodes, t->dims, q, hits->pos, hits->count, p, dist, idx);
  });
}

namespace {

// The coordinates and distances of the `count` points from v on (in sequence), as hits from
// `from` on of an answer of n.
template <int D>
void write_run(const double *q, const double *v, int dims, size_t from, size_t count, size_t n,
               double *p, double *dist) {
  const int d = D > 0 ? D : dims;
  root_of_sums root;
  for (size_t k = from; k < from + count; k++, v += d) {
    for (int l = 0; l < d; l++) p[k + (size_t)l * n] = v[l];
    if (dist != NULL) dist[k] = root(sum_sq<D>(q, v, d));
  }
}

}  // namespace

// An infinite radius around a finite point admits every finite point (see scan_positions in
// range.cpp), and on a tree without NaN the walk reaches every one: without infinities in the
// tree, the answer is every position in order.
bool range_all_applies(const tree *t, double radius, const double *point) {
  return radius == INFINITY && !tree_has_nan(t) && !tree_has_infinite(t) &&
         !row_has_nan(point, t->dims) && !row_has_infinite(point, t->dims);
}

void range_write_all(const tree *t, const double *q, double *p, double *dist, double *idx) {
  KD_ASSERT(range_all_applies(t, INFINITY, q));
  const size_t n = (size_t)tree_count(t);
  const node *nodes = tree_nodes(t);
  with_dims(t->dims, [&](auto d) {
    constexpr int D = decltype(d)::value;
    if (tree_preorder(t) != NULL) {
      write_run<D>(q, tree_preorder(t), t->dims, 0, n, n, p, dist);
      return;
    }
    // The records are read in order; the coordinates they point to, in the index's block,
    // are fetched well ahead. (Reading the block in its own order and writing each point at
    // its rank took 1.2 to 1.4 times as long on the time series and terrain, 10^6 points.)
    const size_t AHEAD = 64;
    for (size_t k = 0; k < n; k++) {
      if (k + AHEAD < n) __builtin_prefetch(nodes[k + AHEAD].value);
      write_run<D>(q, nodes[k].value, t->dims, k, 1, n, p, dist);
    }
  });
  if (idx != NULL)
    for (size_t k = 0; k < n; k++) idx[k] = (double)nodes[k].idx + 1.0;
}
