// Records: calcdistance, the console dump, and tree handles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "platform.h"
#include "support.h"
#include "testhost.h"

using namespace kdtest;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

struct DistanceCase {
  std::vector<double> a, b;
  double expect;  // NaN: the result must be NaN
};

TEST(Calcdistance, Cases) {
  const DistanceCase cases[] = {
      {{0, 0}, {3, 4}, 5.0},
      {{3, 4}, {0, 0}, 5.0},
      {{1.5, -2, 7}, {1.5, -2, 7}, 0.0},
      {{}, {}, 0.0},
      {{1, NAN}, {1, 2}, NAN},
      {{kInf}, {0}, kInf},
      {{kInf}, {kInf}, NAN},
      // Each step rounds to double: 0.1 - 0.3 and its square are not the decimal values.
      {{0.1}, {0.3}, std::sqrt((0.1 - 0.3) * (0.1 - 0.3))},
  };
  for (const DistanceCase &c : cases) {
    double got = calcdistance(c.a.data(), c.b.data(), (int)c.a.size());
    if (std::isnan(c.expect)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_EQ(got, c.expect);
      EXPECT_FALSE(std::signbit(got));
    }
  }
  double a[] = {1, 2};
  EXPECT_EQ(calcdistance(a, a, -3), 0.0);
}

// The sum runs in coordinate order from +0.0: sixteen ones first and then 2^54 give 2^54 + 16
// exactly, while adding the ones after 2^54 would lose each of them to rounding.
TEST(Calcdistance, SumsInCoordinateOrder) {
  std::vector<double> a(17, 1.0), b(17, 0.0);
  a[16] = 134217728.0;  // 2^27
  double got = calcdistance(a.data(), b.data(), 17);
  EXPECT_EQ(got, std::sqrt(18014398509481984.0 + 16.0));
  EXPECT_NE(got, 134217728.0);
}

// --- display_tree --------------------------------------------------------------------------------

std::string dump(const node *n, int dims) {
  testhost::CallResult r = testhost::run_in_host([&] { display_tree(n, dims); });
  EXPECT_FALSE(r.failed) << r.error;
  return r.console;
}

TEST(DisplayTree, TwoPoints) {
  TreePtr t(build(from_rows({{1, 2}, {3, 4}})));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(dump(t->root, 2),
            "Node: (dim = 0) (idx= 1) (value = 3.000000\t4.000000\t)\n"
            "Going left\n"
            "Node: (dim = 1) (idx= 0) (value = 1.000000\t2.000000\t)\n"
            "Left is (null)\n"
            "Right is (null)\n"
            "Right is (null)\n");
}

TEST(DisplayTree, SingleLeaf) {
  TreePtr t(build(from_rows({{-0.5, 1234.5678, 2e-7}})));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(dump(t->root, 3),
            "Node: (dim = 0) (idx= 0) (value = -0.500000\t1234.567800\t0.000000\t)\n"
            "Left is (null)\n"
            "Right is (null)\n");
}

TEST(DisplayTree, BothChildrenPreOrder) {
  TreePtr t(build(from_rows({{5}, {3}, {5}, {1}})));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(dump(t->root, 1),
            "Node: (dim = 0) (idx= 2) (value = 5.000000\t)\n"
            "Going left\n"
            "Node: (dim = 0) (idx= 1) (value = 3.000000\t)\n"
            "Going left\n"
            "Node: (dim = 0) (idx= 3) (value = 1.000000\t)\n"
            "Left is (null)\n"
            "Right is (null)\n"
            "Right is (null)\n"
            "Going right\n"
            "Node: (dim = 0) (idx= 0) (value = 5.000000\t)\n"
            "Left is (null)\n"
            "Right is (null)\n");
}

// --- handles -------------------------------------------------------------------------------------

TEST(Handle, RoundTripOfALiveTree) {
  TreePtr t(build(from_rows({{1, 2}, {3, 4}, {5, 6}})));
  TreePtr u(build(from_rows({{1, 2}})));
  ASSERT_TRUE(t && u);
  double h = tree_to_handle(t.get());
  EXPECT_EQ(h, std::trunc(h));
  EXPECT_NE(h, 0.0);
  EXPECT_EQ(handle_decode_as<intptr_t>(h), (uintptr_t)t.get());
  EXPECT_EQ(tree_from_handle(h), t.get());
  EXPECT_EQ(tree_from_handle(tree_to_handle(u.get())), u.get());
}

