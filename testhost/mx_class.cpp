// The optional operations (the class queries and uninitialised matrices), linked only into the
// full variant of the matrix library. This file leaves out mex.h on purpose: there they are
// declared weak for the plug-ins' sake, and the host's own definitions should be ordinary
// strong symbols.
#include <cstring>

#include "mxrecord.h"

extern "C" {
bool mxIsDouble(const mxArray *pa);
bool mxIsComplex(const mxArray *pa);
bool mxIsSparse(const mxArray *pa);
mxArray *mxCreateUninitNumericMatrix(size_t m, size_t n, int classid, int complexity);
}

extern "C" bool mxIsDouble(const mxArray *pa) { return pa->cls == kdhost::ClassId::Double; }
extern "C" bool mxIsComplex(const mxArray *pa) { return pa->complex; }
extern "C" bool mxIsSparse(const mxArray *pa) { return pa->sparse; }

// Real doubles only, the one class the plug-ins make this way. What a host leaves in such a
// matrix is unspecified. Here every byte of one up to PATTERN_BYTES (every matrix the tests
// make) is 0xA5, a value no answer holds, so that an element a plug-in never writes shows;
// larger ones, and all of them once the pattern is turned off (the benchmark does), are left as
// the allocator gives them, as a host leaves them, so that their time is the plug-in's own.
extern "C" mxArray *mxCreateUninitNumericMatrix(size_t m, size_t n, int classid, int complexity) {
  const int DOUBLE_CLASS = 6;  // mxDOUBLE_CLASS
  const size_t PATTERN_BYTES = size_t(1) << 24;
  if (classid != DOUBLE_CLASS || complexity != 0)
    kdhost::fail_call("mxCreateUninitNumericMatrix: only real double matrices here");
  bool pattern = kdhost::uninit_pattern() && m * n <= PATTERN_BYTES / sizeof(double);
  mxArray *pa = kdhost::create_for_plugin(kdhost::ClassId::Double, false, m, n, pattern);
  if (pattern && pa->data) std::memset(pa->data, 0xA5, m * n * sizeof(double));
  return pa;
}
