// Every message of both gateways and the order of their checks: each row gives inputs that break
// one or more rules, and the message of the first check in order must be the one raised. Rows
// that break two rules pin the order.
#include <malloc.h>

#include <functional>

#include "plugin_util.h"

namespace kdtest {
namespace {

using testhost::make_empty;
using testhost::make_empty_with_data;
using testhost::make_scalar;

// The T_ texts are expected from tessary and the O_ texts from orbisk. Messages are compared
// whole, so case and punctuation count.
const char *const T_NARGS = "Must have at least two input arrays.";
const char *const T_EMPTY = "You have to supply some reference points to build a k-D tree.";
const char *const T_DIMS = "Reference and Model Vectors must be of the same dimension";
// The line break at the end is part of the expected text; this is the one message here that has
// it.
const char *const O_NARGS = "Must have at least 3 inputs (ROOT, QUERYPT, DISTLIM).\n";
const char *const O_ROWS = "Only one search may be performed. QUERYPT must be 1xD array";
const char *const O_LIMIT = "Distance limit (DISTLIM) must be a scalar value >= 0.";

// The width of the tree comes first and that of the query second. A query of 4 columns against the
// 3-column tree gives "(3) and queried point (4)".
std::string o_dims(int tree, int query) {
  return "The dimension of the k-D tree (" + std::to_string(tree) + ") and queried point (" +
         std::to_string(query) + ") do not match";
}

// Inputs of one row, made against a live tree of 3 dimensions whose handle is `h`.
using Maker = std::function<std::vector<Matrix>(double h)>;

// The inputs are given as a function because a row may need the handle of a live tree, which
// exists only once run_table has kept one. The arrays are then made afresh for each row.
struct Case {
  const char *name;
  Maker inputs;
  std::string message;
};

// The later checks rely on this shape: 3 columns is the width in the o_dims messages, and 4 rows
// is the count a search that takes in everything must return.
Matrix ref3() { return from_rows({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {0, 0, 1}}); }
Matrix q3() { return from_rows({{1, 1, 1}, {5, 5, 5}}); }
Matrix p3() { return from_rows({{1, 1, 1}}); }
Matrix rows_by(size_t m, size_t d) { return testhost::make_double(m, d, std::vector<double>(m * d, 1.0)); }

// Gathers the matrices of a row by moving them in, where a braced list of vector elements would
// copy them. Without arguments the fold does nothing and the vector stays empty, which is how a
// row says "no inputs".
template <typename... M>
std::vector<Matrix> list(M... m) {
  std::vector<Matrix> v;
  (v.push_back(std::move(m)), ...);
  return v;
}

// Keeps one tree for the whole table, makes each call with that row's inputs and compares the
// message. At the end it searches the tree once more, which shows that it outlived all the refused
// calls.
void run_table(const testhost::Plugin &plugin, int nlhs, const std::vector<Case> &cases) {
  Matrix tree_points = ref3();
  KeptTree kept(tree_points);
  // Without a live tree the rows that use its handle would stop at the handle check and report the
  // wrong message, so the table is not run at all.
  ASSERT_NE(kept.handle, 0.0);
  for (const Case &c : cases) {
    // The vector owns the arrays and the call gets bare pointers to them, so it must live until
    // the call has returned.
    std::vector<Matrix> owned = c.inputs(kept.handle);
    Inputs in;
    for (const Matrix &m : owned) in.push_back(m.get());
    CallResult r = checked_call(plugin, nlhs, in);
    // These checks do not stop the loop, so one wrong message does not hide the rows after it. The
    // name tells which row failed.
    EXPECT_TRUE(r.failed) << c.name;
    EXPECT_EQ(r.error, c.message) << c.name;
  }
  // No failed call took the tree with it.
  Matrix q = p3(), lim = make_scalar(100.0), h = make_scalar(kept.handle);
  // A limit of 100 reaches all the points: the farthest from (1, 1, 1) is (7, 8, 9), at the root
  // of 36 + 49 + 64, about 12.2. All 4 rows must come back.
  CallResult alive = orbisk(3, {h.get(), q.get(), lim.get()});
  EXPECT_FALSE(alive.failed) << alive.error;
  EXPECT_EQ(testhost::rows(alive.output(0)), 4u);
}

// The order pinned is the count of inputs, the handle, the reference, then the width of the model.
// An empty reference with a model of 5 columns breaks the last two and must give T_EMPTY. With a
// live handle the reference check drops out, so an empty reference and a model of 2 columns give
// T_DIMS.
TEST(TessaryMessages, EveryCheckInOrder) {
  std::vector<Case> cases = {
      {"no inputs", [](double) { return list(); }, T_NARGS},
      {"one input", [](double) { return list(ref3()); }, T_NARGS},
      {"one input of another class comes before its class check",
       [](double) { return list(testhost::make_of_class(ClassId::Int32, 2, 2)); }, T_NARGS},
      {"handle without data", [](double) { return list(ref3(), q3(), make_empty(0, 0)); },
       TESSARY_HANDLE_MSG},
      {"handle with data but no element",
       [](double) { return list(ref3(), q3(), make_empty_with_data(1, 0)); }, TESSARY_HANDLE_MSG},
      {"handle 0", [](double) { return list(ref3(), q3(), make_scalar(0.0)); }, TESSARY_HANDLE_MSG},
      {"handle 0.5", [](double) { return list(ref3(), q3(), make_scalar(0.5)); },
       TESSARY_HANDLE_MSG},
      {"handle -0.9", [](double) { return list(ref3(), q3(), make_scalar(-0.9)); },
       TESSARY_HANDLE_MSG},
      {"handle check before the reference check",
       [](double) { return list(make_empty(0, 0), q3(), make_scalar(0.0)); }, TESSARY_HANDLE_MSG},
      {"handle check before the dimension check",
       [](double) { return list(ref3(), rows_by(2, 5), make_scalar(0.0)); }, TESSARY_HANDLE_MSG},
      {"empty reference without data", [](double) { return list(make_empty(0, 0), q3()); },
       T_EMPTY},
      {"0 x 3 reference with data", [](double) { return list(make_empty_with_data(0, 3), q3()); },
       T_EMPTY},
      {"4 x 0 reference with data", [](double) { return list(make_empty_with_data(4, 0), q3()); },
       T_EMPTY},
      {"reference check before the dimension check",
       [](double) { return list(make_empty(0, 3), rows_by(2, 5)); }, T_EMPTY},
      {"model of other width", [](double) { return list(ref3(), rows_by(2, 2)); }, T_DIMS},
      {"0 x 2 model with data", [](double) { return list(ref3(), make_empty_with_data(0, 2)); },
       T_DIMS},
      {"3 x 0 model with data", [](double) { return list(ref3(), make_empty_with_data(3, 0)); },
       T_DIMS},
      {"model with rows but no data", [](double) { return list(ref3(), claimed_size(2, 3)); },
       T_DIMS},
      {"model of other width against a handle",
       [](double h) { return list(ref3(), rows_by(1, 4), make_scalar(h)); }, T_DIMS},
      {"the reference is ignored with a handle, even one that could not be searched",
       [](double h) { return list(make_empty(0, 0), rows_by(1, 2), make_scalar(h)); }, T_DIMS},
  };
  run_table(tessary_plugin(), 2, cases);
}

// The order pinned is the count of inputs, ROOT, the width of the query, its number of rows, then
// the limit. A 2 x 4 query breaks width and rows and must report the width. A 0 x 3 query with
// data passes both, so its limit of -1 is what gets reported. The limit -4.9e-324 is the negative
// double closest to 0 and must still count as negative.
TEST(OrbiskMessages, EveryCheckInOrder) {
  std::vector<Case> cases = {
      {"no inputs", [](double) { return list(); }, O_NARGS},
      {"one input", [](double h) { return list(make_scalar(h)); }, O_NARGS},
      {"two inputs", [](double h) { return list(make_scalar(h), p3()); }, O_NARGS},
      {"input count before class",
       [](double) { return list(testhost::make_of_class(ClassId::Single, 1, 1)); }, O_NARGS},
      {"ROOT without data", [](double) { return list(make_empty(0, 0), p3(), make_scalar(1)); },
       ORBISK_HANDLE_MSG},
      {"ROOT with data but no element",
       [](double) { return list(make_empty_with_data(0, 1), p3(), make_scalar(1)); },
       ORBISK_HANDLE_MSG},
      {"ROOT 0", [](double) { return list(make_scalar(0), p3(), make_scalar(1)); },
       ORBISK_HANDLE_MSG},
      {"ROOT 0.5", [](double) { return list(make_scalar(0.5), p3(), make_scalar(1)); },
       ORBISK_HANDLE_MSG},
      {"ROOT -0.9", [](double) { return list(make_scalar(-0.9), p3(), make_scalar(1)); },
       ORBISK_HANDLE_MSG},
      {"ROOT before every later check",
       [](double) { return list(make_scalar(0), rows_by(2, 4), make_scalar(-1)); },
       ORBISK_HANDLE_MSG},
      {"0 x 0 query", [](double h) { return list(make_scalar(h), make_empty(0, 0), make_scalar(1)); },
       o_dims(3, 0)},
      {"2 x 4 query: dimension before rows",
       [](double h) { return list(make_scalar(h), rows_by(2, 4), make_scalar(1)); }, o_dims(3, 4)},
      {"dimension before the limit",
       [](double h) { return list(make_scalar(h), rows_by(1, 2), make_scalar(-1)); }, o_dims(3, 2)},
      {"2 x 3 query", [](double h) { return list(make_scalar(h), rows_by(2, 3), make_scalar(1)); },
       O_ROWS},
      {"rows before the limit",
       [](double h) { return list(make_scalar(h), rows_by(5, 3), make_empty(0, 0)); }, O_ROWS},
      {"1 x 3 query that claims no data",
       [](double h) { return list(make_scalar(h), claimed_size(1, 3), make_scalar(1)); }, O_ROWS},
      {"empty limit", [](double h) { return list(make_scalar(h), p3(), make_empty(0, 0)); },
       O_LIMIT},
      {"1 x 1 limit without data",
       [](double h) { return list(make_scalar(h), p3(), claimed_size(1, 1)); }, O_LIMIT},
      {"1 x 2 limit", [](double h) { return list(make_scalar(h), p3(), rows_by(1, 2)); }, O_LIMIT},
      {"2 x 1 limit", [](double h) { return list(make_scalar(h), p3(), rows_by(2, 1)); }, O_LIMIT},
      {"limit -1", [](double h) { return list(make_scalar(h), p3(), make_scalar(-1)); }, O_LIMIT},
      {"limit -Inf",
       [](double h) { return list(make_scalar(h), p3(), make_scalar(-INFINITY)); }, O_LIMIT},
      {"smallest negative limit",
       [](double h) { return list(make_scalar(h), p3(), make_scalar(-4.9e-324)); }, O_LIMIT},
      {"0 x 3 query still checks the limit",
       [](double h) { return list(make_scalar(h), make_empty_with_data(0, 3), make_scalar(-1)); },
       O_LIMIT},
  };
  run_table(orbisk_plugin(), 3, cases);
}

// Bytes in use on the C library's heap; Windows' heap gives no such figure (0 there).
size_t heap_in_use() {
#ifdef _WIN32
  // Both readings are then 0, so the comparison of the heap below holds without measuring
  // anything.
  return 0;
#else
  // The fields of mallinfo2 are size_t, where the int fields of mallinfo would wrap on a large
  // heap.
  return mallinfo2().uordblks;
#endif
}

// More outputs than a plug-in has are refused before any other check, and before anything is
// built: a tree built for such a call would never reach the user, and its memory would stay
// taken until the host exits. A tree given through its handle stays alive.
TEST(Messages, MoreThanThreeOutputsRefusedFirst) {
  const std::string T_OUTPUTS = "tessary returns at most three outputs (IDX, DIST, handle).";
  const std::string O_OUTPUTS = "orbisk returns at most three outputs (P, DIST, IDX).";
  // Makes the tree large enough that one left behind stands out from the small allocations of a
  // call.
  Matrix big = testhost::make_double(20000, 3, std::vector<double>(60000, 0.5));
  // The model has no rows but the right width, so a call with big and this one breaks no rule
  // except the number of outputs. Without that check it would go on to build the tree.
  Matrix none = make_empty(0, 3), q = p3(), lim = make_scalar(100), bad = make_scalar(0.5);
  Matrix ref = ref3();
  KeptTree kept(ref);
  Matrix h = make_scalar(kept.handle);
  // Read after all the inputs and the kept tree have been made, so that a rise comes from the
  // calls below.
  const size_t heap_before = heap_in_use();
  for (int nlhs : {4, 5, 9}) {
    SCOPED_TRACE(nlhs);
    EXPECT_EQ(tessary(nlhs, {big.get(), none.get()}).error, T_OUTPUTS);
    // No inputs at all breaks the rule on their count too, and the message about the outputs must
    // still win. The next call does the same with a bad handle.
    EXPECT_EQ(tessary(nlhs, {}).error, T_OUTPUTS);
    EXPECT_EQ(tessary(nlhs, {ref.get(), q.get(), bad.get()}).error, T_OUTPUTS);
    EXPECT_EQ(tessary(nlhs, {none.get(), q.get(), h.get()}).error, T_OUTPUTS);
    EXPECT_EQ(orbisk(nlhs, {h.get(), q.get(), lim.get()}).error, O_OUTPUTS);
    EXPECT_EQ(orbisk(nlhs, {}).error, O_OUTPUTS);
    EXPECT_EQ(orbisk(nlhs, {bad.get(), q.get(), lim.get()}).error, O_OUTPUTS);
  }
  // Each tree over `big` would hold about a megabyte.
  EXPECT_LT(heap_in_use(), heap_before + 100000) << "memory was kept by refused calls";
  CallResult alive = orbisk(3, {h.get(), q.get(), lim.get()});
  EXPECT_FALSE(alive.failed) << alive.error;
  EXPECT_EQ(testhost::rows(alive.output(0)), 4u);
}

// Inputs after the third are never read, whatever they are.
TEST(Messages, InputsAfterTheThirdAreIgnored) {
  // No reference point lies at (1, 1, 1), so a limit of 0 is a valid search that may find nothing.
  // The test asks for success and not for hits.
  Matrix ref = ref3(), q = p3(), lim = make_scalar(0.0);
  Matrix odd = testhost::make_of_class(ClassId::Char, 2, 2);
  Matrix none = make_empty(0, 0);
  KeptTree kept(ref);
  Matrix h = make_scalar(kept.handle);
  CallResult t = tessary(3, {ref.get(), q.get(), h.get(), odd.get(), none.get()});
  ASSERT_FALSE(t.failed) << t.error;
  // The third output repeats the handle that was passed in. No second tree is kept by this call,
  // so there is none to release besides the one that kept owns.
  EXPECT_EQ(testhost::data(t.output(2))[0], kept.handle);
  CallResult o = orbisk(3, {h.get(), q.get(), lim.get(), odd.get(), none.get()});
  EXPECT_FALSE(o.failed) << o.error;
}

}  // namespace
}  // namespace kdtest
