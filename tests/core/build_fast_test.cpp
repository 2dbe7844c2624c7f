// The fast construction (what build_kdtree runs) against the plain one (build_kdtree_core, the
// full quicksort at every node): record by record, the coordinate bits, the children's
// positions and the index array afterwards, on inputs that exercise each shortcut: distinct
// keys (selection), ties of every kind (the exact sort, its block partition, the equal-key
// order), sorted and grid-like runs (summary searches), distinct parents above tied children
// (the order restored from the parent's key), and the same tree for every thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>
#include <numeric>
#include <string>

#include "build_fast.h"
#include "support.h"

using namespace kdtest;

namespace {

// Inputs by kind; each draws from the generator so that a case can be repeated.
using Maker = std::function<Matrix(std::mt19937 &, int rows, int cols)>;

Matrix filled(int rows, int cols, const std::function<double(int r, int c)> &f) {
  Matrix m;
  m.rows = rows;
  m.cols = cols;
  m.data.resize((size_t)rows * cols);
  for (int c = 0; c < cols; c++)
    for (int r = 0; r < rows; r++) m.data[(size_t)r + (size_t)c * rows] = f(r, c);
  return m;
}

Matrix uniform(std::mt19937 &rng, int rows, int cols) { return random_matrix(rng, rows, cols, 0); }

// Integers in [0, values): ties everywhere.
Maker few_values(int values) {
  return [values](std::mt19937 &rng, int rows, int cols) {
    return random_matrix(rng, rows, cols, values);
  };
}

// Every coordinate in ascending (or descending) order, distinct.
Maker monotone(bool ascending) {
  return [ascending](std::mt19937 &rng, int rows, int cols) {
    std::uniform_real_distribution<double> jitter(0.0, 0.5);
    return filled(rows, cols, [&](int r, int) { return (ascending ? r : rows - r) + jitter(rng); });
  };
}

// Column 0 ascending in runs of equal keys, the others random: a sorted column with ties.
Matrix sorted_runs(std::mt19937 &rng, int rows, int cols) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  return filled(rows, cols, [&](int r, int c) { return c == 0 ? (double)(r / 37) : u(rng); });
}

// Column 0 non-decreasing, each key once or twice at random (repeats found by comparing
// neighbours: a repeat missed at either end of a pair shows); the others random.
Matrix sorted_pairs(std::mt19937 &rng, int rows, int cols) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> first(rows);
  for (int r = 0, key = 0; r < rows; r++) first[r] = r > 0 && rng() % 3 == 0 ? first[r - 1] : key++;
  return filled(rows, cols, [&](int r, int c) { return c == 0 ? first[r] : u(rng); });
}

// Column 0 ascending but for a pair of equal keys every 32 rows, the second at a multiple of 32:
// ranges of few flagged keys, compared exactly, whose one tie may be all there is.
Matrix sparse_sorted_pairs(std::mt19937 &rng, int rows, int cols) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  return filled(rows, cols, [&](int r, int c) {
    return c == 0 ? (double)(r - (r > 0 && r % 32 == 0)) : u(rng);
  });
}

// Descending runs of equal keys.
Matrix reverse_runs(std::mt19937 &rng, int rows, int cols) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  return filled(rows, cols,
                [&](int r, int c) { return c == 0 ? (double)((rows - r) / 23) : u(rng); });
}

// The points of an s x s (x s) grid in the column-major order a host's meshgrid gives: the first
// coordinate changes slowest.
Matrix grid(std::mt19937 &, int rows, int cols) {
  int side = (int)std::lround(std::pow((double)rows, 1.0 / cols));
  int n = 1;
  for (int c = 0; c < cols; c++) n *= side;
  return filled(n, cols, [&](int r, int c) {
    int stride = 1;
    for (int k = c + 1; k < cols; k++) stride *= side;
    return (double)(1 + (r / stride) % side);
  });
}

// `base` with its rows in random order.
Maker shuffled(Maker base) {
  return [base](std::mt19937 &rng, int rows, int cols) {
    Matrix m = base(rng, rows, cols);
    std::vector<int> order(m.rows);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    return filled(m.rows, cols, [&](int r, int c) { return m.at(order[r], c); });
  };
}

// `base` with every key halved: the same ties, but among keys that are not integers.
Maker halved(Maker base) {
  return [base](std::mt19937 &rng, int rows, int cols) {
    Matrix m = base(rng, rows, cols);
    for (double &x : m.data) x *= 0.5;
    return m;
  };
}

