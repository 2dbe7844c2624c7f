// What the two gateways share about the host: output creation and the input class check, for
// both our own host declarations and a host's own mex.h (KD_OCTAVE).
#ifndef KD_HOST_GATEWAY_H
#define KD_HOST_GATEWAY_H

#include <stddef.h>

#ifdef KD_OCTAVE
#include <mex.h>
inline mxArray *create_real_matrix(size_t m, size_t n) {
  return mxCreateDoubleMatrix(m, n, mxREAL);
}
inline bool host_class_ok(const mxArray *a) {
  return mxIsDouble(a) && !mxIsComplex(a) && !mxIsSparse(a);
}
#else
#include "mex.h"
inline mxArray *create_real_matrix(size_t m, size_t n) {
  return mxCreateDoubleMatrix_700((int)m, (int)n, 0);
}
// The class queries are optional imports: a host that lacks them gets every input read as
// real doubles.
inline bool host_class_ok(const mxArray *a) {
  if (&mxIsDouble != NULL && !mxIsDouble(a)) return false;
  if (&mxIsComplex != NULL && mxIsComplex(a)) return false;
  if (&mxIsSparse != NULL && mxIsSparse(a)) return false;
  return true;
}
#endif

#endif
