// What the batch plug-ins (tessary_knn, tessary_range) share beyond gateway.h: texts and flags
// read from the host, name-value options, cell outputs and the checks of their common inputs.
#ifndef KD_HOST_BATCH_GATEWAY_H
#define KD_HOST_BATCH_GATEWAY_H

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include "gateway.h"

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

// One name-value option: a flag, or one of `choices` (null-terminated; the value is the
// choice's number). Names and choices are matched without regard to case.
struct batch_option {
  const char *name;
  const char *const *choices;  // null for a flag
  const char *expect;          // what a bad value is told it must be
  int value;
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

// Where the options of a call start: a text as the fourth input starts them there; anything
// else in that place is the tree handle (or `[]` for none), and they start after it.
inline int options_start(int nrhs, const mxArray *prhs[]) {
  if (nrhs < 4) return nrhs;
  return host_is_text(prhs[3]) ? 3 : 4;
}

// The inputs both batch plug-ins take, R (prhs[0]), Q (prhs[1]) and the handle (prhs[3], unless it
// starts the options), checked in this order: classes, the handle, R's size, Q's size and
// columns. On success *kept is the handle's tree (null when R is to be built) and *dims the
// dimension; otherwise false with the message in msg. Q may have no rows whatever its columns.
inline bool check_batch_inputs(int nrhs, const mxArray *prhs[],
                               tree **kept, int *dims, char *msg, size_t len) {
  bool with_handle = options_start(nrhs, prhs) == 4 && mxGetM(prhs[3]) * mxGetN(prhs[3]) != 0;
  *kept = NULL;
  if (!with_handle && !host_class_ok(prhs[0])) {
    snprintf(msg, len, "R (first argument) must be a real, full double matrix.");
    return false;
  }
  if (!host_class_ok(prhs[1])) {
    snprintf(msg, len, "Q (second argument) must be a real, full double matrix.");
    return false;
  }
  if (with_handle) {
    if ((*kept = host_tree(prhs[3])) == NULL) {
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
    if (m == 0 || d == 0 || mxGetPr(prhs[0]) == NULL) {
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
  if (n > 0 && mxGetPr(prhs[1]) == NULL) {
    snprintf(msg, len, "Q (second argument) holds no data.");
    return false;
  }
  return true;
}

// A 1 x n row of doubles from n values of a batch row's points.
template <typename Value>
inline mxArray *row_vector(const point_hit *p, size_t n, Value value) {
  mxArray *a = create_real_matrix(1, n);
  double *out = mxGetPr(a);
  for (size_t k = 0; k < n; k++) out[k] = value(p[k]);
  return a;
}

// IDX and D as nq x 1 cells of row vectors (D only when `with_dist`), from the batch's points.
// The host makes every cell's matrix first, on this thread; their data is then written on the
// worker threads, which never call the host. *rows is the call's own block of the rows' data
// pointers while the host is called (a caller abandoned by the host frees it); it is freed here.
// Without it the rows are written here, one by one.
inline void batch_cells(const batch_hits *b, bool with_dist, mxArray **idx, mxArray **dist,
                        double ***rows) {
  size_t nq = (size_t)b->nq;
  *idx = create_cell(nq);
  *dist = with_dist ? create_cell(nq) : NULL;
  *rows = nq > 0 ? (double **)malloc(sizeof(double *) * 2 * nq) : NULL;
  for (size_t i = 0; i < nq; i++) {
    size_t n = b->count[i];
    mxArray *ri = create_real_matrix(1, n), *rd = with_dist ? create_real_matrix(1, n) : NULL;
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