// Column 0 a sawtooth of period 100; the others random.
Matrix sawtooth(std::mt19937 &rng, int rows, int cols) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  return filled(rows, cols, [&](int r, int c) { return c == 0 ? (double)(r % 100) : u(rng); });
}

// Every row twice: the second half repeats the first.
Matrix duplicated_rows(std::mt19937 &rng, int rows, int cols) {
  Matrix half = random_matrix(rng, rows / 2, cols, 0);
  return filled(rows / 2 * 2, cols, [&](int r, int c) { return half.at(r % (rows / 2), c); });
}

// Distinct reals, but a few values repeated: ranges with no or few repeats among many keys.
Matrix few_repeats(std::mt19937 &rng, int rows, int cols) {
  Matrix m = random_matrix(rng, rows, cols, 0);
  for (int k = 0; k < 40; k++) {
    int c = (int)(rng() % cols), a = (int)(rng() % rows), b = (int)(rng() % rows);
    m.data[(size_t)b + (size_t)c * rows] = m.at(a, c);
  }
  return m;
}

// Distinct reals but for about one key in 32, which repeats another row's key: repeats in
// every part of the rows, too few for the keys to be taken as tied throughout.
Matrix scattered_repeats(std::mt19937 &rng, int rows, int cols) {
  Matrix m = random_matrix(rng, rows, cols, 0);
  for (int c = 0; c < cols; c++)
    for (int r = 0; r < rows; r++)
      if (rng() % 32 == 0) m.data[(size_t)r + (size_t)c * rows] = m.at((int)(rng() % rows), c);
  return m;
}

// Column 0 distinct (of both signs), column 1 tied: the children of distinct splits must sort
// exactly, in the order of their parent's key.
Matrix distinct_over_tied(std::mt19937 &rng, int rows, int cols) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  return filled(rows, cols, [&](int, int c) { return c == 1 ? (double)(rng() % 6) : u(rng); });
}

// Signed zeros and unit values: -0.0 and +0.0 compare equal and must tie.
Matrix signed_zeros(std::mt19937 &rng, int rows, int cols) {
  const double v[] = {-0.0, 0.0, 1.0, -1.0, 0.0, -0.0, 2.0};
  return filled(rows, cols, [&](int, int) { return v[rng() % 7]; });
}

// Reals with infinities of both signs sprinkled in.
Matrix infinities(std::mt19937 &rng, int rows, int cols) {
  Matrix m = random_matrix(rng, rows, cols, 0);
  for (double &x : m.data) {
    unsigned k = rng() % 40;
    if (k == 0) x = INFINITY;
    if (k == 1) x = -INFINITY;
  }
  return m;
}

// A time series t, sin(t / 100): column 0 sorted and distinct.
Matrix time_series(std::mt19937 &, int rows, int cols) {
  return filled(rows, cols, [](int r, int c) { return c == 0 ? r + 1.0 : std::sin((r + 1) / 100.0); });
}

// A time series whose second column holds, among its sines, distinct keys closer than a
// float's step: just above 1, and tiny negatives that round to zero.
Matrix time_series_close_keys(std::mt19937 &, int rows, int cols) {
  return filled(rows, cols, [](int r, int c) {
    if (c == 0) return r + 1.0;
    if (r % 3 == 0) return 1.0 + std::ldexp(r, -40);
    if (r % 3 == 1) return -(r + 1) * 1e-300;
    return std::sin((r + 1) / 100.0);
  });
}

// Column 0 ascending and widest, column 1 random but for zeros of both signs, its least: the
// search index cannot take its bounds from the rows, so the tree's records get coordinates
// after all.
Matrix ascending_beside_signed_zeros(std::mt19937 &rng, int rows, int cols) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  return filled(rows, cols, [&](int r, int c) {
    if (c == 0) return (double)r;
    return r % 7 == 0 ? (r % 2 ? -0.0 : 0.0) : u(rng);
  });
}

// `base` with column `column` strictly ascending in row order: rows split where they stand on
// it, and splits on the other columns keep their order.
Maker with_ascending(Maker base, int column) {
  return [=](std::mt19937 &rng, int rows, int cols) {
    Matrix m = base(rng, rows, cols);
    std::uniform_real_distribution<double> jitter(0.0, 0.5);
    for (int r = 0; r < rows; r++) m.data[(size_t)r + (size_t)column * rows] = r + jitter(rng);
    return m;
  };
}

// `base` with one row of column 0 repeating the row before it: ascending, but not strictly.
Maker with_repeat(Maker base) {
  return [=](std::mt19937 &rng, int rows, int cols) {
    Matrix m = base(rng, rows, cols);
    m.data[(size_t)rows / 2] = m.data[(size_t)rows / 2 - 1];
    return m;
  };
}

