// What the four gateways share about the host: output creation, the input class check, data
// access and the tree a handle input denotes, for both our own host declarations and a host's
// own mex.h.
//
// KD_HOST_OWN_MEX_H (or KD_OCTAVE, its older name) compiles against the host's own <mex.h>,
// using only the standard MEX names. This header sits in a folder of its own so that such a
// build can put it on the include path (-Imexapi/gateway) while mexapi/ itself, whose mex.h
// holds our declarations, stays off it and <mex.h> is the host's.
#ifndef KD_HOST_GATEWAY_H
#define KD_HOST_GATEWAY_H

#include <stddef.h>

#include <vector>

#include "kdtree.h"

#if defined(KD_OCTAVE) && !defined(KD_HOST_OWN_MEX_H)
#define KD_HOST_OWN_MEX_H
#endif

#ifdef KD_HOST_OWN_MEX_H
#include <mex.h>
#define KD_HOST_OFFERS(fn) true
inline mxArray *create_real_matrix(size_t m, size_t n) {
  return mxCreateDoubleMatrix(m, n, mxREAL);
}
inline bool host_class_ok(const mxArray *a) {
  return mxIsDouble(a) && !mxIsComplex(a) && !mxIsSparse(a);
}
#else
#include "../mex.h"
inline mxArray *create_real_matrix(size_t m, size_t n) {
  return mxCreateDoubleMatrix_700((int)m, (int)n, 0);
}
// The class queries are optional imports: a host that lacks them gets every input read as
// real doubles. (On Windows they are required imports, never null.)
#ifdef _WIN32
#define KD_HOST_OFFERS(fn) true
#else
#define KD_HOST_OFFERS(fn) (&fn != NULL)
#endif
inline bool host_class_ok(const mxArray *a) {
  if (KD_HOST_OFFERS(mxIsDouble) && !mxIsDouble(a)) return false;
  if (KD_HOST_OFFERS(mxIsComplex) && mxIsComplex(a)) return false;
  if (KD_HOST_OFFERS(mxIsSparse) && mxIsSparse(a)) return false;
  return true;
}
#endif

// --- outputs -----------------------------------------------------------------------------------
// Outputs that the plug-in writes whole are made without a zeroing pass where the host allows.
// GNU Octave copies every element of a matrix that a plug-in made into a value of its own when
// the call returns (and converts each cell's matrix the same way), while a value that Octave
// itself made, such as the result of one of its built-in functions, is handed on as it is: there
// the outputs are made by those built-in functions, called through `builtin` so that functions
// of the same names on the path do not stand in. Their results are checked before use; where
// one is not what was asked for, the plain way is taken.
#ifdef HAVE_OCTAVE
// A call of a built-in function takes some 20 us: below these sizes it costs more than the
// converting it saves (about a nanosecond an element and a microsecond a cell).
const size_t HOST_BUILTIN_ELEMENTS = (size_t)1 << 14;

// The one result of the built-in function `name` of nargs arguments, or null when it raised an
// error.
inline mxArray *host_builtin(const char *name, int nargs, mxArray *const *args) {
  std::vector<mxArray *> in(1, mxCreateString(name));
  in.insert(in.end(), args, args + nargs);
  mxArray *out[1] = {NULL};
  mxArray *error = mexCallMATLABWithTrap(1, out, nargs + 1, in.data(), "builtin");
  mxDestroyArray(in[0]);
  if (error != NULL) {
    mxDestroyArray(error);
    return NULL;
  }
  return out[0];
}
// Whether a is an m x n matrix of the class, real and full, and (for a double matrix) with data
// if it has elements. Nothing here asks a cell for its data: Octave would convert every element
// to hand it out.
inline bool host_made(const mxArray *a, mxClassID cls, size_t m, size_t n) {
  return a != NULL && mxGetClassID(a) == cls && !mxIsComplex(a) && !mxIsSparse(a) &&
         mxGetNumberOfDimensions(a) == 2 && mxGetM(a) == m && mxGetN(a) == n &&
         (cls != mxDOUBLE_CLASS || m * n == 0 || mxGetData(a) != NULL);
}
#endif

// An m x n real double output whose every element the caller writes before the call returns.
inline mxArray *create_output_matrix(size_t m, size_t n) {
#ifdef HAVE_OCTAVE
  if (m * n >= HOST_BUILTIN_ELEMENTS) {
    mxArray *size[2] = {mxCreateDoubleScalar((double)m), mxCreateDoubleScalar((double)n)};
    mxArray *a = host_builtin("zeros", 2, size);
    mxDestroyArray(size[0]);
    mxDestroyArray(size[1]);
    if (host_made(a, mxDOUBLE_CLASS, m, n)) return a;
    if (a != NULL) mxDestroyArray(a);
  }
  return mxCreateUninitNumericMatrix(m, n, mxDOUBLE_CLASS, mxREAL);
#elif !defined(KD_HOST_OWN_MEX_H) && !defined(_WIN32)
  if (&mxCreateUninitNumericMatrix != NULL) return mxCreateUninitNumericMatrix(m, n, 6, 0);
  return create_real_matrix(m, n);
#else
  return create_real_matrix(m, n);
#endif
}

// The data pointer of an input, where "no data" means what it means for `[]` in the MATLAB
// host. GNU Octave (its mex.h defines HAVE_OCTAVE) gives every matrix, `[]` included, a data
// pointer, so there a 0 x 0 matrix reports none; otherwise `tessary(X, [], h)`, the way to
// release a tree, would fail the dimension check.
inline const double *host_data(const mxArray *a) {
#ifdef HAVE_OCTAVE
  if (mxGetM(a) == 0 && mxGetN(a) == 0) return NULL;
#endif
  return mxGetPr(a);
}

// The live tree that a handle input denotes (tree_from_handle of its first element), or null
// when the input is not a real double matrix, has no element or denotes no live tree. A matrix
// with data but no elements has no first element to read.
inline tree *host_tree(const mxArray *a) {
  if (!host_class_ok(a) || mxGetM(a) == 0 || mxGetN(a) == 0) return NULL;
  const double *h = mxGetPr(a);
  return h != NULL ? tree_from_handle(h[0]) : NULL;
}

#endif
