// The host operations the plug-ins call, declared with the 64-bit host's widths (on a 32-bit
// build size_t is 32 bits, which gives that host's widths). Only the six operations below are
// required of a host; the class queries are optional and resolved at load time (weak), so a
// plug-in loads on a host that lacks them (not on Windows: see below).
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

#ifdef _WIN32
// A Windows module's imports are all bound when it loads, so there is no optional import: the
// class queries are required there (every host on Windows offers them).
#define KD_HOST_OPTIONAL
#define KD_PLUGIN_EXPORT __declspec(dllexport)
#else
// Optional: a null address means the host does not offer the query.
#define KD_HOST_OPTIONAL __attribute__((weak))
#define KD_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif
bool mxIsDouble(const mxArray *pa) KD_HOST_OPTIONAL;
bool mxIsComplex(const mxArray *pa) KD_HOST_OPTIONAL;
bool mxIsSparse(const mxArray *pa) KD_HOST_OPTIONAL;
#ifndef _WIN32
// A real double matrix (classid 6, complexity 0) whose elements are left as they are, for
// outputs that are written whole: optional, as older hosts lack it (on Windows, where it could
// only be a required import, it is not used).
mxArray *mxCreateUninitNumericMatrix(size_t m, size_t n, int classid, int complexity)
    KD_HOST_OPTIONAL;
#endif

// Texts, flags and cells, for the plug-ins that take name-value options and return cells
// (tessary_knn, tessary_range); tessary and orbisk call none of them. mxGetString copies a char
// matrix's text with a terminating NUL and returns 0, or 1 when the matrix is not text or buf
// is too short. A matrix put into a cell with mxSetCell belongs to the cell from then on.
bool mxIsChar(const mxArray *pa);
bool mxIsLogical(const mxArray *pa);
bool *mxGetLogicals(const mxArray *pa);
int mxGetString(const mxArray *pa, char *buf, int buflen);
mxArray *mxCreateCellMatrix(int m, int n);
void mxSetCell(mxArray *pa, int i, mxArray *value);
// Single matrices, which those two plug-ins take as well as double ones, and what their
// messages say of a matrix they refuse: its class's name and its number of dimensions (2 for
// a matrix, more for an N-D array, whose mxGetN is the product of its trailing sizes).
bool mxIsSingle(const mxArray *pa);
void *mxGetData(const mxArray *pa);
const char *mxGetClassName(const mxArray *pa);
size_t mxGetNumberOfDimensions(const mxArray *pa);

// What a plug-in exports; the build hides every other symbol.
KD_PLUGIN_EXPORT void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]);
KD_PLUGIN_EXPORT const char *mexVersion(void);

#ifdef __cplusplus
}
#endif

#endif
