// The host operations the plug-ins call, declared with the 64-bit host's widths (on a 32-bit
// build size_t is 32 bits, which gives that host's widths). Only the six operations below are
// required of a host; the class queries are optional and resolved at load time (weak), so a
// plug-in loads on a host that lacks them.
#ifndef KD_HOST_MEX_H
#define KD_HOST_MEX_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mxArray_tag mxArray;

double *mxGetPr(const mxArray *pa);
size_t mxGetM(const mxArray *pa);
size_t mxGetN(const mxArray *pa);
mxArray *mxCreateDoubleMatrix_700(int m, int n, int complexity);
void mexErrMsgTxt(const char *msg);
int mexPrintf(const char *fmt, ...);

// Optional: a null address means the host does not offer the query.
bool mxIsDouble(const mxArray *pa) __attribute__((weak));
bool mxIsComplex(const mxArray *pa) __attribute__((weak));
bool mxIsSparse(const mxArray *pa) __attribute__((weak));

// What a plug-in exports; the build hides every other symbol.
__attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray *plhs[], int nrhs,
                                                        const mxArray *prhs[]);
__attribute__((visibility("default"))) const char *mexVersion(void);

#ifdef __cplusplus
}
#endif

#endif
