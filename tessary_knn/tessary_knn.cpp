// tessary_knn: the K nearest reference rows of every query row, nearest first.
//
//   [IDX, D] = tessary_knn(R, Q, K)          build a tree over R, search, release it
//   [IDX, D] = tessary_knn(R, Q)             K = 1
//   [IDX, D] = tessary_knn([], Q, K, h)      search the tree that tessary kept as h (it stays)
//   ... = tessary_knn(..., 'K', k, 'Ties', 'row' | 'tree', 'IncludeTies', false | true,
//                     'Sort', true | false, 'Distance', name, 'P', p)
//
// R and Q may be single; their values are read as doubles. Every check runs before anything is
// built or allocated. A failed search leaves no matrix: everything it needs is had before the
// outputs are made, or, where it is had while the host makes them, they are destroyed before
// the error. The worker threads write the outputs themselves.
#include <math.h>
#include <stdlib.h>

#include "kdtree.h"
#include "batch_gateway.h"

namespace {

const char *const MSG_OUTPUTS = "tessary_knn returns at most two outputs (IDX, D).";
const char *const MSG_NARGS = "tessary_knn needs at least two inputs (R, Q).";
const char *const MSG_K_TWICE = "K is given twice: as the third argument and as an option.";
const char *const MSG_BUILD_NOMEM = "Not enough free memory to build the k-D tree.";
const char *const MSG_NOMEM =
    "Not enough free memory for the search and its results.";

const char *const TIES[] = {"row", "tree", NULL};

// What a call owns while it calls into the host; a call the host abandons (a long jump out of
// an output's creation) leaves them to the next call, which frees them first. A tree that came
// through a handle is never held: it stays.
struct held_blocks {
  tree *built;
  knn_job job;
  double **rows;  // the cells' data pointers while they are made
  batch_hits hits;
  batch_copies copies;
};
held_blocks held = {NULL, {NULL}, NULL, {0, NULL, NULL, NULL, NULL, 0, NULL}, {NULL, NULL, NULL}};

void free_held() {
  if (held.built != NULL) release_tree(held.built);
  knn_free(&held.job);
  free(held.rows);
  free_batch_hits(&held.hits);
  free_batch_copies(&held.copies);
  held = held_blocks{NULL, {NULL}, NULL, {0, NULL, NULL, NULL, NULL, 0, NULL}, {NULL, NULL, NULL}};
}

void fail(const char *msg) {
  free_held();
  mexErrMsgTxt(msg);
}

// K: a real double or single scalar holding a whole number >= 1; larger than any tree is as
// good as all. `what` names the argument in the message.
bool read_k(const mxArray *a, const char *what, long long *k, char *msg, size_t len) {
  const char *why = NULL;
  double v = 0;
  if (!host_scalar(a, &v, &why)) {
    if (why != NULL)
      snprintf(msg, len, "%s must be a positive whole number of class double or single, not %s.",
               what, why);
    else
      snprintf(msg, len, "%s must be a positive whole number.", what);
    return false;
  }
  if (!(v >= 1.0) || v == INFINITY || v != floor(v)) {
    snprintf(msg, len, "%s must be a positive whole number.", what);
    return false;
  }
  *k = v > 0x1p62 ? (1LL << 62) : (long long)v;
  return true;
}

}  // namespace

