// Range search: every tree point within `radius` of a query point, in tree pre-order.
//
// The walk of the plain form rangeQuery (core/plain), on positions: range_positions records the
// positions of the admitted nodes in one growing block, so a search costs no allocation per
// point found.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "core.h"
#include "index.h"
#include "kd_assert.h"
#include "seams.h"
#include "sumsq.h"

namespace {

struct range_walk {
  const double *values;  // coordinates in pre-order, `dims` per position, or null: the records'
  const node *nodes;     // the records in pre-order
  int dims;
  double radius;
  double limit;          // root_limit(radius): a sum of squares within the radius is <= it
  const double *point;
  int prune;
  double *off;           // per coordinate: the far-side term on the current path
  double *lo, *hi;       // per coordinate: the bounds the current path sets on its subtree
                         // (-Inf and +Inf where it sets none); used when `prune`
  range_hits *hits;
};

// Whether every node of a subtree whose points lie in [w.lo, w.hi] passes every test of the
// walk. The tests are monotone in the node's coordinate (a rounded difference or sum moves with
// its operand): the descent tests a >= v - r and a <= v + r hold for every a in [lo, hi] when
// they hold at lo and at hi, the inclusion window v >= a - r and v <= a + r when it holds at hi
// and at lo, and every point's sum of rounded squares is at most the sum of the larger rounded
// square at the box's two faces, coordinate by coordinate. Bounds that are infinite fail.
template <int D>
inline bool all_inside(const range_walk &w, int dims) {
  const double r = w.radius;
  double sum = 0.0;
  for (int c = 0; c < dims; c++) {
    double lo = w.lo[c], hi = w.hi[c], v = w.point[c];
    if (!(lo >= v - r && hi <= v + r && v >= hi - r && v <= lo + r)) return false;
    double dl = v - lo, dh = v - hi;
    double tl = dl * dl, th = dh * dh;
    sum += tl > th ? tl : th;
  }
  return sum <= w.limit;
}

// Appends positions k .. k+n-1.
bool add_run(range_hits *hits, unsigned int k, int n) {
  size_t want = hits->count + (size_t)n;
  if (want > hits->capacity) {
    size_t grown = hits->capacity < 64 ? 64 : hits->capacity;
    while (grown < want) grown *= 2;
    size_t bytes = bytes_for(grown, sizeof(unsigned int));
    unsigned int *more = bytes != 0 ? (unsigned int *)realloc(hits->pos, bytes) : NULL;
    if (more == NULL) return false;
    hits->pos = more;
    hits->capacity = grown;
  }
  unsigned int *p = hits->pos + hits->count;
  for (int j = 0; j < n; j++) p[j] = k + (unsigned int)j;
  hits->count = want;
  return true;
}

// The three inclusion tests of node k in their form and order. For the usual widths they are
// evaluated in full, without branches; a comparison has no side effect, so the outcome is the
// same.
template <int D>
inline bool passes(const range_walk &w, const double *p, double a, double v) {
  double r = w.radius;
  if (D > 0)
    return (v >= a - r) & (v <= a + r) & (sum_sq<D>(w.point, p, D) <= w.limit);
  return v >= a - r && v <= a + r && sum_sq<D>(w.point, p, w.dims) <= w.limit;
}

// rangeQuery's walk on positions: the subtree at k over n rows splitting on `dim`, with the same
// tests in the same order and form. It visits the nodes that rangeQuery visits, except subtrees
// that cannot hold a passing node: beyond the descent tests, a subtree is skipped when the far-side
// terms on its path (as in the nearest-neighbour walk) already sum above the limit, for then
// every point in it is farther than the radius and fails the distance test. The test
// radius >= calcdistance is made as sum <= limit, which holds for exactly the same sums.
template <int D, bool Packed>
bool walk_positions(const range_walk &w, int k, int n, int dim) {
  KD_ASSERT(k >= 0 && n >= 1 && dim >= 0 && dim < w.dims);
  const int dims = D > 0 ? D : w.dims;
  // A subtree wholly inside: every node of it, in pre-order, without a test each.
  const int WHOLE_FROM = 8;
  if (w.prune && n >= WHOLE_FROM && all_inside<D>(w, dims)) return add_run(w.hits, (unsigned)k, n);
  const double *p = position_point<Packed>(w.values, w.nodes, dims, k);
  double a = p[dim];
  double v = w.point[dim];
  double r = w.radius;
  if (passes<D>(w, p, a, v) && !add_hit(w.hits, (unsigned int)k)) return false;
  if (n == 1) return true;
  int m = n / 2;
  int next = dim + 1 == dims ? 0 : dim + 1;
  bool left = !w.prune || a >= v - r;
  bool right = n - m - 1 > 0 && (!w.prune || a <= v + r);
  double saved = w.off[dim];
  double far_term = saved;
  if (w.prune && (v < a ? right : left)) {
    // The side without the query point: its bound adds this coordinate's term.
    double diff = v - a;
    double term = diff * diff;
    if (term > saved) {
      far_term = term;
      if (bound_with<D>(w.off, dims, dim, term) > w.limit) (v < a ? right : left) = false;
    }
  }
  // The left subtree's points have coordinate `dim` <= a, the right one's >= a (no NaN).
  const double lo = w.lo[dim], hi = w.hi[dim];
  if (left) {
    if (v > a) w.off[dim] = far_term;
    if (a < hi) w.hi[dim] = a;
    bool ok = walk_positions<D, Packed>(w, k + 1, m, next);
    w.off[dim] = saved;
    w.hi[dim] = hi;
    if (!ok) return false;
  }
  if (right) {
    if (v < a) w.off[dim] = far_term;
    if (a > lo) w.lo[dim] = a;
    bool ok = walk_positions<D, Packed>(w, k + 1 + m, n - m - 1, next);
    w.off[dim] = saved;
    w.lo[dim] = lo;
    if (!ok) return false;
  }
  return true;
}

// Whether every coordinate of p is finite: a product with 0 is 0 for those alone (NaN for
// infinities and NaN), and the sum of zeros is zero. Without branches, so wide rows go fast.
template <int D>
inline bool finite_row(const double *p, int dims) {
  const int n = D > 0 ? D : dims;
  double z = 0.0;
  for (int c = 0; c < n; c++) z += p[c] * 0.0;
  return z == 0.0;
}

// Every node in position order, with the inclusion tests only. With an infinite radius and a
// finite query point every descent test holds (a >= v - Inf and a <= v + Inf for every a that
// is not NaN), so the walk visits every node, and pre-order is position order. A node whose
// coordinates are all finite passes all three tests: a - Inf and a + Inf are -Inf and +Inf, and
// its sum of squares is not NaN (squares of finite differences, added, are at most +Inf). Only a
// node with an infinite coordinate is tested, by its split coordinate; its record is read then.
template <int D, bool Packed>
bool scan_positions(const range_walk &w, const node *nodes, int count) {
  const int dims = D > 0 ? D : w.dims;
  // Usually every point passes: room for all at once (or else grown as needed).
  size_t bytes = bytes_for((size_t)count, sizeof(unsigned int));
  unsigned int *all = bytes != 0 ? (unsigned int *)realloc(w.hits->pos, bytes) : NULL;
  if (all != NULL) {
    w.hits->pos = all;
    w.hits->capacity = (size_t)count;
  }
  for (int k = 0; k < count; k++) {
    const double *p = position_point<Packed>(w.values, nodes, dims, k);
    if (finite_row<D>(p, dims)) {
      if (w.hits->count < w.hits->capacity)
        w.hits->pos[w.hits->count++] = (unsigned int)k;
      else if (!add_hit(w.hits, (unsigned int)k))
        return false;
      continue;
    }
    int dim = nodes[k].dim;
    if (passes<D>(w, p, p[dim], w.point[dim]) && !add_hit(w.hits, (unsigned int)k)) return false;
  }
  return true;
}

bool finite_point(const double *point, int dims) {
  for (int c = 0; c < dims; c++)
    if (!isfinite(point[c])) return false;
  return true;
}

template <int D, bool Packed>
bool walk_from_root(const range_walk &w, const node *root, int count) {
  if (w.prune && w.radius == INFINITY && finite_point(w.point, w.dims))
    return scan_positions<D, Packed>(w, root, count);
  return walk_positions<D, Packed>(w, 0, count, root->dim);
}

template <int D>
bool walk_from_root(const range_walk &w, const node *root, int count) {
  return w.values != NULL ? walk_from_root<D, true>(w, root, count)
                          : walk_from_root<D, false>(w, root, count);
}

// scan_positions for a tree whose search index holds its points: the points in the index's
// order, one pass over its block, where the records would lead all over it. Every point passes
// but those whose split coordinate is infinite; their ranks are gathered, and the positions are
// every other rank, in order.
template <int D>
bool scan_index(const kd_index *x, const node *nodes, const double *point, range_hits *hits) {
  const int dims = D > 0 ? D : x->dims;
  const double limit = root_limit(INFINITY), r = INFINITY;
  range_hits fails = {NULL, 0, 0};
  const double *p = x->coords;
  for (int j = 0; j < x->rows; j++, p += dims) {
    if (finite_row<D>(p, dims)) continue;  // passes (see scan_positions)
    int dim = nodes[x->rank[j]].dim;
    double a = p[dim], v = point[dim];
    if (!(v >= a - r && v <= a + r && sum_sq<D>(point, p, dims) <= limit) &&
        !add_hit(&fails, x->rank[j])) {
      free(fails.pos);
      return false;
    }
  }
  std::sort(fails.pos, fails.pos + fails.count);
  size_t want = hits->count + (size_t)x->rows - fails.count;
  size_t bytes = bytes_for(want, sizeof(unsigned int));
  unsigned int *all = want <= hits->capacity ? hits->pos
                      : bytes != 0          ? (unsigned int *)realloc(hits->pos, bytes)
                                            : NULL;
  if (all == NULL) {
    free(fails.pos);
    return false;
  }
  hits->pos = all;
  if (want > hits->capacity) hits->capacity = want;
  size_t f = 0;
  for (unsigned int k = 0; k < (unsigned int)x->rows; k++) {
    if (f < fails.count && fails.pos[f] == k) {
      f++;
      continue;
    }
    all[hits->count++] = k;
  }
  free(fails.pos);
  return true;
}

}  // namespace

