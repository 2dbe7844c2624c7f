// Test-side API of the substitute host: load plug-ins as a host does, make matrices of every
// kind a plug-in must accept or refuse, and call plug-ins inside the host's error frame.
#ifndef KD_HOST_TESTHOST_H
#define KD_HOST_TESTHOST_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mex.h"
#include "mxclass.h"

namespace testhost {

using ClassId = kdhost::ClassId;

struct MatrixDeleter {
  void operator()(mxArray *pa) const;
};
// A matrix the test owns; the host frees it when the owner goes.
using Matrix = std::unique_ptr<mxArray, MatrixDeleter>;

// Real double m x n from column-major values (values.size() must be m * n).
Matrix make_double(size_t m, size_t n, const std::vector<double> &values);
Matrix make_scalar(double value);
// Empty matrix made without data: mxGetPr gives null. m * n must be 0.
Matrix make_empty(size_t m, size_t n);
// Empty matrix (m * n must be 0) whose mxGetPr is non-null but points at no element.
Matrix make_empty_with_data(size_t m, size_t n);
// m x n of the class; values (converted to the class) are column-major, or none for zeros.
Matrix make_of_class(ClassId cls, size_t m, size_t n, const std::vector<double> &values = {});
// An N-D array of the class with sizes dims (at least 3 of them), zeros: to the plug-ins it is
// dims[0] x (the product of the others), with mxGetNumberOfDimensions giving dims.size().
Matrix make_nd(ClassId cls, const std::vector<size_t> &dims);
// Complex double; re and im hold m * n column-major values each.
Matrix make_complex(size_t m, size_t n, const std::vector<double> &re,
                    const std::vector<double> &im);
// Sparse double holding the nonzeros of a column-major dense array of m * n values.
Matrix make_sparse(size_t m, size_t n, const std::vector<double> &dense);

// A 1 x n char matrix holding the text (0 x 0 when empty).
Matrix make_text(const std::string &text);
// Element i (column-major) of a cell matrix; null when the cell holds nothing there.
const mxArray *cell_element(const mxArray *pa, size_t i);

size_t rows(const mxArray *pa);
size_t cols(const mxArray *pa);
bool has_data(const mxArray *pa);
// The m * n values column-major as doubles (real part; sparse expanded); empty without data.
std::vector<double> data(const mxArray *pa);
ClassId class_of(const mxArray *pa);
bool is_complex(const mxArray *pa);
bool is_sparse(const mxArray *pa);

// Matrices alive in the host right now, of every owner.
size_t live_matrices();
// Whether the matrices a plug-in makes uninitialised are filled with a pattern that no answer
// holds (the default, for the tests), or left as the allocator gives them (the benchmark).
void set_uninit_pattern(bool on);
// Everything plug-ins and host code printed since the last clear.
const std::string &console();
void clear_console();

using MexFunctionFn = void (*)(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]);
using MexVersionFn = const char *(*)();

struct Plugin {
  std::string path;
  std::shared_ptr<void> handle;  // dlclose (FreeLibrary) when the last copy goes
  MexFunctionFn function = nullptr;
  MexVersionFn version = nullptr;
};

// dlopen(path, RTLD_NOW | RTLD_LOCAL) (LoadLibrary on Windows) and look up mexFunction and
// mexVersion. Throws
// std::runtime_error naming the path and what is missing.
Plugin load_plugin(const std::string &path);

struct CallResult {
  bool failed = false;
  std::string error;             // exact text of the host error that ended the call
  std::string console;           // what was printed during the call
  std::vector<Matrix> outputs;   // one per slot; all null when the call failed
  size_t created = 0;            // matrices the call made (outputs and temporaries)
  bool inputs_changed = false;   // the call wrote into an input's data

  const mxArray *output(size_t i) const { return outputs.at(i).get(); }
};

// Calls the plug-in's mexFunction with nlhs and the inputs inside the host's error frame.
// slots is the length of the output array (default max(nlhs, 1)); every slot starts null.
// The call's temporaries are freed; an output that is an input or repeats another slot is
// copied, so each output is owned once. Throws std::logic_error if a slot holds something
// that is not a live matrix, and lets a C++ exception out of the plug-in through (after
// freeing the call's matrices).
CallResult call(const Plugin &plugin, int nlhs, std::vector<const mxArray *> inputs,
                int slots = -1);

// Runs body inside the host's error frame, as if it were a plug-in call with no outputs.
CallResult run_in_host(const std::function<void()> &body);

}  // namespace testhost

#endif
