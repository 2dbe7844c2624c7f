/*
 * Fills matrices with the kind of values a Shape asks for and builds query rows to run against
 * them. shaped_matrix starts from a random fill, then keeps, reorders, rescales or overwrites it;
 * queries_for measures the finite range of such a matrix and mixes four kinds of row around it.
 * Both draw from the caller's generator, so repeating a case needs the same seed and the same
 * order of calls.
 */
#include "search_inputs.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace kdtest {

const char *shape_name(Shape s) {
  switch (s) {
    case Shape::Random: return "random";
    case Shape::TieHeavy: return "tie-heavy";
    case Shape::AllEqual: return "all-equal";
    case Shape::Sorted: return "sorted";
    case Shape::ReverseSorted: return "reverse-sorted";
    case Shape::Grid: return "grid";
    case Shape::Sawtooth: return "sawtooth";
    case Shape::Infinite: return "infinite";
    case Shape::SignedZero: return "signed-zero";
    case Shape::Tiny: return "tiny";
    case Shape::Huge: return "huge";
    case Shape::LastBit: return "last-bit";
    case Shape::TimeSeries: return "time-series";
  }
  return "?";
}

namespace {

double &cell(Matrix &m, int r, int c) { return m.data[(size_t)r + (size_t)c * m.rows]; }

// Smallest g with g^cols >= rows: the side of a grid holding `rows` points.
int grid_side(int rows, int cols) {
  // For 10 rows in 2 columns the cell counts run 1, 4, 9, 16, so the side is 4. More than one row
  // needs cols >= 1: g^0 stays 1 and the loop would not end.
  int g = 1;
  for (;;) {
    double cells = std::pow((double)g, cols);
    if (cells >= rows) return g;
    g++;
  }
}

}  // namespace

Matrix shaped_matrix(Shape s, int rows, int cols, std::mt19937 &rng) {
  const double inf = std::numeric_limits<double>::infinity();
  std::uniform_real_distribution<double> real(-10.0, 10.0);
  std::uniform_int_distribution<int> small(0, 3);
  Matrix m = random_matrix(rng, rows, cols, s == Shape::TieHeavy ? 3 : 0);
  switch (s) {
    case Shape::Random:
    case Shape::TieHeavy:
      break;
    case Shape::AllEqual:
      for (int c = 0; c < cols; c++)
        for (int r = 0; r < rows; r++) cell(m, r, c) = m.at(0, c);
      break;
    case Shape::Sorted:
    case Shape::ReverseSorted: {
      // Column 0 is the first `rows` entries of the column-major data. Only it is sorted, so
      // coordinates are paired anew rather than whole points moved.
      auto first = m.data.begin(), last = m.data.begin() + rows;
      if (s == Shape::Sorted) std::sort(first, last);
      else std::sort(first, last, std::greater<double>());
      break;
    }
    case Shape::Grid: {
      int g = grid_side(rows, cols);
      // Row r is written in base g, lowest digit in column 0: with g = 4, row 6 becomes (2, 1). As
      // g^cols >= rows, no two rows are equal.
      for (int r = 0; r < rows; r++)
        for (int c = 0, rest = r; c < cols; c++, rest /= g) cell(m, r, c) = rest % g;
      break;
    }
    case Shape::Sawtooth:
      for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++) cell(m, r, c) = (r * (c + 1)) % (17 + 4 * c);
      break;
    case Shape::Infinite:
      for (double &x : m.data) x = rng() % 50 == 0 ? (rng() % 2 ? inf : -inf) : small(rng);
      break;
    case Shape::SignedZero: {
      const double values[] = {-1.0, -0.0, 0.0, 1.0};
      for (double &x : m.data) x = values[rng() % 4];
      break;
    }
    case Shape::Tiny:  // integers, so that ties at tiny distances are common
      for (double &x : m.data) x = small(rng) * 1e-160;
      break;
    case Shape::Huge:
      for (double &x : m.data) x *= 1e160;
      break;
    case Shape::LastBit:
      for (double &x : m.data) x = 1.0 + (double)(rng() % 8) * 0x1p-52;
      break;
    case Shape::TimeSeries:
      for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++)
          cell(m, r, c) = c == 0 ? r + 1.0 : std::sin((r + 1.0) / (100.0 * c)) * c;
      break;
  }
  return m;
}

Matrix queries_for(const Matrix &ref, Shape s, int rows, std::mt19937 &rng) {
  const double inf = std::numeric_limits<double>::infinity();
  Matrix q = random_matrix(rng, rows, ref.cols, 0);
  double lo = INFINITY, hi = -INFINITY;
  for (double x : ref.data)
    if (std::isfinite(x)) {
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
  // Without a finite value lo is still +Inf and hi -Inf; zeros give the distributions below finite
  // bounds.
  if (!(lo <= hi)) lo = hi = 0;
  double margin = (hi - lo) / 10 + (hi > lo ? 0 : 1);
  std::uniform_real_distribution<double> real(lo - margin, hi + margin);
  // Shape::Huge does not fit an int, so a range around zero is cut to +-1e6 before the casts.
  double wlo = std::max(lo, -1e6), whi = std::min(hi, 1e6);
  std::uniform_int_distribution<int> whole((int)std::floor(wlo) - 1, (int)std::ceil(whi) + 1);
  for (int i = 0; i < rows; i++) {
    int kind = i % 4;
    int from = (int)(rng() % (unsigned)ref.rows);
    for (int c = 0; c < ref.cols; c++) {
      double x = kind == 0 ? ref.at(from, c) : kind == 1 ? whole(rng) : real(rng);
      if (kind == 0 && x == 0 && rng() % 2) x = -x;  // -0 for +0 and back
      // Kind 3 has already drawn from `real` above and drops that number here; skipping the draw
      // would shift the numbers after it.
      if (kind == 3) x = ref.at(from, c) + (rng() % 3 == 0 ? margin / 4 : 0.0);
      if (s == Shape::Infinite && rng() % 8 == 0) x = rng() % 2 ? inf : -inf;
      q.data[(size_t)i + (size_t)c * rows] = x;
    }
  }
  // Runs last so that nothing overwrites the NaN. With 3 columns, row 5 gets it in column 2 and
  // row 42 in column 0.
  for (int i = 5; i < rows; i += 37) q.data[(size_t)i + (size_t)(i % ref.cols) * rows] = NAN;
  return q;
}

}  // namespace kdtest