void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
  free_held();  // left by a call that the host abandoned
  if (nlhs > 2) return fail(MSG_OUTPUTS);
  if (nrhs < 2) return fail(MSG_NARGS);
  static char msg[300];
  batch_layout l;
  if (!batch_layout_of(nrhs, prhs, "K", &l, msg, sizeof msg)) return fail(msg);
  tree *t = NULL;
  int dims = 0;
  if (!check_batch_inputs(prhs, l, &t, &dims, msg, sizeof msg)) return fail(msg);
  long long k = 1;
  if (l.param >= 0 && !read_k(prhs[l.param], "K (third argument)", &k, msg, sizeof msg))
    return fail(msg);
  batch_option opts[6] = {{"Ties", TIES, "'row' or 'tree'", 0, NULL, 0},
                          {"IncludeTies", NULL, "true or false", 0, NULL, 0},
                          {"K", NULL, NULL, 0, NULL, 0},
                          {"Distance", METRIC_NAMES, METRIC_EXPECT, 0, NULL, 0},
                          {"P", NULL, NULL, 0, NULL, 0},
                          {"Sort", NULL, "true or false", 1, NULL, 0}};
  if (!read_options(l.options, nrhs, prhs, opts, 6, msg, sizeof msg)) return fail(msg);
  int tree_ties = opts[0].value, include_ties = opts[1].value, sort = opts[5].value;
  if (opts[2].given != NULL) {
    if (l.param >= 0) return fail(MSG_K_TWICE);
    char what[40];
    snprintf(what, sizeof what, "Option 'K' (argument %d)", opts[2].arg);
    if (!read_k(opts[2].given, what, &k, msg, sizeof msg)) return fail(msg);
  }
  kd_metric metric;
  if (!read_metric(opts[3], opts[4], &metric, msg, sizeof msg)) return fail(msg);

  if (t == NULL) {
    if ((t = held.built = build_batch_tree(prhs[0], &held.copies.r)) == NULL)
      return fail(MSG_BUILD_NOMEM);
  }
  int nq = (int)mxGetM(prhs[1]);
  const double *q = nq > 0 ? batch_doubles(prhs[1], &held.copies.q) : NULL;
  if (nq > 0 && q == NULL) return fail(MSG_NOMEM);
  size_t kcols = k < tree_count(t) ? (size_t)k : (size_t)tree_count(t);
  mxArray *out_idx = NULL, *out_dist = NULL;
  if (include_ties) {
    if (nq > 0 && knn_search_ties(t, q, nq, k, tree_ties, &held.hits, metric, sort) != KD_OK)
      return fail(MSG_NOMEM);
    batch_cells(&held.hits, nlhs >= 2, &out_idx, &out_dist, &held.rows);
  } else {
    if (nq > 0 && kcols > ((size_t)-1 / sizeof(double)) / (size_t)nq) return fail(MSG_NOMEM);
    // Where the host's errors unwind, the search takes its blocks and runs aside while the host
    // makes the outputs (its own matrices, whose pages it writes as it makes them); elsewhere
    // the blocks are had first, so that a failure leaves no matrix.
    if (nq > 0) {
      int status = HOST_ERRORS_UNWIND
                       ? knn_begin_aside(t, q, nq, k, tree_ties, &held.job, nlhs >= 2, metric, sort)
                       : knn_prepare(t, q, nq, k, tree_ties, &held.job, metric, sort);
      if (status != KD_OK) return fail(MSG_NOMEM);
      if (!HOST_ERRORS_UNWIND) knn_start(&held.job, false, nlhs >= 2);
    }
    // Every element is written by the search. Where the search runs aside while the host makes
    // them, an error of the host's waits for it before it leaves the call.
#if HOST_ERRORS_UNWIND
    try {
#endif
      out_idx = create_output_matrix((size_t)nq, kcols);
#if HOST_ERRORS_UNWIND
      // The host writes every page of a large D as it makes it: IDX is written meanwhile.
      if (nlhs >= 2 && nq > 0 && (size_t)nq * kcols >= HOST_BUILTIN_ELEMENTS)
        knn_write_idx_aside(&held.job, mxGetPr(out_idx));
#endif
      if (nlhs >= 2) out_dist = create_output_matrix((size_t)nq, kcols);
#if HOST_ERRORS_UNWIND
    } catch (...) {
      free_held();
      throw;
    }
#endif
    // Only blocks taken aside can fail here, after the host made the outputs.
    int status = nq > 0 ? knn_finish(&held.job, mxGetPr(out_idx),
                                     out_dist != NULL ? mxGetPr(out_dist) : NULL)
                        : KD_OK;
#if HOST_ERRORS_UNWIND
    if (status != KD_OK) {
      mxDestroyArray(out_idx);
      if (out_dist != NULL) mxDestroyArray(out_dist);
    }
#endif
    if (status != KD_OK) return fail(MSG_NOMEM);
  }
  plhs[0] = out_idx;
  if (out_dist != NULL) plhs[1] = out_dist;
  free_held();  // the tree built here goes too; a kept one stays
}