int index_range_all(const kd_index *x, const node *nodes, const double *point, range_hits *hits) {
  KD_ASSERT(x->rows == x->count && finite_point(point, x->dims));
  bool ok;
  switch (x->dims) {
    case 1: ok = scan_index<1>(x, nodes, point, hits); break;
    case 2: ok = scan_index<2>(x, nodes, point, hits); break;
    case 3: ok = scan_index<3>(x, nodes, point, hits); break;
    case 4: ok = scan_index<4>(x, nodes, point, hits); break;
    default: ok = scan_index<0>(x, nodes, point, hits); break;
  }
  return ok ? KD_OK : KD_NOMEM;
}

int range_positions(const node *root, double radius, const double *point, int dims, int prune,
                    range_hits *hits) {
  return range_positions_on(root, NULL, radius, point, dims, prune, hits);
}

int range_positions_on(const node *root, const double *preorder, double radius,
                       const double *point, int dims, int prune, range_hits *hits,
                       const double *extent) {
  KD_ASSERT(preorder == NULL || preorder == root->value);  // the root is position 0
  // The bound terms and the path's bounds live on the stack for the usual widths.
  double local[3 * 16];
  double *off = dims <= 16 ? local : (double *)malloc(sizeof(double) * 3 * (size_t)dims);
  if (off == NULL) return KD_NOMEM;
  KD_ASSERT(root != NULL && dims >= 1 && hits->count <= hits->capacity);
  double *lo = off + dims, *hi = off + 2 * dims;
  for (int c = 0; c < dims; c++) {
    off[c] = 0.0;
    lo[c] = prune && extent != NULL ? extent[c] : -INFINITY;
    hi[c] = prune && extent != NULL ? extent[dims + c] : INFINITY;
  }
  range_walk w = {preorder, root, dims, radius, root_limit(radius), point, prune, off, lo, hi,
                  hits};
  int count = subtree_count(root);
  bool ok = with_dims(dims, [&](auto d) {
    return walk_from_root<decltype(d)::value>(w, root, count);
  });
  if (off != local) free(off);
  return ok ? KD_OK : KD_NOMEM;
}
