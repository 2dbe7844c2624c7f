// Construction and release of a tree: its records and coordinates, its search index, and the
// record that stands for it (tree_block.h).
#include <math.h>
#include <stdlib.h>

#include "copy_runs.h"
#include "core.h"
#include "index.h"
#include "platform.h"
#include "tree_block.h"
#include "workers.h"
#include "../mexapi/mex.h"

namespace {

// Where the search index will take the rows' coordinates from the host's matrix, the tree's
// pre-order copy of them would be written only to be freed; construction then writes the
// tables of each row's rank and split coordinate, which the index would otherwise make from
// the records.
bool index_will_take_rows(rows_seen *seen, int count, int dims) {
  if (seen->nan || dims > 256) return false;
  for (int c = 0; c < dims; c++)
    if (!isfinite(seen->box[c]) || !isfinite(seen->box[dims + c])) return false;
  if (!index_takes_rows(seen->box, seen->ascending, count, dims)) return false;
  // Sizes fit: the tree's blocks of count * dims doubles were allocated.
  seen->rank_of = (unsigned int *)alloc_large_pages(sizeof(unsigned int) * ((size_t)count + 1));
  seen->dim_of = (unsigned char *)malloc((size_t)count + 1);
  seen->row_coords =
      (double *)alloc_large_pages(sizeof(double) * ((size_t)count * (size_t)dims + 1));
  if (seen->rank_of != NULL && seen->dim_of != NULL && seen->row_coords != NULL) return true;
  free(seen->rank_of);
  free(seen->dim_of);
  free(seen->row_coords);
  seen->rank_of = NULL;
  seen->dim_of = NULL;
  seen->row_coords = NULL;
  return false;
}

// The records' coordinates in pre-order, where construction left them out, from the host's
// rows; the records pointed at them.
void fill_values(node *nodes, double *values, const double *points, int stride, int count,
                 int dims) {
  for_pieces(worker_count((size_t)count, (size_t)1 << 15), 0, count,
             [&](int, ptrdiff_t p0, ptrdiff_t p1) {
               for (ptrdiff_t p = p0; p < p1; p++) {
                 double *v = values + p * dims;
                 for (int c = 0; c < dims; c++) v[c] = points[(ptrdiff_t)c * stride + nodes[p].idx];
                 nodes[p].value = v;
               }
             });
}

// build_kdtree without its message: null when memory ran out, nothing kept.
tree *build_quietly(const double *points, int stride, int dims, int *index, int count, int dim) {
  size_t node_bytes = bytes_for((size_t)count, sizeof(node));
  size_t value_bytes = bytes_for((size_t)count * (size_t)dims, sizeof(double));
  node *nodes = node_bytes != 0 ? (node *)alloc_large_pages(node_bytes) : NULL;
  double *values =
      nodes != NULL && value_bytes != 0 ? (double *)alloc_large_pages(value_bytes) : NULL;
  // The build bounds the columns and finds NaN as it reads the rows.
  double *box = values != NULL ? (double *)malloc(sizeof(double) * 2 * (size_t)dims) : NULL;
  rows_seen seen = {box, 0, 0, index_will_take_rows, 0, NULL, NULL, NULL};
  int copies = 0;
  bool built = box != NULL && build_kdtree_fast(points, stride, dims, index, count, dim, nodes,
                                                values, &copies, &seen) == KD_OK;
  // The record last: a build that fails takes none, so no released record is touched.
  tree_block *b = built ? take_block() : NULL;
  if (b == NULL) {
    free(seen.rank_of);
    free(seen.dim_of);
    free(seen.row_coords);
    free(box);
    free(values);
    free(nodes);
    return NULL;
  }
  // An infinite coordinate bounds its column.
  bool has_infinite = false;
  for (int c = 0; c < dims; c++) has_infinite |= box[c] == -INFINITY || box[dims + c] == INFINITY;
  const int has_nan = seen.nan;
  b->has_nan = has_nan;
  b->has_copies = copies;
  b->has_infinite = has_infinite;
  b->count = count;
  b->nodes = nodes;
  b->values = values;
  b->runs[0] = b->runs[1] = NULL;
  // Without an index (not worth it, or no memory for it) the searches use the tree alone, and
  // the tree keeps its coordinates. With one, the index's block holds every point (NaN rows
  // too), so the records are pointed there and the tree's own copy goes: each point's
  // coordinates are then stored once.
  // The box gives the finite spreads where no coordinate is NaN or infinite.
  bool pays = has_nan || has_infinite ? index_pays(values, count, dims, has_nan != 0)
                                      : index_pays_for_box(box, count, dims);
  // The box bounds the tree's rows, which the index takes for the host's first `count` rows
  // only once it has found them to be those. Where the records were left without coordinates
  // and the index could not take the rows after all, they get theirs and the index is built
  // from them, as if nothing had been left out.
  b->index = NULL;
  bool pointed = false;
  if (seen.values_left) {
    KD_ASSERT(pays);
    // The index's from here on. Where it keeps the rows in their order in the block the
    // records point at, they point where they should.
    rows_ranked given = {seen.rank_of, seen.dim_of, seen.row_coords};
    b->index = build_index(nodes, count, dims, points, stride, box, &given);
    pointed = b->index != NULL && b->index->in_row_order && b->index->coords == seen.row_coords;
    if (b->index == NULL) fill_values(nodes, values, points, stride, count, dims);
  }
  if (pays && b->index == NULL)
    b->index = build_index(nodes, count, dims, points, stride, has_nan ? NULL : box);
  if (b->index != NULL) {
    if (!pointed) point_records_at_index(b->index, nodes);
    free(values);
    b->values = NULL;
  }
  // The index keeps its own; without NaN, whose comparisons leave no bound, none.
  b->extent = b->index == NULL && !has_nan ? box : NULL;
  if (b->extent == NULL) free(box);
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
  // On all threads: with a million rows this is a millisecond of page faults and stores.
  for_pieces(worker_count((size_t)m, (size_t)1 << 16), 0, m, [&](int, ptrdiff_t from, ptrdiff_t to) {
    for (ptrdiff_t k = from; k < to; k++) rows[k] = (int)k;
  });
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
