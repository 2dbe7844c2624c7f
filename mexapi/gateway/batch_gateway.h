// What the batch plug-ins (tessary_knn, tessary_range) share beyond gateway.h: texts and flags
// read from the host, name-value options, cell outputs and the checks of their common inputs.
#ifndef KD_HOST_BATCH_GATEWAY_H
#define KD_HOST_BATCH_GATEWAY_H

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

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
// plug-in can catch on its way out, rather than by a jump that skips it: only then may a search
// run aside while the host is called.
#ifdef HAVE_OCTAVE
const bool HOST_ERRORS_UNWIND = true;
#else
const bool HOST_ERRORS_UNWIND = false;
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
// An nq x 1 cell of the 1 x count(i) rows of a 1 x total row of values, made by the host's
// mat2cell (which slices the one row) and transpose; null where they do not give that.
inline mxArray *host_cells_of(mxArray *flat, mxArray *counts, size_t nq) {
  mxArray *one = mxCreateDoubleScalar(1.0);
  mxArray *args[3] = {flat, one, counts};
  mxArray *row = host_builtin("mat2cell", 3, args);
  mxDestroyArray(one);
  mxArray *cells = NULL;
  if (host_made(row, mxCELL_CLASS, 1, nq)) cells = host_builtin("transpose", 1, &row);
  if (row != NULL) mxDestroyArray(row);
  if (cells == NULL || host_made(cells, mxCELL_CLASS, nq, 1)) return cells;
  mxDestroyArray(cells);
  return NULL;
}

// IDX and D as batch_cells makes them, from the flat form's outputs: false, with nothing
// made, where the host's functions did not give them.
inline bool host_cells(const batch_hits *b, bool with_dist, mxArray **idx, mxArray **dist) {
  size_t nq = (size_t)b->nq, total = (size_t)b->total;
  mxArray *counts = counts_output(b, false);
  mxArray *fi = create_output_matrix(1, total);
  mxArray *fd = with_dist ? create_output_matrix(1, total) : NULL;
  if (total > 0) batch_write_flat(b, mxGetPr(fi), fd != NULL ? mxGetPr(fd) : NULL);
  *idx = host_cells_of(fi, counts, nq);
  *dist = fd != NULL && *idx != NULL ? host_cells_of(fd, counts, nq) : NULL;
  mxDestroyArray(counts);
  mxDestroyArray(fi);
  if (fd != NULL) mxDestroyArray(fd);
  if (*idx != NULL && (*dist != NULL || !with_dist)) return true;
  if (*idx != NULL) mxDestroyArray(*idx);
  *idx = *dist = NULL;
  return false;
}
#endif

// IDX and D as nq x 1 cells of row vectors (D only when `with_dist`), from the batch's points.
// In Octave the host's own functions cut them from the flat form's columns (host_cells).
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