// Column 0 ascending through zero, -0.0 just before +0.0: the two compare equal.
Matrix ascending_signed_zeros(std::mt19937 &rng, int rows, int cols) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Matrix m = filled(rows, cols, [&](int r, int c) { return c == 0 ? r - rows / 2 : u(rng); });
  m.data[(size_t)rows / 2 - 1] = -0.0;
  return m;
}

// A few tight clusters, coordinates rounded so that clusters hold repeats.
Matrix clusters(std::mt19937 &rng, int rows, int cols) {
  std::normal_distribution<double> spread(0.0, 1e-3);
  std::vector<double> centre(8 * (size_t)cols);
  for (double &x : centre) x = (double)(rng() % 1000);
  return filled(rows, cols, [&](int r, int c) {
    return std::round((centre[(size_t)(r % 8) * cols + c] + spread(rng)) * 1e4) / 1e4;
  });
}

// Rows drawn from `points` distinct points, each row the whole point: ranges of one point below
// the top levels, in runs of every length.
Maker copies_of(int points) {
  return [points](std::mt19937 &rng, int rows, int cols) {
    Matrix p = random_matrix(rng, points, cols, 0);
    return filled(rows, cols, [&](int r, int c) {
      return p.at((int)((unsigned)r * 2654435761u % points), c);
    });
  };
}

// Copies of one point whose first coordinate is +0.0 or -0.0: equal keys, bits that differ.
Matrix zero_copies_of_both_signs(std::mt19937 &rng, int rows, int cols) {
  return filled(rows, cols, [&](int, int c) { return c == 0 ? (rng() % 2 ? -0.0 : 0.0) : 3.5; });
}

// Copies of one point with a stretch of rows ending in another: the check of a range of one
// point reads to its end.
Matrix copies_then_other(std::mt19937 &, int rows, int cols) {
  return filled(rows, cols,
                [&](int r, int c) { return r >= rows - 3 && c == cols - 1 ? 2.0 : 1.0; });
}

// NaN put into `base`: in a `fraction` of the rows (one row, in the middle, when that is less
// than one), NaN in coordinate `column`, in every coordinate (ALL), or in one coordinate of the
// row's own (ANY). Both signs, so that the bit comparison also sees the sign kept.
const int ALL = -1, ANY = -2;
Maker with_nan(Maker base, double fraction, int column) {
  return [=](std::mt19937 &rng, int rows, int cols) {
    Matrix m = base(rng, rows, cols);
    int count = (int)(fraction * rows);
    for (int k = 0; k < std::max(count, 1); k++) {
      int r = count < 1 ? rows / 2 : (int)(rng() % rows);
      int only = column == ANY ? (int)(rng() % cols) : column;
      for (int c = 0; c < cols; c++)
        if (only == ALL || c == only)
          m.data[(size_t)r + (size_t)c * rows] = std::copysign(NAN, k % 2 ? -1.0 : 1.0);
    }
    return m;
  };
}

// The plain build's records, coordinates and index array over rows 0..M-1.
struct Plain {
  std::vector<node> nodes;
  std::vector<double> values;
  std::vector<int> index;
};

Plain build_plain(const Matrix &m) {
  Plain p;
  p.nodes.resize(m.rows);
  p.values.resize((size_t)m.rows * m.cols);
  p.index.resize(m.rows);
  std::iota(p.index.begin(), p.index.end(), 0);
  build_kdtree_core(m.data.data(), m.rows, m.cols, p.index.data(), m.rows, 0, p.nodes.data(),
                    p.values.data());
  return p;
}

ptrdiff_t position(const node *n, const node *base) { return n ? n - base : -1; }

// The tree's coordinates record by record in pre-order, wherever the tree keeps them.
std::vector<double> preorder_coords(const tree *t, int dims) {
  std::vector<double> out;
  for (int k = 0; k < tree_count(t); k++)
    out.insert(out.end(), tree_point(t, k), tree_point(t, k) + dims);
  return out;
}

