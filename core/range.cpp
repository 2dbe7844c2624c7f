// Range search: every tree point within `radius` of a query point, in tree pre-order.
//
// Two forms of one walk: rangeQuery builds the documented result list of node copies, and
// range_positions, which the drivers use, records the positions of the admitted nodes in one
// growing block, so a search costs no allocation per point found.
#include <stdlib.h>
#include <string.h>

#include "kdtree.h"

namespace {

// A copy of `n` for the result list; its coordinates are copied so the list outlives the tree.
node *copy_element(const node *n, int dims) {
  node *e = alloc_node(dims);
  if (e == NULL) return NULL;
  memcpy(e->value, n->value, sizeof(double) * (size_t)dims);
  e->dim = n->dim;
  e->idx = n->idx;
  return e;
}

// Appends the passing nodes of the subtree at `*tail` and leaves `*tail` at the new end, which
// gives the same list as building each subtree's list and linking it after the last element.
// The inclusion test widens the node's coordinate and the descent tests widen the query's; in
// floating point these differ, and each keeps its own form. False when memory ran out.
bool collect(const node *n, double radius, const double *point, int dims, int prune,
             node ***tail) {
  int d = n->dim;
  double a = n->value[d];
  double v = point[d];
  if (v >= a - radius && v <= a + radius && radius >= calcdistance(point, n->value, dims)) {
    node *e = copy_element(n, dims);
    if (e == NULL) return false;
    **tail = e;
    *tail = &e->right;
  }
  if (n->left == NULL && n->right == NULL) return true;
  if (n->left != NULL && (!prune || a >= v - radius))
    if (!collect(n->left, radius, point, dims, prune, tail)) return false;
  if (n->right != NULL && (!prune || a <= v + radius))
    if (!collect(n->right, radius, point, dims, prune, tail)) return false;
  return true;
}

}  // namespace

void free_result_list(node *list) {
  while (list != NULL) {
    node *next = list->right;
    free(list->value);
    free(list);
    list = next;
  }
}

node *rangeQuery(const node *n, double radius, const double *point, int dims, int prune,
                 int *nomem) {
  node *head = NULL;
  node **tail = &head;
  if (!collect(n, radius, point, dims, prune, &tail)) {
    free_result_list(head);
    *nomem = 1;
    return NULL;
  }
  return head;
}

namespace {

struct range_walk {
  const double *values;  // coordinates in pre-order, `dims` per position
  int dims;
  double radius;
  const double *point;
  int prune;
  range_hits *hits;
};

bool add_hit(range_hits *hits, unsigned int pos) {
  if (hits->count == hits->capacity) {
    size_t grown = hits->capacity < 64 ? 64 : hits->capacity * 2;
    if (grown > (size_t)-1 / sizeof(unsigned int)) return false;
    unsigned int *more = (unsigned int *)realloc(hits->pos, grown * sizeof(unsigned int));
    if (more == NULL) return false;
    hits->pos = more;
    hits->capacity = grown;
  }
  hits->pos[hits->count++] = pos;
  return true;
}

// collect() on positions: the subtree at k over n rows splitting on `dim`, the same tests in
// the same order and form, so it visits the same nodes and admits the same ones.
bool walk_positions(const range_walk &w, int k, int n, int dim) {
  const double *p = w.values + (ptrdiff_t)k * w.dims;
  double a = p[dim];
  double v = w.point[dim];
  double r = w.radius;
  if (v >= a - r && v <= a + r && r >= calcdistance(w.point, p, w.dims))
    if (!add_hit(w.hits, (unsigned int)k)) return false;
  if (n == 1) return true;
  int m = n / 2;
  int next = dim + 1 == w.dims ? 0 : dim + 1;
  if (!w.prune || a >= v - r)
    if (!walk_positions(w, k + 1, m, next)) return false;
  if (n - m - 1 > 0 && (!w.prune || a <= v + r))
    if (!walk_positions(w, k + 1 + m, n - m - 1, next)) return false;
  return true;
}

}  // namespace

int range_positions(const node *root, double radius, const double *point, int dims, int prune,
                    range_hits *hits) {
  range_walk w = {root->value, dims, radius, point, prune, hits};
  return walk_positions(w, 0, subtree_count(root), root->dim) ? KD_OK : KD_NOMEM;
}

int run_range_search(const node *root, const double *queries, int nq, int dims, double radius,
                     double **coords_out, unsigned int *count_out, unsigned int **idx_out,
                     int prune) {
  double *q = (double *)malloc(sizeof(double) * (size_t)dims);
  if (q == NULL) return KD_NOMEM;
  for (int j = 0; j < dims; j++) q[j] = queries[(ptrdiff_t)j * nq];
  range_hits hits = {NULL, 0, 0};
  int status = range_positions(root, radius, q, dims, prune, &hits);
  free(q);
  if (status != KD_OK) {
    free(hits.pos);
    return KD_NOMEM;
  }
  size_t count = hits.count;
  if (count == 0) {
    free(hits.pos);
    *count_out = 0;
    *coords_out = NULL;
    return KD_OK;
  }
  unsigned int *idx = (unsigned int *)malloc(sizeof(unsigned int) * count);
  double *coords = (double *)malloc(sizeof(double) * count * (size_t)dims);
  if (idx == NULL || coords == NULL) {
    free(idx);
    free(coords);
    free(hits.pos);
    return KD_NOMEM;
  }
  for (size_t k = 0; k < count; k++) {
    const node *e = root + hits.pos[k];
    idx[k] = e->idx;
    for (int l = 0; l < dims; l++) coords[k + (size_t)l * count] = e->value[l];
  }
  free(hits.pos);
  *count_out = (unsigned int)count;
  *idx_out = idx;
  *coords_out = coords;
  return KD_OK;
}
