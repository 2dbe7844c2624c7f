// tessary_range: every reference row within a radius of every query row.
//
//   [IDX, D] = tessary_range(R, Q, r)         build a tree over R, search, release it
//   [IDX, D] = tessary_range([], Q, r, h)     search the tree that tessary kept as h (it stays)
//   ... = tessary_range(..., 'Sort', true | false, 'CountOnly', false | true,
//                       'Distance', name, 'P', p)
//   [IDX, D, COUNT] = tessary_range(..., 'Flat', true)   every point in one column, row by row
//
// A row's points are exactly the reference rows whose distance is at most the radius: by
// distance, ties lower row first (the default), or in the tree's order. R, Q and r may be
// single; their values are read as doubles. Every check runs before anything is built; the
// points found are held in the call's own memory, so the size of the outputs is known, and a
// failed search leaves no matrix, before the outputs are made.
#include <math.h>
#include <stdlib.h>

#include "kdtree.h"
#include "batch_gateway.h"

namespace {

const char *const MSG_OUTPUTS = "tessary_range returns at most two outputs (IDX, D).";
const char *const MSG_FLAT_OUTPUTS =
    "tessary_range returns at most three outputs (IDX, D, COUNT) with 'Flat', true.";
const char *const MSG_COUNT_OUTPUTS =
    "tessary_range returns one output (the counts) with 'CountOnly', true.";
const char *const MSG_NARGS = "tessary_range needs at least three inputs (R, Q, r).";
const char *const MSG_RADIUS =
    "r (third argument) must be a radius >= 0 or an N x 1 vector of them, "
    "N the rows of Q.";
const char *const MSG_NO_RADIUS = "r (third argument) is missing: the options start there.";
const char *const MSG_BUILD_NOMEM =
    "Not enough free memory to build the k-D tree.";
const char *const MSG_NOMEM =
    "Not enough free memory for the search and its results.";

// See tessary_knn: what a call owns while it calls into the host.
struct held_blocks {
  tree *built;
  double **rows;  // the cells' data pointers while they are made
  batch_hits hits;
  batch_copies copies;
  aside_job aside;  // the search or a write that runs while the host makes an output
};
held_blocks held = {NULL, NULL, {0, NULL, NULL, NULL, NULL, 0, NULL}, {NULL, NULL, NULL}, {NULL}};

void free_held() {
  aside_wait(&held.aside);  // it reads and writes the blocks below
  if (held.built != NULL) release_tree(held.built);
  free(held.rows);
  free_batch_hits(&held.hits);
  free_batch_copies(&held.copies);
  held = held_blocks{NULL, NULL, {0, NULL, NULL, NULL, NULL, 0, NULL}, {NULL, NULL, NULL}, {NULL}};
}

void fail(const char *msg) {
  free_held();
  mexErrMsgTxt(msg);
}

// The radii: one for all rows (step 0) or one per row (step 1), each >= 0 (+Inf included),
// double or single (then as doubles in *copy). False with the message in msg.
bool read_radii(const mxArray *a, size_t nq, const double **radii, int *step, double **copy,
                char *msg, size_t len) {
  if (const char *why = numeric_refusal(a)) {
    snprintf(msg, len, "r (third argument) must be of class double or single, not %s.", why);
    return false;
  }
  size_t m = mxGetM(a), n = mxGetN(a);
  snprintf(msg, len, "%s", MSG_RADIUS);
  if (n != 1 || (m != 1 && m != nq) || mxGetData(a) == NULL) return false;
  const double *r = batch_doubles(a, copy);
  if (r == NULL) {
    snprintf(msg, len, "%s", MSG_NOMEM);
    return false;
  }
  for (size_t k = 0; k < m; k++)
    if (!(r[k] >= 0)) return false;
  *radii = r;
  *step = m == 1 ? 0 : 1;
  return true;
}

// Whether the outputs' data can be had: a block of their size is taken and given back. The
// host then takes about as much for the outputs.
bool room_for(unsigned long long points, size_t rows) {
  unsigned long long bytes = (points * 2 + rows) * sizeof(double);
  if (points > (unsigned long long)(size_t)-1 / 4 || bytes > (size_t)-1 / 2) return false;
  void *probe = malloc((size_t)bytes);
  free(probe);
  return probe != NULL;
}

// IDX and D as columns of every point found, query row by query row in the cells' order, and
// COUNT, each row's number of points: the cells without a matrix per row, which is what costs
// the host most in a large batch. search() fills held.hits. Where the host's errors unwind,
// each output is made while the workers do something else, since the host writes every page
// of a matrix as it makes it, on this thread: COUNT, whose size is known from the start, during
// the search, and D while IDX is written. A host error waits for that work before it leaves.
// Elsewhere everything the outputs need is had first, so that a failure leaves no matrix.
template <typename Search>
void flat_call(Search &search, size_t nq, int nlhs, mxArray *plhs[]) {
  mxArray *out[3] = {NULL, NULL, NULL};  // IDX, D, COUNT
  int status = KD_OK;
  auto run = [&] { status = nq > 0 ? search() : KD_OK; };
  auto column = [&](int k) {
    return out[k] != NULL && held.hits.total > 0 ? mxGetPr(out[k]) : NULL;
  };
  bool ok = false;  // the search succeeded and there is room for its outputs
  auto room = [&] { return ok = status == KD_OK && room_for(held.hits.total, nq); };
#if HOST_ERRORS_UNWIND
  auto write_idx = [&] {
    batch_write_flat(&held.hits, column(0), NULL, out[2] != NULL ? mxGetPr(out[2]) : NULL);
  };
  // Work runs aside only beside an output that the host's own functions make: smaller ones
  // (below HOST_BUILTIN_ELEMENTS) are made at once.
  const bool count_aside = nlhs >= 3 && nq >= HOST_BUILTIN_ELEMENTS;
  try {
    if (count_aside) aside_begin(&held.aside, run);
    if (nlhs >= 3) out[2] = create_output_matrix(nq, 1);
    if (count_aside) aside_wait(&held.aside);
    else run();
    if (room()) {
      const size_t total = (size_t)held.hits.total;
      const bool idx_aside = nlhs >= 2 && total >= HOST_BUILTIN_ELEMENTS;
      out[0] = create_output_matrix(total, 1);
      if (idx_aside) aside_begin(&held.aside, write_idx);
      if (nlhs >= 2) out[1] = create_output_matrix(total, 1);
      if (idx_aside) aside_wait(&held.aside);
      else write_idx();
      if (nlhs >= 2) batch_write_flat(&held.hits, NULL, column(1));
    }
  } catch (...) {
    free_held();  // waits for the work aside first
    throw;
  }
  if (!ok && out[2] != NULL) mxDestroyArray(out[2]);
#else
  run();
  if (room()) {
    for (int k = 0; k < (nlhs > 1 ? nlhs : 1); k++)
      out[k] = create_output_matrix(k < 2 ? (size_t)held.hits.total : nq, 1);
    batch_write_flat(&held.hits, column(0), column(1), out[2] != NULL ? mxGetPr(out[2]) : NULL);
  }
#endif
  if (!ok) return fail(MSG_NOMEM);
  for (int k = 0; k < 3; k++)
    if (out[k] != NULL) plhs[k] = out[k];
}

}  // namespace

