// Matrix storage of the substitute host: the plug-in-facing operations and the constructors the
// test API uses.
#include "mxrecord.h"

#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "mex.h"

namespace kdhost {

namespace {

bool pattern_on = true;

std::unordered_set<const mxArray *> &live() {
  static std::unordered_set<const mxArray *> set;
  return set;
}

Scope *top_scope = nullptr;
ErrorHandler error_handler = nullptr;

[[noreturn]] void raise(const char *msg) {
  if (error_handler) error_handler(msg);
  // A host error with no call to end is a fault of the host's user, not a plug-in.
  std::fprintf(stderr, "host error outside any call: %s\n", msg);
  std::abort();
}

bool mul_fits(size_t a, size_t b, size_t *out) {
  if (a != 0 && b > SIZE_MAX / a) return false;
  *out = a * b;
  return true;
}

// Every class gets at least 8 bytes per element: a plug-in on the minimal host cannot ask a
// matrix's class and may read any matrix as doubles, which must stay inside the allocation.
size_t storage_bytes(ClassId cls, size_t count, bool *ok) {
  size_t per = element_size(cls) < sizeof(double) ? sizeof(double) : element_size(cls);
  size_t bytes = 0;
  *ok = mul_fits(count, per, &bytes);
  return bytes;
}

// An empty matrix with data gets a one-byte block: non-null as promised, yet reading a double
// through it is out of bounds for the sanitizers and valgrind.
void *zero_filled(size_t bytes) { return std::calloc(bytes ? bytes : 1, 1); }

mxArray *blank(ClassId cls, bool complex, size_t m, size_t n) {
  mxArray *pa = static_cast<mxArray *>(std::calloc(1, sizeof(mxArray)));
  if (!pa) return nullptr;
  pa->cls = cls;
  pa->complex = complex;
  pa->m = m;
  pa->n = n;
  return pa;
}

void release(mxArray *pa) {
  // A cell owns its elements.
  if (pa->cls == ClassId::Cell && pa->data) {
    mxArray **elements = static_cast<mxArray **>(pa->data);
    for (size_t k = 0; k < pa->m * pa->n; ++k) destroy(elements[k]);
  }
  std::free(pa->data);
  std::free(pa->imag);
  std::free(pa->ir);
  std::free(pa->jc);
  std::free(pa);
}

// Registers a finished matrix; on failure frees it and reports.
mxArray *adopt(mxArray *pa, const char **why) {
  try {
    live().insert(pa);
  } catch (...) {
    release(pa);
    *why = "out of memory";
    return nullptr;
  }
  return pa;
}

}  // namespace

bool uninit_pattern() { return pattern_on; }
void set_uninit_pattern(bool on) { pattern_on = on; }

size_t element_size(ClassId cls) {
  switch (cls) {
    case ClassId::Double: return 8;
    case ClassId::Single: return 4;
    case ClassId::Int32: return 4;
    case ClassId::Uint8: return 1;
    case ClassId::Logical: return 1;
    case ClassId::Char: return 2;
    case ClassId::Cell: return sizeof(mxArray *);
  }
  return 8;
}

mxArray *create(ClassId cls, bool complex, size_t m, size_t n, bool with_data, const char **why,
               bool zeroed) {
  size_t count = 0;
  bool ok = mul_fits(m, n, &count);
  size_t bytes = storage_bytes(cls, count, &ok);
  if (!ok) {
    *why = "matrix too large";
    return nullptr;
  }
  if (!with_data && count != 0) {
    *why = "only an empty matrix can be made without data";
    return nullptr;
  }
  mxArray *pa = blank(cls, complex, m, n);
  if (!pa) {
    *why = "out of memory";
    return nullptr;
  }
  if (with_data) {
    pa->data = zeroed || complex ? zero_filled(bytes) : std::malloc(bytes ? bytes : 1);
    if (complex) pa->imag = zero_filled(bytes);
    if (!pa->data || (complex && !pa->imag)) {
      release(pa);
      *why = "out of memory";
      return nullptr;
    }
  }
  return adopt(pa, why);
}

mxArray *create_sparse(size_t m, size_t n, const double *dense, const char **why) {
  size_t count = 0;
  bool ok = mul_fits(m, n, &count);
  size_t bytes = storage_bytes(ClassId::Double, count, &ok);
  if (!ok || n == SIZE_MAX) {
    *why = "matrix too large";
    return nullptr;
  }
  mxArray *pa = blank(ClassId::Double, false, m, n);
  if (!pa) {
    *why = "out of memory";
    return nullptr;
  }
  pa->sparse = true;
  // Values sized for the dense view too, for the same reason as storage_bytes.
  pa->data = zero_filled(bytes);
  pa->ir = static_cast<size_t *>(zero_filled(count * sizeof(size_t)));
  pa->jc = static_cast<size_t *>(zero_filled((n + 1) * sizeof(size_t)));
  if (!pa->data || !pa->ir || !pa->jc) {
    release(pa);
    *why = "out of memory";
    return nullptr;
  }
  double *values = static_cast<double *>(pa->data);
  size_t nz = 0;
  for (size_t j = 0; j < n; ++j) {
    pa->jc[j] = nz;
    for (size_t i = 0; i < m; ++i) {
      double v = dense[j * m + i];
      if (v != 0.0) {
        values[nz] = v;
        pa->ir[nz] = i;
        ++nz;
      }
    }
  }
  pa->jc[n] = nz;
  pa->nzmax = nz;
  return adopt(pa, why);
}

mxArray *duplicate(const mxArray *src, const char **why) {
  if (src->sparse) {
    // Rebuild from the dense view: simple, and sparse matrices here are test-sized.
    std::vector<double> dense(src->m * src->n, 0.0);
    const double *values = static_cast<const double *>(src->data);
    for (size_t j = 0; j < src->n; ++j)
      for (size_t k = src->jc[j]; k < src->jc[j + 1]; ++k) dense[j * src->m + src->ir[k]] = values[k];
    return create_sparse(src->m, src->n, dense.data(), why);
  }
  mxArray *pa = create(src->cls, src->complex, src->m, src->n, src->data != nullptr, why);
  if (!pa || !src->data) return pa;
  if (src->cls == ClassId::Cell) {
    mxArray *const *from = static_cast<mxArray *const *>(src->data);
    mxArray **to = static_cast<mxArray **>(pa->data);
    for (size_t k = 0; k < src->m * src->n; ++k) {
      if (!from[k]) continue;
      if (!(to[k] = duplicate(from[k], why))) {
        destroy(pa);
        return nullptr;
      }
    }
    return pa;
  }
  pa->ndims = src->ndims;
  bool ok = true;
  size_t bytes = storage_bytes(src->cls, src->m * src->n, &ok);
  std::memcpy(pa->data, src->data, bytes);
  if (src->imag) std::memcpy(pa->imag, src->imag, bytes);
  return pa;
}

void destroy(mxArray *pa) {
  if (!pa) return;
  live().erase(pa);
  release(pa);
}

bool is_live(const mxArray *pa) { return live().count(pa) != 0; }
size_t live_count() { return live().size(); }

void push_scope(Scope *scope) {
  scope->prev = top_scope;
  top_scope = scope;
}

void pop_scope(Scope *scope) { top_scope = scope->prev; }

void set_error_handler(ErrorHandler handler) { error_handler = handler; }

}  // namespace kdhost

