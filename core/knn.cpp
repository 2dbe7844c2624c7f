// k nearest neighbours.
//
// The k points of a query row are the k least in hit_before order (distance, then the tie
// rule); which points these are depends only on the points, calcdistance, the rows and the
// pre-order, so the walk may visit the tree in any order as long as it keeps every point that
// could still be among them. It keeps the best k met so far in a max-heap (the worst on top)
// and skips a subtree when no point in it can come before the top: when a bound on the
// subtree's distances exceeds the top's distance, or, under the tree rule, equals it while every
// position in the subtree lies before the top's.
//
// The bounds are those of the nearest-neighbour walk (query.cpp): a split at `a` puts every
// point on its far side at a rounded square of at least (q[c] - a)^2 on its coordinate, and the
// largest such term per coordinate on the path, summed in coordinate order from +0.0, is at most
// the rounded sum of every point below (rounding is monotone). Trees holding NaN are scanned
// whole, since their splits need not order the points.
//
// A tree with a search index (index.h) is searched from the index instead: the same points with
// the same coordinates and ranks, so the same k least, and its cells' bounds are exact under
// rounding in the same way (index_search.cpp). Its cells stay compact where the tree's cyclic
// splits give slabs that a query cuts through many of (time series, terrain), and it leaves
// out NaN rows, which are never found, so such trees need no whole scan.
//
// Under the other distances (metric_ops.h) the walks are the same with that metric's sums, bound
// terms and limits: a far side's bound term is at most every point's term on that coordinate
// there, and the terms combine as the sums do, so a bound never exceeds a point's sum; the
// ceiling that prunes is never below a sum that could finish at the top's distance. The batch
// range search under them collects the points within the radius with the same bounds
// (collect_within).
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <thread>

#include "batch.h"
#include "index.h"
#include "kdtree.h"
#include "platform.h"
#include "knn_heap.h"
#include "row_order.h"
#include "seams.h"
#include "sumsq.h"