void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
  free_held();  // left by a call that the host abandoned
  if (nlhs > 3) return fail(MSG_FLAT_OUTPUTS);
  if (nrhs < 3) return fail(MSG_NARGS);
  static char msg[300];
  batch_layout l;
  if (!batch_layout_of(nrhs, prhs, "r", &l, msg, sizeof msg)) return fail(msg);
  tree *t = NULL;
  int dims = 0;
  if (!check_batch_inputs(prhs, l, &t, &dims, msg, sizeof msg)) return fail(msg);
  if (l.param < 0) return fail(MSG_NO_RADIUS);
  size_t nq = mxGetM(prhs[1]);
  const double *radii = NULL;
  int step = 0;
  if (!read_radii(prhs[l.param], nq, &radii, &step, &held.copies.radii, msg, sizeof msg))
    return fail(msg);
  batch_option opts[5] = {{"Sort", NULL, "true or false", 1, NULL, 0},
                          {"CountOnly", NULL, "true or false", 0, NULL, 0},
                          {"Distance", METRIC_NAMES, METRIC_EXPECT, 0, NULL, 0},
                          {"P", NULL, NULL, 0, NULL, 0},
                          {"Flat", NULL, "true or false", 0, NULL, 0}};
  if (!read_options(l.options, nrhs, prhs, opts, 5, msg, sizeof msg)) return fail(msg);
  int sort = opts[0].value, count_only = opts[1].value, flat = opts[4].value;
  kd_metric metric;
  if (!read_metric(opts[2], opts[3], &metric, msg, sizeof msg)) return fail(msg);
  if (count_only && nlhs > 1) return fail(MSG_COUNT_OUTPUTS);
  if (!flat && nlhs > 2) return fail(MSG_OUTPUTS);

  if (t == NULL) {
    if ((t = held.built = build_batch_tree(prhs[0], &held.copies.r)) == NULL)
      return fail(MSG_BUILD_NOMEM);
  }
  // No rows: held.hits stays empty, which gives 0 x 1 outputs.
  const double *q = nq > 0 ? batch_doubles(prhs[1], &held.copies.q) : NULL;
  if (nq > 0 && q == NULL) return fail(MSG_NOMEM);
  auto search = [&] {
    return range_search_batch(t, q, (int)nq, radii, step, sort, count_only, &held.hits, metric);
  };
  if (flat && !count_only) {
    flat_call(search, nq, nlhs, plhs);
    return free_held();  // the tree built here goes too; a kept one stays
  }
  if (nq > 0 && search() != KD_OK) return fail(MSG_NOMEM);
  if (!room_for(count_only ? 0 : held.hits.total, nq)) return fail(MSG_NOMEM);
  if (count_only) {
    plhs[0] = counts_output(&held.hits, true);
  } else {
    mxArray *idx = NULL, *dist = NULL;
    batch_cells(&held.hits, nlhs >= 2, &idx, &dist, &held.rows);
    plhs[0] = idx;
    if (dist != NULL) plhs[1] = dist;
  }
  free_held();  // the tree built here goes too; a kept one stays
}
