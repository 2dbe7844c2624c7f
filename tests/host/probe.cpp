// A plug-in that exercises the host contract; the first input selects what it does.
#include <cstdio>

#include "mex.h"

namespace {

struct PrintsOnExit {
  ~PrintsOnExit() { mexPrintf("destructor ran\n"); }
};

int out_slots(int nlhs) { return nlhs > 1 ? nlhs : 1; }

double query(bool (*fn)(const mxArray *), const mxArray *pa) {
  if (!fn) return -1.0;
  return fn(pa) ? 1.0 : 0.0;
}

void fail_after_work(mxArray *plhs[]) {
  PrintsOnExit guard;
  mexPrintf("before\n");
  mxCreateDoubleMatrix_700(4, 4, 0);
  plhs[0] = mxCreateDoubleMatrix_700(1, 1, 0);
  char msg[64];
  std::snprintf(msg, sizeof msg, "probe: %s", "message from the stack");
  mexErrMsgTxt(msg);
  mexPrintf("after\n");
}

}  // namespace

extern "C" void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
  if (nrhs < 1) mexErrMsgTxt("probe: mode missing");
  const mxArray *arg = nrhs > 1 ? prhs[1] : nullptr;
  switch (int(mxGetPr(prhs[0])[0])) {
    case 0:  // zero-filled outputs in every slot
      mexPrintf("hello %d\n", nlhs);
      for (int i = 0; i < out_slots(nlhs); ++i) plhs[i] = mxCreateDoubleMatrix_700(2, 3, 0);
      break;
    case 1:
      fail_after_work(plhs);
      break;
    case 2: {  // an output of the size in the second input
      const double *size = mxGetPr(arg);
      plhs[0] = mxCreateDoubleMatrix_700(int(size[0]), int(size[1]), 0);
      mexPrintf("after\n");
      break;
    }
    case 3: {  // what the optional class queries say of the second input (-1: absent)
      plhs[0] = mxCreateDoubleMatrix_700(1, 3, 0);
      double *out = mxGetPr(plhs[0]);
      out[0] = query(mxIsDouble, arg);
      out[1] = query(mxIsComplex, arg);
      out[2] = query(mxIsSparse, arg);
      break;
    }
    case 4:  // hands an input back
      plhs[0] = const_cast<mxArray *>(arg);
      break;
    case 5:  // temporaries, and one matrix in two slots
      for (int i = 0; i < 3; ++i) mxCreateDoubleMatrix_700(5, 5, 0);
      plhs[0] = plhs[1] = mxCreateDoubleMatrix_700(1, 1, 0);
      mxGetPr(plhs[0])[0] = 7.0;
      break;
    case 6:  // writes into its input
      mxGetPr(arg)[0] = 42.0;
      break;
#ifndef _WIN32
    case 7: {  // an uninitialised matrix of the class in the second input (none: absent)
      if (!&mxCreateUninitNumericMatrix) break;
      plhs[0] = mxCreateUninitNumericMatrix(2, 3, int(mxGetPr(arg)[0]), 0);
      break;
    }
#endif
  }
}