namespace {

// Subtrees of at most this many rows are scanned as one run of records: on narrow rows (D > 0)
// a few more points scanned cost less than the mispredicted branches of the splits between
// them; on wide rows each point costs more memory traffic, and the runs stay short.
template <int D>
constexpr int bucket_rows() {
  return D > 0 ? 24 : 12;
}
// Tied subtrees a row's walk takes depth first before it queues them (walk): a few ties are
// ordinary on coarse coordinates, where the queue only adds its cost; many mean copies.
const int TIES_BEFORE_QUEUE = 4;

template <int D, int M>
inline void consider(knn_walk &w, int pos) {
  const int dims = D > 0 ? D : w.dims;
  consider_at<D, M>(w, position_point(w.values, w.nodes, dims, pos), (unsigned int)pos);
}

template <int M>
inline bool skip(const knn_walk &w, double b, int k, int n) {
  return skip_if<M>(w, b, [&w, k, n](const point_hit &top) {
    if (w.tree_ties) return (unsigned int)(k + n - 1) < top.pos;
    return w.min_row != NULL && w.min_row[k] > top.row;
  });
}
// The key of the subtree at k over n rows for the queue (tied_part): its least row, or under
// the tree rule its last position; whether there is one.
inline bool has_key(const knn_walk &w) { return w.tree_ties || w.min_row != NULL; }
inline unsigned int subtree_key(const knn_walk &w, int k, int n) {
  return w.tree_ties ? ~(unsigned int)(k + n - 1) : w.min_row[k];
}

template <int D, int M>
void walk(knn_walk &w, int k, int n, int dim, double bound, bool queue = true);

// The subtrees of q, whose sums are all at least `bound`, winners first (tied_part): one whose
// split keeps the bound terms (or whose bound is +Inf) is replaced by its node's point and its
// children, any other is walked depth first.
template <int D, int M>
void walk_queued(knn_walk &w, tie_queue &q, double bound) {
  const int dims = D > 0 ? D : w.dims;
  tied_part c;
  for (bool held = false; held || q.size > 0;) {
    if (!held) c = tie_pop(q);
    held = false;
    if (skip_tied<M>(w, bound, c.key)) break;
    const int k = c.at, n = c.lo, dim = c.hi;
    if (w.runs != NULL && n >= KD_RUN_MIN && run_at(w.runs, k)) {
      consider_run<D, M>(w, position_point(w.values, w.nodes, dims, k), w.runs->entry + k, n);
      continue;
    }
    double a = position_point(w.values, w.nodes, dims, k)[dim], v = w.q[dim];
    bool kept = bound == INFINITY || v == a || !(metric_ops<M>::bound_term(v - a, w.g) > w.off[dim]);
    if (n <= bucket_rows<D>() || !kept || q.size + 2 > q.cap) {
      walk<D, M>(w, k, n, dim, bound, false);
      continue;
    }
    const int m = n / 2, rn = n - m - 1, next = dim + 1 == dims ? 0 : dim + 1;
    // The queue leads all over the tree: what the children's visits read first is fetched
    // while this node's point is weighed.
    if (rn > 0) {
      if (w.min_row != NULL) __builtin_prefetch(&w.min_row[k + 1 + m]);
      __builtin_prefetch(position_point(w.values, w.nodes, dims, k + 1 + m));
      __builtin_prefetch(&w.nodes[k + 1 + m]);
    }
    consider<D, M>(w, k);
    const tied_part left = {subtree_key(w, k + 1, m), k + 1, m, next, 0};
    if (rn == 0) {
      held = tie_split(q, left, NULL, &c);
      continue;
    }
    const tied_part right = {subtree_key(w, k + 1 + m, rn), k + 1 + m, rn, next, 0};
    held = tie_split(q, left, &right, &c);
  }
}

// A tied subtree visited from a queue of its own (walk_queued); out of line, so that walk's
// frame stays small and its heap steps stay inlined.
template <int D, int M>
__attribute__((noinline)) void walk_tied(knn_walk &w, int k, int n, int dim, double bound) {
  tied_part local[KD_TIE_QUEUE];
  tie_queue q = {local, 0, KD_TIE_QUEUE};
  tie_push(q, tied_part{subtree_key(w, k, n), k, n, dim, 0});
  walk_queued<D, M>(w, q, bound);
}
// The subtree at position k over n rows splitting on `dim`, whose sums are at least `bound`.
// The child on the query's side keeps the bound; the other takes the larger of it and the sum
// with this split's term. The child of the lesser bound goes first, the right one (the later
// positions) on equal bounds, which lets the tree rule skip the left one by rank. Any order of
// visits gives the same points, since the heap keeps the k least in hit_before order. Sums,
// terms and bounds are metric M's (metric_ops.h). Under the lower-row rule, where both
// children keep the bound terms, rows alone tell their points apart: the subtree is visited
// from a queue (`queue`: not for one the queue hands back), where the tree has no runs of
// copies (copy_runs.h; a run is taken whole, its least rows first). A child whose bound is
// +Inf waits for the end, where w.inf is set.
// One child of a split on `dim` (at position k over n rows, splitting on `next`), whose sums
// are at least `bound`, with `term` its bound term on `dim`: left out where no point in it can
// come before the top, kept for the end where its bound is +Inf and w.inf is set.
template <int D, int M>
inline void walk_child(knn_walk &w, int k, int n, int dim, int next, double bound, double term) {
  if (skip<M>(w, bound, k, n)) return;
  if (bound == INFINITY && w.inf != NULL && has_key(w) &&
      tie_push(*w.inf, tied_part{subtree_key(w, k, n), k, n, next, 0}))
    return;
  const double saved = w.off[dim];
  w.off[dim] = term;
  walk<D, M>(w, k, n, next, bound);
  w.off[dim] = saved;
}

template <int D, int M>
void walk(knn_walk &w, int k, int n, int dim, double bound, bool queue) {
  if (n <= bucket_rows<D>()) {
    for (int pos = k; pos < k + n; pos++) consider<D, M>(w, pos);
    return;
  }
  const int dims = D > 0 ? D : w.dims;
  if (w.runs != NULL && n >= KD_RUN_MIN && run_at(w.runs, k)) {
    consider_run<D, M>(w, position_point(w.values, w.nodes, dims, k), w.runs->entry + k, n);
    return;
  }
  const double a = position_point(w.values, w.nodes, dims, k)[dim];
  const double v = w.q[dim];
  const int m = n / 2, rn = n - m - 1;
  KD_ASSERT(rn > 0);  // a subtree above a bucket has both children
  const int lk = k + 1, rk = k + 1 + m;
  const int next = dim + 1 == dims ? 0 : dim + 1;
  // The far side's bound and term; which side is far is the one choice here that no predictor
  // foresees, and everything else follows from it.
  const double saved = w.off[dim];
  double bl = bound, br = bound, tl = saved, tr = saved;
  if (v < a) {
    const double term = metric_ops<M>::bound_term(v - a, w.g);
    if (term > saved) tr = term;
    br = metric_far_bound<D, M>(w.off, dims, dim, term, bound);
  } else if (v > a) {
    const double term = metric_ops<M>::bound_term(v - a, w.g);
    if (term > saved) tl = term;
    bl = metric_far_bound<D, M>(w.off, dims, dim, term, bound);
  }
  // A split that leaves both children the bound terms (rare, so tested first) is a tie.
  if (tl == saved && tr == saved && queue && !w.tree_ties && w.min_row != NULL &&
      w.runs == NULL && bound < INFINITY && ++w.ties > TIES_BEFORE_QUEUE) {
    walk_tied<D, M>(w, k, n, dim, bound);
    return;
  }
  // On equal bounds the lower-row rule takes the side of the least row first (the tree rule
  // the later positions): on many copies the other side is then skipped by its rows.
  bool right_first = br <= bl;
  if (br == bl && !w.tree_ties && w.min_row != NULL) right_first = w.min_row[rk] < w.min_row[lk];
  if (right_first) {
    walk_child<D, M>(w, rk, rn, dim, next, br, tr);
    walk_child<D, M>(w, lk, m, dim, next, bl, tl);
  } else {
    walk_child<D, M>(w, lk, m, dim, next, bl, tl);
    walk_child<D, M>(w, rk, rn, dim, next, br, tr);
  }
  // The node's own point last: by then the heap holds the points near the query, so a point
  // on the path down rarely enters it only to be pushed out again.
  consider<D, M>(w, k);
}

// Everything a row's search needs besides the heap: the tree and the batch.
struct knn_batch {
  const node *nodes;
  const double *values;
  int count;
  int root_dim;
  int dims;
  int prune;
  int tree_ties;
  int sort;              // each row by hit_before, else by position (the tree's order)
  kd_metric metric;
  const double *queries;
  int nq;
  int cap;               // heap entries: min(k, count)
  double *scratch;       // per task: the query row, the bound terms, then the heap
  size_t stride;         // doubles per task, whole cache lines
  void *raw;             // the scratch's block, to free
  unsigned int *min_row; // see fill_min_rows; null when not made
  const kd_index *x;     // the index searched, or null
  const unsigned int *cell_min_row;  // the index's min_row, or null
  const copy_runs *runs;             // the lower-row rule: the runs of what is walked, or null
  row_place *by_row;     // see least_rows_at_infinity (knn_heap.h); null when not made
  int by_rows;
};

bool by_position(const point_hit &x, const point_hit &y) { return x.pos < y.pos; }

// The heap of row i's best `cap` points, sorted into hit_before order at w.heap[0 .. size-1].
void best_of_row(const knn_batch &b, int task, int i, knn_walk &w) {
  double *q = b.scratch + (size_t)task * b.stride;
  double *off = q + b.dims;
  for (int c = 0; c < b.dims; c++) {
    q[c] = b.queries[i + (ptrdiff_t)c * b.nq];
    off[c] = 0.0;
  }
  w = knn_walk{b.values, b.nodes, b.dims, b.tree_ties, q, off, (point_hit *)(off + b.dims),
               0, b.cap, INFINITY, INFINITY, b.min_row, b.x, b.cell_min_row, b.metric.kind,
               metric_args_of(b.metric), NULL, 0.0, 0, b.runs,
               row_has_infinite(q, b.dims) ? NULL : b.by_row, b.by_rows};
  if (row_has_nan(q, b.dims)) return;  // every distance is NaN: no point is ever found
  if (b.x != NULL) {
    index_knn(w);
  } else {
    with_metric(b.metric.kind, [&](auto m) {
      constexpr int M = decltype(m)::value;
      if (!b.prune) {
        for (int pos = 0; pos < b.count; pos++) consider<0, M>(w, pos);
      } else {
        with_dims(b.dims, [&](auto d) {
          constexpr int D = decltype(d)::value;
          tied_part inf[KD_TIE_QUEUE];
          tie_queue q = {inf, 0, KD_TIE_QUEUE};
          w.inf = &q;
          walk<D, M>(w, 0, b.count, b.root_dim, 0.0);
          if (w.by_row != NULL)
            least_rows_at_infinity<D, M>(
                w, q, [](const tied_part &c) { return place_span{c.at, c.at + c.lo}; },
                [&w, dims = D > 0 ? D : w.dims](unsigned int place, unsigned int *pos) {
                  *pos = place;
                  return position_point(w.values, w.nodes, dims, (int)place);
                });
          walk_queued<D, M>(w, q, INFINITY);
          w.inf = NULL;
        });
      }
    });
  }
  finish_heap(w);
}

// min_row[k] = the least row of the subtree at position k over n rows, for every position
// below; returns it. Made once per batch (one pass over the records) when the lower-row rule
// has rows enough to pay for it: it lets equal distances skip whole subtrees.
unsigned int fill_min_rows(const node *nodes, unsigned int *min_row, int k, int n) {
  unsigned int least = nodes[k].idx;
  int m = n / 2;
  if (m > 0) least = std::min(least, fill_min_rows(nodes, min_row, k + 1, m));
  if (n - m - 1 > 0) least = std::min(least, fill_min_rows(nodes, min_row, k + 1 + m, n - m - 1));
  min_row[k] = least;
  return least;
}

// The subtrees fill_min_rows_on leaves to tasks, SPLIT levels down: at most 2^SPLIT.
const int MIN_ROWS_SPLIT = 6;
struct subtrees {
  int k[1 << MIN_ROWS_SPLIT], n[1 << MIN_ROWS_SPLIT];
  int count;
};

// The levels of fill_min_rows above `depth`: with `below` it only lists the subtrees at that
// depth; without, it fills the levels above them from their minimums, once these are filled.
unsigned int top_min_rows(const node *nodes, unsigned int *min_row, int k, int n, int depth,
                          subtrees *below) {
  if (depth == 0) {
    if (below == NULL) return min_row[k];
    below->k[below->count] = k;
    below->n[below->count++] = n;
    return 0;
  }
  unsigned int least = nodes[k].idx;
  int m = n / 2;
  if (m > 0) least = std::min(least, top_min_rows(nodes, min_row, k + 1, m, depth - 1, below));
  if (n - m - 1 > 0)
    least = std::min(least, top_min_rows(nodes, min_row, k + 1 + m, n - m - 1, depth - 1, below));
  if (below == NULL) min_row[k] = least;
  return least;
}

// fill_min_rows over the whole tree on up to `threads` threads: one pass over 10^6 records takes
// some milliseconds before any row of the batch starts.
void fill_min_rows_on(const node *nodes, unsigned int *min_row, int count, int threads) {
  if (threads <= 1 || count < (1 << 16)) {
    fill_min_rows(nodes, min_row, 0, count);
    return;
  }
  subtrees below;
  below.count = 0;
  top_min_rows(nodes, min_row, 0, count, MIN_ROWS_SPLIT, &below);
  auto fill = [&](int s) { fill_min_rows(nodes, min_row, below.k[s], below.n[s]); };
  run_tasks(threads, below.count, fill);
  top_min_rows(nodes, min_row, 0, count, MIN_ROWS_SPLIT, NULL);
}

// Whether distances of the batch may overflow to +Inf, judged from the query rows and a sample
// of the points: where they do, the points tie at +Inf and their rows alone tell them apart.
bool may_overflow(const knn_batch *b, int threads) {
  // A coordinate this large makes a term of sums over these columns overflow or come near.
  double huge = with_metric(b->metric.kind, [&](auto m) {
    constexpr int M = decltype(m)::value;
    double x = 0x1p1000;
    metric_args g = metric_args_of(b->metric);
    while (x > 1.0 && !(metric_ops<M>::term(x, g) * b->dims < 0x1p1000)) x *= 0.5;
    return x;
  });
  auto large = [huge](double v) { return fabs(v) >= huge; };
  // Every query value, in pieces on the threads (10^6 rows of 3: some milliseconds on one);
  // each piece without an early exit, so that it compiles to a few wide compares a step.
  std::atomic<bool> found(false);
  for_pieces(threads, 0, (ptrdiff_t)b->nq * b->dims, [&](int, ptrdiff_t lo, ptrdiff_t hi) {
    bool any = false;
    for (ptrdiff_t j = lo; j < hi; j++) any |= large(b->queries[j]);
    if (any) found.store(true, std::memory_order_relaxed);
  });
  if (found.load()) return true;
  const int step = b->count / 64 > 0 ? b->count / 64 : 1;
  for (int k = 0; k < b->count; k += step) {
    const double *p = position_point(b->values, b->nodes, b->dims, k);
    for (int c = 0; c < b->dims; c++)
      if (large(p[c])) return true;
  }
  return false;
}

// The points of b's tree by ascending row (b->by_row), for the lower-row rule where distances
// may overflow: the tree's positions, or the places of the index's points (its rows holding NaN
// left out, which no search finds). Left null when memory ran out, which only costs speed.
void fill_by_row(knn_batch *b, int threads) {
  const kd_index *x = b->x;
  const int rows = b->count;  // every row of the matrix is a record of the tree
  row_place *e = (row_place *)malloc(sizeof(row_place) * (size_t)rows);
  if (e == NULL) return;
  for_pieces(threads, 0, rows, [b, x, e, rows](int, ptrdiff_t lo, ptrdiff_t hi) {
    for (ptrdiff_t k = lo; k < hi; k++) {
      unsigned int pos = x != NULL ? x->rank[k] : (unsigned int)k;
      unsigned int row = b->nodes[pos].idx;
      KD_ASSERT(row < (unsigned int)rows);
      e[row] = row_place{row, (unsigned int)k};
    }
  });
  int used = rows;
  if (x != NULL && x->count < rows) {
    used = 0;
    for (int r = 0; r < rows; r++)
      if (e[r].place < (unsigned int)x->count) e[used++] = e[r];
  }
  b->by_row = e;
  b->by_rows = used;
}

void free_batch(knn_batch *b) {
  free(b->by_row);
  free(b->min_row);
  free(b->raw);
}

// The batch's scratch, one block for all tasks; false when it cannot be had.
bool make_batch(const tree *t, const kd_index *x, const double *queries, int nq, long long k,
                int tree_ties, int sort, const kd_metric &metric, int threads, knn_batch *b,
                bool runs = true) {
  const node *root = tree_nodes(t);
  b->nodes = root;
  b->values = tree_preorder(t);  // null when the tree has an index
  b->count = tree_count(t);
  b->root_dim = root->dim;
  b->dims = t->dims;
  b->prune = !tree_has_nan(t);
  b->tree_ties = tree_ties;
  b->sort = sort;
  b->metric = metric;
  b->queries = queries;
  b->nq = nq;
  KD_ASSERT(k >= 1 && nq >= 0 && b->count >= 1 && threads >= 1);
  b->cap = k < b->count ? (int)k : b->count;
  // A heap entry takes two doubles' room.
  size_t per = 2 * (size_t)b->dims + 2 * (size_t)b->cap;
  b->scratch = NULL;
  b->raw = NULL;
  b->min_row = NULL;
  b->x = KD_NEVER(x != NULL && x->dims != b->dims) ? NULL : x;
  b->cell_min_row = NULL;
  b->runs = NULL;
  b->by_row = NULL;
  b->by_rows = 0;
  if (per > ((size_t)-1 / sizeof(double)) / 2) return false;
  size_t bytes = line_stride(per * sizeof(double));
  b->stride = bytes / sizeof(double);
  b->scratch = (double *)alloc_lines(threads, bytes, &b->raw);
  if (b->scratch == NULL) return false;
  // Without them the answers are the same, only slower where distances tie. The index keeps
  // its cells' least rows.
  if (tree_ties) return true;
  // The index's runs are those of the tree's own index, not of another one handed in.
  if (runs && (b->x == NULL ? b->prune != 0 : b->x == tree_index(t)))
    b->runs = tree_copy_runs(t, b->x != NULL);
  const bool overflow = (b->x != NULL || b->prune) && may_overflow(b, threads);
  if (overflow) fill_by_row(b, threads);
  if (b->x != NULL) {
    b->cell_min_row = b->x->min_row;
    return true;
  }
  // A tree of many copies needs them for any batch: without, a row at the copies would meet
  // every one of them.
  if ((size_t)nq * 16 < (size_t)b->count && !tree_has_copies(t) && !overflow) return true;
  if (b->prune &&
             (b->min_row = (unsigned int *)malloc(sizeof(unsigned int) * (size_t)b->count)) !=
                 NULL) {
    fill_min_rows_on(root, b->min_row, b->count, threads);
  }
  return true;
}

static_assert(sizeof(point_hit) <= 2 * sizeof(double), "a heap entry fits two doubles");

}  // namespace

