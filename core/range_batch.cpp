// Range search for a batch of query rows. For a finite radius and the Euclidean distance each
// row is the very search orbisk makes for one point (search_range: from the tree's search index
// when it has one, else the tree's walk), so a row's points are exactly orbisk's, in its order;
// the sorted form orders that same set. Near the radius, within rounding of the coordinates,
// the walk's own tests decide which points pass, for both forms alike. Under the other
// distances a row holds exactly the points whose distance is at most the radius, found with the
// k-NN walks' bounds (collect_within). An infinite radius admits every point whose distance is
// not NaN, in pre-order: orbisk's tests would compute Inf - Inf there and leave out points, or
// whole subtrees, with an infinite coordinate.
#include <math.h>
#include <stdlib.h>

#include <algorithm>

#include "batch.h"
#include "index.h"
#include "kdtree.h"
#include "metric_ops.h"
#include "row_order.h"
#include "seams.h"
#include "sumsq.h"

namespace {

struct range_batch {
  const tree *t;
  const node *nodes;
  const kd_index *x;     // the search index to read, or null
  int dims;
  const double *queries;
  int nq;
  const double *radii;
  int radius_step;
  int sort;
  kd_metric metric;
  char *tasks;           // per task, `stride` bytes apart: its range_hits, its hit_block, then
                         // the query row and `dims` doubles of bound terms
  size_t stride;
};

// Task t's positions of the current row, its block for rows that are only counted, its copy
// of the query row and its bound terms.
inline range_hits *hits_of(const range_batch &b, int t) {
  return (range_hits *)(b.tasks + (size_t)t * b.stride);
}
inline hit_block *block_of(const range_batch &b, int t) {
  return (hit_block *)(b.tasks + (size_t)t * b.stride + line_stride(sizeof(range_hits)));
}
inline double *row_of(const range_batch &b, int t) {
  return (double *)(b.tasks + (size_t)t * b.stride + line_stride(sizeof(range_hits)) +
                    line_stride(sizeof(hit_block)));
}

// Appends every point at a distance from q that is not NaN, in pre-order.
bool every_point(const range_batch &b, const double *q, hit_block *out) {
  int count = tree_count(b.t);
  for (int pos = 0; pos < count; pos++) {
    const node &n = b.nodes[pos];
    double d = metric_distance(q, n.value, b.dims, b.metric);
    if (isnan(d)) continue;
    if (!block_reserve(out, 1)) return false;
    out->p[out->used++] = point_hit{d, n.idx, (unsigned int)pos};
  }
  return true;
}

bool by_position(const point_hit &x, const point_hit &y) { return x.pos < y.pos; }

// Rows at one distance sort by row alone, and rows are distinct, so a radix sort of the rows
// gives the order hit_before gives. Many points at one distance are copies of one point; there
// std::sort's comparisons of rows in the tree's order go each way about as often, and cost a
// mispredicted branch each (13,500 copies: 2 ms a row). Digits of 11 bits, least significant
// first, through a block of n; false, p untouched, when the block cannot be had.
bool sort_rows_by_radix(point_hit *p, size_t n) {
  const int BITS = 11, BUCKETS = 1 << BITS;
  unsigned int most = 0;
  for (size_t k = 0; k < n; k++) most = p[k].row > most ? p[k].row : most;
  point_hit *tmp = (point_hit *)malloc(sizeof(point_hit) * n);
  if (tmp == NULL) return false;
  point_hit *from = p, *to = tmp;
  size_t count[BUCKETS];
  for (int shift = 0; shift < 32 && (most >> shift) != 0; shift += BITS) {
    for (int b = 0; b < BUCKETS; b++) count[b] = 0;
    for (size_t k = 0; k < n; k++) count[(from[k].row >> shift) & (BUCKETS - 1)]++;
    size_t at = 0;
    for (int b = 0; b < BUCKETS; b++) {
      size_t c = count[b];
      count[b] = at;
      at += c;
    }
    for (size_t k = 0; k < n; k++) to[count[(from[k].row >> shift) & (BUCKETS - 1)]++] = from[k];
    point_hit *swap = from;
    from = to;
    to = swap;
  }
  if (from != p)
    for (size_t k = 0; k < n; k++) p[k] = from[k];
  free(tmp);
  return true;
}

// A row's points in hit_before order (lower rows first among equal distances).
void sort_hits(point_hit *p, size_t n) {
  const size_t RADIX_FROM = 512;  // below, std::sort is as fast
  bool one_distance = n >= RADIX_FROM;
  for (size_t k = 1; one_distance && k < n; k++) one_distance = p[k].dist == p[0].dist;
  if (one_distance && sort_rows_by_radix(p, n)) return;
  std::sort(p, p + n, [](const point_hit &x, const point_hit &y) { return hit_before(x, y, 0); });
}

// Row i's points by distance (collect_within or every_point) into `out`, or only counted.
bool measured_row(const range_batch &b, int task, const double *q, double radius,
                  hit_block *out, unsigned int *count) {
  hit_block *into = out != NULL ? out : block_of(b, task);
  size_t first = into->used;
  bool ok = radius == INFINITY
                ? every_point(b, q, into)
                : collect_within(b.t, b.x, b.metric, q, row_of(b, task) + b.dims, radius, into);
  if (!ok) return false;
  size_t n = into->used - first;
  KD_ASSERT(n <= (size_t)tree_count(b.t));  // each position at most once
  *count = (unsigned int)n;
  if (out == NULL) {
    into->used = first;
    return true;
  }
  point_hit *p = into->p + first;
  if (b.sort)
    sort_hits(p, n);
  else if (b.x != NULL && radius < INFINITY)
    std::sort(p, p + n, by_position);  // the index lists its own order
  return true;
}

// The points at positions pos[0 .. n-1] with their distances from q: calcdistance's sum and
// root written out, so that the roots of successive points overlap (or are taken once for a
// run of copies).
template <int D>
void hits_at(const range_batch &b, const double *q, const unsigned int *pos, size_t n,
             point_hit *p) {
  const int dims = D > 0 ? D : b.dims;
  root_of_sums root;
  for (size_t j = 0; j < n; j++) {
    const node &at = b.nodes[pos[j]];
    p[j] = point_hit{root(sum_sq<D>(q, at.value, dims)), at.idx, pos[j]};
  }
}

bool range_row(const range_batch &b, int task, int i, hit_block *out, unsigned int *count) {
  double *q = row_of(b, task);
  for (int c = 0; c < b.dims; c++) q[c] = b.queries[i + (ptrdiff_t)c * b.nq];
  range_hits *hits = hits_of(b, task);
  hits->count = 0;  // the block is reused from row to row
  double radius = b.radii[(ptrdiff_t)i * b.radius_step];
  if (b.metric.kind != KD_EUCLIDEAN || radius == INFINITY)
    return measured_row(b, task, q, radius, out, count);
  if (search_range_on(b.t, b.x, radius, q, hits) != KD_OK) return false;
  size_t n = hits->count;
  KD_ASSERT(n <= (size_t)tree_count(b.t));  // each position at most once
  *count = (unsigned int)n;
  if (out == NULL) return true;
  if (!block_reserve(out, n)) return false;
  point_hit *p = out->p + out->used;
  with_dims(b.dims, [&](auto d) { hits_at<decltype(d)::value>(b, q, hits->pos, n, p); });
  if (b.sort) sort_hits(p, n);
  out->used += n;
  return true;
}

}  // namespace

