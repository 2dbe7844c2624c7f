// What the batch plug-ins (tessary_knn, tessary_range) share beyond gateway.h: texts and flags
// read from the host, name-value options, cell outputs and the checks of their common inputs.
#ifndef KD_HOST_BATCH_GATEWAY_H
#define KD_HOST_BATCH_GATEWAY_H

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <vector>

#include "gateway.h"
#include "metric.h"

#ifdef KD_HOST_OWN_MEX_H
inline mxArray *create_cell(size_t m) { return mxCreateCellMatrix((mwSize)m, 1); }
inline void set_cell(mxArray *cell, size_t i, mxArray *value) {
  mxSetCell(cell, (mwIndex)i, value);
}
inline bool host_text(const mxArray *a, char *buf, size_t len) {
  return mxGetString(a, buf, (mwSize)len) == 0;
}
#else
inline mxArray *create_cell(size_t m) { return mxCreateCellMatrix((int)m, 1); }
inline void set_cell(mxArray *cell, size_t i, mxArray *value) { mxSetCell(cell, (int)i, value); }
inline bool host_text(const mxArray *a, char *buf, size_t len) {
  return mxGetString(a, buf, (int)len) == 0;
}
#endif

// A 1 x n (or empty) char matrix.
inline bool host_is_text(const mxArray *a) { return mxIsChar(a) && mxGetM(a) <= 1; }

// The value of a flag: a logical or real double scalar that is 0 or 1 (true or false); -1 for
// anything else.
inline int host_flag(const mxArray *a) {
  if (mxGetM(a) != 1 || mxGetN(a) != 1) return -1;
  if (mxIsLogical(a)) {
    // One byte per element in every host (bool here, unsigned char in Octave).
    const unsigned char *v = (const unsigned char *)mxGetLogicals(a);
    return v == NULL ? -1 : v[0] != 0 ? 1 : 0;
  }
  if (!host_class_ok(a)) return -1;
  const double *v = mxGetPr(a);
  if (v == NULL || (v[0] != 0.0 && v[0] != 1.0)) return -1;
  return v[0] == 1.0 ? 1 : 0;
}

// What a refused numeric input is, for its message: "complex", "sparse" or the name of a class
// other than double and single; null when it is a real, full double or single matrix.
inline const char *numeric_refusal(const mxArray *a) {
  if (KD_HOST_OFFERS(mxIsComplex) && mxIsComplex(a)) return "complex";
  if (KD_HOST_OFFERS(mxIsSparse) && mxIsSparse(a)) return "sparse";
  if (!host_class_ok(a) && !mxIsSingle(a)) return mxGetClassName(a);
  return NULL;
}

// Whether a is a real, full double or single matrix of 2 dimensions; otherwise false with the
// reason in msg, `what` naming the argument.
inline bool batch_matrix_ok(const mxArray *a, const char *what, char *msg, size_t len) {
  if (const char *why = numeric_refusal(a)) {
    snprintf(msg, len, "%s must be a real, full double or single matrix, not %s.", what, why);
    return false;
  }
  size_t nd = mxGetNumberOfDimensions(a);
  if (nd > 2) {
    snprintf(msg, len, "%s must be a matrix, not an array of %d dimensions.", what, (int)nd);
    return false;
  }
  return true;
}

// The values of a matrix that batch_matrix_ok accepted, as doubles: its own data when it is
// double, else an exact copy of its singles in *copy, which the caller frees. Null when the
// copy cannot be had.
inline const double *batch_doubles(const mxArray *a, double **copy) {
  if (!mxIsSingle(a)) return mxGetPr(a);
  size_t m = mxGetM(a), n = mxGetN(a);
  if (n != 0 && m > ((size_t)-1 / sizeof(double)) / n) return NULL;
  size_t count = m * n;
  *copy = (double *)malloc(sizeof(double) * (count > 0 ? count : 1));
  if (*copy == NULL) return NULL;
  const float *f = (const float *)mxGetData(a);
  for (size_t k = 0; k < count; k++) (*copy)[k] = (double)f[k];
  return *copy;
}