// A prepared batch: its scratch, its rows' order and, where the rows go in an order of their
// own, the block its answers are first written to in that order; and what it was asked, for a
// preparation made aside.
struct knn_job_state {
  knn_batch b;
  row_order ro;
  int threads;
  unsigned int *rows;  // per place in the order, `cap` 1-based rows (0: none), or null
  double *dists;       // the same places' distances (NaN: none)
  bool with_dist;      // whether the distances are written
  bool searched;       // the block holds every answer
  int status;          // KD_NOMEM when a preparation made aside failed: nothing is written
  std::thread aside;   // the search into the block, while the caller makes the outputs
  std::thread writer;  // then IDX from the block, while the caller makes D
  bool idx_written;    // the writer wrote IDX
  const tree *t;
  const kd_index *index;
  const double *queries;
  long long k;
  int tree_ties;
  kd_metric metric;
  int sort;
  bool runs;
};

namespace {

// Output rows a task of the outputs' pass writes at a time: their answers stay in cache while
// the columns are written.
const int SCATTER_ROWS = 256;

// A job of the batch with nothing taken yet, or null.
knn_job_state *new_job(const tree *t, const kd_index *index, const double *queries, int nq,
                       long long k, int tree_ties, const kd_metric &metric, int sort, bool runs) {
  knn_job_state *s = new (std::nothrow) knn_job_state();
  if (s == NULL) return NULL;
  s->threads = batch_threads(nq);
  s->b.nq = nq;
  s->ro = row_order{NULL, NULL};
  s->status = KD_OK;
  s->t = t;
  s->index = index;
  s->queries = queries;
  s->k = k;
  s->tree_ties = tree_ties;
  s->metric = metric;
  s->sort = sort;
  s->runs = runs;
  return s;
}

// Takes every block the job's search needs; KD_NOMEM when its scratch cannot be had (what was
// taken stays for free_job).
int take_blocks(knn_job_state *s) {
  const int nq = s->b.nq;
  if (!make_batch(s->t, s->index, s->queries, nq, s->k, s->tree_ties, s->sort, s->metric,
                  s->threads, &s->b, s->runs))
    return KD_NOMEM;
  // Whole scans (trees holding NaN without an index) gain nothing from an order; without one
  // (no memory for it) the rows go in their own order, with the same answers.
  if (s->b.x != NULL || s->b.prune)
    order_rows(order_source_of(s->t, s->b.x), s->queries, nq, s->threads, true, &s->ro);
  // Rows in an order of their own would write the column-major outputs all over, a cache miss
  // a value; their answers go to a block in that order instead, and a second pass writes the
  // outputs column by column. Without the block the outputs are written at once.
  size_t places = (size_t)nq * (size_t)s->b.cap;
  if (s->ro.order != NULL && places / (size_t)s->b.cap == (size_t)nq &&
      places <= (size_t)-1 / sizeof(double)) {
    // Written once by the workers and freed at the end of the call: large pages spare the
    // workers most of their page faults, and the call most of the cost of giving them back.
    s->rows = (unsigned int *)alloc_large_pages(sizeof(unsigned int) * places, true);
    s->dists = (double *)alloc_large_pages(sizeof(double) * places, true);
    if (s->rows == NULL || s->dists == NULL) {
      free(s->rows);
      free(s->dists);
      s->rows = NULL;
      s->dists = NULL;
    }
  }
  return KD_OK;
}

void free_job(knn_job_state *s) {
  free(s->rows);
  free(s->dists);
  free_row_order(&s->ro);
  free_batch(&s->b);
  delete s;
}

int prepare_on(const tree *t, const kd_index *index, const double *queries, int nq, long long k,
               int tree_ties, const kd_metric &metric, int sort, knn_job *job, bool runs = true) {
  job->state = new_job(t, index, queries, nq, k, tree_ties, metric, sort, runs);
  if (job->state == NULL) return KD_NOMEM;
  if (take_blocks(job->state) != KD_OK) {
    free_job(job->state);
    job->state = NULL;
    return KD_NOMEM;
  }
  return KD_OK;
}

// Row i's answers, from w's sorted heap, at `at` with a stride between columns.
inline void put_row(const knn_walk &w, int cap, unsigned int *rows, double *dists, double *idx,
                    double *dist, size_t at, size_t stride) {
  for (int j = 0; j < cap; j++, at += stride) {
    if (rows != NULL) rows[at] = j < w.size ? w.heap[j].row + 1 : 0;
    if (idx != NULL) idx[at] = j < w.size ? (double)w.heap[j].row + 1.0 : 0.0;
    double d = j < w.size ? w.heap[j].dist : NAN;
    if (dists != NULL) dists[at] = d;
    if (dist != NULL) dist[at] = d;
  }
}

// Every row's search: into the block when the job has one, else into idx and dist.
void search_rows(const knn_job_state &s, double *idx, double *dist) {
  const knn_batch &b = s.b;
  const int *order = s.ro.order;
  const int nq = b.nq, chunks = batch_chunks(nq), cap = b.cap;
  const bool staged = s.rows != NULL;
  // Each task writes only its rows (or places) of the outputs (or the block).
  auto take = [&](int task, int c) {
    knn_walk w;
    int end = (c + 1) * KD_BATCH_CHUNK_ROWS < nq ? (c + 1) * KD_BATCH_CHUNK_ROWS : nq;
    for (int j = c * KD_BATCH_CHUNK_ROWS; j < end; j++) {
      int i = order != NULL ? order[j] : j;
      if (order != NULL && j + QUERY_AHEAD < nq)
        fetch_query_row(b.queries, nq, b.dims, order[j + QUERY_AHEAD]);
      best_of_row(b, task, i, w);
      KD_ASSERT(w.size <= cap);
      if (!b.sort) std::sort(w.heap, w.heap + w.size, by_position);
      if (staged)
        put_row(w, cap, s.rows, s.with_dist ? s.dists : NULL, NULL, NULL, (size_t)j * cap, 1);
      else
        put_row(w, cap, NULL, NULL, idx, dist, (size_t)i, (size_t)nq);
    }
    return true;
  };
  run_chunks(s.threads, chunks, take);
}

// The outputs from the block, a part of the output rows a task.
void write_outputs(const knn_job_state &s, double *idx, double *dist) {
  const unsigned int *place = s.ro.place;
  const int nq = s.b.nq, cap = s.b.cap, blocks = (nq + SCATTER_ROWS - 1) / SCATTER_ROWS;
  auto scatter = [&](int block) {
    int lo = block * SCATTER_ROWS, hi = std::min(nq, lo + SCATTER_ROWS);
    for (int j = 0; j < cap; j++) {
      double *to_idx = idx != NULL ? idx + (size_t)j * (size_t)nq : NULL;
      for (int i = lo; i < hi && to_idx != NULL; i++)
        to_idx[i] = (double)s.rows[(size_t)place[i] * cap + j];
      if (dist == NULL) continue;
      double *to_dist = dist + (size_t)j * (size_t)nq;
      for (int i = lo; i < hi; i++) to_dist[i] = s.dists[(size_t)place[i] * cap + j];
    }
  };
  run_tasks(s.threads, blocks, scatter);
}

// The writer first, which itself waits for the search.
void wait_aside(knn_job_state *s) {
  if (s->writer.joinable()) s->writer.join();
  if (s->aside.joinable()) s->aside.join();
}

}  // namespace

