// The plain forms of the searches and the console dump (see plain.h).
#include "plain.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "../../mexapi/mex.h"

namespace {

// A copy of `n` for the result list, children null; its coordinates are copied so the list
// outlives the tree. Null when memory ran out (nothing kept).
node *copy_element(const node *n, int dims) {
  node *e = (node *)malloc(sizeof(node));
  if (e == NULL) return NULL;
  e->value = (double *)malloc(sizeof(double) * (size_t)dims);
  if (e->value == NULL) {
    free(e);
    return NULL;
  }
  memcpy(e->value, n->value, sizeof(double) * (size_t)dims);
  e->dim = n->dim;
  e->idx = n->idx;
  e->left = NULL;
  e->right = NULL;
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

const node *pointLocation(const node *n, const double *point, int dims) {
  if (n->left == NULL && n->right == NULL) return n;
  int d = n->dim;
  double a = n->value[d];
  double v = point[d];
  if (v < a) return n->left == NULL ? n : pointLocation(n->left, point, dims);
  if (v > a) return n->right == NULL ? n : pointLocation(n->right, point, dims);
  // Equal (or NaN): both sides are candidates; on equal distances the right one wins.
  const node *l = n->left != NULL ? pointLocation(n->left, point, dims) : n;
  const node *r = n->right != NULL ? pointLocation(n->right, point, dims) : n;
  double dl = calcdistance(l->value, point, dims);
  double dr = calcdistance(r->value, point, dims);
  return dr > dl ? l : r;
}

void display_tree(const node *n, int dims) {
  mexPrintf("Node: (dim = %d) (idx= %u) (value = ", n->dim, n->idx);
  for (int c = 0; c < dims; c++) mexPrintf("%f\t", n->value[c]);
  mexPrintf(")\n");
  if (n->left != NULL) {
    mexPrintf("Going left\n");
    display_tree(n->left, dims);
  } else {
    mexPrintf("Left is (null)\n");
  }
  if (n->right != NULL) {
    mexPrintf("Going right\n");
    display_tree(n->right, dims);
  } else {
    mexPrintf("Right is (null)\n");
  }
}
