// The host's own view of a matrix and the entry points its libraries share with each other and
// with the test API. Plug-ins never see this header: to them a matrix is opaque.
#ifndef KD_HOST_MXRECORD_H
#define KD_HOST_MXRECORD_H

#include <cstddef>
#include <string>
#include <vector>

#include "mxclass.h"

typedef struct mxArray_tag mxArray;

struct mxArray_tag {
  kdhost::ClassId cls;
  bool complex;
  bool sparse;
  size_t m;
  size_t n;
  void *data;     // real part (sparse: the nonzero values); null when made without data
  void *imag;     // imaginary part of a complex matrix, else null
  size_t *ir;     // sparse only: row of each stored value
  size_t *jc;     // sparse only: n + 1 column starts
  size_t nzmax;   // sparse only: number of stored values
  size_t ndims;   // number of dimensions of an N-D array (n the product of its trailing
                  // sizes); 0 for a matrix, which has 2
};

namespace kdhost {

// Bytes of one element of the class as stored.
size_t element_size(ClassId cls);

// Makes a zero-filled matrix (unless not `zeroed`), or returns null and sets *why (never raises a host error: the
// test-side constructors call it outside any plug-in call). Without data, m * n must be 0.
mxArray *create(ClassId cls, bool complex, size_t m, size_t n, bool with_data, const char **why,
               bool zeroed = true);
// Sparse double m x n holding the nonzeros of a column-major dense array.
mxArray *create_sparse(size_t m, size_t n, const double *dense, const char **why);
mxArray *duplicate(const mxArray *pa, const char **why);
// A matrix made through the plug-in interface, zero-filled or (not `zeroed`, real only) as the
// allocator gives it, recorded in the call's scope (see Scope); a failure ends the call with a
// host error.
mxArray *create_for_plugin(ClassId cls, bool complex, size_t m, size_t n, bool zeroed = true);
// Ends the current call with a host error.
[[noreturn]] void fail_call(const char *msg);
void destroy(mxArray *pa);
bool is_live(const mxArray *pa);
size_t live_count();
// Whether uninitialised matrices get the test pattern (mx_class.cpp); on unless turned off.
bool uninit_pattern();
void set_uninit_pattern(bool on);

// Matrices made through the plug-in interface while a scope is open are recorded in the
// innermost scope, so the call machinery can free a call's temporaries.
struct Scope {
  std::vector<mxArray *> created;
  Scope *prev = nullptr;
};
void push_scope(Scope *scope);
void pop_scope(Scope *scope);

// libmx cannot link libmex (libmex links libmx), so libmex installs the function that ends
// the current call with a message.
using ErrorHandler = void (*)(const char *msg);
void set_error_handler(ErrorHandler handler);

// Runs body(ctx) inside a host error frame (libmex). Returns false when the body ended with a
// host error; *error then holds its text. Every matrix made through the plug-in interface
// during the body is handed back in *created, for the caller to adopt or destroy. A C++
// exception leaving the body destroys those matrices, closes the frame and propagates.
bool run_guarded(void (*body)(void *), void *ctx, std::string *error,
                 std::vector<mxArray *> *created);

// Everything printed through mexPrintf since the last clear.
const std::string &console();
void clear_console();

}  // namespace kdhost

#endif
