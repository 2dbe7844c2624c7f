// The sum of squared differences under calcdistance's root, for searches that compare sums
// before they take a root.
#ifndef KD_CORE_SUMSQ_H
#define KD_CORE_SUMSQ_H

#include <float.h>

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

#endif
