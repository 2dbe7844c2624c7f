// Range search for a batch of query rows. For a finite radius each row is the very search
// orbisk makes for one point (search_range: from the tree's search index when it has one, else
// the tree's walk), so a row's points are exactly orbisk's, in its order; the sorted form orders
// that same set. Near the radius, within rounding of the coordinates, the walk's own tests
// decide which points pass, for both forms alike. An infinite radius admits every point whose
// distance is not NaN, in pre-order: the walk's tests would compute Inf - Inf there and leave
// out points, or whole subtrees, with an infinite coordinate.
#include <math.h>
#include <stdlib.h>

#include <algorithm>

#include "batch.h"
#include "index.h"
#include "kdtree.h"
#include "row_order.h"
#include "seams.h"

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
  char *tasks;           // per task, `stride` bytes apart: its range_hits, then the query row
  size_t stride;
};

// Task t's positions of the current row, and its copy of the query row.
inline range_hits *hits_of(const range_batch &b, int t) {
  return (range_hits *)(b.tasks + (size_t)t * b.stride);
}
inline double *row_of(const range_batch &b, int t) {
  return (double *)(b.tasks + (size_t)t * b.stride + line_stride(sizeof(range_hits)));
}

// The positions of every point at a distance from q that is not NaN, in pre-order.
int every_position(const range_batch &b, const double *q, range_hits *hits) {
  for (int pos = 0; pos < tree_count(b.t); pos++)
    if (!isnan(calcdistance(q, b.nodes[pos].value, b.dims)) && !add_hit(hits, (unsigned int)pos))
      return KD_NOMEM;
  return KD_OK;
}

bool range_row(const range_batch &b, int task, int i, hit_block *out, unsigned int *count) {
  double *q = row_of(b, task);
  for (int c = 0; c < b.dims; c++) q[c] = b.queries[i + (ptrdiff_t)c * b.nq];
  range_hits *hits = hits_of(b, task);
  hits->count = 0;  // the block is reused from row to row
  double radius = b.radii[(ptrdiff_t)i * b.radius_step];
  int status = radius == INFINITY ? every_position(b, q, hits)
                                  : search_range_on(b.t, b.x, radius, q, hits);
  if (status != KD_OK) return false;
  size_t n = hits->count;
  KD_ASSERT(n <= (size_t)tree_count(b.t));  // each position at most once
  *count = (unsigned int)n;
  if (out == NULL) return true;
  if (!block_reserve(out, n)) return false;
  point_hit *p = out->p + out->used;
  for (size_t j = 0; j < n; j++) {
    unsigned int pos = hits->pos[j];
    p[j] = point_hit{calcdistance(q, b.nodes[pos].value, b.dims), b.nodes[pos].idx, pos};
  }
  if (b.sort)
    std::sort(p, p + n, [](const point_hit &x, const point_hit &y) { return hit_before(x, y, 0); });
  out->used += n;
  return true;
}

}  // namespace

int range_search_batch(const tree *t, const double *queries, int nq, const double *radii,
                       int radius_step, int sort, int count_only, batch_hits *out) {
  return range_search_batch_on(t, tree_index(t), queries, nq, radii, radius_step, sort,
                               count_only, out);
}

int range_search_batch_on(const tree *t, const kd_index *index, const double *queries, int nq,
                          const double *radii, int radius_step, int sort, int count_only,
                          batch_hits *out) {
  KD_ASSERT(nq >= 0 && radius_step >= 0 && (nq == 0 || radii != NULL));
  int threads = batch_threads(nq);
  if (KD_NEVER(index != NULL && index->dims != t->dims)) index = NULL;
  range_batch b = {t, tree_nodes(t), index, t->dims, queries, nq, radii, radius_step, sort,
                   NULL, 0};
  // calloc'ed: every task's range_hits starts empty.
  b.stride = line_stride(sizeof(range_hits)) + line_stride(sizeof(double) * (size_t)b.dims);
  void *raw = NULL;
  b.tasks = (char *)alloc_lines(threads, b.stride, &raw);
  int status = KD_NOMEM;
  if (b.tasks != NULL && batch_alloc(out, nq, !count_only)) {
    auto row = [&b, out, count_only](int task, int i, hit_block *block) {
      return range_row(b, task, i, count_only ? NULL : block, &out->count[i]);
    };
    row_order ro;
    order_rows(order_source_of(t, b.x), queries, nq, threads, false, &ro);
    status = run_batch(out, threads, row, ro.order);
    free_row_order(&ro);
  }
  if (b.tasks != NULL)
    for (int k = 0; k < threads; k++) free(hits_of(b, k)->pos);
  free(raw);
  return status;
}
