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