// Record k of `t` against record k of the plain build, for every k.
void expect_same_tree(const tree *t, const std::vector<int> &index, const Plain &p, int dims) {
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(tree_count(t), (int)p.nodes.size());
  const node *nodes = tree_nodes(t);
  const double *values = tree_preorder(t);  // null when the search index holds them
  ASSERT_EQ(t->root, nodes);
  for (size_t k = 0; k < p.nodes.size(); k++) {
    const node &a = nodes[k], &b = p.nodes[k];
    ASSERT_EQ(a.idx, b.idx) << "record " << k;
    ASSERT_EQ(a.dim, b.dim) << "record " << k;
    ASSERT_EQ(position(a.left, nodes), position(b.left, p.nodes.data())) << "record " << k;
    ASSERT_EQ(position(a.right, nodes), position(b.right, p.nodes.data())) << "record " << k;
    if (values != nullptr) {
      ASSERT_EQ(a.value, values + k * dims) << "record " << k;
    }
  }
  // Bits, not values: -0.0 and +0.0 must not trade places.
  std::vector<double> coords = preorder_coords(t, dims);
  ASSERT_EQ(coords.size(), p.values.size());
  ASSERT_EQ(std::memcmp(coords.data(), p.values.data(), p.values.size() * sizeof(double)), 0);
  ASSERT_EQ(index, p.index);
}

struct Case {
  const char *name;
  Maker make;
  int rows, cols;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name << " " << c.rows << "x" << c.cols; }

class FastBuild : public ::testing::TestWithParam<Case> {};

TEST_P(FastBuild, SameRecordsAndIndexAsThePlainBuild) {
  const Case &c = GetParam();
  std::mt19937 rng(7u * c.rows + c.cols);
  for (int trial = 0; trial < 2; trial++) {
    Matrix m = c.make(rng, c.rows, c.cols);
    std::vector<int> index;
    TreePtr t(build(m, &index));
    Plain p = build_plain(m);
    SCOPED_TRACE(testing::Message() << c.name << " " << m.rows << "x" << m.cols << " #" << trial);
    expect_same_tree(t.get(), index, p, m.cols);
    // Row order decides ties: the same points in reverse order give another tree, which must
    // again be the plain build's.
    Matrix r = m;
    for (int row = 0; row < m.rows; row++)
      for (int col = 0; col < m.cols; col++)
        r.data[(size_t)row + (size_t)col * m.rows] = m.at(m.rows - 1 - row, col);
    TreePtr tr(build(r, &index));
    expect_same_tree(tr.get(), index, build_plain(r), m.cols);
  }
}

