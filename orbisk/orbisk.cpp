// orbisk: every point of a kept k-D tree within a distance limit of one query point.
//
//   [P, DIST, IDX] = orbisk(ROOT, QUERYPT, DISTLIM)
//
// The tree is only read. Rows come in tree pre-order, not sorted by distance.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kdtree.h"
#include "gateway.h"

namespace {

const char *const MSG_NARGS = "Must have at least 3 inputs (ROOT, QUERYPT, DISTLIM).\n";
const char *const MSG_OUTPUTS = "orbisk returns at most three outputs (P, DIST, IDX).";
const char *const MSG_HANDLE = "First argument must be a valid pointer to a k-D tree\n";
const char *const FMT_DIMS =
    "The dimension of the k-D tree (%d) and queried point (%d) do not match";
const char *const MSG_ROWS = "Only one search may be performed. QUERYPT must be 1xD array";
const char *const MSG_LIMIT = "Distance limit (DISTLIM) must be a scalar value >= 0.";
const char *const MSG_NOMEM = "Not enough free memory to search the k-D tree\n";
const char *const MSG_CLASS[3] = {
    "First argument (ROOT) must be a real, full double matrix.",
    "Second argument (QUERYPT) must be a real, full double matrix.",
    "Third argument (DISTLIM) must be a real, full double matrix.",
};

// The search's positions while the call creates its outputs. Should the host end the call by a
// long jump from inside a creation (out of memory on its side), the block outlives it and the
// next call frees it.
unsigned int *held_positions = NULL;

void free_held() {
  free(held_positions);
  held_positions = NULL;
}

}  // namespace

void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
  free_held();  // left by a call that the host abandoned
  if (nlhs > 3) {  // refused before any search: the host could not hand a fourth output back
    mexErrMsgTxt(MSG_OUTPUTS);
    return;
  }
  if (nrhs < 3) {
    mexErrMsgTxt(MSG_NARGS);
    return;
  }
  for (int a = 0; a < 3; a++) {
    if (!host_class_ok(prhs[a])) {
      mexErrMsgTxt(MSG_CLASS[a]);
      return;
    }
  }
  tree *t = host_tree(prhs[0]);
  if (t == NULL) {
    mexErrMsgTxt(MSG_HANDLE);
    return;
  }
  const int dims = t->dims;
  size_t qcols = mxGetN(prhs[1]);
  if ((long long)qcols != (long long)dims) {
    char msg[100];
    snprintf(msg, sizeof msg, FMT_DIMS, dims, (int)qcols);
    mexErrMsgTxt(msg);
    return;
  }
  size_t qrows = mxGetM(prhs[1]);
  if (qrows > 1) {
    mexErrMsgTxt(MSG_ROWS);
    return;
  }
  const double *lim = mxGetPr(prhs[2]);
  if (mxGetM(prhs[2]) != 1 || mxGetN(prhs[2]) != 1 || lim == NULL || lim[0] < 0) {
    mexErrMsgTxt(MSG_LIMIT);
    return;
  }
  if (qrows == 0) return;
  const double *q = mxGetPr(prhs[1]);
  if (q == NULL) {  // a 1 x D matrix that claims no data has no point to search
    mexErrMsgTxt(MSG_ROWS);
    return;
  }

  // Every point, where the radius admits them all: written in one pass, without a search.
  if (range_all_applies(t, lim[0], q)) {
    size_t n = (size_t)tree_count(t);
    mxArray *p = create_output_matrix(n, (size_t)dims);
    mxArray *dist = nlhs >= 2 ? create_output_matrix(n, 1) : NULL;
    mxArray *idx = nlhs >= 3 ? create_output_matrix(n, 1) : NULL;
    range_write_all(t, q, mxGetPr(p), dist != NULL ? mxGetPr(dist) : NULL,
                    idx != NULL ? mxGetPr(idx) : NULL);
    plhs[0] = p;
    if (dist != NULL) plhs[1] = dist;
    if (idx != NULL) plhs[2] = idx;
    return;
  }
  range_hits hits = {NULL, 0, 0};
  int status = search_range(t, lim[0], q, &hits);
  held_positions = hits.pos;
  if (status != KD_OK) {
    free_held();
    mexErrMsgTxt(MSG_NOMEM);
    return;
  }
  // The outputs are made first and then filled straight from the tree in one pass, every
  // element written. DIST is calcdistance again, the very value the search compared with the
  // limit.
  size_t n = hits.count;
  mxArray *p = create_output_matrix(n, (size_t)dims);
  mxArray *dist = nlhs >= 2 ? create_output_matrix(n, 1) : NULL;
  mxArray *idx = nlhs >= 3 ? create_output_matrix(n, 1) : NULL;
  range_write(t, q, &hits, mxGetPr(p), dist != NULL ? mxGetPr(dist) : NULL,
              idx != NULL ? mxGetPr(idx) : NULL);
  free_held();
  plhs[0] = p;
  if (dist != NULL) plhs[1] = dist;
  if (idx != NULL) plhs[2] = idx;
}