// A real 1 x 1 double or single's value. Otherwise false, with *why set as numeric_refusal
// sets it (null when only the size is wrong).
inline bool host_scalar(const mxArray *a, double *v, const char **why) {
  *why = numeric_refusal(a);
  if (*why != NULL || mxGetM(a) != 1 || mxGetN(a) != 1 || mxGetData(a) == NULL) return false;
  *v = mxIsSingle(a) ? (double)*(const float *)mxGetData(a) : mxGetPr(a)[0];
  return true;
}

// One name-value option: a flag, one of `choices` (null-terminated; the value is the choice's
// number), or a value that the caller reads (`choices` and `expect` null; `given` is then its
// matrix and `arg` its argument's number). Names and choices are matched without regard to
// case.
struct batch_option {
  const char *name;
  const char *const *choices;  // null for a flag or a value
  const char *expect;          // what a bad flag or choice is told it must be
  int value;
  const mxArray *given;        // a value option's matrix, null while not given
  int arg;                     // its 1-based argument number
};

// Reads the name-value pairs prhs[first .. nrhs-1] into opts; returns false after writing the
// error into msg, which names the argument (1-based).
inline bool read_options(int first, int nrhs, const mxArray *prhs[],
                         batch_option *opts, int nopts, char *msg, size_t len) {
  if ((nrhs - first) % 2 != 0) {
    snprintf(msg, len, "Options come in name-value pairs; argument %d has no value.",
             nrhs);
    return false;
  }
  for (int a = first; a < nrhs; a += 2) {
    char name[32], text[32];
    if (!host_is_text(prhs[a]) || !host_text(prhs[a], name, sizeof name)) name[0] = '\0';
    int o = 0;
    while (o < nopts && strcasecmp(name, opts[o].name) != 0) o++;
    if (o == nopts) {
      if (name[0] == '\0')
        snprintf(msg, len, "Argument %d must be an option name.", a + 1);
      else
        snprintf(msg, len, "Unknown option '%s' (argument %d).", name, a + 1);
      return false;
    }
    const mxArray *v = prhs[a + 1];
    if (opts[o].choices == NULL && opts[o].expect == NULL) {
      opts[o].given = v;
      opts[o].arg = a + 2;
      continue;
    }
    int value = -1;
    if (opts[o].choices == NULL) {
      value = host_flag(v);
    } else if (host_is_text(v) && host_text(v, text, sizeof text)) {
      for (int c = 0; opts[o].choices[c] != NULL; c++)
        if (strcasecmp(text, opts[o].choices[c]) == 0) value = c;
    }
    if (value < 0) {
      snprintf(msg, len, "Option '%s' (argument %d) must be %s.", opts[o].name, a + 2,
               opts[o].expect);
      return false;
    }
    opts[o].value = value;
  }
  return true;
}

// Where the inputs after R and Q stand. The third is the parameter (K or r), unless it is a
// text: then the options start there (tessary_knn's K has a default). The input after the
// parameter is the tree handle, or [] for none, unless it is a text, which starts the options.
struct batch_layout {
  int param;    // index of K or r, or -1
  int handle;   // index of the handle, or -1
  int options;  // index of the first option name
};
// The layout of a call; false, with the message in msg, for a call that gives a handle after
// its options (an odd number of inputs there, the last not a text): taken for an option, it
// would only leave R empty and draw a message about that. `param` names the parameter.
inline bool batch_layout_of(int nrhs, const mxArray *prhs[], const char *param,
                            batch_layout *l, char *msg, size_t len) {
  int at = 2;
  l->param = at < nrhs && !host_is_text(prhs[at]) ? at++ : -1;
  l->handle = l->param >= 0 && at < nrhs && !host_is_text(prhs[at]) ? at++ : -1;
  l->options = at;
  if ((nrhs - at) % 2 != 0 && !host_is_text(prhs[nrhs - 1])) {
    snprintf(msg, len, "The tree handle (argument %d) must come before the options, right after %s.",
             nrhs, param);
    return false;
  }
  return true;
}

// The distance a call asks for: 'Distance' (choices METRIC_NAMES) and 'P', a number > 0 that
// only 'minkowski' takes (2 when not given). False with the message in msg.
const char *const METRIC_NAMES[] = {"euclidean", "cityblock", "chebychev", "chebyshev",
                                    "minkowski", NULL};