// The plain build takes quadratic time on sorted keys; sizes keep it near a second under the
// sanitizers while every shortcut still runs (the exact sort switches to blocks at 256 entries,
// the one-pass split at 8192).
INSTANTIATE_TEST_SUITE_P(
    Construction, FastBuild,
    ::testing::Values(Case{"uniform", uniform, 30000, 3}, Case{"uniform", uniform, 5000, 1},
                      Case{"uniform", uniform, 30000, 2}, Case{"uniform", uniform, 12000, 10},
                      Case{"five_values", few_values(5), 30000, 2},
                      Case{"fifty_values", few_values(50), 40000, 3},
                      Case{"fifty_values", few_values(50), 3000, 2},
                      Case{"hundred_values", few_values(100), 30000, 1},
                      Case{"ten_values", few_values(10), 8000, 10},
                      Case{"all_equal", few_values(1), 20000, 2},
                      Case{"all_equal", few_values(1), 9000, 1},
                      Case{"copies_of_3", copies_of(3), 30000, 3},
                      Case{"copies_of_300", copies_of(300), 30000, 2},
                      Case{"copies_of_5000", copies_of(5000), 30000, 2},
                      Case{"zero_copies_of_both_signs", zero_copies_of_both_signs, 20000, 2},
                      Case{"copies_then_other", copies_then_other, 20000, 2},
                      Case{"copies_nan_rows", with_nan(copies_of(4), 0.01, ALL), 20000, 2},
                      Case{"ascending", monotone(true), 10000, 2},
                      Case{"descending", monotone(false), 10000, 2},
                      Case{"ascending", monotone(true), 6000, 1},
                      Case{"sorted_runs", sorted_runs, 12000, 2},
                      Case{"sorted_runs", sorted_runs, 12000, 1},
                      Case{"reverse_runs", reverse_runs, 12000, 2},
                      Case{"sorted_pairs", sorted_pairs, 12000, 2},
                      Case{"sparse_sorted_pairs", sparse_sorted_pairs, 12000, 3},
                      Case{"grid", grid, 22500, 2}, Case{"grid", grid, 27000, 3},
                      // Ties in short parts of integers, of other keys, and of both.
                      Case{"grid_shuffled", shuffled(grid), 22500, 2},
                      Case{"grid_halved_shuffled", shuffled(halved(grid)), 27000, 3},
                      Case{"copies_of_7500", copies_of(7500), 30000, 3},
                      Case{"sawtooth", sawtooth, 20000, 2}, Case{"sawtooth", sawtooth, 10000, 1},
                      Case{"duplicated_rows", duplicated_rows, 30000, 3},
                      // Tied ranges copied as records above 32768 rows and listed below.
                      Case{"duplicated_rows", duplicated_rows, 70000, 3},
                      Case{"hundred_values", few_values(100), 70000, 1},
                      Case{"few_repeats", few_repeats, 30000, 2},
                      Case{"scattered_repeats", scattered_repeats, 30000, 3},
                      Case{"distinct_over_tied", distinct_over_tied, 30000, 2},
                      Case{"signed_zeros", signed_zeros, 20000, 2},
                      Case{"signed_zeros", signed_zeros, 20000, 1},
                      Case{"reverse_runs", reverse_runs, 12000, 1},
                      Case{"infinities", infinities, 20000, 3},
                      Case{"time_series", time_series, 10000, 2},
                      // A column ascending in row order (each reversed into a descending one
                      // too): above the one-pass split's size and inside the listed ranges; with
                      // random, tied and NaN columns beside it, and broken by a repeat or NaN.
                      Case{"time_series", time_series, 17000, 2},
                      Case{"time_series", time_series, 3000, 2},
                      Case{"ascending", monotone(true), 3000, 3},
                      Case{"ascending_column_0", with_ascending(uniform, 0), 17000, 3},
                      Case{"ascending_column_1", with_ascending(uniform, 1), 30000, 2},
                      Case{"ascending_column_2", with_ascending(uniform, 2), 4000, 3},
                      Case{"ascending_over_ties", with_ascending(few_values(5), 0), 12000, 2},
                      Case{"ascending_beside_ties", with_ascending(few_values(3), 1), 20000, 3},
                      Case{"time_series_nan_in_t", with_nan(time_series, 0, 0), 3000, 2},
                      Case{"time_series_nan_beside", with_nan(time_series, 0.001, 1), 12000, 2},
                      Case{"time_series_repeat", with_repeat(time_series), 3000, 2},
                      Case{"time_series_close_keys", time_series_close_keys, 17000, 2},
                      Case{"time_series_close_keys", time_series_close_keys, 3000, 2},
                      Case{"ascending_signed_zeros", ascending_signed_zeros, 3000, 2},
                      Case{"ascending_beside_signed_zeros", ascending_beside_signed_zeros, 3000, 2},
                      Case{"clusters", clusters, 30000, 3},
                      // NaN compares false with everything: the exact sort must take the plain
                      // sort's steps on it, in every shortcut (sorted ranges, summaries, blocks,
                      // equal-key ranges, the order restored from a distinct parent).
                      Case{"ascending_one_nan_row", with_nan(monotone(true), 0, ALL), 12000, 1},
                      Case{"ascending_one_nan_row", with_nan(monotone(true), 0, ALL), 10000, 2},
                      Case{"descending_nan_rows", with_nan(monotone(false), 0.01, ALL), 10000, 2},
                      Case{"uniform_nan_rows", with_nan(uniform, 0.01, ALL), 30000, 3},
                      Case{"uniform_nan_in_column_1", with_nan(uniform, 0.02, 1), 30000, 2},
                      Case{"uniform_one_nan_in_column_0", with_nan(uniform, 0, 0), 20000, 2},
                      Case{"uniform_nan_anywhere", with_nan(uniform, 0.05, ANY), 20000, 3},
                      Case{"many_nan", with_nan(uniform, 0.6, ANY), 20000, 2},
                      Case{"all_nan", with_nan(uniform, 1.1, ALL), 20000, 2},
                      Case{"five_values_nan", with_nan(few_values(5), 0.05, ANY), 30000, 2},
                      Case{"one_value_nan", with_nan(few_values(1), 0.3, ANY), 20000, 2},
                      Case{"sorted_runs_nan", with_nan(sorted_runs, 0.002, 0), 12000, 2},
                      Case{"grid_nan", with_nan(grid, 0.001, ANY), 22500, 2},
                      Case{"signed_zeros_nan", with_nan(signed_zeros, 0.01, ANY), 20000, 1}),
    [](const ::testing::TestParamInfo<Case> &info) {
      return std::string(info.param.name) + "_" + std::to_string(info.param.rows) + "x" +
             std::to_string(info.param.cols);
    });

