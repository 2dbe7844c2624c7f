// A build whose construction scratch cannot be had, then the handle of a tree released just
// before: refused by both plug-ins, with nothing freed read on the way. The sanitized build runs
// it with allocations above a size limit failing (see CMakeLists.txt): the tree's own blocks fit
// under the limit, the construction's larger scratch does not.
#include <gtest/gtest.h>

#include <cmath>

#include "support.h"

namespace {

using testhost::CallResult;
using testhost::Matrix;

TEST(FailedBuild, ScratchFailsThenReleasedHandleIsRefused) {
  const rel::Plugins &p = rel::plugins();
  Matrix none = testhost::make_empty(0, 0), small = testhost::make_double(2, 1, {1, 2});
  CallResult kept = testhost::call(p.tessary, 3, {small.get(), none.get()});
  ASSERT_FALSE(kept.failed) << kept.error;
  double stale = testhost::data(kept.output(2))[0];
  Matrix handle = testhost::make_scalar(stale);
  ASSERT_FALSE(testhost::call(p.tessary, 0, {none.get(), none.get(), handle.get()}).failed);

  // 2^20 rows of 4 coordinates: 32 MB of points, of tree records and of coordinates, and a
  // construction scratch of 40 MB per copy of the records.
  const size_t rows = (size_t)1 << 20;
  Matrix big;
  {
    std::vector<double> v(rows * 4);
    for (size_t k = 0; k < v.size(); k++) v[k] = (double)((k * 2654435761u) % 1000003);
    big = testhost::make_double(rows, 4, v);
  }
  CallResult built = testhost::call(p.tessary, 2, {big.get(), none.get()});
  ASSERT_TRUE(built.failed) << "the build did not run out of memory: run with the size limit";
  EXPECT_EQ(built.error, "Not enough free memory to build k-D tree\n");
  EXPECT_EQ(built.console, "Error allocating memory for kD-Tree\n");

  Matrix point = testhost::make_double(1, 1, {1}), lim = testhost::make_scalar(5);
  EXPECT_EQ(testhost::call(p.orbisk, 1, {handle.get(), point.get(), lim.get()}).error,
            "First argument must be a valid pointer to a k-D tree\n");
  EXPECT_EQ(testhost::call(p.tessary, 1, {none.get(), point.get(), handle.get()}).error,
            "Third argument is not a valid pointer to a k-D tree\n");
  CallResult again = testhost::call(p.tessary, 3, {small.get(), none.get()});
  ASSERT_FALSE(again.failed) << again.error;
  double h = testhost::data(again.output(2))[0];
  EXPECT_NE(h, stale);
  Matrix again_handle = testhost::make_scalar(h);
  EXPECT_FALSE(testhost::call(p.tessary, 0, {none.get(), none.get(), again_handle.get()}).failed);
}

}  // namespace