const char *const METRIC_EXPECT = "'euclidean', 'cityblock', 'chebychev' or 'minkowski'";
inline bool read_metric(const batch_option &distance, const batch_option &p, kd_metric *m,
                        char *msg, size_t len) {
  static const int kinds[] = {KD_EUCLIDEAN, KD_CITYBLOCK, KD_CHEBYCHEV, KD_CHEBYCHEV,
                              KD_MINKOWSKI};
  m->kind = kinds[distance.value];
  m->p = 2.0;
  if (p.given == NULL) return true;
  if (m->kind != KD_MINKOWSKI) {
    snprintf(msg, len, "Option 'P' (argument %d) is taken only with 'Distance', 'minkowski'.",
             p.arg);
    return false;
  }
  const char *why = NULL;
  double v = 0;
  if (!host_scalar(p.given, &v, &why) || !(v > 0) || v == INFINITY) {
    snprintf(msg, len, "Option 'P' (argument %d) must be a finite number > 0.", p.arg);
    return false;
  }
  m->p = v;
  return true;
}

// The inputs both batch plug-ins take, R (prhs[0]), Q (prhs[1]) and the handle (at l.handle, when
// the layout has one), checked in this order: classes and shapes, the handle, R's size, Q's
// size and columns. On success *kept is the handle's tree (null when R is to be built) and
// *dims the dimension; otherwise false with the message in msg. Q may have no rows whatever
// its columns.
inline bool check_batch_inputs(const mxArray *prhs[], const batch_layout &l,
                               tree **kept, int *dims, char *msg, size_t len) {
  bool with_handle = l.handle >= 0 && mxGetM(prhs[l.handle]) * mxGetN(prhs[l.handle]) != 0;
  *kept = NULL;
  if (!with_handle && !batch_matrix_ok(prhs[0], "R (first argument)", msg, len)) return false;
  if (!batch_matrix_ok(prhs[1], "Q (second argument)", msg, len)) return false;
  if (with_handle) {
    if ((*kept = host_tree(prhs[l.handle])) == NULL) {
      snprintf(msg, len,
               "The fourth argument is not a valid handle of a k-D tree kept by tessary.");
      return false;
    }
    *dims = (*kept)->dims;
  } else {
    size_t m = mxGetM(prhs[0]), d = mxGetN(prhs[0]);
    if (m > INT_MAX || d > INT_MAX) {
      snprintf(msg, len, "R (first argument) has too many rows or columns (at most %d).", INT_MAX);
      return false;
    }
    if (m == 0 || d == 0 || mxGetData(prhs[0]) == NULL) {
      snprintf(msg, len, "R (first argument) holds no points to build a k-D tree of.");
      return false;
    }
    *dims = (int)d;
  }
  size_t n = mxGetM(prhs[1]);
  if (n > INT_MAX) {
    snprintf(msg, len, "Q (second argument) has too many rows (at most %d).",
             INT_MAX);
    return false;
  }
  if (n > 0 && (long long)mxGetN(prhs[1]) != (long long)*dims) {
    snprintf(msg, len, "Q (second argument) must have %d columns, as the points of the tree.", *dims);
    return false;
  }
  if (n > 0 && mxGetData(prhs[1]) == NULL) {
    snprintf(msg, len, "Q (second argument) holds no data.");
    return false;
  }
  return true;
}

// The blocks a call holds for inputs given as single: R's, Q's and the radii's values as
// doubles (null where the input is double or not read).
struct batch_copies {
  double *r;
  double *q;
  double *radii;
};
inline void free_batch_copies(batch_copies *c) {
  free(c->r);
  free(c->q);
  free(c->radii);
  *c = batch_copies{NULL, NULL, NULL};
}

// A tree over all M rows of R, or null when memory ran out. R's values come as batch_doubles
// gives them (*copy then holds a single R's, which goes once the tree holds its own).
inline tree *build_batch_tree(const mxArray *r, double **copy) {
  const double *points = batch_doubles(r, copy);
  if (points == NULL) return NULL;
  tree *t = build_tree(points, (int)mxGetM(r), (int)mxGetN(r));
  free(*copy);
  *copy = NULL;
  return t;
}

