// Test-side API of the substitute host.
#include "testhost.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "mxrecord.h"

namespace testhost {
namespace {

// Passes ownership to the returned Matrix, so an exception later in a constructor still frees pa.
// The host library signals failure with null, which becomes a C++ exception here because no
// plug-in call need be open.
Matrix checked(mxArray *pa, const char *why) {
  if (!pa) throw std::runtime_error(std::string("host: ") + why);
  return Matrix(pa);
}

// The division catches a product that would wrap. With 64-bit sizes, 2^33 by 2^31 would wrap to 0
// and pass for empty; SIZE_MAX / 2^31 is 2^33 - 1, so it throws. Testing n first avoids dividing
// by zero.
size_t count_of(size_t m, size_t n) {
  if (n != 0 && m > SIZE_MAX / n) throw std::invalid_argument("host: matrix too large");
  return m * n;
}

void require_values(const std::vector<double> &values, size_t m, size_t n, const char *what) {
  if (values.size() != count_of(m, n))
    throw std::invalid_argument(std::string("host: ") + what + " needs m * n values");
}

// Elements are packed at the class's own width although the allocation allows at least 8 bytes
// each: three singles fill bytes 0 to 11 of 24. The value must fit the integer classes once
// truncated, since converting an out-of-range double is undefined.
void store(ClassId cls, void *dst, size_t i, double v) {
  switch (cls) {
    case ClassId::Double: static_cast<double *>(dst)[i] = v; break;
    case ClassId::Single: static_cast<float *>(dst)[i] = float(v); break;
    case ClassId::Int32: static_cast<int32_t *>(dst)[i] = int32_t(v); break;
    case ClassId::Uint8: static_cast<uint8_t *>(dst)[i] = uint8_t(v); break;
    case ClassId::Logical: static_cast<uint8_t *>(dst)[i] = v != 0.0; break;
    case ClassId::Char: static_cast<uint16_t *>(dst)[i] = uint16_t(v); break;
    case ClassId::Cell: break;  // elements are matrices: see cell_element
  }
}

double load(ClassId cls, const void *src, size_t i) {
  switch (cls) {
    case ClassId::Double: return static_cast<const double *>(src)[i];
    case ClassId::Single: return static_cast<const float *>(src)[i];
    case ClassId::Int32: return static_cast<const int32_t *>(src)[i];
    case ClassId::Uint8: return static_cast<const uint8_t *>(src)[i];
    case ClassId::Logical: return static_cast<const uint8_t *>(src)[i];
    case ClassId::Char: return static_cast<const uint16_t *>(src)[i];
    case ClassId::Cell: return 0.0;
  }
  return 0.0;
}

// The bytes of an input's elements (and imaginary part), to tell whether a call wrote to it.
std::string snapshot(const mxArray *pa) {
  std::string bytes;
  // A sparse matrix has only nzmax meaningful values, packed at the front of its block. For a cell
  // the bytes are the element pointers, not the contents of the elements.
  size_t n = pa->sparse ? pa->nzmax : pa->m * pa->n;
  size_t len = n * kdhost::element_size(pa->cls);
  if (pa->data) bytes.append(static_cast<const char *>(pa->data), len);
  if (pa->imag) bytes.append(static_cast<const char *>(pa->imag), len);
  return bytes;
}

// Packs the plug-in's arguments behind the single void * that run_guarded passes on. The arrays
// are borrowed from call, whose vectors outlive the run.
struct Invocation {
  MexFunctionFn function;
  int nlhs;
  mxArray **plhs;
  int nrhs;
  const mxArray **prhs;
};

// Holds nothing but a raw pointer, because a host error leaves by longjmp and skips the
// destructors of the frames it abandons.
void invoke(void *ctx) {
  Invocation *inv = static_cast<Invocation *>(ctx);
  inv->function(inv->nlhs, inv->plhs, inv->nrhs, inv->prhs);
}

void invoke_callable(void *ctx) { (*static_cast<const std::function<void()> *>(ctx))(); }

// Runs body inside the error frame and fills the common part of the result.
bool guarded(void (*body)(void *), void *ctx, CallResult *result,
             std::vector<mxArray *> *created) {
  // The console accumulates across calls, so remembering its length lets the result report only
  // this call's text. The body must not clear the console: substr throws if the text has become
  // shorter than this offset.
  size_t console_start = kdhost::console().size();
  std::string error;
  bool ok = kdhost::run_guarded(body, ctx, &error, created);
  result->failed = !ok;
  result->error = error;
  result->console = kdhost::console().substr(console_start);
  result->created = created->size();
  return ok;
}

// The two vectors run in parallel: taken[k] says whether created[k] already belongs to a result.
void free_untaken(const std::vector<mxArray *> &created, const std::vector<bool> &taken) {
  for (size_t k = 0; k < created.size(); ++k)
    if (!taken[k]) kdhost::destroy(created[k]);
}

// Gives each slot's matrix to the result and frees every other matrix the call made. Slot
// contents are checked before anything is freed, so a bad slot cannot cause a double free.
void adopt_outputs(std::vector<mxArray *> &slots, std::vector<mxArray *> &created,
                   CallResult *result) {
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] && !kdhost::is_live(slots[i])) {
      for (mxArray *pa : created) kdhost::destroy(pa);
      throw std::logic_error("host: output slot " + std::to_string(i) +
                             " does not hold a matrix");
    }
  }
  // Marks which created matrices have found an owner. If the call made A and T and the slots hold
  // A, A and an input, slot 0 takes A itself, slots 1 and 2 get copies, and T is freed.
  std::vector<bool> taken(created.size(), false);
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) continue;
    size_t k = 0;
    while (k < created.size() && (created[k] != slots[i] || taken[k])) ++k;
    if (k < created.size()) {
      taken[k] = true;
      result->outputs[i].reset(slots[i]);
      continue;
    }
    // An input, or a matrix already given to an earlier slot: the result gets its own copy.
    const char *why = "out of memory";
    result->outputs[i].reset(kdhost::duplicate(slots[i], &why));
    // Matrices already taken belong to the result, which frees them as the exception unwinds, so
    // only the others are destroyed here.
    if (!result->outputs[i]) {
      free_untaken(created, taken);
      throw std::runtime_error(std::string("host: cannot copy an output: ") + why);
    }
  }
  // Must follow the copying: a slot may hold an element of a cell that is itself untaken, and
  // freeing that cell first would destroy the element before it was duplicated.
  free_untaken(created, taken);
}

}  // namespace

