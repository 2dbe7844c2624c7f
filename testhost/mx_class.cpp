// The optional class queries, linked only into the full variant of the matrix library. This
// file leaves out mex.h on purpose: there the queries are declared weak for the plug-ins'
// sake, and the host's own definitions should be ordinary strong symbols.
#include "mxrecord.h"

extern "C" {
bool mxIsDouble(const mxArray *pa);
bool mxIsComplex(const mxArray *pa);
bool mxIsSparse(const mxArray *pa);
}

extern "C" bool mxIsDouble(const mxArray *pa) { return pa->cls == kdhost::ClassId::Double; }
extern "C" bool mxIsComplex(const mxArray *pa) { return pa->complex; }
extern "C" bool mxIsSparse(const mxArray *pa) { return pa->sparse; }