// --- outputs (made as create_output_matrix in gateway.h says) ----------------------------------
#ifdef HAVE_OCTAVE
// Below this many rows the host's own functions cost more than they save (a call of one takes
// some 20 us, a cell converted on the way out about a microsecond).
const size_t HOST_BUILTIN_CELLS = 128;
#endif

// Whether the host's errors leave a call by a C++ exception (GNU Octave's do), which the
// plug-in can catch on its way out, rather than by a jump that skips it: only then may work run
// aside while the host is called. A macro, so that the catching code exists only there.
#ifdef HAVE_OCTAVE
#define HOST_ERRORS_UNWIND 1
#else
#define HOST_ERRORS_UNWIND 0
#endif

// Every row's count as a 1 x nq (or, `column`, nq x 1) output.
inline mxArray *counts_output(const batch_hits *b, bool column) {
  size_t nq = (size_t)b->nq;
  mxArray *a = column ? create_output_matrix(nq, 1) : create_output_matrix(1, nq);
  double *c = mxGetPr(a);
  for (size_t i = 0; i < nq; i++) c[i] = (double)b->count[i];
  return a;
}

#ifdef HAVE_OCTAVE
// The host makes cells fastest from the rows of a matrix (num2cell, some 0.3 us a cell); cutting
// one row of points by the counts (mat2cell) takes nearly twice as long. So the rows of a count
// that many rows share are made as the rows of one matrix, and only the others are cut: a count
// takes a group of its own from HOST_GROUP_ROWS rows on, which pays for its two calls (some
// 20 us each), and below HOST_GROUP_COUNT, above which a cell's elements cost more than the
// cell.
const size_t HOST_GROUP_ROWS = 256;
const unsigned int HOST_GROUP_COUNT = 1024;

// How a batch's cells are made: first each group's rows, the groups by ascending count, then
// the rows in no group ("the rest"), each part in row order. Row i's cell is number place[i].
struct cell_groups {
  std::vector<int> group_of;        // the group of each count below HOST_GROUP_COUNT, or -1
  std::vector<unsigned int> count;  // each group's count
  std::vector<size_t> rows;         // each group's rows
  std::vector<size_t> first;        // each group's first place
  size_t rest_rows, rest_points;
  std::vector<size_t> place;
  bool in_order;                    // place[i] == i for every row
};

inline int group_of_row(const cell_groups &g, unsigned int count) {
  return count < HOST_GROUP_COUNT ? g.group_of[count] : -1;
}

inline void plan_groups(const batch_hits *b, cell_groups *g) {
  size_t nq = (size_t)b->nq;
  std::vector<size_t> of_count(HOST_GROUP_COUNT, 0);
  for (size_t i = 0; i < nq; i++)
    if (b->count[i] < HOST_GROUP_COUNT) of_count[b->count[i]]++;
  g->group_of.assign(HOST_GROUP_COUNT, -1);
  size_t at = 0;
  for (unsigned int c = 0; c < HOST_GROUP_COUNT; c++) {
    if (of_count[c] < HOST_GROUP_ROWS) continue;
    g->group_of[c] = (int)g->count.size();
    g->count.push_back(c);
    g->rows.push_back(of_count[c]);
    g->first.push_back(at);
    at += of_count[c];
  }
  g->rest_rows = nq - at;
  g->rest_points = 0;
  std::vector<size_t> next = g->first;
  g->place.resize(nq);
  g->in_order = true;
  for (size_t i = 0; i < nq; i++) {
    int k = group_of_row(*g, b->count[i]);
    if (k < 0) g->rest_points += b->count[i];
    g->place[i] = k >= 0 ? next[k]++ : at++;
    g->in_order = g->in_order && g->place[i] == i;
  }
}

// One output's matrices before they become cells: each group's (its rows by its count) and
// the rest's 1 x rest_points row (null without rest rows).
struct cell_parts {
  std::vector<mxArray *> group;
  mxArray *rest;
};

inline void free_parts(cell_parts *p) {
  for (mxArray *a : p->group) mxDestroyArray(a);
  if (p->rest != NULL) mxDestroyArray(p->rest);
  *p = cell_parts{{}, NULL};
}

