// Construction and release of a tree: its records and coordinates, its search index, and the
// record that stands for it (tree_block.h).
#include <math.h>
#include <stdlib.h>

#include <atomic>

#include "copy_runs.h"
#include "core.h"
#include "index.h"
#include "platform.h"
#include "tree_block.h"
#include "workers.h"
#include "../mexapi/mex.h"

namespace {

// Whether a coordinate of the rows is NaN. A large tree is scanned on several threads: alone,
// the scan would take a tenth of a build on all cores. Any part that finds one ends the rest.
// Which of NaN (KD_ROWS_NAN) and infinities (KD_ROWS_INFINITE) the rows hold.
const int KD_ROWS_NAN = 1, KD_ROWS_INFINITE = 2;
int rows_not_finite(const double *points, int stride, int dims, const int *index, int count) {
  const size_t SCAN_PER_THREAD = (size_t)1 << 16;  // coordinates
  const int BOTH = KD_ROWS_NAN | KD_ROWS_INFINITE;
  int threads = worker_count((size_t)count * (size_t)dims, SCAN_PER_THREAD);
  std::atomic<int> found(0);
  for_pieces(threads, 0, count, [&](int, ptrdiff_t lo, ptrdiff_t hi) {
    for (int c = 0; c < dims && found.load(std::memory_order_relaxed) != BOTH; c++) {
      const double *column = points + (ptrdiff_t)c * stride;
      for (ptrdiff_t k = lo; k < hi; k++) {
        double v = column[index[k]];
        if (isfinite(v)) continue;
        int kind = isnan(v) ? KD_ROWS_NAN : KD_ROWS_INFINITE;
        if ((found.fetch_or(kind, std::memory_order_relaxed) | kind) == BOTH) return;
      }
    }
  });
  return found.load(std::memory_order_relaxed);
}

// The least, then the greatest coordinate of the `count` points of `values` (pre-order, `dims`
// a point, no NaN) in a block of 2 * dims, or null when memory ran out.
double *extent_of(const double *values, int count, int dims) {
  const size_t SCAN_PER_THREAD = (size_t)1 << 16;  // coordinates
  int threads = worker_count((size_t)count * (size_t)dims, SCAN_PER_THREAD);
  int pieces = threads > 1 ? pieces_for(threads) : 1;
  double *box = (double *)malloc(sizeof(double) * 2 * (size_t)dims * (size_t)(pieces + 1));
  if (box == NULL) return NULL;
  // Piece k's bounds at box + 2 * dims * (k + 1); the whole extent at box.
  for_pieces(threads, 0, count, [&](int k, ptrdiff_t lo, ptrdiff_t hi) {
    double *mn = box + 2 * (size_t)dims * (size_t)(k + 1), *mx = mn + dims;
    for (int c = 0; c < dims; c++) {
      mn[c] = INFINITY;
      mx[c] = -INFINITY;
    }
    with_dims(dims, [&](auto d) {
      const int w = decltype(d)::value > 0 ? decltype(d)::value : dims;
      for (const double *p = values + lo * w; p < values + hi * w; p += w)
        for (int c = 0; c < w; c++) {
          mn[c] = p[c] < mn[c] ? p[c] : mn[c];
          mx[c] = p[c] > mx[c] ? p[c] : mx[c];
        }
    });
  });
  for (int c = 0; c < 2 * dims; c++) box[c] = c < dims ? INFINITY : -INFINITY;
  for (int k = 0; k < pieces; k++)
    for (int c = 0; c < dims; c++) {
      const double *mn = box + 2 * (size_t)dims * (size_t)(k + 1), *mx = mn + dims;
      box[c] = mn[c] < box[c] ? mn[c] : box[c];
      box[dims + c] = mx[c] > box[dims + c] ? mx[c] : box[dims + c];
    }
  double *kept = (double *)realloc(box, sizeof(double) * 2 * (size_t)dims);
  return kept != NULL ? kept : box;  // the pieces' bounds only waste room
}

// build_kdtree without its message: null when memory ran out, nothing kept.
tree *build_quietly(const double *points, int stride, int dims, int *index, int count, int dim) {
  size_t node_bytes = bytes_for((size_t)count, sizeof(node));
  size_t value_bytes = bytes_for((size_t)count * (size_t)dims, sizeof(double));
  node *nodes = node_bytes != 0 ? (node *)alloc_large_pages(node_bytes) : NULL;
  double *values =
      nodes != NULL && value_bytes != 0 ? (double *)alloc_large_pages(value_bytes) : NULL;
  int not_finite = values != NULL ? rows_not_finite(points, stride, dims, index, count) : 0;
  int has_nan = (not_finite & KD_ROWS_NAN) != 0;
  int copies = 0;
  bool built = values != NULL && build_kdtree_fast(points, stride, dims, index, count, dim, nodes,
                                                   values, &copies) == KD_OK;
  // The record last: a build that fails takes none, so no released record is touched.
  tree_block *b = built ? take_block() : NULL;
  if (b == NULL) {
    free(values);
    free(nodes);
    return NULL;
  }
  b->has_nan = has_nan;
  b->has_copies = copies;
  b->has_infinite = (not_finite & KD_ROWS_INFINITE) != 0;
  b->count = count;
  b->nodes = nodes;
  b->values = values;
  b->runs[0] = b->runs[1] = NULL;
  // Without an index (not worth it, or no memory for it) the searches use the tree alone, and
  // the tree keeps its coordinates. With one, the index's block holds every point (NaN rows
  // too), so the records are pointed there and the tree's own copy goes: each point's
  // coordinates are then stored once.
  b->index = index_pays(values, count, dims, has_nan != 0)
                 ? build_index(nodes, count, dims, points, stride)
                 : NULL;
  if (b->index != NULL) {
    point_records_at_index(b->index, nodes);
    free(values);
    b->values = NULL;
  }
  // The index keeps its own; without NaN, whose comparisons leave no bound, or memory, none.
  b->extent = b->index == NULL && !has_nan ? extent_of(values, count, dims) : NULL;
  b->t.root = nodes;
  b->t.dims = dims;
  seal_block(b);
  return &b->t;
}

// tree_copy_runs's mark for runs looked for and not found (or without memory for them): no
// address, so that any copy of the core that releases the tree tells it from a block.
void *const RUNS_NONE = (void *)(uintptr_t)1;

// Printed once nothing of the failed build is held: a host may end the call inside mexPrintf.
void report_no_memory() { mexPrintf("Error allocating memory for kD-Tree\n"); }

}  // namespace

