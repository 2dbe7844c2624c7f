// Range search: every tree point within `radius` of a query point, in tree pre-order.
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

int run_range_search(const node *root, const double *queries, int nq, int dims, double radius,
                     double **coords_out, unsigned int *count_out, unsigned int **idx_out,
                     int prune) {
  double *q = (double *)malloc(sizeof(double) * (size_t)dims);
  if (q == NULL) return KD_NOMEM;
  for (int j = 0; j < dims; j++) q[j] = queries[(ptrdiff_t)j * nq];
  int nomem = 0;
  node *list = rangeQuery(root, radius, q, dims, prune, &nomem);
  free(q);
  if (nomem) return KD_NOMEM;
  if (list == NULL) {
    *count_out = 0;
    *coords_out = NULL;
    return KD_OK;
  }
  size_t count = 0;
  for (const node *e = list; e != NULL; e = e->right) count++;
  unsigned int *idx = (unsigned int *)malloc(sizeof(unsigned int) * count);
  double *coords = (double *)malloc(sizeof(double) * count * (size_t)dims);
  if (idx == NULL || coords == NULL) {
    free(idx);
    free(coords);
    free_result_list(list);
    return KD_NOMEM;
  }
  size_t k = 0;
  for (node *e = list; e != NULL; k++) {
    idx[k] = e->idx;
    for (int l = 0; l < dims; l++) coords[k + (size_t)l * count] = e->value[l];
    node *next = e->right;
    free(e->value);
    free(e);
    e = next;
  }
  *count_out = (unsigned int)count;
  *idx_out = idx;
  *coords_out = coords;
  return KD_OK;
}