inline void make_parts(const cell_groups &g, cell_parts *p) {
  for (size_t k = 0; k < g.count.size(); k++)
    p->group.push_back(create_output_matrix(g.rows[k], g.count[k]));
  p->rest = g.rest_rows > 0 ? create_output_matrix(1, g.rest_points) : NULL;
}

// Where each row's points go in the parts (at[i], step[i] apart), for batch_write_rows.
inline void part_places(const batch_hits *b, const cell_groups &g, const cell_parts &p,
                        double **at, size_t *step) {
  size_t rest_at = 0;
  for (size_t i = 0; i < (size_t)b->nq; i++) {
    int k = group_of_row(g, b->count[i]);
    at[i] = NULL;
    step[i] = k >= 0 ? g.rows[k] : 1;
    if (b->count[i] == 0) continue;  // a matrix of no elements may have no data
    if (k >= 0) {
      at[i] = mxGetPr(p.group[k]) + (g.place[i] - g.first[k]);
    } else {
      at[i] = mxGetPr(p.rest) + rest_at;
      rest_at += b->count[i];
    }
  }
}

// The result of the host's `name` if it is a cell of m x n; null otherwise.
inline mxArray *host_cell(const char *name, int nargs, mxArray *const *args, size_t m,
                          size_t n) {
  mxArray *a = host_builtin(name, nargs, args);
  if (host_made(a, mxCELL_CLASS, m, n)) return a;
  if (a != NULL) mxDestroyArray(a);
  return NULL;
}

// The rest's cells: its row cut by the rest's counts, as a column.
inline mxArray *rest_cells(const batch_hits *b, const cell_groups &g, mxArray *rest) {
  mxArray *counts = create_output_matrix(1, g.rest_rows);
  double *c = mxGetPr(counts);
  for (size_t i = 0, r = 0; i < (size_t)b->nq; i++)
    if (group_of_row(g, b->count[i]) < 0) c[r++] = (double)b->count[i];
  mxArray *one = mxCreateDoubleScalar(1.0);
  mxArray *args[3] = {rest, one, counts};
  mxArray *row = host_cell("mat2cell", 3, args, 1, g.rest_rows);
  mxDestroyArray(one);
  mxDestroyArray(counts);
  mxArray *cells = row != NULL ? host_cell("transpose", 1, &row, g.rest_rows, 1) : NULL;
  if (row != NULL) mxDestroyArray(row);
  return cells;
}

// The index of C(perm) for the host's subsref, perm an nq x 1 double of places (which it then
// holds).
inline mxArray *host_index(mxArray *perm) {
  const char *fields[2] = {"type", "subs"};
  mxArray *s = mxCreateStructMatrix(1, 1, 2, fields);
  mxArray *subs = mxCreateCellMatrix(1, 1);
  mxSetCell(subs, 0, perm);
  mxSetField(s, 0, "type", mxCreateString("()"));
  mxSetField(s, 0, "subs", subs);
  return s;
}

// The nq x 1 cell of one output from its parts, which it consumes: each group's by num2cell,
// the rest's cut, the pieces put one under the other and (by `index`, unless null) into row
// order. Null where the host did not give what was asked.
inline mxArray *cells_of_parts(const batch_hits *b, const cell_groups &g, cell_parts *p,
                               mxArray *index) {
  size_t nq = (size_t)b->nq;
  std::vector<mxArray *> pieces;
  mxArray *two = mxCreateDoubleScalar(2.0);
  bool ok = true;
  for (size_t k = 0; ok && k < p->group.size(); k++) {
    mxArray *args[2] = {p->group[k], two};
    mxArray *c = host_cell("num2cell", 2, args, g.rows[k], 1);
    ok = c != NULL;
    if (ok) pieces.push_back(c);
  }
  mxDestroyArray(two);
  if (ok && p->rest != NULL) {
    mxArray *c = rest_cells(b, g, p->rest);
    ok = c != NULL;
    if (ok) pieces.push_back(c);
  }
  free_parts(p);
  mxArray *all = NULL;
  if (ok && pieces.size() == 1) {
    all = pieces[0];
    pieces.clear();
  } else if (ok) {
    all = host_cell("vertcat", (int)pieces.size(), pieces.data(), nq, 1);
  }
  for (mxArray *a : pieces) mxDestroyArray(a);
  if (all == NULL || index == NULL) return all;
  mxArray *args[2] = {all, index};
  mxArray *ordered = host_cell("subsref", 2, args, nq, 1);
  mxDestroyArray(all);
  return ordered;
}