tree *build_kdtree(const double *points, int stride, int dims, int *index, int count, int dim) {
  tree *t = build_quietly(points, stride, dims, index, count, dim);
  if (t == NULL) report_no_memory();
  return t;
}

tree *build_tree(const double *points, int m, int d) {
  KD_ASSERT(points != NULL && m >= 1 && d >= 1);
  // Without room for the rows nothing is built and nothing printed; the caller reports it.
  int *rows = (int *)malloc(sizeof(int) * (size_t)m);
  if (rows == NULL) return NULL;
  for (int k = 0; k < m; k++) rows[k] = k;
  tree *t = build_quietly(points, m, d, rows, m, 0);
  free(rows);
  if (t == NULL) report_no_memory();
  return t;
}

void release_tree(tree *t) {
  tree_block *b = (tree_block *)t;
  unseal_block(b);
  free(b->nodes);
  free(b->values);
  free_index(b->index);
  free(b->extent);
  b->extent = NULL;
  for (void *&r : b->runs) {
    if (r != RUNS_NONE) free(r);
    r = NULL;
  }
  b->nodes = NULL;
  b->values = NULL;
  b->index = NULL;
  give_back_block(b);
}

node *tree_nodes(const tree *t) { return ((const tree_block *)t)->nodes; }
const double *tree_point(const tree *t, int rank) {
  return ((const tree_block *)t)->nodes[rank].value;
}
const double *tree_preorder(const tree *t) { return ((const tree_block *)t)->values; }
int tree_count(const tree *t) { return ((const tree_block *)t)->count; }
const kd_index *tree_index(const tree *t) { return ((const tree_block *)t)->index; }
int tree_has_nan(const tree *t) { return ((const tree_block *)t)->has_nan; }
int tree_has_copies(const tree *t) { return ((const tree_block *)t)->has_copies; }
int tree_has_infinite(const tree *t) { return ((const tree_block *)t)->has_infinite; }
const double *tree_extent(const tree *t) {
  const tree_block *b = (const tree_block *)t;
  if (b->has_nan) return NULL;
  return b->index != NULL ? b->index->box : b->extent;
}

// Made at the first batch that asks, on the caller's thread; a second maker that loses the race
// frees its own.
const copy_runs *tree_copy_runs(const tree *t, bool of_index) {
  tree_block *b = (tree_block *)t;
  void **slot = &b->runs[of_index ? 1 : 0];
  void *made = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (made == NULL) {
    copy_runs *r = NULL;
    if (b->has_copies && !of_index)
      r = make_tree_runs(b->nodes, b->values, b->count, b->t.dims);
    else if (b->has_copies && b->index != NULL)
      r = make_index_runs(b->index, b->nodes);
    void *want = r != NULL ? (void *)r : RUNS_NONE;
    if (__atomic_compare_exchange_n(slot, &made, want, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      made = want;
    } else {
      free(r);
    }
  }
  return made == RUNS_NONE ? NULL : (const copy_runs *)made;
}