using kdhost::ClassId;

extern "C" double *mxGetPr(const mxArray *pa) { return static_cast<double *>(pa->data); }
extern "C" size_t mxGetM(const mxArray *pa) { return pa->m; }
extern "C" size_t mxGetN(const mxArray *pa) { return pa->n; }

extern "C" mxArray *mxCreateDoubleMatrix_700(int m, int n, int complexity) {
  if (m < 0 || n < 0) kdhost::raise("mxCreateDoubleMatrix: negative matrix size");
  if (complexity != 0 && complexity != 1) kdhost::raise("mxCreateDoubleMatrix: invalid complexity flag");
  return kdhost::create_for_plugin(ClassId::Double, complexity == 1, size_t(m), size_t(n));
}

// Texts, flags and cells.
namespace kdhost {
namespace {

// Records a matrix made through the plug-in interface in the call's scope (see
// mxCreateDoubleMatrix_700).
void record_created(mxArray *pa) {
  if (!top_scope) return;
  bool recorded = true;
  try {
    top_scope->created.push_back(pa);
  } catch (...) {
    recorded = false;
  }
  if (!recorded) {
    destroy(pa);
    raise("out of memory");
  }
}

// Takes pa out of the call's scope: it belongs to a cell now. False when the call did not make
// it (an input, or a matrix already given to a cell).
bool unrecord_created(mxArray *pa) {
  if (!top_scope) return true;
  std::vector<mxArray *> &made = top_scope->created;
  for (size_t k = made.size(); k-- > 0;) {
    if (made[k] == pa) {
      made.erase(made.begin() + std::ptrdiff_t(k));
      return true;
    }
  }
  return false;
}

}  // namespace

mxArray *create_for_plugin(ClassId cls, bool complex, size_t m, size_t n, bool zeroed) {
  const char *why = nullptr;
  size_t count = 0;
  mxArray *pa = create(cls, complex, m, n, !mul_fits(m, n, &count) || count != 0, &why, zeroed);
  if (!pa) raise(why);
  record_created(pa);
  return pa;
}

void fail_call(const char *msg) { raise(msg); }

}  // namespace kdhost

