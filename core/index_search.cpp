// Searches of the index (see index.h).
//
// Bounds. A cell's points lie in its box: the whole index's extent, narrowed at each split to
// [.., lo_cut] on the left and [hi_cut, ..] on the right. For a query coordinate outside the
// box on coordinate c the rounded square of its difference to the nearer face is at most the
// rounded square of its difference to any point of the cell (rounding is monotone), and inside
// it the term is 0; the terms summed in coordinate order from +0.0 are therefore at most every
// point's sum_sq (each addition of a non-negative term is monotone too). A cell is left out
// when no point in it can change the answer: for the nearest neighbour, when the root of its
// bound exceeds the best distance, or equals it and no rank in it exceeds the best's; for the
// range search, when its bound exceeds root_limit(radius). The k-NN walks and the collection
// hold for the other distances too, with their own bound terms and combination (metric_ops.h
// says why those bounds are exact).
#include <math.h>
#include <stdlib.h>

#include <algorithm>

#include "batch.h"
#include "index.h"
#include "knn_heap.h"
#include "nn_best.h"
#include "seams.h"
#include "sumsq.h"

namespace {

// --- the descent to a cell's halves --------------------------------------------------------------
// Each walk descends from cell i over [lo, hi) to its halves (h, from halves_of) with the half's
// term on the split coordinate `dim` in off[dim] while it is visited: visit(child, lo, hi, bound).

// The searches that pick one best (1-NN, k-NN): the halves in h.right_first order, a half left
// out where skip(child, bound) holds once the other has been visited.
template <typename Skip, typename Visit>
inline void visit_in_order(const half_bounds &h, double *off, int dim, int i, int lo, int hi,
                           Skip skip, Visit visit) {
  const int mid = lo + (hi - lo) / 2;
  const double saved = off[dim];
  for (int side = 0; side < 2; side++) {
    bool right = (side == 0) == h.right_first;
    int child = 2 * i + (right ? 2 : 1);
    double b = right ? h.br : h.bl;
    if (skip(child, b)) continue;
    off[dim] = right ? h.rt : h.lt;
    if (right)
      visit(child, mid, hi, b);
    else
      visit(child, lo, mid, b);
    off[dim] = saved;
  }
}

// The searches that list every point within a limit (range, k-NN ties): the left half, then the
// right one, each unless its bound exceeds `limit`; visit returns false when memory ran out,
// which ends the walk.
template <typename Visit>
inline bool visit_within(const half_bounds &h, double *off, int dim, int i, int lo, int hi,
                         double limit, Visit visit) {
  const int mid = lo + (hi - lo) / 2;
  const double saved = off[dim];
  bool ok = true;
  if (!(h.bl > limit)) {
    off[dim] = h.lt;
    ok = visit(2 * i + 1, lo, mid, h.bl);
    off[dim] = saved;
  }
  if (ok && !(h.br > limit)) {
    off[dim] = h.rt;
    ok = visit(2 * i + 2, mid, hi, h.br);
    off[dim] = saved;
  }
  return ok;
}

// --- nearest neighbour ---------------------------------------------------------------------------

struct nn_state {
  const kd_index *x;
  const double *q;
  double *off;      // per coordinate: the bound term of the current cell
  nn_best near;     // the best so far, by rank
};

template <int D>
void nn_bucket(nn_state &s, int lo, int hi) {
  const int dims = D > 0 ? D : s.x->dims;
  const double *p = s.x->coords + (ptrdiff_t)lo * dims;
  for (int k = lo; k < hi; k++, p += dims)
    nn_offer(s.near, sum_sq<D>(p, s.q, dims), (int)s.x->rank[k]);
}

template <int D>
void nn_cell(nn_state &s, int i, int lo, int hi, int level, double bound) {
  KD_ASSERT(lo >= 0 && lo < hi && hi <= s.x->count && level <= s.x->depth);
  if (bound == INFINITY) {
    nn_offer_infinite(s.near, (int)s.x->max_rank[i]);
    return;
  }
  if (level == s.x->depth) {
    nn_bucket<D>(s, lo, hi);
    return;
  }
  const int dims = D > 0 ? D : s.x->dims;
  const kd_split &sp = s.x->splits[i];
  half_bounds h = halves_of<D>(sp, s.q[sp.dim], s.off, dims, bound);
  if (h.tied) h.right_first = s.x->max_rank[2 * i + 2] > s.x->max_rank[2 * i + 1];
  visit_in_order(
      h, s.off, sp.dim, i, lo, hi,
      [&s](int child, double b) { return nn_skip(s.near, b, (int)s.x->max_rank[child]); },
      [&s, level](int child, int clo, int chi, double b) {
        nn_cell<D>(s, child, clo, chi, level + 1, b);
      });
}

// A query with an infinite coordinate is at +Inf or NaN from every point: the greatest rank at
// +Inf wins, so cells go in the order of their greatest ranks, and a cell whose greatest rank
// is below the best's is left out.
void latest_cell(nn_state &s, int i, int lo, int hi, int level) {
  const kd_index *x = s.x;
  if (level == x->depth) {
    for (int k = lo; k < hi; k++) {
      double sum = sum_sq<0>(x->coords + (ptrdiff_t)k * x->dims, s.q, x->dims);
      if (sum == sum && (int)x->rank[k] > s.near.pos) {
        s.near.pos = (int)x->rank[k];
        s.near.dist = sqrt(sum);
      }
    }
    return;
  }
  int mid = lo + (hi - lo) / 2;
  bool right_first = x->max_rank[2 * i + 2] >= x->max_rank[2 * i + 1];
  for (int side = 0; side < 2; side++) {
    bool right = (side == 0) == right_first;
    int child = 2 * i + (right ? 2 : 1);
    if ((int)x->max_rank[child] <= s.near.pos) continue;
    if (right)
      latest_cell(s, child, mid, hi, level + 1);
    else
      latest_cell(s, child, lo, mid, level + 1);
  }
}

}  // namespace

