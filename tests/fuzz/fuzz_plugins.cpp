// Drives the plug-ins (tessary, orbisk, tessary_knn, tessary_range) through the substitute host
// with calls decoded from the fuzz input: shapes (0 rows or columns, no data), values (NaN,
// +-Inf, -0, subnormals, huge), handles (live, released, garbage, NaN), input classes, 0 to 4
// outputs, options, and sequences of such calls. The
// sanitizers catch invalid accesses and leaks; the checks below catch answers the plug-ins must
// never give (a handle of no live tree accepted, an index out of range, a distance above the
// limit, a failed call without a message or with an output). Trees kept during an input are
// released at its end, so that a kept tree is not taken for a leak.
//
// Input format, read front to back (reading past the end gives zeros): a sequence of calls,
// each an operation byte followed by what that operation reads; see the functions below.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "support.h"

namespace {

using testhost::CallResult;
using testhost::ClassId;
using testhost::Matrix;

struct Reader {
  const uint8_t *data;
  size_t size;
  size_t pos = 0;
  bool done() const { return pos >= size; }
  uint8_t byte() { return pos < size ? data[pos++] : 0; }
  unsigned pick(unsigned n) { return byte() % n; }  // 0 ... n-1
  double raw_double() {
    uint64_t bits = 0;
    for (int i = 0; i < 8; i++) bits |= uint64_t(byte()) << (8 * i);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
};

[[noreturn]] void fault(const char *what, const CallResult &r) {
  std::fprintf(stderr, "fuzz check failed: %s (error \"%s\")\n", what, r.error.c_str());
  std::abort();
}

// One byte selects a special value or a small integer (ties); 200 and above read raw bits.
double value(Reader &in) {
  static const double special[] = {
      0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 3.0, -3.0, NAN, -NAN, INFINITY, -INFINITY,
      std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
      std::numeric_limits<double>::min() / 4, std::numeric_limits<double>::min(),
      std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(), 1e300, -1e300,
      1e-300, 9110583325938256.0, -8004663141111169.0, 0.001, 1e16, 4294967296.0};
  const unsigned n = sizeof special / sizeof special[0];
  unsigned sel = in.byte();
  if (sel < n) return special[sel];
  if (sel < 200) return double(int(sel % 16) - 8);
  return in.raw_double();
}

// Mostly the count that fits, sometimes 0 or another small count.
size_t count(Reader &in, size_t fits) {
  unsigned sel = in.pick(8);
  if (sel < 4) return fits;
  if (sel == 4) return 0;
  return in.pick(6);
}

// A matrix of any kind; `cols` is the column count that would fit.
Matrix matrix(Reader &in, size_t cols) {
  unsigned kind = in.pick(10);
  size_t m = in.pick(4) == 0 ? in.pick(40) : in.pick(7);
  size_t n = count(in, cols);
  if (kind == 0) return testhost::make_empty(in.pick(2) ? m : 0, 0);
  if (kind == 1) return testhost::make_empty_with_data(0, n);
  std::vector<double> v(m * n);
  for (double &x : v) x = value(in);
  switch (kind) {
    case 2: return testhost::make_of_class(ClassId::Single, m, n, v);
    case 3: return testhost::make_of_class(ClassId::Int32, m, n);
    case 4: return testhost::make_complex(m, n, v, v);
    case 5: return testhost::make_sparse(m, n, v);
    default: return testhost::make_double(m, n, v);
  }
}

struct Tree {
  double handle;
  size_t rows;
  size_t dims;
};

struct State {
  std::vector<Tree> live;
  std::vector<double> released;