int knn_prepare(const tree *t, const double *queries, int nq, long long k, int tree_ties,
                knn_job *job, const kd_metric &metric, int sort) {
  return prepare_on(t, tree_index(t), queries, nq, k, tree_ties, metric, sort, job);
}

void knn_start(knn_job *job, bool aside, bool with_dist) {
  knn_job_state *s = job->state;
  KD_ASSERT(!s->searched && !s->aside.joinable());
  s->with_dist = with_dist;
  if (s->rows == NULL) return;  // the search writes the outputs themselves: knn_finish runs it
  s->searched = true;
  if (aside && s->threads > 1) {
    try {
      s->aside = std::thread([s] { search_rows(*s, NULL, NULL); });
      return;
    } catch (...) {  // no thread: the search runs here
    }
  }
  search_rows(*s, NULL, NULL);
}

int knn_begin_aside(const tree *t, const double *queries, int nq, long long k, int tree_ties,
                    knn_job *job, bool with_dist, const kd_metric &metric, int sort) {
  knn_job_state *s = new_job(t, tree_index(t), queries, nq, k, tree_ties, metric, sort, true);
  if ((job->state = s) == NULL) return KD_NOMEM;
  s->with_dist = with_dist;
  if (s->threads > 1) {
    try {
      s->aside = std::thread([s] {
        s->status = take_blocks(s);
        s->searched = s->status == KD_OK && s->rows != NULL;
        if (s->searched) search_rows(*s, NULL, NULL);
      });
      return KD_OK;
    } catch (...) {  // no thread: the job is prepared here
    }
  }
  if (take_blocks(s) != KD_OK) {
    free_job(s);
    job->state = NULL;
    return KD_NOMEM;
  }
  knn_start(job, false, with_dist);
  return KD_OK;
}

