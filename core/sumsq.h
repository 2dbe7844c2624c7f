// The sum of squared differences under calcdistance's root, for searches that compare sums
// before they take a root.
#ifndef KD_CORE_SUMSQ_H
#define KD_CORE_SUMSQ_H

#include <float.h>
#include <math.h>

#include <type_traits>

// Every result must be the same on every build, so each difference, square and sum has to be
// rounded to double on its own. The x87 unit of 32-bit x86 keeps wider intermediates unless the
// build selects SSE2 arithmetic (mexapi/flags.txt says how), and fast-math reorders sums.
static_assert(FLT_EVAL_METHOD == 0,
              "double arithmetic must round every step: on 32-bit x86 build with -msse2 "
              "-mfpmath=sse (mexapi/flags.txt)");
#ifdef __FAST_MATH__
#error "the core needs IEEE double arithmetic: build without -ffast-math (mexapi/flags.txt)"
#endif

// Squared differences of a and b added in coordinate order from +0.0, each step a rounded
// double; calcdistance is the square root of the result. D > 0 fixes the count at compile time
// for the common widths; D = 0 reads `dims`. The order of a and b does not matter: a - b and
// b - a differ only in sign, so their squares are equal.
template <int D>
inline double sum_sq(const double *a, const double *b, int dims) {
  const int n = D > 0 ? D : dims;
  double s = 0.0;
  for (int c = 0; c < n; c++) {
    double diff = a[c] - b[c];
    s += diff * diff;
  }
  return s;
}

// calcdistance from sums of squares, one after another: the root of a sum equal to the one
// before is taken again from there (the same bits). Long runs of one sum are copies of one
// point, where the roots, not the sums, are the cost.
struct root_of_sums {
  double sum = -1.0, root = 0.0;  // no sum is negative
  double operator()(double s) {
    if (s != sum) {
      sum = s;
      root = sqrt(s);
    }
    return root;
  }
};

// A sum no smaller than root_limit(d), cheaply. Sums whose correctly rounded root is d lie
// below d^2 (1 + 2^-52), and the rounded d * d (1 + 2^-49) exceeds that; where d * d is
// subnormal its rounding to the nearest step cannot fall below such a sum, which is itself a
// double. A sum between the two is decided by its root, so it only costs a square root.
inline double sum_ceiling(double d) { return d * d * (1.0 + 0x1p-49); }

// A sum no larger than any sum whose root is d or more, cheaply: such sums are at least
// d^2 (1 - 2^-52), and the rounded d * d (1 - 2^-49) lies below that. Where d * d is near or
// below the normal range the relative bounds fail, and 0 sends every sum to its root.
inline double sum_floor(double d) { return d < 0x1p-500 ? 0.0 : d * d * (1.0 - 0x1p-49); }

// The bound terms `off` (rounded squares, one per coordinate) summed in coordinate order from
// +0.0: at most the sum_sq of every point whose square on each coordinate is at least its term.
template <int D>
inline double bound_sum(const double *off, int dims) {
  const int n = D > 0 ? D : dims;
  double s = 0.0;
  for (int c = 0; c < n; c++) s += off[c];
  return s;
}

// The bound sum with coordinate `dim`'s term replaced by t, summed in coordinate order: the bound
// of a child whose term on its parent's split coordinate is t, the others as on the path.
template <int D>
inline double bound_with(const double *off, int dims, int dim, double t) {
  double b = 0.0;
  if constexpr (D > 0) {
    // The terms copied with t in its place and summed without a test per coordinate, which
    // would be a branch that the split coordinate, changing at every level, mispredicts.
    double terms[D];
    for (int c = 0; c < D; c++) terms[c] = off[c];
    terms[dim] = t;
    for (int c = 0; c < D; c++) b += terms[c];
    return b;
  }
  for (int c = 0; c < dims; c++) b += c == dim ? t : off[c];
  return b;
}

// The bound of the tree child on the far side of a split, whose points are at least `term` away
// on coordinate `dim` (the squared difference to the split's coordinate): the parent's `bound`,
// or the sum with that term when the term exceeds the one on the path and the sum the bound.
// Either holds for every point of the child.
template <int D>
inline double far_bound(const double *off, int dims, int dim, double term, double bound) {
  if (!(term > off[dim])) return bound;
  double b = bound_with<D>(off, dims, dim, term);
  return b > bound ? b : bound;
}

// The widths the walks are made for at compile time (D = 1 .. 4, the usual ones); any other
// width runs the D = 0 form, which reads `dims`. Calls f(std::integral_constant<int, D>()), so
// a walk's D is decltype(d)::value in f.
template <typename F>
inline decltype(auto) with_dims(int dims, F &&f) {
  switch (dims) {
    case 1: return f(std::integral_constant<int, 1>());
    case 2: return f(std::integral_constant<int, 2>());
    case 3: return f(std::integral_constant<int, 3>());
    case 4: return f(std::integral_constant<int, 4>());
    default: return f(std::integral_constant<int, 0>());
  }
}

#endif