// Many small inputs of a few values each, drawn from sets that hold the edges of the exact
// sort's short integer keys: the 16-bit limits and the values just past them, -0.0 beside +0.0,
// halves among integers, infinities and NaN. Sorts of short parts then take the integer keys,
// fall back from them, or meet both in one range; rows in random order and in sorted runs.
TEST(FastBuild, ManySmallInputsOfFewValuesGiveThePlainTree) {
  const double sets[][8] = {
      {0, 1, 2, 3, 4, 5, 6, 7},
      {-32768, 32767, -32767, 32766, 0, -1, 1, 100},
      {32768, -32769, 32767, -32768, 0, 1, 2, 3},
      {0.5, 1, 2, 1.5, 3, -0.0, 0.0, 4},
      {NAN, 1, 2, 3, -NAN, 2, -0.0, 0.0},
      {1e300, -1e300, 1, 2, 3, INFINITY, -INFINITY, 0}};
  std::mt19937 rng(2024);
  for (int trial = 0; trial < 1500; trial++) {
    const double *set = sets[trial % 6];
    const int rows = 2 + (int)(rng() % 1500), cols = 1 + (int)(rng() % 3);
    const int values = 1 + (int)(rng() % 8), run = trial % 3 == 0 ? 1 + (int)(rng() % 40) : 0;
    Matrix m = filled(rows, cols, [&](int r, int c) {
      // In runs, column 0 climbs through the values; otherwise every key is drawn at random.
      int k = run > 0 && c == 0 ? (r / run) % values : (int)(rng() % values);
      return set[k];
    });
    SCOPED_TRACE(testing::Message() << "trial " << trial << ": " << rows << "x" << cols << ", "
                                    << values << " values of set " << trial % 6);
    std::vector<int> index;
    TreePtr t(build(m, &index));
    expect_same_tree(t.get(), index, build_plain(m), cols);
    if (HasFatalFailure()) return;
  }
}

// The median key of a range, as the order-keeping splits select it, on orders that steer a
// quickselect's pivots (sorted, reversed, organ pipe, sawtooth, smooth waves) and at the sizes
// where it changes method; the standard selection is the reference, and the keys stay as given.
TEST(FastBuild, KeySelectionMatchesTheStandardSelection) {
  std::mt19937 rng(5);
  const std::function<double(int k, int n)> orders[] = {
      [](int k, int) { return (double)k; },
      [](int k, int) { return -(double)k; },
      [](int k, int n) { return k < n / 2 ? 2.0 * k : 2.0 * (n - k) - 1; },
      [](int k, int) { return (k % 7) * 1000.0 + k; },
      [](int k, int) { return std::sin(k / 10.0) + k * 1e-9; },
      [&rng](int k, int) { return (double)(rng() % 1000000) * 1024 + k; }};
  for (int n : {2, 16, 17, 33, 100, 511, 512, 513, 5000}) {
    for (size_t o = 0; o < sizeof orders / sizeof orders[0]; o++) {
      std::vector<double> key(n);
      for (int k = 0; k < n; k++) key[k] = orders[o](k, n);
      for (int m : {0, n / 2, n - 1}) {
        std::vector<double> given = key, sorted = key, spare(n), spare2(n);
        std::nth_element(sorted.begin(), sorted.begin() + m, sorted.end());
        EXPECT_EQ(kdbuild::select_key(key.data(), n, m, spare.data(), spare2.data()), sorted[m])
            << "n " << n << ", order " << o << ", m " << m;
        EXPECT_EQ(key, given);
      }
    }
  }
}

// Large enough that every top level, and the exact sort's parts, run on several threads.
TEST(FastBuildThreads, SameTreeForEveryThreadCount) {
  std::mt19937 rng(99);
  const Case cases[] = {{"uniform", uniform, 36000, 3},
                        {"fifty_values", few_values(50), 36000, 2},
                        {"grid", grid, 36100, 2},
                        {"all_equal", few_values(1), 36000, 3},
                        {"copies_of_3", copies_of(3), 36000, 2},
                        {"distinct_over_tied", distinct_over_tied, 36000, 2},
                        {"sorted_runs", sorted_runs, 36000, 2},
                        // a non-decreasing column's repeats found on several threads (from
                        // 2 * 65536 rows; the plain build is quadratic on it)
                        {"sorted_pairs", sorted_pairs, 140000, 2},
                        {"time_series", time_series, 36000, 2},
                        {"uniform_nan_rows", with_nan(uniform, 0.01, ALL), 36000, 3},
                        {"ascending_one_nan_row", with_nan(monotone(true), 0, ALL), 36000, 1},
                        {"five_values_nan", with_nan(few_values(5), 0.05, ANY), 36000, 2}};
  for (const Case &c : cases) {
    Matrix m = c.make(rng, c.rows, c.cols);
    std::vector<int> index;
    Plain one;
    {
      ThreadsSetting single(1);
      TreePtr t(build(m, &index));
      ASSERT_NE(t, nullptr);
      one.nodes.assign(tree_nodes(t.get()), tree_nodes(t.get()) + tree_count(t.get()));
      one.values = preorder_coords(t.get(), m.cols);
      // Positions, not addresses, are compared: rebase the copy's pointers.
      for (node &n : one.nodes) {
        if (n.left) n.left = one.nodes.data() + (n.left - tree_nodes(t.get()));
        if (n.right) n.right = one.nodes.data() + (n.right - tree_nodes(t.get()));
      }
      one.index = index;
    }
    for (int threads : {2, 3, 8, 64}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
      ThreadsSetting setting(threads);
      TreePtr t(build(m, &index));
      expect_same_tree(t.get(), index, one, m.cols);
    }
  }
}