double root_terms(const kd_index *x, const double *q, double *off) {
  return root_terms_as<KD_EUCLIDEAN>(x, q, off, metric_args{2.0, 0.5});
}

namespace {

// --- k nearest neighbours ------------------------------------------------------------------------

// Whether no point of cell i can come before the heap's top (skip_if, knn_heap.h): its greatest
// rank and least row stand for its positions and rows.
template <int M>
inline bool skip_cell(const knn_walk &w, double b, int i) {
  return skip_if<M>(w, b, [&w, i](const point_hit &top) {
    if (w.tree_ties) return w.x->max_rank[i] < top.pos;
    return w.cell_min_row != NULL && w.cell_min_row[i] > top.row;
  });
}

// An index k-NN walk: the row's heap, and the cells whose bound is +Inf, left for the end (see
// tied_part, knn_heap.h).
struct knn_cells {
  knn_walk &w;
  tie_queue inf;
};

// Whether cell i's tie rule can order it: its greatest rank, or its least row.
inline bool has_key(const knn_walk &w) { return w.tree_ties || w.cell_min_row != NULL; }
inline unsigned int cell_key(const knn_walk &w, int i) {
  return w.tree_ties ? ~w.x->max_rank[i] : w.cell_min_row[i];
}

template <int D, int M>
void knn_cell(knn_cells &s, int i, int lo, int hi, int level, double bound, bool queue = true);

// The cells of q, whose sums are all at least `bound`, winners first (tied_part). A split cell
// whose halves keep its bound terms (or whose bound is +Inf, which its halves keep whatever the
// terms) is replaced by its halves, any other is walked depth first.
template <int D, int M>
void knn_queued(knn_cells &s, tie_queue &q, double bound) {
  knn_walk &w = s.w;
  const kd_index *x = w.x;
  const int dims = D > 0 ? D : w.dims;
  tied_part c;
  for (bool held = false; held || q.size > 0;) {
    if (!held) c = tie_pop(q);
    held = false;
    if (skip_tied<M>(w, bound, c.key)) break;
    if (w.runs != NULL && c.hi - c.lo >= KD_RUN_MIN && run_at(w.runs, c.at)) {
      consider_run<D, M>(w, x->coords + (ptrdiff_t)c.lo * dims, w.runs->entry + c.lo, c.hi - c.lo);
      continue;
    }
    if (c.level == x->depth) {
      const double *p = x->coords + (ptrdiff_t)c.lo * dims;
      for (int k = c.lo; k < c.hi; k++, p += dims) consider_at<D, M>(w, p, x->rank[k]);
      continue;
    }
    const kd_split &sp = x->splits[c.at];
    const half_bounds h = halves_of<D, M>(sp, w.q[sp.dim], w.off, dims, bound, w.g);
    const int mid = c.lo + (c.hi - c.lo) / 2;
    const bool kept = bound == INFINITY || (h.lt == w.off[sp.dim] && h.rt == w.off[sp.dim]);
    if (!kept || q.size + 2 > q.cap) {
      knn_cell<D, M>(s, c.at, c.lo, c.hi, c.level, bound, false);
      continue;
    }
    const int l = 2 * c.at + 1, r = 2 * c.at + 2;
    // A bucket's points are likely at the tie's distance, where the heap reads their records'
    // rows, scattered over the tree's block: fetched while the queue goes on.
    if (c.level + 1 == x->depth && !w.tree_ties)
      for (int k = c.lo; k < c.hi; k++) __builtin_prefetch(&w.nodes[x->rank[k]].idx);
    const tied_part right = {cell_key(w, r), r, mid, c.hi, c.level + 1};
    held = tie_split(q, tied_part{cell_key(w, l), l, c.lo, mid, c.level + 1}, &right, &c);
  }
}

// Cell i over the points [lo, hi) at `level`, whose sums are at least `bound`; the bounds and
// the order of the halves are those of the nearest-neighbour search (nn_cell), under metric M.
// Where both halves keep the cell's bound, the tie rule alone tells their points apart, and the
// cell's points are visited from a queue (`queue`: not for a cell the queue hands back), where
// the index has no runs of copies (copy_runs.h: a run is taken whole); a half whose bound is
// +Inf waits for the end.
template <int D, int M>
void knn_cell(knn_cells &s, int i, int lo, int hi, int level, double bound, bool queue) {
  knn_walk &w = s.w;
  const kd_index *x = w.x;
  KD_ASSERT(lo >= 0 && lo < hi && hi <= x->count && level <= x->depth);
  const int dims = D > 0 ? D : w.dims;
  if (level == x->depth) {
    const double *p = x->coords + (ptrdiff_t)lo * dims;
    for (int k = lo; k < hi; k++, p += dims) consider_at<D, M>(w, p, x->rank[k]);
    return;
  }
  if (w.runs != NULL && hi - lo >= KD_RUN_MIN && run_at(w.runs, i)) {
    consider_run<D, M>(w, x->coords + (ptrdiff_t)lo * dims, w.runs->entry + lo, hi - lo);
    return;
  }
  const kd_split &sp = x->splits[i];
  half_bounds h = halves_of<D, M>(sp, w.q[sp.dim], w.off, dims, bound, w.g);
  if (queue && has_key(w) && w.runs == NULL && bound < INFINITY && h.lt == w.off[sp.dim] &&
      h.rt == w.off[sp.dim]) {
    tied_part local[KD_TIE_QUEUE];
    tie_queue q = {local, 0, KD_TIE_QUEUE};
    tie_push(q, tied_part{cell_key(w, i), i, lo, hi, level});
    knn_queued<D, M>(s, q, bound);
    return;
  }
  if (h.tied) {
    if (w.tree_ties)
      h.right_first = x->max_rank[2 * i + 2] > x->max_rank[2 * i + 1];
    else if (w.cell_min_row != NULL)
      h.right_first = w.cell_min_row[2 * i + 2] < w.cell_min_row[2 * i + 1];
  }
  visit_in_order(
      h, w.off, sp.dim, i, lo, hi,
      [&w](int child, double b) { return skip_cell<M>(w, b, child); },
      [&s, level](int child, int clo, int chi, double b) {
        if (b == INFINITY && has_key(s.w) &&
            tie_push(s.inf, tied_part{cell_key(s.w, child), child, clo, chi, level + 1}))
          return;
        knn_cell<D, M>(s, child, clo, chi, level + 1, b);
      });
}

// Appends every point of cell i (over [lo, hi) at `level`) whose sum is at most `limit` and
// whose distance is at most `dist_limit`; the bounds are those of knn_cell.
template <int D, int M>
bool collect_cell(const knn_walk &w, hit_block *out, int i, int lo, int hi, int level,
                  double bound, double limit, double dist_limit) {
  const kd_index *x = w.x;
  KD_ASSERT(lo >= 0 && lo < hi && hi <= x->count && level <= x->depth);
  const int dims = D > 0 ? D : w.dims;
  if (level == x->depth) {
    const double *p = x->coords + (ptrdiff_t)lo * dims;
    for (int k = lo; k < hi; k++, p += dims) {
      double sum = metric_sum<D, M>(p, w.q, dims, w.g);
      if (!(sum <= limit)) continue;
      double d = metric_ops<M>::finish(sum, w.g);
      if (!(d <= dist_limit)) continue;
      if (!block_reserve(out, 1)) return false;
      out->p[out->used++] = point_hit{d, w.nodes[x->rank[k]].idx, x->rank[k]};
    }
    return true;
  }
  const kd_split &sp = x->splits[i];
  const half_bounds h = halves_of<D, M>(sp, w.q[sp.dim], w.off, dims, bound, w.g);
  return visit_within(h, w.off, sp.dim, i, lo, hi, limit,
                      [&w, out, level, limit, dist_limit](int child, int clo, int chi, double b) {
                        return collect_cell<D, M>(w, out, child, clo, chi, level + 1, b, limit,
                                                  dist_limit);
                      });
}

}  // namespace

