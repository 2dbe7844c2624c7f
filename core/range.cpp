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

// A bit per coordinate: see narrowed().
typedef unsigned long long inside_bits;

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
  inside_bits full;      // all_bits(dims)
};

// Whether the tests on coordinate c (below) hold for every node whose coordinate lies in
// [lo, hi], v being the query's.
inline bool coord_inside(double lo, double hi, double v, double r) {
  return lo >= v - r && hi <= v + r && v >= hi - r && v <= lo + r;
}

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
    if (!coord_inside(lo, hi, v, r)) return false;
    double dl = v - lo, dh = v - hi;
    double tl = dl * dl, th = dh * dh;
    sum += tl > th ? tl : th;
  }
  return sum <= w.limit;
}

// The path's box narrows one coordinate a level, and a coordinate inside stays inside, so the
// walk keeps a bit per coordinate (the first 64) for those inside and tries all_inside only
// once every bit is set: until then it would fail on some coordinate.
inline inside_bits all_bits(int dims) {
  return dims >= 64 ? ~0ULL : (1ULL << dims) - 1;
}

// The bits at the start, from the tree's extent (or no bounds).
inline inside_bits bits_of_box(const range_walk &w) {
  inside_bits bits = 0;
  for (int c = 0; c < w.dims && c < 64; c++)
    if (coord_inside(w.lo[c], w.hi[c], w.point[c], w.radius)) bits |= 1ULL << c;
  return bits;
}

// The bits once coordinate `dim` has been narrowed to [lo, hi].
inline inside_bits narrowed(inside_bits bits, int dim, double lo, double hi, double v, double r) {
  if (dim >= 64 || (bits >> dim & 1)) return bits;
  return coord_inside(lo, hi, v, r) ? bits | 1ULL << dim : bits;
}

// Room for n more positions in the block; false when it cannot grow.
bool make_room(range_hits *hits, int n) {
  size_t want = hits->count + (size_t)n;
  if (want <= hits->capacity) return true;
  size_t grown = hits->capacity < 64 ? 64 : hits->capacity;
  while (grown < want) grown *= 2;
  size_t bytes = bytes_for(grown, sizeof(unsigned int));
  unsigned int *more = bytes != 0 ? (unsigned int *)realloc(hits->pos, bytes) : NULL;
  if (more == NULL) return false;
  hits->pos = more;
  hits->capacity = grown;
  return true;
}