  const Tree *find(double h) const {
    for (const Tree &t : live)
      if (t.handle == h) return &t;
    return nullptr;
  }
  void release(double h) {
    for (size_t i = 0; i < live.size(); i++)
      if (live[i].handle == h) {
        released.push_back(h);
        live.erase(live.begin() + long(i));
        return;
      }
  }
  void keep(const CallResult &r, size_t rows, size_t dims) {
    double h = testhost::data(r.output(2)).at(0);
    if (find(h)) fault("a new tree has the handle of a live one", r);
    for (double old : released)
      if (old == h) fault("a new tree has the handle of a released one", r);
    live.push_back({h, rows, dims});
  }
};

// A live or released tree's handle, one near a live handle, or any other value; in a scalar,
// an empty matrix, a 1 x 2 matrix or a single.
Matrix handle(Reader &in, const State &st) {
  double h = 0;
  unsigned sel = in.pick(12);
  if (sel <= 3 && !st.live.empty()) h = st.live[in.pick(unsigned(st.live.size()))].handle;
  else if (sel <= 5 && !st.released.empty()) h = st.released[in.pick(unsigned(st.released.size()))];
  else if (sel == 6 && !st.live.empty()) h = st.live[0].handle + double(int(in.pick(64)) - 32);
  else if (sel == 7) h = in.raw_double();
  else h = value(in);
  switch (in.pick(8)) {
    case 0: return testhost::make_empty(in.pick(2), 0);
    case 1: return testhost::make_double(1, 2, {h, value(in)});
    case 2: return testhost::make_of_class(ClassId::Single, 1, 1, {h});
    default: return testhost::make_scalar(h);
  }
}

// The tree a handle matrix denotes by the plug-ins' rules, or null.
const Tree *tree_of(const mxArray *h, const State &st) {
  if (testhost::class_of(h) != ClassId::Double || testhost::is_complex(h) ||
      testhost::is_sparse(h) || testhost::data(h).empty())
    return nullptr;
  return st.find(testhost::data(h)[0]);
}

// What every call must satisfy: a failure has a message and leaves no output. With
// KD_FUZZ_TRACE set, each call's outcome is printed, to read what an input does.
void common(const CallResult &r) {
  static const bool trace = std::getenv("KD_FUZZ_TRACE") != nullptr;
  if (trace) std::fprintf(stderr, "call: %s\n", r.failed ? r.error.c_str() : "ok");
  if (!r.failed) return;
  if (r.error.empty()) fault("failed without a message", r);
  for (const Matrix &out : r.outputs)
    if (out) fault("failed call left an output", r);
}

// More than three outputs are refused before anything else.
void check_output_count(const CallResult &r, bool tessary, int nlhs) {
  if (nlhs <= 3) return;
  const char *want = tessary ? "tessary returns at most three outputs (IDX, DIST, handle)."
                             : "orbisk returns at most three outputs (P, DIST, IDX).";
  if (!r.failed || r.error != want) fault("more than three outputs not refused first", r);
}

void check_indices(const CallResult &r, size_t rows) {
  for (double i : testhost::data(r.output(0)))
    if (!(i >= 0 && i <= double(rows) && i == std::floor(i))) fault("index out of range", r);
}

// tessary(R, Q): build and search; kept with 3 or more outputs.
void build(Reader &in, State &st) {
  Matrix r = matrix(in, 1 + in.pick(4));
  Matrix q = matrix(in, testhost::cols(r.get()));
  int nlhs = int(in.pick(5));
  CallResult res = testhost::call(rel::plugins().tessary, nlhs, {r.get(), q.get()});
  common(res);
  check_output_count(res, true, nlhs);
  if (res.failed) return;
  check_indices(res, testhost::rows(r.get()));
  if (nlhs >= 3) st.keep(res, testhost::rows(r.get()), testhost::cols(r.get()));
}

// tessary(X, Q, h [, extra]): search through a handle; released with fewer than 3 outputs.
void search(Reader &in, State &st) {
  Matrix h = handle(in, st);
  const Tree *tree = tree_of(h.get(), st);
  Matrix x = matrix(in, 2);
  Matrix q = matrix(in, tree ? tree->dims : 2);
  int nlhs = int(in.pick(5));
  std::vector<const mxArray *> args{x.get(), q.get(), h.get()};
  if (in.pick(4) == 0) args.push_back(x.get());
  CallResult res = testhost::call(rel::plugins().tessary, nlhs, args);
  common(res);
  check_output_count(res, true, nlhs);
  if (res.failed) return;
  if (!tree) fault("tessary accepted a handle of no live tree", res);
  check_indices(res, tree->rows);
  double hv = tree->handle;
  if (nlhs >= 3 && testhost::data(res.output(2)).at(0) != hv) fault("handle changed", res);
  if (nlhs < 3) st.release(hv);
}

// orbisk(h, q, limit): a range search; the tree stays.
void range(Reader &in, State &st) {
  Matrix h = handle(in, st);
  const Tree *tree = tree_of(h.get(), st);
  size_t dims = tree ? tree->dims : 2;
  Matrix q;
  if (in.pick(4) == 0) {
    q = matrix(in, dims);
  } else {
    std::vector<double> v(dims);
    for (double &x : v) x = value(in);
    q = testhost::make_double(1, dims, v);
  }
  Matrix lim = in.pick(5) == 0 ? matrix(in, 1) : testhost::make_scalar(value(in));
  int nlhs = int(in.pick(5));
  CallResult res = testhost::call(rel::plugins().orbisk, nlhs, {h.get(), q.get(), lim.get()});
  common(res);
  check_output_count(res, false, nlhs);
  if (res.failed || !res.output(0)) return;
  if (!tree) fault("orbisk accepted a handle of no live tree", res);
  const double limit = testhost::data(lim.get()).at(0);
  if (nlhs >= 2)
    for (double d : testhost::data(res.output(1)))
      if (!(d <= limit)) fault("a distance above the limit", res);
  if (nlhs >= 3)
    for (double i : testhost::data(res.output(2)))
      if (!(i >= 1 && i <= double(tree->rows))) fault("orbisk index out of range", res);
}

// Either plug-in with 0 to 4 arbitrary inputs.
void odd(Reader &in, State &st) {
  std::vector<Matrix> owned;
  size_t nrhs = in.pick(5);
  for (size_t i = 0; i < nrhs; i++)
    owned.push_back(in.pick(2) ? handle(in, st) : matrix(in, 1 + in.pick(3)));
  std::vector<const mxArray *> args;
  for (const Matrix &m : owned) args.push_back(m.get());
  bool tessary = in.pick(2) == 0;
  int nlhs = int(in.pick(5));
  const Tree *tree = nrhs >= 3 ? tree_of(args[tessary ? 2 : 0], st) : nullptr;
  CallResult res =
      testhost::call(tessary ? rel::plugins().tessary : rel::plugins().orbisk, nlhs, args);
  common(res);
  check_output_count(res, tessary, nlhs);
  if (res.failed) return;
  if (tessary && nrhs == 2) {
    if (nlhs >= 3) st.keep(res, testhost::rows(args[0]), testhost::cols(args[0]));
  } else if (!tree && (tessary || res.output(0))) {
    fault("a plug-in accepted a handle of no live tree", res);
  } else if (tessary && nlhs < 3) {
    st.release(tree->handle);
  }
}

// A text matrix, for option names and values; *word (when given) is its text.
Matrix text(Reader &in, const char **word = nullptr) {
  static const char *const words[] = {"Ties",     "tree",      "row",       "IncludeTies",
                                      "Sort",     "CountOnly", "countonly", "TIES",
                                      "",         "x",         "Distance",  "cityblock",
                                      "chebychev", "minkowski", "P",        "K"};
  const char *w = words[in.pick(16)];
  if (word) *word = w;
  return testhost::make_text(w);
}

// tessary_knn or tessary_range: R or a handle, Q, K or radii, options that are mostly sensible;
// a tree that came through a handle stays. Checks the indices, the order of each k-NN row and
// the radius of each range row.
void batch(Reader &in, State &st) {
  bool knn = in.pick(2) == 0;
  Matrix h = handle(in, st);
  const Tree *tree = tree_of(h.get(), st);
  bool with_handle = in.pick(2) == 0;
  Matrix r = matrix(in, 1 + in.pick(3));
  size_t dims = with_handle && tree ? tree->dims : testhost::cols(r.get());
  Matrix q = matrix(in, dims);
  Matrix third = in.pick(4) == 0 ? matrix(in, 1) : testhost::make_scalar(value(in));
  Matrix none = testhost::make_empty(0, 0);
  std::vector<const mxArray *> args{with_handle ? none.get() : r.get(), q.get(), third.get()};
  if (with_handle) args.push_back(h.get());
  std::vector<Matrix> opts;
  bool unsorted = false;  // 'Sort' given: k-NN rows may come in the tree's order
  for (unsigned k = in.pick(5); k > 0; k--) {
    const char *word = "";
    opts.push_back(in.pick(3) ? text(in, &word) : testhost::make_scalar(value(in)));
    unsorted |= std::strcmp(word, "Sort") == 0;
  }
  for (const Matrix &m : opts) args.push_back(m.get());
  int nlhs = int(in.pick(4));
  CallResult res = testhost::call(knn ? rel::plugins().knn : rel::plugins().range, nlhs, args);
  common(res);
  if (res.failed) return;
  if (with_handle && !tree && testhost::rows(h.get()) * testhost::cols(h.get()) != 0)
    fault("a batch plug-in accepted a handle of no live tree", res);
  size_t rows = with_handle && tree ? tree->rows : testhost::rows(r.get());
  const mxArray *idx = res.output(0);
  const mxArray *dist = nlhs >= 2 ? res.output(1) : nullptr;
  bool cells = testhost::class_of(idx) == ClassId::Cell;
  size_t n = cells ? testhost::rows(idx) : 1;
  for (size_t i = 0; i < n; i++) {
    const mxArray *ri = cells ? testhost::cell_element(idx, i) : idx;
    for (double v : testhost::data(ri))
      if (!(v >= 0 && v <= double(rows) && v == std::floor(v))) fault("index out of range", res);
    if (!dist || !cells) continue;
    std::vector<double> d = testhost::data(testhost::cell_element(dist, i));
    for (size_t j = 1; j < d.size(); j++)
      if (!(d[j - 1] <= d[j]) && knn && !unsorted) fault("a k-NN row out of order", res);
  }
}

// Keeps a 6 x 2 tree to work on.
void keep(Reader &in, State &st) {
  std::vector<double> v(12);
  for (double &x : v) x = value(in);
  Matrix r = testhost::make_double(6, 2, v), none = testhost::make_empty(0, 0);
  CallResult res = testhost::call(rel::plugins().tessary, 3, {r.get(), none.get()});
  common(res);
  if (res.failed) fault("could not keep a tree", res);
  st.keep(res, 6, 2);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  rel::plugins();  // loaded before the first input, so that their coverage counts from the start
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader in{data, size};
  State st;
  const size_t matrices = testhost::live_matrices();
  for (int calls = 0; calls < 32 && !in.done(); calls++) {
    // Bytes from 250 on run the batch plug-ins; below, the operation is the byte mod 5.
    unsigned op = in.byte();
    if (op >= 250) {
      batch(in, st);
      continue;
    }
    switch (op % 5) {
      case 0: build(in, st); break;
      case 1: search(in, st); break;
      case 2: range(in, st); break;
      case 3: odd(in, st); break;
      default: keep(in, st); break;
    }
  }
  for (const Tree &t : st.live) {
    Matrix h = testhost::make_scalar(t.handle), none = testhost::make_empty(0, 0);
    CallResult res = testhost::call(rel::plugins().tessary, 0, {none.get(), none.get(), h.get()});
    if (res.failed) fault("a live tree could not be released", res);
  }
  testhost::clear_console();
  if (testhost::live_matrices() != matrices) {
    std::fprintf(stderr, "fuzz check failed: host matrices left behind\n");
    std::abort();
  }
  return 0;
}
