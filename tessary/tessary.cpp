// tessary: builds a k-D tree over reference points (or takes one through a tree handle), finds
// the nearest reference row of every model row, and keeps or releases the tree.
//
//   [idx, dist, handle] = tessary(R, Q)        build, search, keep when 3 outputs
//   [idx, dist, handle] = tessary(X, Q, handle) search a kept tree; released unless 3 outputs
//
// More than three outputs are refused first. The checks run in their documented order, all
// before any output is created; every error path frees what the call owns before it raises.
// Outputs go into their slots only once the search has succeeded.
#include <limits.h>
#include <stdlib.h>

#include "kdtree.h"
#include "gateway.h"

namespace {

const char *const MSG_NARGS = "Must have at least two input arrays.";
const char *const MSG_OUTPUTS = "tessary returns at most three outputs (IDX, DIST, handle).";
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

// What a call owns while it calls into the host. The host may end a call by a long jump from
// inside an output's creation or a console line (when it runs out of memory itself); the
// blocks held here then outlive the abandoned call, and the next call frees them. A call that
// finishes leaves this empty. A tree that came in through a handle is never held: it stays.
struct held_blocks {
  tree *built;     // built in this call, no handle given out yet
  double *scratch; // distances when they are not an output
};
held_blocks held = {NULL, NULL};

void free_held() {
  if (held.built != NULL) release_tree(held.built);
  free(held.scratch);
  held = held_blocks{NULL, NULL};
}

// Raises msg after freeing what the call holds.
void fail(const char *msg) {
  free_held();
  mexErrMsgTxt(msg);
}

}  // namespace

void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
  free_held();  // left by a call that the host abandoned
  // Before anything else: the host could not hand a fourth output back, so a tree built or
  // kept for such a call would be lost with its handle.
  if (nlhs > 3) return fail(MSG_OUTPUTS);
  if (nrhs < 2) return fail(MSG_NARGS);
  const char *bad = check_inputs(nrhs, prhs);
  if (bad != NULL) return fail(bad);
  const double *ref = mxGetPr(prhs[0]);
  int m = (int)mxGetM(prhs[0]);
  int d = (int)mxGetN(prhs[0]);

  tree *t = NULL;
  if (nrhs >= 3) {
    if ((t = host_tree(prhs[2])) == NULL) return fail(MSG_HANDLE);
  } else {
    if (m == 0 || d == 0 || ref == NULL) return fail(MSG_EMPTY);
    if ((t = held.built = build_tree(ref, m, d)) == NULL) return fail(MSG_BUILD_NOMEM);
  }
  const int dims = t->dims;

  // The dimension check comes after construction, as the message order demands; a tree built
  // for nothing is released again.
  const double *model = host_data(prhs[1]);  // `[]` has no data in every host
  int n = (int)mxGetM(prhs[1]);
  bool search = !(model == NULL && n == 0);
  // A model without data but with rows cannot be searched either; it can only be a shape error.
  if (search && (model == NULL || (long long)mxGetN(prhs[1]) != (long long)dims))
    return fail(MSG_DIMS);
  if (nlhs < 2 && n > 0) {
    held.scratch = (double *)malloc(sizeof(double) * (size_t)n);
    if (held.scratch == NULL) return fail(MSG_SEARCH_NOMEM);
  }

  mxArray *out_idx = create_real_matrix((size_t)n, 1);
  mxArray *out_dist = nlhs >= 2 ? create_real_matrix((size_t)n, 1) : NULL;
  mxArray *out_handle = nlhs >= 3 ? create_real_matrix(1, 1) : NULL;
  double *idx = mxGetPr(out_idx);
  if (search && n > 0) {
    double *dist = out_dist != NULL ? mxGetPr(out_dist) : held.scratch;
    // Nothing partial is returned: the created matrices are not put in a slot, so the host
    // frees them.
    if (search_nearest(t, model, n, dims, idx, dist, KD_ROWS_MODE) != KD_OK)
      return fail(MSG_SEARCH_NOMEM);
    for (int k = 0; k < n; k++) idx[k] += 1.0;  // 0-based rows become 1-based, -1 becomes 0
  }

  plhs[0] = out_idx;
  if (out_dist != NULL) plhs[1] = out_dist;
  if (out_handle != NULL) {
    mxGetPr(out_handle)[0] = tree_to_handle(t);
    plhs[2] = out_handle;
    held.built = NULL;  // the caller has its handle now
  } else if (held.built == NULL) {
    release_tree(t);  // came through the handle: done with it
  }
  free_held();
}