// Ranges long enough that the passes over all rows are cut into several pieces a thread and the
// one-pass split shares its passes and its copy among threads (more than 2 * 65536 rows): the
// plain build's tree for every thread count, on distinct, tied and NaN-holding keys, and on
// distinct keys with scattered repeats, which duplicate detection finds among few candidates on
// one thread and bucket by bucket on several.
TEST(FastBuildThreads, LongRangesSplitOnSeveralThreadsGiveThePlainTree) {
  std::mt19937 rng(5);
  const Case cases[] = {{"uniform", uniform, 140000, 3},
                        // 24-byte records, and a root split on four threads
                        {"uniform_2d", uniform, 300000, 2},
                        {"fifty_values", few_values(50), 140000, 2},
                        {"all_equal", few_values(1), 140000, 2},
                        {"copies_of_7", copies_of(7), 140000, 3},
                        {"scattered_repeats", scattered_repeats, 140000, 2},
                        // repeats found for some columns of a pass and not others
                        {"distinct_over_tied", distinct_over_tied, 140000, 3},
                        {"signed_zeros", signed_zeros, 140000, 2},
                        {"ascending_column_1", with_ascending(uniform, 1), 300000, 2},
                        {"uniform_nan_rows", with_nan(uniform, 0.01, ALL), 140000, 2}};
  for (const Case &c : cases) {
    Matrix m = c.make(rng, c.rows, c.cols);
    Plain p = build_plain(m);
    for (int threads : {1, 2, 5, 16}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
      ThreadsSetting setting(threads);
      std::vector<int> index;
      TreePtr t(build(m, &index));
      expect_same_tree(t.get(), index, p, m.cols);
    }
  }
}

// Splits that keep the rows' order list their sides on larger subtrees; a list's records lie
// anywhere in the range that went listed, so a later split of it (on tied keys here) must not
// move them into a neighbour's place, on one thread or many.
TEST(FastBuildThreads, OrderKeepingSplitsGiveThePlainTreeForEveryThreadCount) {
  std::mt19937 rng(17);
  const Case cases[] = {{"ascending_beside_distinct_and_tied", with_ascending(distinct_over_tied, 2),
                         30000, 3},
                        {"ascending_column_1", with_ascending(uniform, 1), 30000, 2},
                        {"time_series", time_series, 17000, 2}};
  for (const Case &c : cases) {
    Matrix m = c.make(rng, c.rows, c.cols);
    Plain p = build_plain(m);
    for (int threads : {1, 3, 16}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
      ThreadsSetting setting(threads);
      std::vector<int> index;
      TreePtr t(build(m, &index));
      expect_same_tree(t.get(), index, p, m.cols);
    }
  }
}

// A tree is marked as holding NaN (its searches then leave those rows out) wherever the one NaN
// lies; large trees are scanned in parts on several threads.
TEST(FastBuildThreads, OneNaNAnywhereMarksTheTree) {
  std::mt19937 rng(11);
  const int rows = 200000, cols = 3;
  ThreadsSetting setting(16);
  const struct {
    int row, col;
  } places[] = {{-1, 0}, {0, 0}, {rows / 2, 1}, {rows - 1, 2}, {rows - 1, 0}};
  for (auto place : places) {
    SCOPED_TRACE(testing::Message() << "NaN at row " << place.row << ", column " << place.col);
    Matrix m = uniform(rng, rows, cols);
    if (place.row >= 0) m.data[(size_t)place.row + (size_t)place.col * rows] = NAN;
    std::vector<int> index;
    TreePtr t(build(m, &index));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tree_has_nan(t.get()) != 0, place.row >= 0);
  }
}