void index_knn(knn_walk &w) {
  const kd_index *x = w.x;
  KD_ASSERT(x != NULL && x->dims == w.dims);
  if (x->count == 0) return;
  with_metric(w.metric, [&](auto m) {
    constexpr int M = decltype(m)::value;
    double bound = root_terms_as<M>(x, w.q, w.off, w.g);
    tied_part inf[KD_TIE_QUEUE];
    knn_cells s = {w, {inf, 0, KD_TIE_QUEUE}};
    with_dims(x->dims, [&](auto d) {
      constexpr int D = decltype(d)::value;
      if (bound == INFINITY && has_key(w))
        tie_push(s.inf, tied_part{cell_key(w, 0), 0, 0, x->count, 0});
      else
        knn_cell<D, M>(s, 0, 0, x->count, 0, bound);
      if (w.by_row != NULL)
        least_rows_at_infinity<D, M>(
            w, s.inf, [](const tied_part &c) { return place_span{c.lo, c.hi}; },
            [x](unsigned int place, unsigned int *pos) {
              *pos = x->rank[place];
              return x->coords + (ptrdiff_t)place * (D > 0 ? D : x->dims);
            });
      knn_queued<D, M>(s, s.inf, INFINITY);
    });
  });
}

bool index_collect(const knn_walk &w, hit_block *out, double limit, double dist_limit) {
  const kd_index *x = w.x;
  KD_ASSERT(x != NULL && x->dims == w.dims && x->count > 0);
  return with_metric(w.metric, [&](auto m) {
    constexpr int M = decltype(m)::value;
    double bound = root_terms_as<M>(x, w.q, w.off, w.g);
    if (bound > limit) return true;
    return with_dims(x->dims, [&](auto d) {
      return collect_cell<decltype(d)::value, M>(w, out, 0, 0, x->count, 0, bound, limit,
                                                 dist_limit);
    });
  });
}