void MatrixDeleter::operator()(mxArray *pa) const { kdhost::destroy(pa); }

Matrix make_double(size_t m, size_t n, const std::vector<double> &values) {
  return make_of_class(ClassId::Double, m, n, values);
}

Matrix make_scalar(double value) { return make_double(1, 1, {value}); }

// The data pointer is null here, whereas make_empty_with_data gives a non-null one, so tests can
// present a plug-in with both forms of an empty matrix.
Matrix make_empty(size_t m, size_t n) {
  if (count_of(m, n) != 0) throw std::invalid_argument("host: make_empty needs m * n == 0");
  const char *why = "";
  return checked(kdhost::create(ClassId::Double, false, m, n, false, &why), why);
}

Matrix make_empty_with_data(size_t m, size_t n) {
  if (count_of(m, n) != 0)
    throw std::invalid_argument("host: make_empty_with_data needs m * n == 0");
  const char *why = "";
  return checked(kdhost::create(ClassId::Double, false, m, n, true, &why), why);
}

Matrix make_of_class(ClassId cls, size_t m, size_t n, const std::vector<double> &values) {
  // An empty list skips the size check and leaves the matrix zero-filled, or its elements null for
  // a cell.
  if (!values.empty()) require_values(values, m, n, "make_of_class");
  const char *why = "";
  Matrix pa = checked(kdhost::create(cls, false, m, n, true, &why), why);
  for (size_t i = 0; i < values.size(); ++i) store(cls, pa->data, i, values[i]);
  return pa;
}