int range_search_batch(const tree *t, const double *queries, int nq, const double *radii,
                       int radius_step, int sort, int count_only, batch_hits *out,
                       const kd_metric &metric) {
  return range_search_batch_on(t, tree_index(t), queries, nq, radii, radius_step, sort,
                               count_only, out, metric);
}

int range_search_batch_on(const tree *t, const kd_index *index, const double *queries, int nq,
                          const double *radii, int radius_step, int sort, int count_only,
                          batch_hits *out, const kd_metric &metric) {
  KD_ASSERT(nq >= 0 && radius_step >= 0 && (nq == 0 || radii != NULL));
  int threads = batch_threads(nq);
  if (KD_NEVER(index != NULL && index->dims != t->dims)) index = NULL;
  range_batch b = {t, tree_nodes(t), index, t->dims, queries, nq, radii, radius_step, sort,
                   metric, NULL, 0};
  // calloc'ed: every task's range_hits and hit_block start empty.
  b.stride = line_stride(sizeof(range_hits)) + line_stride(sizeof(hit_block)) +
             line_stride(sizeof(double) * 2 * (size_t)b.dims);
  void *raw = NULL;
  b.tasks = (char *)alloc_lines(threads, b.stride, &raw);
  int status = KD_NOMEM;
  if (b.tasks != NULL && batch_alloc(out, nq, !count_only)) {
    auto row = [&b, out, count_only](int task, int i, hit_block *block) {
      return range_row(b, task, i, count_only ? NULL : block, &out->count[i]);
    };
    row_order ro;
    order_rows(order_source_of(t, b.x), queries, nq, threads, false, &ro);
    status = run_batch(out, threads, row, ro.order, queries, b.dims);
    free_row_order(&ro);
  }
  if (b.tasks != NULL)
    for (int k = 0; k < threads; k++) {
      free(hits_of(b, k)->pos);
      free(block_of(b, k)->p);
    }
  free(raw);
  return status;
}
