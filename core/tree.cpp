// Distance, release and console dump of the tree records.
#include <math.h>
#include <stdlib.h>

#include "kdtree.h"
#include "../mexapi/mex.h"

double calcdistance(const double *a, const double *b, int dims) {
  double sum = 0.0;
  for (int c = 0; c < dims; c++) {
    double diff = a[c] - b[c];
    sum += diff * diff;
  }
  return sqrt(sum);
}

node *alloc_node(int dims) {
  node *n = (node *)malloc(sizeof(node));
  if (n == NULL) return NULL;
  n->value = (double *)malloc(sizeof(double) * (size_t)dims);
  if (n->value == NULL) {
    free(n);
    return NULL;
  }
  n->left = NULL;
  n->right = NULL;
  return n;
}

void free_tree(node *n) {
  if (n == NULL) return;
  if (n->left != NULL) free_tree(n->left);
  if (n->right != NULL) free_tree(n->right);
  free(n->value);
  free(n);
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
