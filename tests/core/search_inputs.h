// Input shapes for comparing the searches with their plain forms: the kinds of data on which a
// fast path could go wrong (ties, equal keys, runs, infinities, signed zeros), with queries that
// hit reference rows exactly, fall on grid points and lie in between.
#ifndef KD_TESTS_CORE_SEARCH_INPUTS_H
#define KD_TESTS_CORE_SEARCH_INPUTS_H

#include <random>

#include "support.h"

namespace kdtest {

enum class Shape {
  Random,         // reals in [-10, 10)
  TieHeavy,       // integers in [0, 3)
  AllEqual,       // one point, repeated
  Sorted,         // reals, column 0 ascending
  ReverseSorted,  // reals, column 0 descending
  Grid,           // every point of an integer grid, row by row
  Sawtooth,       // column 0 counts up and falls back, the others repeat with other periods
  Infinite,       // small integers with some +-Inf
  SignedZero,     // -1, -0, +0 and 1
  Tiny,           // small integers times 1e-160: ties, and squares below the normal range
  Huge,           // reals of about 1e160: squares overflow to infinity
  LastBit,        // 1 + k 2^-52, k < 8: distances that differ in the last bits
  TimeSeries,     // column 0 counts 1, 2, ...; the others sin(t / 100) and friends: one long axis
};

const char *shape_name(Shape s);
Matrix shaped_matrix(Shape s, int rows, int cols, std::mt19937 &rng);

// Query rows for `ref`: reference rows themselves (some with zeros of the other sign), integer
// points, reals across the range, a few rows holding NaN, and for Shape::Infinite some +-Inf.
Matrix queries_for(const Matrix &ref, Shape s, int rows, std::mt19937 &rng);

}  // namespace kdtest

#endif