Matrix make_nd(ClassId cls, const std::vector<size_t> &dims) {
  if (dims.size() < 3) throw std::invalid_argument("host: make_nd needs 3 or more sizes");
  // Folds the trailing sizes into the column count: {2, 3, 4} becomes a 2 x 12 matrix with ndims
  // 3.
  size_t n = 1;
  for (size_t k = 1; k < dims.size(); ++k) n = count_of(n, dims[k]);
  Matrix pa = make_of_class(cls, dims[0], n);
  pa->ndims = dims.size();
  return pa;
}

Matrix make_complex(size_t m, size_t n, const std::vector<double> &re,
                    const std::vector<double> &im) {
  require_values(re, m, n, "make_complex");
  require_values(im, m, n, "make_complex");
  const char *why = "";
  Matrix pa = checked(kdhost::create(ClassId::Double, true, m, n, true, &why), why);
  // The data() of an empty vector may be null, which memcpy does not accept even for zero bytes.
  if (!re.empty()) std::memcpy(pa->data, re.data(), re.size() * sizeof(double));
  if (!im.empty()) std::memcpy(pa->imag, im.data(), im.size() * sizeof(double));
  return pa;
}

// Takes the values column by column and stores the nonzeros only. A 2 x 2 input {1, 0, 0, 2} keeps
// 1 and 2, with rows {0, 1} and column starts {0, 1, 2}.
Matrix make_sparse(size_t m, size_t n, const std::vector<double> &dense) {
  require_values(dense, m, n, "make_sparse");
  const char *why = "";
  return checked(kdhost::create_sparse(m, n, dense.data(), &why), why);
}

size_t rows(const mxArray *pa) { return pa->m; }
size_t cols(const mxArray *pa) { return pa->n; }
bool has_data(const mxArray *pa) { return pa->data != nullptr; }
ClassId class_of(const mxArray *pa) { return pa->cls; }
bool is_complex(const mxArray *pa) { return pa->complex; }
bool is_sparse(const mxArray *pa) { return pa->sparse; }

// Returns the real part in column-major order, expanding a sparse matrix to its full m * n values.
// A matrix without data gives an empty vector, and a cell gives zeros.
std::vector<double> data(const mxArray *pa) {
  if (!pa->data) return {};
  std::vector<double> out(pa->m * pa->n, 0.0);
  if (pa->sparse) {
    const double *values = static_cast<const double *>(pa->data);
    for (size_t j = 0; j < pa->n; ++j)
      for (size_t k = pa->jc[j]; k < pa->jc[j + 1]; ++k) out[j * pa->m + pa->ir[k]] = values[k];
    return out;
  }
  for (size_t i = 0; i < out.size(); ++i) out[i] = load(pa->cls, pa->data, i);
  return out;
}

Matrix make_text(const std::string &text) {
  const char *why = "";
  // Text becomes one row, so "abc" is 1 x 3, while empty text is 0 x 0.
  Matrix pa = checked(kdhost::create(ClassId::Char, false, text.empty() ? 0 : 1, text.size(),
                                     true, &why), why);
  // The cast keeps bytes above 127 positive where char is signed.
  for (size_t i = 0; i < text.size(); ++i) store(ClassId::Char, pa->data, i, (unsigned char)text[i]);
  return pa;
}

// The pointer is borrowed: the cell still owns the element and frees it with itself. It is null
// for an element that was never set.
const mxArray *cell_element(const mxArray *pa, size_t i) {
  if (pa->cls != ClassId::Cell) throw std::invalid_argument("host: not a cell");
  if (i >= pa->m * pa->n) throw std::out_of_range("host: cell index out of range");
  return static_cast<mxArray *const *>(pa->data)[i];
}

// Elements held by cells count too, since each is registered on its own.
size_t live_matrices() { return kdhost::live_count(); }
void set_uninit_pattern(bool on) { kdhost::set_uninit_pattern(on); }
const std::string &console() { return kdhost::console(); }
void clear_console() { kdhost::clear_console(); }