extern "C" bool mxIsChar(const mxArray *pa) { return pa->cls == ClassId::Char; }
extern "C" bool mxIsLogical(const mxArray *pa) { return pa->cls == ClassId::Logical; }
extern "C" bool *mxGetLogicals(const mxArray *pa) {
  return pa->cls == ClassId::Logical ? static_cast<bool *>(pa->data) : nullptr;
}

extern "C" bool mxIsSingle(const mxArray *pa) { return pa->cls == ClassId::Single; }
extern "C" void *mxGetData(const mxArray *pa) { return pa->data; }
extern "C" size_t mxGetNumberOfDimensions(const mxArray *pa) {
  return pa->ndims > 2 ? pa->ndims : 2;
}
extern "C" const char *mxGetClassName(const mxArray *pa) {
  switch (pa->cls) {
    case ClassId::Double: return "double";
    case ClassId::Single: return "single";
    case ClassId::Int32: return "int32";
    case ClassId::Uint8: return "uint8";
    case ClassId::Logical: return "logical";
    case ClassId::Char: return "char";
    case ClassId::Cell: return "cell";
  }
  return "unknown";
}

extern "C" int mxGetString(const mxArray *pa, char *buf, int buflen) {
  if (pa->cls != ClassId::Char || !buf || buflen <= 0) return 1;
  size_t count = pa->m * pa->n;
  const uint16_t *chars = static_cast<const uint16_t *>(pa->data);
  size_t room = size_t(buflen) - 1;
  size_t k = 0;
  for (; k < count && k < room; ++k) buf[k] = chars[k] < 256 ? char(chars[k]) : '?';
  buf[k] = '\0';
  return k < count ? 1 : 0;
}

extern "C" mxArray *mxCreateCellMatrix(int m, int n) {
  if (m < 0 || n < 0) kdhost::raise("mxCreateCellMatrix: negative matrix size");
  const char *why = nullptr;
  mxArray *pa = kdhost::create(ClassId::Cell, false, size_t(m), size_t(n), true, &why);
  if (!pa) kdhost::raise(why);
  kdhost::record_created(pa);
  return pa;
}

extern "C" void mxSetCell(mxArray *pa, int i, mxArray *value) {
  if (!kdhost::is_live(pa) || pa->cls != ClassId::Cell) kdhost::raise("mxSetCell: not a cell");
  if (i < 0 || size_t(i) >= pa->m * pa->n) kdhost::raise("mxSetCell: index out of range");
  if (value && (!kdhost::is_live(value) || !kdhost::unrecord_created(value)))
    kdhost::raise("mxSetCell: the value must be a matrix this call made and gave to no cell");
  mxArray **elements = static_cast<mxArray **>(pa->data);
  kdhost::destroy(elements[i]);
  elements[i] = value;
}