void knn_write_idx_aside(knn_job *job, double *idx) {
  knn_job_state *s = job->state;
  KD_ASSERT(!s->writer.joinable() && !s->idx_written);
  if (!s->aside.joinable()) return;  // nothing runs aside: knn_finish writes both
  try {
    s->writer = std::thread([s, idx] {
      s->aside.join();
      if (s->status != KD_OK || !s->searched) return;  // knn_finish searches into the outputs
      write_outputs(*s, idx, NULL);
      s->idx_written = true;
    });
  } catch (...) {  // no thread: knn_finish writes both
  }
}

int knn_finish(knn_job *job, double *idx, double *dist) {
  knn_job_state *s = job->state;
  KD_ASSERT(dist == NULL || s->with_dist);
  wait_aside(s);
  if (s->status != KD_OK) return s->status;
  if (!s->searched) search_rows(*s, idx, dist);
  else if (!s->idx_written || dist != NULL) write_outputs(*s, s->idx_written ? NULL : idx, dist);
  return KD_OK;
}

void knn_free(knn_job *job) {
  if (job->state == NULL) return;
  wait_aside(job->state);
  free_job(job->state);
  job->state = NULL;
}

int knn_search(const tree *t, const double *queries, int nq, long long k, int tree_ties,
               double *idx, double *dist, const kd_metric &metric, int sort) {
  return knn_search_on(t, tree_index(t), queries, nq, k, tree_ties, idx, dist, metric, sort);
}