// The pointer-width conversions at both widths, for addresses of either sign.
TEST(Handle, EncodingAtBothWidths) {
  struct Case {
    uint32_t address;
    double handle32;
  };
  const Case cases32[] = {
      {0x00001000u, 4096.0},
      {0x7FFFFFF0u, 2147483632.0},
      {0x80000000u, -2147483648.0},
      {0xF7A01008u, -140505080.0},
      {0xFFFFFFF0u, -16.0},
  };
  for (const Case &c : cases32) {
    double h = handle_encode_as<int32_t>(c.address);
    EXPECT_EQ(h, c.handle32) << std::hex << c.address;
    EXPECT_EQ(handle_decode_as<int32_t>(h), (uintptr_t)c.address) << std::hex << c.address;
  }
  if (sizeof(intptr_t) == 8) {
    const uint64_t a = 0x00007F12345678F0ull;  // a typical 64-bit heap address, below 2^53
    double h = handle_encode_as<int64_t>((uintptr_t)a);
    EXPECT_EQ(h, (double)a);
    EXPECT_EQ(handle_decode_as<int64_t>(h), (uintptr_t)a);
  }
}

// Truncation toward zero: everything strictly between -1 and 1 is no tree.
TEST(Handle, DecodingTruncatesTowardZero) {
  for (double h : {0.0, -0.0, 0.5, -0.9, 0.999999})
    EXPECT_EQ(handle_decode_as<intptr_t>(h), (uintptr_t)0) << h;
  EXPECT_EQ(handle_decode_as<int32_t>(-16.7), (uintptr_t)0xFFFFFFF0u);
}

TEST(Handle, TreeFromHandleRejectsWhatIsNoLiveTree) {
  TreePtr live(build(from_rows({{1, 2}, {3, 4}})));
  ASSERT_NE(live, nullptr);
  const double h = tree_to_handle(live.get());
  const double pointer_range = std::ldexp(1.0, (int)(sizeof(intptr_t) * 8 - 1));
  const double rejected[] = {0.0,  0.5,   -0.9,           NAN,           kInf,      -kInf,
                             1.5,  h + 0.5, h - 0.25,      h + 8,         h - 8,     -h,
                             1e300, -1e300, pointer_range, -pointer_range * 2};
  for (double x : rejected) EXPECT_EQ(tree_from_handle(x), nullptr) << x;
  EXPECT_EQ(tree_from_handle(h), live.get());
}

TEST(Handle, ReleasedTreeIsRejected) {
  tree *t = build(from_rows({{1, 2}, {3, 4}}));
  ASSERT_NE(t, nullptr);
  double h = tree_to_handle(t);
  ASSERT_EQ(tree_from_handle(h), t);
  release_tree(t);
  EXPECT_EQ(tree_from_handle(h), nullptr);
}

// A heap block that begins like a tree record (a copy of the record's fields) but was never made
// by construction.
TEST(Handle, OtherHeapBlocksAreRejected) {
  TreePtr live(build(from_rows({{1, 2}, {3, 4}})));
  ASSERT_NE(live, nullptr);
  const size_t size = 256;
  unsigned char *block = (unsigned char *)malloc(size);
  ASSERT_NE(block, nullptr);
  std::mt19937 rng(3);
  for (size_t k = 0; k < size; k++) block[k] = (unsigned char)rng();
  EXPECT_EQ(tree_from_handle(handle_encode_as<intptr_t>((uintptr_t)block)), nullptr);
  memcpy(block, live.get(), sizeof(tree));
  EXPECT_EQ(tree_from_handle(handle_encode_as<intptr_t>((uintptr_t)block)), nullptr);
  free(block);
}

TEST(Handle, UnmappedAndUnreadableAddressesAreRejected) {
  size_t page = page_bytes();
  char *base = (char *)reserve_address_range(page * 2);
  ASSERT_NE(base, nullptr);
  // Second page unreadable: a record straddling into it must not be read.
  ASSERT_TRUE(commit_address_range(base, page));
  EXPECT_EQ(tree_from_handle(handle_encode_as<intptr_t>((uintptr_t)(base + page))), nullptr);
  EXPECT_EQ(tree_from_handle(handle_encode_as<intptr_t>((uintptr_t)(base + page - 16))),
            nullptr);
  // Readable zeros hold no seal.
  EXPECT_EQ(tree_from_handle(handle_encode_as<intptr_t>((uintptr_t)base)), nullptr);
  EXPECT_EQ(tree_from_handle(4096.0), nullptr);
}

// The sanitizer and Debug builds check the handles' preconditions: releasing a released tree
// (which would queue its record twice) and decoding a number outside the width's range stop at
// the check. Elsewhere the checks compile to nothing.
TEST(HandleDeathTest, PreconditionsAreCheckedWhereAssertionsAreOn) {
#ifndef KD_ASSERTIONS
  GTEST_SKIP() << "assertions are off in this build";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tree *t = build(from_rows({{1, 2}, {3, 4}}));
  ASSERT_NE(t, nullptr);
  release_tree(t);
  EXPECT_DEATH(release_tree(t), "core invariant failed: b->seal");
  EXPECT_DEATH(handle_decode_as<int32_t>(4294967296.0), "core invariant failed: h >=");
  EXPECT_DEATH(handle_decode_as<int32_t>(-2147483649.0), "core invariant failed: h >=");
#endif
}

}  // namespace
