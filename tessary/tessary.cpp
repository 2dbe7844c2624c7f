// tessary: builds a k-D tree over reference points (or takes one through a tree handle), finds
// the nearest reference row of every model row, and keeps or releases the tree.
//
//   [idx, dist, handle] = tessary(R, Q)        build, search, keep when 3 outputs
//   [idx, dist, handle] = tessary(X, Q, handle) search a kept tree; released unless 3 outputs
//
// Every check runs before the call allocates anything, and every error path frees what the call
// owns before it raises, so a host that ends the call with a long jump or with an exception
// loses nothing. Outputs go into their slots only once the search has succeeded.
#include <limits.h>
#include <stdlib.h>

#include "kdtree.h"
#include "gateway.h"

namespace {

const char *const MSG_NARGS = "Must have at least two input arrays.";
const char *const MSG_HANDLE = "Third argument is not a valid pointer to a k-D tree\n";
const char *const MSG_EMPTY = "You have to supply some reference points to build a k-D tree.";
const char *const MSG_BUILD_NOMEM = "Not enough free memory to build k-D tree\n";
const char *const MSG_DIMS = "Reference and Model Vectors must be of the same dimension";
const char *const MSG_SEARCH_NOMEM = "Not enough free memory to search the k-D tree\n";
const char *const MSG_CLASS_REF =
    "Reference points (first argument) must be a real, full double matrix.";
const char *const MSG_CLASS_MODEL =
    "Model points (second argument) must be a real, full double matrix.";
const char *const MSG_CLASS_HANDLE =
    "Third argument (tree handle) must be a real, full double matrix.";
const char *const MSG_REF_SIZE =
    "Reference points (first argument) have too many rows or columns (at most 2147483647).";
const char *const MSG_MODEL_SIZE =
    "Model points (second argument) have too many rows (at most 2147483647).";

// The class and size checks come first: an input that cannot be read as an M x D double matrix
// whose counts fit the core's ints is refused before anything is read or built.
const char *check_inputs(int nrhs, const mxArray *prhs[]) {
  if (nrhs == 2 && !host_class_ok(prhs[0])) return MSG_CLASS_REF;
  if (!host_class_ok(prhs[1])) return MSG_CLASS_MODEL;
  if (nrhs >= 3 && !host_class_ok(prhs[2])) return MSG_CLASS_HANDLE;
  if (nrhs == 2 && (mxGetM(prhs[0]) > INT_MAX || mxGetN(prhs[0]) > INT_MAX)) return MSG_REF_SIZE;
  if (mxGetM(prhs[1]) > INT_MAX) return MSG_MODEL_SIZE;
  return NULL;
}

// Builds the tree over all M rows; null when memory ran out.
tree *build(const double *points, int m, int d) {
  int *index = (int *)malloc(sizeof(int) * (size_t)m);
  if (index == NULL) return NULL;
  for (int k = 0; k < m; k++) index[k] = k;
  tree *t = build_kdtree(points, m, d, index, m, 0);
  free(index);
  if (t != NULL) t->dims = d;
  return t;
}

}  // namespace

void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
  if (nrhs < 2) {
    mexErrMsgTxt(MSG_NARGS);
    return;
  }
  const char *bad = check_inputs(nrhs, prhs);
  if (bad != NULL) {
    mexErrMsgTxt(bad);
    return;
  }
  const double *ref = mxGetPr(prhs[0]);
  int m = (int)mxGetM(prhs[0]);
  int d = (int)mxGetN(prhs[0]);

  tree *t = NULL;
  bool built_here = nrhs < 3;
  if (!built_here) {
    // A matrix with data but no elements has no first element to read.
    const double *h = mxGetPr(prhs[2]);
    bool has_element = mxGetM(prhs[2]) > 0 && mxGetN(prhs[2]) > 0;
    if (h == NULL || !has_element || (t = tree_from_handle(h[0])) == NULL) {
      mexErrMsgTxt(MSG_HANDLE);
      return;
    }
  } else if (m == 0 || d == 0 || ref == NULL) {
    mexErrMsgTxt(MSG_EMPTY);
    return;
  }
  int dims = built_here ? d : t->dims;

  const double *model = mxGetPr(prhs[1]);
  int n = (int)mxGetM(prhs[1]);
  bool search = !(model == NULL && n == 0);
  // A model without data but with rows cannot be searched either; it can only be a shape error.
  if (search && (model == NULL || (long long)mxGetN(prhs[1]) != (long long)dims)) {
    mexErrMsgTxt(MSG_DIMS);
    return;
  }

  // Outputs are created before the tree, so that a host which raises inside the creation finds
  // nothing of ours allocated.
  mxArray *out_idx = create_real_matrix((size_t)n, 1);
  mxArray *out_dist = nlhs >= 2 ? create_real_matrix((size_t)n, 1) : NULL;
  mxArray *out_handle = nlhs >= 3 ? create_real_matrix(1, 1) : NULL;
  double *scratch = NULL;
  if (out_dist == NULL && n > 0) {
    scratch = (double *)malloc(sizeof(double) * (size_t)n);
    if (scratch == NULL) {
      mexErrMsgTxt(MSG_SEARCH_NOMEM);
      return;
    }
  }
  if (built_here && (t = build(ref, m, d)) == NULL) {
    free(scratch);
    mexErrMsgTxt(MSG_BUILD_NOMEM);
    return;
  }

  double *idx = mxGetPr(out_idx);
  if (search && n > 0) {
    double *dist = out_dist != NULL ? mxGetPr(out_dist) : scratch;
    if (run_queries(t->root, model, n, dims, idx, dist, KD_INDEX_MODE, !tree_has_nan(t)) != KD_OK) {
      free(scratch);
      if (built_here) release_tree(t);
      mexErrMsgTxt(MSG_SEARCH_NOMEM);
      return;
    }
    for (int k = 0; k < n; k++) idx[k] += 1.0;  // 0-based rows become 1-based, -1 becomes 0
  }

  plhs[0] = out_idx;
  if (out_dist != NULL) plhs[1] = out_dist;
  if (out_handle != NULL) {
    mxGetPr(out_handle)[0] = tree_to_handle(t);
    plhs[2] = out_handle;
  } else {
    release_tree(t);
  }
  free(scratch);
}