int knn_search_on(const tree *t, const kd_index *index, const double *queries, int nq,
                  long long k, int tree_ties, double *idx, double *dist, const kd_metric &metric,
                  int sort, int runs) {
  knn_job job;
  if (prepare_on(t, index, queries, nq, k, tree_ties, metric, sort, &job, runs != 0) != KD_OK)
    return KD_NOMEM;
  knn_start(&job, false, dist != NULL);
  knn_finish(&job, idx, dist);
  knn_free(&job);
  return KD_OK;
}

namespace {

// Appends every point of the subtree at k over n rows whose sum (metric M) is at most `limit`
// and whose distance is at most `dist_limit`, in position order; the bounds are those of
// walk().
template <int D, int M>
bool collect(const knn_walk &w, hit_block *out, int k, int n, int dim, double bound,
             double limit, double dist_limit) {
  const int dims = D > 0 ? D : w.dims;
  if (n <= bucket_rows<D>() || bound == INFINITY) {
    for (int pos = k; pos < k + n; pos++) {
      double sum = metric_sum<D, M>(position_point(w.values, w.nodes, dims, (int)pos), w.q, dims, w.g);
      if (!(sum <= limit)) continue;
      double d = metric_ops<M>::finish(sum, w.g);
      if (!(d <= dist_limit)) continue;
      if (!block_reserve(out, 1)) return false;
      out->p[out->used++] = point_hit{d, w.nodes[pos].idx, (unsigned int)pos};
    }
    return true;
  }
  if (!collect<D, M>(w, out, k, 1, dim, bound, limit, dist_limit)) return false;
  double a = position_point(w.values, w.nodes, dims, k)[dim];
  double v = w.q[dim];
  int m = n / 2;
  int next = dim + 1 == dims ? 0 : dim + 1;
  double saved = w.off[dim];
  double term = metric_ops<M>::bound_term(v - a, w.g);
  for (int right = 0; right < 2; right++) {
    int ck = right ? k + 1 + m : k + 1, cn = right ? n - m - 1 : m;
    if (cn == 0) continue;
    bool far = right ? v < a : v > a;
    double b = far ? metric_far_bound<D, M>(w.off, dims, dim, term, bound) : bound;
    if (far && term > saved) w.off[dim] = term;
    bool ok = b > limit || collect<D, M>(w, out, ck, cn, next, b, limit, dist_limit);
    w.off[dim] = saved;
    if (!ok) return false;
  }
  return true;
}

// Appends every point of w's tree (the index's, when w.x is set) whose sum under w's metric is
// at most `limit` and whose distance is at most `dist_limit`: in position order from the tree,
// in index order from the index. The tree's facts as make_batch reads them.
bool collect_points(knn_walk &w, int prune, int count, int root_dim, double limit,
                    double dist_limit, hit_block *out) {
  for (int c = 0; c < w.dims; c++) w.off[c] = 0.0;
  if (w.x != NULL) return w.x->count == 0 || index_collect(w, out, limit, dist_limit);
  return with_metric(w.metric, [&](auto m) {
    constexpr int M = decltype(m)::value;
    if (!prune) return collect<0, M>(w, out, 0, count, root_dim, INFINITY, limit, dist_limit);
    return with_dims(w.dims, [&](auto d) {
      return collect<decltype(d)::value, M>(w, out, 0, count, root_dim, 0.0, limit, dist_limit);
    });
  });
}

// Appends the points of row i within the k-th least distance to `out`, sorted.
bool ties_of_row(const knn_batch &b, int task, int i, hit_block *out, unsigned int *count) {
  knn_walk w;
  best_of_row(b, task, i, w);
  KD_ASSERT(w.size <= w.cap && w.cap == b.cap);
  size_t first = out->used;
  if (w.size < w.cap || w.size == 0) {
    // Fewer points than k at a distance that is not NaN: all of them.
    if (!block_reserve(out, (size_t)w.size)) return false;
    // A chunk's block is still null before its first point.
    if (w.size > 0) memcpy(out->p + first, w.heap, sizeof(point_hit) * (size_t)w.size);
    out->used += (size_t)w.size;
  } else {
    double kth = w.heap[w.size - 1].dist;
    double limit = with_metric(b.metric.kind, [&](auto m) {
      return metric_ops<decltype(m)::value>::within(kth, w.g);
    });
    if (!collect_points(w, b.prune, b.count, b.root_dim, limit, kth, out)) return false;
    int tree_ties = b.tree_ties;
    std::sort(out->p + first, out->p + out->used,
              [tree_ties](const point_hit &x, const point_hit &y) {
                return hit_before(x, y, tree_ties);
              });
  }
  if (!b.sort) std::sort(out->p + first, out->p + out->used, by_position);
  *count = (unsigned int)(out->used - first);
  return true;
}

}  // namespace

