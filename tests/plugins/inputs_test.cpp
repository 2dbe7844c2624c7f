// Inputs that are not real full double matrices, and counts that do not fit the core's ints.
// Built twice: against the full host, which offers the class queries, every such input is
// refused with a message naming the argument; against the minimal host, which offers only the
// six basic operations, the same calls run and read the inputs as doubles (the host stores every
// element in at least 8 bytes, so that stays in bounds). Row counts are refused on both.
#include <climits>

#include "plugin_util.h"

namespace kdtest {
namespace {

using testhost::data;
using testhost::make_empty;
using testhost::make_scalar;

enum class Kind { Single, Int32, Logical, Char, Complex, Sparse };

struct KindName {
  Kind kind;
  const char *name;
};
const KindName KINDS[] = {{Kind::Single, "single"},   {Kind::Int32, "int32"},
                          {Kind::Logical, "logical"}, {Kind::Char, "char"},
                          {Kind::Complex, "complex"}, {Kind::Sparse, "sparse"}};

// m x n of the kind holding `values` (column-major). A complex matrix's real part and a sparse
// matrix with no zero hold exactly the values a double matrix would.
Matrix of_kind(Kind kind, size_t m, size_t n, const std::vector<double> &values) {
  switch (kind) {
    case Kind::Single: return testhost::make_of_class(ClassId::Single, m, n, values);
    case Kind::Int32: return testhost::make_of_class(ClassId::Int32, m, n, values);
    case Kind::Logical: return testhost::make_of_class(ClassId::Logical, m, n, values);
    case Kind::Char: return testhost::make_of_class(ClassId::Char, m, n, values);
    case Kind::Complex:
      return testhost::make_complex(m, n, values, std::vector<double>(values.size(), 0.5));
    case Kind::Sparse: return testhost::make_sparse(m, n, values);
  }
  return nullptr;
}
bool reads_as_double(Kind kind) { return kind == Kind::Complex || kind == Kind::Sparse; }

const char *const CLASS_MSG[2][3] = {
    {"Reference points (first argument) must be a real, full double matrix.",
     "Model points (second argument) must be a real, full double matrix.",
     "Third argument (tree handle) must be a real, full double matrix."},
    {"First argument (ROOT) must be a real, full double matrix.",
     "Second argument (QUERYPT) must be a real, full double matrix.",
     "Third argument (DISTLIM) must be a real, full double matrix."}};

#ifdef KD_MINIMAL_HOST
const bool HOST_HAS_CLASS_QUERIES = false;
#else
const bool HOST_HAS_CLASS_QUERIES = true;
#endif

// Each argument of each plug-in in turn given as each kind, the others valid.
TEST(InputClass, EveryArgumentOfBothPlugins) {
  const std::vector<double> ref_v = {1, 4, 7, 2, 5, 8, 3, 6, 9};  // 3 x 3, no zeros
  const std::vector<double> q_v = {1, 2, 3};                       // 1 x 3
  Matrix ref = testhost::make_double(3, 3, ref_v), q = testhost::make_double(1, 3, q_v);
  Matrix lim = make_scalar(5);
  KeptTree kept(ref);
  Matrix h = make_scalar(kept.handle);
  const int nlhs[2] = {2, 3};
  const testhost::Plugin *plugin[2] = {&tessary_plugin(), &orbisk_plugin()};
  // The plain double calls, to compare with.
  CallResult base[2] = {tessary(2, {ref.get(), q.get()}), orbisk(3, {h.get(), q.get(), lim.get()})};
  ASSERT_FALSE(base[0].failed || base[1].failed) << base[0].error << base[1].error;

  for (const KindName &k : KINDS) {
    for (int p = 0; p < 2; p++) {
      for (int arg = 0; arg < 3; arg++) {
        SCOPED_TRACE(std::string(p ? "orbisk" : "tessary") + " argument " +
                     std::to_string(arg + 1) + " as " + k.name);
        Matrix odd;
        Inputs in;
        // Integer classes cannot hold a handle's value; what they hold is refused (or read as
        // a meaningless double) either way.
        double handle_value = reads_as_double(k.kind) ? kept.handle : 7.0;
        if (p == 0) {
          if (arg == 0) odd = of_kind(k.kind, 3, 3, ref_v);
          if (arg == 1) odd = of_kind(k.kind, 1, 3, q_v);
          if (arg == 2) odd = of_kind(k.kind, 1, 1, {handle_value});
          in = {arg == 0 ? odd.get() : ref.get(), arg == 1 ? odd.get() : q.get()};
          if (arg == 2) in.push_back(odd.get());
        } else {
          if (arg == 0) odd = of_kind(k.kind, 1, 1, {handle_value});
          if (arg == 1) odd = of_kind(k.kind, 1, 3, q_v);
          if (arg == 2) odd = of_kind(k.kind, 1, 1, {5});
          in = {arg == 0 ? odd.get() : h.get(), arg == 1 ? odd.get() : q.get(),
                arg == 2 ? odd.get() : lim.get()};
        }
        // tessary with a handle and two outputs would release the tree; ask for the handle.
        int outs = p == 0 && arg == 2 ? 3 : nlhs[p];
        CallResult r = checked_call(*plugin[p], outs, in);
        if (HOST_HAS_CLASS_QUERIES) {
          EXPECT_EQ(r.error, CLASS_MSG[p][arg]);
          continue;
        }
        // Read as doubles: no class message; where the bytes are the values, the same answers.
        EXPECT_EQ(r.error.find("must be a real, full double matrix"), std::string::npos) << r.error;
        bool handle_arg = (p == 0 && arg == 2) || (p == 1 && arg == 0);
        if (!reads_as_double(k.kind)) {
          if (handle_arg) {
            EXPECT_EQ(r.error, p ? ORBISK_HANDLE_MSG : TESSARY_HANDLE_MSG);
          }
          continue;
        }
        ASSERT_FALSE(r.failed) << r.error;
        for (int slot = 0; slot < 2; slot++)
          EXPECT_EQ(data(r.output(slot)), data(base[p].output(slot)));
      }
    }
  }
}

// With a handle the reference matrix is not read at all, so its class does not matter.
TEST(InputClass, IgnoredReferenceIsNotChecked) {
  Matrix ref = testhost::make_double(2, 2, {0, 1, 0, 1}), q = testhost::make_double(1, 2, {1, 1});
  KeptTree kept(ref);
  Matrix h = make_scalar(kept.handle);
  for (const KindName &k : KINDS) {
    Matrix odd = of_kind(k.kind, 2, 2, {1, 2, 3, 4});
    CallResult r = tessary(3, {odd.get(), q.get(), h.get()});
    EXPECT_FALSE(r.failed) << k.name << ": " << r.error;
  }
}

// Counts of 2^31 and more are refused before anything is read: the matrices below claim those
// counts but hold no data, so reading them would fault.
TEST(InputSize, RowCountsBeyondInt) {
  const char *ref_msg =
      "Reference points (first argument) have too many rows or columns (at most 2147483647).";
  const char *model_msg = "Model points (second argument) have too many rows (at most 2147483647).";
  Matrix ref = from_rows({{0, 0, 0}, {1, 1, 1}});
  Matrix q = from_rows({{0, 0, 0}});
  KeptTree kept(ref);
  Matrix h = make_scalar(kept.handle), lim = make_scalar(1);
  std::vector<size_t> big = {size_t(INT_MAX) + 1, SIZE_MAX};
  if (sizeof(size_t) > 4) big.push_back(size_t(0x100000005ull));  // would narrow to 5 rows
  for (size_t count : big) {
    SCOPED_TRACE(std::to_string(count));
    Matrix tall = claimed_size(count, 3), wide = claimed_size(3, count);
    EXPECT_EQ(tessary(2, {tall.get(), q.get()}).error, ref_msg);
    EXPECT_EQ(tessary(2, {wide.get(), q.get()}).error, ref_msg);
    EXPECT_EQ(tessary(2, {ref.get(), tall.get()}).error, model_msg);
    EXPECT_EQ(tessary(3, {ref.get(), tall.get(), h.get()}).error, model_msg);
    EXPECT_EQ(orbisk(3, {h.get(), tall.get(), lim.get()}).error,
              "Only one search may be performed. QUERYPT must be 1xD array");
  }
}

}  // namespace
}  // namespace kdtest