namespace {

// --- range ---------------------------------------------------------------------------------------

struct range_state {
  const kd_index *x;
  const node *nodes;  // the tree's records in pre-order
  const double *q;
  double r;
  double limit;       // root_limit(r)
  int prune;
  double *off;
  double *lo, *hi;    // per coordinate: q - r and q + r, as the descent tests compute them
  range_hits *hits;
};

// Whether the tree's walk reaches position `pos`: every descent test on the path from the root
// holds. The path follows from the position: the left child of the subtree at k over n rows is
// at k+1 (n/2 rows), the right one at k+1+n/2.
bool reached(const range_state &s, unsigned int pos) {
  KD_ASSERT(pos < (unsigned int)s.x->rows);
  unsigned int k = 0, n = (unsigned int)s.x->rows;
  while (k != pos) {
    const node &at = s.nodes[k];
    double a = at.value[at.dim], v = s.q[at.dim];
    unsigned int m = n / 2;
    if (pos <= k + m) {
      if (!(a >= v - s.r)) return false;
      k = k + 1;
      n = m;
    } else {
      if (!(a <= v + s.r)) return false;
      k = k + 1 + m;
      n = n - m - 1;
    }
  }
  return true;
}

// Whether the walk admits position `pos`, whose point p passes the distance test: its own
// node's other two inclusion tests, and (trees without NaN) the descent tests on its path.
// Those hold at once when every coordinate of p lies within [q - r, q + r] as computed: at an
// ancestor splitting on c where the path goes left, p is in the left subtree, so p[c] <= a
// (construction puts no greater coordinate there when no coordinate is NaN), and
// a >= p[c] >= q[c] - r is the descent test; on the right a <= p[c] <= q[c] + r. Only a point
// within rounding of the sphere's bounding box in some coordinate needs its path walked.
bool admitted(const range_state &s, int k, unsigned int pos, const double *p) {
  int dim = s.x->split != NULL ? s.x->split[k] : s.nodes[pos].dim;
  double a = p[dim], v = s.q[dim];
  if (!(v >= a - s.r && v <= a + s.r)) return false;
  if (!s.prune) return true;
  for (int c = 0; c < s.x->dims; c++)
    if (!(p[c] >= s.lo[c] && p[c] <= s.hi[c])) return reached(s, pos);
  return true;
}

template <int D>
bool range_cell(range_state &s, int i, int lo, int hi, int level, double bound) {
  const kd_index *x = s.x;
  KD_ASSERT(lo >= 0 && lo < hi && hi <= x->count && level <= x->depth);
  const int dims = D > 0 ? D : x->dims;
  if (level == x->depth) {
    const double *p = x->coords + (ptrdiff_t)lo * dims;
    for (int k = lo; k < hi; k++, p += dims) {
      if (!(sum_sq<D>(p, s.q, dims) <= s.limit)) continue;
      if (admitted(s, k, x->rank[k], p) && !add_hit(s.hits, x->rank[k])) return false;
    }
    return true;
  }
  const kd_split &sp = x->splits[i];
  const half_bounds h = halves_of<D>(sp, s.q[sp.dim], s.off, dims, bound);
  return visit_within(h, s.off, sp.dim, i, lo, hi, s.limit,
                      [&s, level](int child, int clo, int chi, double b) {
                        return range_cell<D>(s, child, clo, chi, level + 1, b);
                      });
}

}  // namespace