namespace {

#ifdef _WIN32
// As a Windows host loads a plug-in: its imports are bound at load time, to the host's
// libraries already loaded by name.
void *open_module(const std::string &path) {
  HMODULE module = LoadLibraryA(path.c_str());
  if (!module)
    throw std::runtime_error("cannot load plug-in " + path + ": error " +
                             std::to_string(GetLastError()));
  return reinterpret_cast<void *>(module);
}
void close_module(void *h) { FreeLibrary(reinterpret_cast<HMODULE>(h)); }
void *find_entry(void *h, const char *name) {
  return reinterpret_cast<void *>(GetProcAddress(reinterpret_cast<HMODULE>(h), name));
}
#else
void *open_module(const std::string &path) {
  // RTLD_NOW makes an unresolved function fail here rather than in the middle of a call.
  // RTLD_LOCAL keeps one plug-in's mexFunction from being used to resolve symbols in another.
  void *raw = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!raw) {
    const char *err = dlerror();
    throw std::runtime_error("cannot load plug-in " + path + ": " + (err ? err : "unknown"));
  }
  return raw;
}
void close_module(void *h) { dlclose(h); }
void *find_entry(void *h, const char *name) { return dlsym(h, name); }
#endif

}  // namespace

Plugin load_plugin(const std::string &path) {
  void *raw = open_module(path);
  Plugin plugin;
  plugin.path = path;
  // Owned before the lookups below, so a missing export closes the module as the exception leaves.
  // The function pointers lead into the module and must not be used after the last copy of the
  // handle is gone.
  plugin.handle = std::shared_ptr<void>(raw, close_module);
  plugin.function = reinterpret_cast<MexFunctionFn>(find_entry(raw, "mexFunction"));
  plugin.version = reinterpret_cast<MexVersionFn>(find_entry(raw, "mexVersion"));
  if (!plugin.function) throw std::runtime_error("plug-in " + path + " exports no mexFunction");
  if (!plugin.version) throw std::runtime_error("plug-in " + path + " exports no mexVersion");
  return plugin;
}

CallResult call(const Plugin &plugin, int nlhs, std::vector<const mxArray *> inputs, int slots) {
  if (!plugin.function) throw std::invalid_argument("host: plug-in not loaded");
  if (nlhs < 0) throw std::invalid_argument("host: nlhs must not be negative");
  // A negative count asks for the default, which is at least one slot: nlhs 0 gives 1 and nlhs 3
  // gives 3.
  if (slots < 0) slots = nlhs > 1 ? nlhs : 1;
  if (slots < nlhs) throw std::invalid_argument("host: fewer output slots than nlhs");
  for (const mxArray *in : inputs)
    if (!in || !kdhost::is_live(in)) throw std::invalid_argument("host: input is not a matrix");

  // Taken before the plug-in runs, as the reference for the comparison after it.
  std::vector<std::string> before;
  for (const mxArray *in : inputs) before.push_back(snapshot(in));
  // Heap arrays of exactly the promised length, so a write past them is caught by sanitizers.
  std::vector<mxArray *> plhs(size_t(slots), nullptr);
  Invocation inv{plugin.function, nlhs, plhs.data(), int(inputs.size()), inputs.data()};

  CallResult result;
  result.outputs.resize(size_t(slots));
  std::vector<mxArray *> created;
  bool ok = guarded(invoke, &inv, &result, &created);
  // Done for failed calls as well, since a plug-in may write to an input before it raises its
  // error.
  for (size_t i = 0; i < inputs.size(); ++i)
    if (snapshot(inputs[i]) != before[i]) result.inputs_changed = true;
  if (!ok) {
    // After a host error the slots are ignored and the outputs stay null. Only matrices from this
    // call are freed; the inputs remain the caller's.
    for (mxArray *pa : created) kdhost::destroy(pa);
    return result;
  }
  adopt_outputs(plhs, created, &result);
  return result;
}

CallResult run_in_host(const std::function<void()> &body) {
  CallResult result;
  std::vector<mxArray *> created;
  // The const_cast only gets the callable through the void * parameter; invoke_callable restores
  // the const before calling it.
  guarded(invoke_callable, const_cast<std::function<void()> *>(&body), &result, &created);
  // Nothing made by the body survives the call, even on success, so the body must not keep
  // pointers to those matrices for later use.
  for (mxArray *pa : created) kdhost::destroy(pa);
  return result;
}

}  // namespace testhost