// One output's cell (IDX, or D when `of_dist`) by the host's own functions, or null.
inline mxArray *host_cells_one(const batch_hits *b, const cell_groups &g, bool of_dist,
                               mxArray *index) {
  size_t nq = (size_t)b->nq;
  cell_parts p = {{}, NULL};
  make_parts(g, &p);
  std::vector<double *> at(nq);
  std::vector<size_t> step(nq);
  part_places(b, g, p, at.data(), step.data());
  batch_write_rows(b, of_dist ? NULL : at.data(), of_dist ? at.data() : NULL, step.data());
  return cells_of_parts(b, g, &p, index);
}

// IDX and D as batch_cells makes them, by the host's own functions (see HOST_GROUP_ROWS), one
// output after the other, so that the matrices of only one are held at a time: false, with
// nothing made, where the host did not give them.
inline bool host_cells(const batch_hits *b, bool with_dist, mxArray **idx, mxArray **dist) {
  size_t nq = (size_t)b->nq;
  cell_groups g;
  plan_groups(b, &g);
  mxArray *index = NULL;
  if (!g.in_order) {
    mxArray *perm = create_output_matrix(nq, 1);
    double *v = mxGetPr(perm);
    for (size_t i = 0; i < nq; i++) v[i] = (double)g.place[i] + 1.0;
    index = host_index(perm);
  }
  *idx = host_cells_one(b, g, false, index);
  *dist = with_dist && *idx != NULL ? host_cells_one(b, g, true, index) : NULL;
  if (index != NULL) mxDestroyArray(index);
  if (*idx != NULL && (*dist != NULL || !with_dist)) return true;
  if (*idx != NULL) mxDestroyArray(*idx);
  *idx = *dist = NULL;
  return false;
}
#endif

// IDX and D as nq x 1 cells of row vectors (D only when `with_dist`), from the batch's points.
// In Octave the host's own functions make them (host_cells).
// Otherwise the host makes every cell's matrix first, on this thread; their data is then written
// on the worker threads, which never call the host. *rows is the call's own block of the rows'
// data pointers while the host is called (a caller abandoned by the host frees it); it is freed
// here. Without it the rows are written here, one by one.
inline void batch_cells(const batch_hits *b, bool with_dist, mxArray **idx, mxArray **dist,
                        double ***rows) {
#ifdef HAVE_OCTAVE
  if ((size_t)b->nq >= HOST_BUILTIN_CELLS && host_cells(b, with_dist, idx, dist)) return;
  // Not a call of Octave's functions for every cell: its plain matrices.
  mxArray *(*make_row)(size_t, size_t) = create_real_matrix;
#else
  mxArray *(*make_row)(size_t, size_t) = create_output_matrix;
#endif
  size_t nq = (size_t)b->nq;
  *idx = create_cell(nq);
  *dist = with_dist ? create_cell(nq) : NULL;
  *rows = nq > 0 ? (double **)malloc(sizeof(double *) * 2 * nq) : NULL;
  for (size_t i = 0; i < nq; i++) {
    size_t n = b->count[i];
    mxArray *ri = make_row(1, n), *rd = with_dist ? make_row(1, n) : NULL;
    if (*rows != NULL) {
      (*rows)[i] = mxGetPr(ri);
      (*rows)[nq + i] = rd != NULL ? mxGetPr(rd) : NULL;
    } else if (n > 0) {
      const point_hit *p = batch_row(b, (int)i);
      double *vi = mxGetPr(ri), *vd = rd != NULL ? mxGetPr(rd) : NULL;
      for (size_t k = 0; k < n; k++) vi[k] = (double)p[k].row + 1.0;
      for (size_t k = 0; vd != NULL && k < n; k++) vd[k] = p[k].dist;
    }
    set_cell(*idx, i, ri);
    if (with_dist) set_cell(*dist, i, rd);
  }
  if (*rows != NULL) batch_write_rows(b, *rows, with_dist ? *rows + nq : NULL);
  free(*rows);
  *rows = NULL;
}

#endif