// Construction bounds the columns and finds NaN and infinities as it reads the rows, for the
// tree's extent, its marks and the choice of a search index: each must be what the rows hold,
// on one point, on infinities and signed zeros, and on rows read in pieces by several threads.
TEST(FastBuildThreads, TreeMarksAndExtentAreThoseOfTheRows) {
  std::mt19937 rng(23);
  auto set = [](Matrix m, int r, int c, double v) {
    m.data[(size_t)r + (size_t)c * m.rows] = v;
    return m;
  };
  auto stretched = [](Matrix m, int c, double by) {
    for (int r = 0; r < m.rows; r++) m.data[(size_t)r + (size_t)c * m.rows] *= by;
    return m;
  };
  Matrix big = uniform(rng, 140000, 3);
  const struct {
    const char *what;
    Matrix m;
  } cases[] = {
      {"one row", from_rows({{0.5, -2, 7}})},
      {"one row of infinities", from_rows({{INFINITY, -INFINITY}})},
      {"copies of a point with -Inf", filled(40, 2, [](int, int c) { return c ? -INFINITY : 3.0; })},
      {"signed zeros", filled(300, 2, [](int r, int c) { return c == 0 && r % 2 ? -0.0 : c ? r : 0.0; })},
      {"uniform", uniform(rng, 300, 3)},
      {"stretched column", stretched(uniform(rng, 300, 3), 1, 100.0)},
      {"time series", time_series(rng, 300, 2)},
      {"ascending beside signed zeros", ascending_beside_signed_zeros(rng, 300, 2)},
      {"+Inf in a stretched column", set(stretched(uniform(rng, 300, 3), 1, 100.0), 17, 1, INFINITY)},
      {"-Inf beside even spreads", set(uniform(rng, 300, 3), 299, 2, -INFINITY)},
      {"NaN row", set(set(uniform(rng, 300, 2), 5, 0, NAN), 5, 1, NAN)},
      {"NaN beside +Inf", set(set(uniform(rng, 300, 2), 8, 0, NAN), 8, 1, INFINITY)},
      {"pieces, -Inf last", set(big, big.rows - 1, 2, -INFINITY)},
      {"pieces, +Inf first, stretched", set(stretched(big, 0, 50.0), 0, 0, INFINITY)},
      {"pieces, NaN in the middle", set(big, big.rows / 2, 1, NAN)},
  };
  ThreadsSetting setting(16);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Matrix &m = c.m;
    bool nan = false, inf = false;
    std::vector<double> lo(m.cols, INFINITY), hi(m.cols, -INFINITY), rows_first(m.data.size());
    for (int r = 0; r < m.rows; r++)
      for (int k = 0; k < m.cols; k++) {
        double v = m.at(r, k);
        rows_first[(size_t)r * m.cols + k] = v;
        nan |= std::isnan(v);
        inf |= std::isinf(v);
        if (!std::isnan(v)) lo[k] = std::min(lo[k], v), hi[k] = std::max(hi[k], v);
      }
    TreePtr t(build(m));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tree_has_nan(t.get()) != 0, nan);
    EXPECT_EQ(tree_has_infinite(t.get()) != 0, inf);
    EXPECT_EQ(tree_index(t.get()) != nullptr,
              index_pays(rows_first.data(), m.rows, m.cols, nan));
    const double *box = tree_extent(t.get());
    if (nan) {
      EXPECT_EQ(box, nullptr);
      continue;
    }
    ASSERT_NE(box, nullptr);
    for (int k = 0; k < m.cols; k++) {
      EXPECT_EQ(box[k], lo[k]) << "column " << k;  // -0.0 == 0.0: either zero bounds
      EXPECT_EQ(box[m.cols + k], hi[k]) << "column " << k;
    }
  }
}

// The sanitizer and Debug builds check the construction's preconditions: a range of no rows
// stops the build at its first line there. Elsewhere the checks compile to nothing.
TEST(FastBuildDeathTest, PreconditionsAreCheckedWhereAssertionsAreOn) {
#ifndef KD_ASSERTIONS
  GTEST_SKIP() << "assertions are off in this build";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  node slot;
  double value = 0.0, point = 1.0;
  int index = 0;
  EXPECT_DEATH(build_kdtree_fast(&point, 1, 1, &index, 0, 0, &slot, &value),
               "core invariant failed: count >= 1");
#endif
}

}  // namespace