// Appends positions k .. k+n-1.
bool add_run(range_hits *hits, unsigned int k, int n) {
  if (!make_room(hits, n)) return false;
  unsigned int *p = hits->pos + hits->count;
  for (int j = 0; j < n; j++) p[j] = k + (unsigned int)j;
  hits->count += (size_t)n;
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

// Subtrees of at most this many rows are taken in one pass (scan_small) instead of a call a
// node: on small trees most visits are of such subtrees, and their branches mispredict.
const int SMALL_ROWS = 15;
static_assert(SMALL_ROWS < 32, "depths in a pass stay below 5 (see scan_small)");

// The shape of a subtree of n <= SMALL_ROWS rows in pre-order: for each node (by its offset
// from the subtree's root) its children's offsets, SMALL_ROWS for none, and its depth.
struct small_shape {
  unsigned char left[SMALL_ROWS], right[SMALL_ROWS], depth[SMALL_ROWS];
};

constexpr void shape_from(small_shape &s, int j, int n, int depth) {
  const int m = n / 2, rn = n - m - 1;
  s.left[j] = (unsigned char)(m > 0 ? j + 1 : SMALL_ROWS);
  s.right[j] = (unsigned char)(rn > 0 ? j + 1 + m : SMALL_ROWS);
  s.depth[j] = (unsigned char)depth;
  if (m > 0) shape_from(s, j + 1, m, depth + 1);
  if (rn > 0) shape_from(s, j + 1 + m, rn, depth + 1);
}

struct small_shapes {
  small_shape of[SMALL_ROWS + 1];
};

constexpr small_shapes make_shapes() {
  small_shapes t{};
  for (int n = 1; n <= SMALL_ROWS; n++) shape_from(t.of[n], 0, n, 0);
  return t;
}

constexpr small_shapes SHAPES = make_shapes();

// The walk below over a subtree of n <= SMALL_ROWS rows: every node's descent and inclusion
// tests, without branches, a node admitted when it passes and every descent test on its path
// from the subtree's root holds. It leaves out the far-side skips, which skip only nodes that
// fail the distance test.
template <int D, bool Packed>
bool scan_small(const range_walk &w, int k, int n, int dim) {
  KD_ASSERT(n >= 1 && n <= SMALL_ROWS && (D > 0 || w.dims >= 5));
  const int dims = D > 0 ? D : w.dims;
  range_hits *hits = w.hits;
  // Every node is written at the next place and kept by advancing the count.
  if (!make_room(hits, n)) return false;
  const small_shape &s = SHAPES.of[n];
  const double r = w.radius;
  const bool all = !w.prune;
  bool reached[SMALL_ROWS + 1];
  reached[0] = true;
  unsigned int *out = hits->pos + hits->count;
  size_t found = 0;
  // The split coordinate of each depth, depths staying below 5: for D = 0 (5 or more
  // coordinates) one step wraps them.
  int coord_at[5];
  for (int depth = 0; depth < 5; depth++) {
    int c = dim + depth;
    coord_at[depth] = D > 0 ? c % D : c >= dims ? c - dims : c;
  }
  for (int j = 0; j < n; j++) {
    const int c = coord_at[s.depth[j]];
    const double *p = position_point<Packed>(w.values, w.nodes, dims, k + j);
    const double a = p[c], v = w.point[c];
    const bool here = reached[j];
    out[found] = (unsigned int)(k + j);
    found += here & passes<D>(w, p, a, v);
    reached[s.left[j]] = here & (all | (a >= v - r));
    reached[s.right[j]] = here & (all | (a <= v + r));
  }
  hits->count += found;
  return true;
}

// rangeQuery's walk on positions: the subtree at k over n rows splitting on `dim`, with the same
// tests in the same order and form. It visits the nodes that rangeQuery visits, except subtrees
// that cannot hold a passing node: beyond the descent tests, a subtree is skipped when the far-side
// terms on its path (as in the nearest-neighbour walk) already sum above the limit, for then
// every point in it is farther than the radius and fails the distance test. The test
// radius >= calcdistance is made as sum <= limit, which holds for exactly the same sums.
// `inside`: the coordinates on which the path's box is inside (inside_bits).
template <int D, bool Packed>
bool walk_positions(const range_walk &w, int k, int n, int dim, inside_bits inside) {
  KD_ASSERT(k >= 0 && n >= 1 && dim >= 0 && dim < w.dims);
  const int dims = D > 0 ? D : w.dims;
  // A subtree wholly inside: every node of it, in pre-order, without a test each.
  const int WHOLE_FROM = 8;
  if (inside == w.full && w.prune && n >= WHOLE_FROM && all_inside<D>(w, dims))
    return add_run(w.hits, (unsigned)k, n);
  if (n <= SMALL_ROWS) return scan_small<D, Packed>(w, k, n, dim);
  const double *p = position_point<Packed>(w.values, w.nodes, dims, k);
  double a = p[dim];
  double v = w.point[dim];
  double r = w.radius;
  // Written at the next place and kept by advancing the count: whether it passes is as
  // likely one way as the other near the sphere's edge.
  if (!make_room(w.hits, 1)) return false;
  w.hits->pos[w.hits->count] = (unsigned int)k;
  w.hits->count += passes<D>(w, p, a, v);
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
    w.off[dim] = v > a ? far_term : saved;
    double top = a < hi ? a : hi;
    w.hi[dim] = top;
    bool ok = walk_positions<D, Packed>(w, k + 1, m, next, narrowed(inside, dim, lo, top, v, r));
    w.off[dim] = saved;
    w.hi[dim] = hi;
    if (!ok) return false;
  }
  if (right) {
    w.off[dim] = v < a ? far_term : saved;
    double bottom = a > lo ? a : lo;
    w.lo[dim] = bottom;
    bool ok = walk_positions<D, Packed>(w, k + 1 + m, n - m - 1, next,
                                        narrowed(inside, dim, bottom, hi, v, r));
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
  return walk_positions<D, Packed>(w, 0, count, root->dim, bits_of_box(w));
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
                  hits, all_bits(dims)};
  int count = subtree_count(root);
  bool ok = with_dims(dims, [&](auto d) {
    return walk_from_root<decltype(d)::value>(w, root, count);
  });
  if (off != local) free(off);
  return ok ? KD_OK : KD_NOMEM;
}