int index_nearest(const kd_index *x, const double *q, double *off, double *best) {
  KD_ASSERT(x->dims >= 1 && !row_has_nan(q, x->dims));
  nn_state s = {x, q, off, nn_none()};
  if (x->count == 0) return -1;
  if (row_has_infinite(q, x->dims)) {
    latest_cell(s, 0, 0, x->count, 0);
  } else {
    double bound = root_terms(x, q, off);
    with_dims(x->dims, [&](auto d) { nn_cell<decltype(d)::value>(s, 0, 0, x->count, 0, bound); });
  }
  *best = s.near.dist;
  return s.near.pos;
}

unsigned int index_group(const kd_index *x, const double *queries, int nq, int i, int levels) {
  KD_ASSERT(levels >= 0 && levels <= x->depth && i >= 0 && i < nq);
  unsigned int path = 0;
  int cell = 0;
  for (int level = 0; level < levels; level++) {
    const kd_split &sp = x->splits[cell];
    // Without branches: the sides are as likely, and the rows' descents then overlap.
    int right = !(queries[i + (ptrdiff_t)sp.dim * nq] < sp.hi_cut);
    path = path << 1 | (unsigned int)right;
    cell = 2 * cell + 1 + right;
  }
  return path;
}

int index_range(const kd_index *x, const node *nodes, double radius, const double *point,
                int prune, range_hits *hits) {
  const int dims = x->dims;
  // A NaN radius or query coordinate fails every inclusion test.
  if (!(radius >= 0) || row_has_nan(point, dims) || x->count == 0) return KD_OK;
  double local[3 * 16];
  double *off = dims <= 16 ? local : (double *)malloc(sizeof(double) * 3 * (size_t)dims);
  if (off == NULL) return KD_NOMEM;
  range_state s = {x, nodes, point, radius, root_limit(radius), prune, off, off + dims,
                   off + 2 * dims, hits};
  for (int c = 0; c < dims; c++) {
    s.lo[c] = point[c] - radius;
    s.hi[c] = point[c] + radius;
  }
  double bound = root_terms(x, point, off);
  bool ok = true;
  size_t first = hits->count;
  if (!(bound > s.limit))
    ok = with_dims(dims, [&](auto d) {
      return range_cell<decltype(d)::value>(s, 0, 0, x->count, 0, bound);
    });
  if (off != local) free(off);
  if (!ok) return KD_NOMEM;
  std::sort(hits->pos + first, hits->pos + hits->count);
  return KD_OK;
}

int search_nearest(const tree *t, const double *queries, int nq, int dims, double *dst,
                   double *dist, short mode) {
  return run_queries_on(t->root, tree_preorder(t), tree_index(t), queries, nq, dims, dst, dist,
                        mode, !tree_has_nan(t));
}

// An infinite radius admits nearly every point: without NaN in the tree, the index's block is
// read in one pass for them; else the tree's walk lists them in order at once.
int search_range(const tree *t, double radius, const double *point, range_hits *hits) {
  return search_range_on(t, tree_index(t), radius, point, hits);
}

int search_range_on(const tree *t, const kd_index *x, double radius, const double *point,
                    range_hits *hits) {
  KD_ASSERT(x == NULL || x->dims == t->dims);
  if (x != NULL && radius == INFINITY && !tree_has_nan(t) && !row_has_nan(point, t->dims) &&
      !row_has_infinite(point, t->dims))
    return index_range_all(x, t->root, point, hits);
  if (x == NULL || !(radius < INFINITY))
    return range_positions_on(t->root, tree_preorder(t), radius, point, t->dims, !tree_has_nan(t),
                              hits, tree_extent(t));
  return index_range(x, t->root, radius, point, !tree_has_nan(t), hits);
}