int knn_search_ties(const tree *t, const double *queries, int nq, long long k, int tree_ties,
                    batch_hits *out, const kd_metric &metric, int sort) {
  return knn_search_ties_on(t, tree_index(t), queries, nq, k, tree_ties, out, metric, sort);
}

int knn_search_ties_on(const tree *t, const kd_index *index, const double *queries, int nq,
                       long long k, int tree_ties, batch_hits *out, const kd_metric &metric,
                       int sort) {
  int threads = batch_threads(nq);
  knn_batch b;
  if (!make_batch(t, index, queries, nq, k, tree_ties, sort, metric, threads, &b) ||
      !batch_alloc(out, nq, true)) {
    free_batch(&b);
    return KD_NOMEM;
  }
  auto row = [&b, out](int task, int i, hit_block *block) {
    return ties_of_row(b, task, i, block, &out->count[i]);
  };
  row_order ro = {NULL, NULL};
  if (b.x != NULL || b.prune) order_rows(order_source_of(t, b.x), queries, nq, threads, false, &ro);
  int status = run_batch(out, threads, row, ro.order, queries, b.dims);
  free_row_order(&ro);
  free_batch(&b);
  return status;
}

bool collect_within(const tree *t, const kd_index *x, const kd_metric &metric, const double *q,
                    double *off, double radius, hit_block *out) {
  KD_ASSERT(x == NULL || x->dims == t->dims);
  const node *nodes = tree_nodes(t);
  knn_walk w = {tree_preorder(t), nodes, t->dims, 0, q, off, NULL, 0, 0, INFINITY, INFINITY,
                NULL, x, NULL, metric.kind, metric_args_of(metric), NULL, 0.0, 0, NULL, NULL, 0};
  if (!(radius >= 0) || row_has_nan(q, t->dims)) return true;  // no distance is then within
  double limit = with_metric(metric.kind, [&](auto m) {
    return metric_ops<decltype(m)::value>::within(radius, w.g);
  });
  return collect_points(w, !tree_has_nan(t), tree_count(t), nodes->dim, limit, radius, out);
}
