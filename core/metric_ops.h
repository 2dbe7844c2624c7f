// The arithmetic of the distances of the batch searches (metric.h), as their walks use it
// (knn_heap.h, knn.cpp, index_search.cpp, range_batch.cpp). Each distance is computed as Octave
// computes it elementwise, columns in order, every step a rounded double:
//   euclidean  sqrt of the sum of (q - x)^2          (calcdistance)
//   cityblock  the sum of |q - x|
//   chebychev  the largest |q - x|; a NaN difference makes it NaN, as the others' sums are
//   minkowski  the sum of |q - x| .^ P, then that sum .^ (1/P)
// where Octave's x .^ y multiplies for y = 2 (x * x) and y = 3 (x * x * x) and calls pow
// otherwise (measured on Octave 7.3: x .^ 3 differs from pow (x, 3) in a quarter of the cases,
// x .^ 2.5, x .^ 4 and x .^ (1/3) never), and 1/P is the rounded quotient.
//
// The walks compare a point's "sum" (the quantity before the last step: the sum of squares,
// the sum, the largest difference, the sum of powers) with limits, and take the last step,
// `finish`, only for the points they keep. A bound on a part of the tree or the index is made
// of bound terms, one per coordinate, combined in coordinate order as the sums are (added, or
// the largest taken): a bound term is at most the term of every point of the part on that
// coordinate, so the bound is at most every point's sum, since adding a non-negative double and
// taking the larger are monotone under rounding.
//   The terms |d|, d * d and d * d * d are monotone in |d| under rounding, and so are the bound
//   terms made of them. pow is not correctly rounded, only within one unit in the last place:
//   for |d'| >= |d| the computed pow (|d'|, P) may lie an ulp below pow (|d|, P). Its bound
//   term is therefore pow (|d|, P) (1 - 2^-50), below every such value (2^-51 relative is
//   more than two ulps), and 0 where the power is below 2^-1000, where relative bounds fail.
//   finish is monotone for sqrt (correctly rounded) and the identity; for minkowski it is pow
//   or products again, so its ceiling holds a margin, derived at ceiling below, and a walk
//   decides by a finished bound b only where rises_from (b) shows that no sum from b on
//   finishes below finish (b) (see skip_if, knn_heap.h).
#ifndef KD_CORE_METRIC_OPS_H
#define KD_CORE_METRIC_OPS_H

#include <math.h>

#include <type_traits>

#include "core.h"
#include "metric.h"
#include "sumsq.h"

// What a walk needs of its metric at run time: minkowski's P and 1/P (as Octave rounds it).
struct metric_args {
  double p;
  double e;
};
inline metric_args metric_args_of(const kd_metric &m) {
  double p = m.kind == KD_MINKOWSKI ? m.p : 2.0;
  return metric_args{p, 1.0 / p};
}

// Octave's elementwise x .^ y for x >= 0.
inline double octave_power(double x, double y) {
  if (y == 2.0) return x * x;
  if (y == 3.0) return x * x * x;
  return pow(x, y);
}

template <int M>
struct metric_ops;

template <>
struct metric_ops<KD_EUCLIDEAN> {
  static double term(double d, const metric_args &) { return d * d; }
  static double bound_term(double d, const metric_args &) { return d * d; }
  static double add(double s, double t) { return s + t; }
  static double finish(double s, const metric_args &) { return sqrt(s); }
  // Sums above the ceiling finish above d; sums below the floor finish below it (sumsq.h).
  static double ceiling(double d, const metric_args &) { return sum_ceiling(d); }
  static double floor(double d, const metric_args &) { return sum_floor(d); }
  // No sum from b on finishes below finish (b): sqrt is correctly rounded, so monotone.
  static bool rises_from(double, const metric_args &) { return true; }
  // The sums whose finish is at most r are exactly those up to within(r); the walks that
  // collect by it check each finish against r as well, which for this metric changes nothing.
  static double within(double r, const metric_args &) { return root_limit(r); }
};

// The sum is the distance: its limits are the distance itself.
struct metric_is_sum {
  static double finish(double s, const metric_args &) { return s; }
  static double ceiling(double d, const metric_args &) { return d; }
  static double floor(double d, const metric_args &) { return d; }
  static bool rises_from(double, const metric_args &) { return true; }
  static double within(double r, const metric_args &) { return r; }
};

template <>
struct metric_ops<KD_CITYBLOCK> : metric_is_sum {
  static double term(double d, const metric_args &) { return fabs(d); }
  static double bound_term(double d, const metric_args &) { return fabs(d); }
  static double add(double s, double t) { return s + t; }
};

template <>
struct metric_ops<KD_CHEBYCHEV> : metric_is_sum {
  static double term(double d, const metric_args &) { return fabs(d); }
  static double bound_term(double d, const metric_args &) { return fabs(d); }
  // The larger; NaN once either is NaN (a NaN difference is never found, as in the sums).
  static double add(double s, double t) { return t > s || t != t ? t : s; }
};

template <>
struct metric_ops<KD_MINKOWSKI> {
  static double term(double d, const metric_args &g) { return octave_power(fabs(d), g.p); }
  static double bound_term(double d, const metric_args &g) {
    double t = octave_power(fabs(d), g.p);
    if (g.p == 2.0 || g.p == 3.0) return t;
    return t < 0x1p-1000 ? 0.0 : t * (1.0 - 0x1p-50);
  }
  static double add(double s, double t) { return s + t; }
  static double finish(double s, const metric_args &g) { return octave_power(s, g.e); }
  // A sum no smaller than any sum s whose finish is at most d. The finish of s is within 2^-52
  // relative of the exact s^e when it is a normal double (one rounding for pow and s * s, two
  // for s * s * s) and within 2^-1074 below, so s^e <= dd = d (1 + 2^-50) + 2^-1022. Then
  // s <= dd^(1/e), and 1/e = P (1 + h) with |h| <= 2^-52 (e is 1/P rounded), so
  // s <= dd^P 2^(P 2^-52 |log2 dd|); pow (dd, P) is within 2^-52 of dd^P, 2^-1074 below the
  // normal range. The factor (1 + m) covers the exponent's error, pow's and the products'
  // roundings with room to spare; an overflowing power gives +Inf, which prunes nothing.
  static double ceiling(double d, const metric_args &g) {
    if (!(d < INFINITY)) return INFINITY;
    double dd = d * (1.0 + 0x1p-50) + 0x1p-1022;
    double m = (g.p + 4.0) * (fabs(log2(dd)) + 4.0) * 0x1p-48;
    return pow(dd, g.p) * (1.0 + m) + 0x1p-1060;
  }
  // Sums below it are not worth finishing: they finish below d short of a wide margin. A bound
  // is only ever skipped by its finish, never kept, so any value is safe.
  static double floor(double d, const metric_args &g) {
    double f = pow(d, g.p) * (1.0 - 0x1p-40);
    return f < 0x1p-1000 ? 0.0 : f;
  }
  // Whether no sum s >= b finishes below finish (b). pow lies within an ulp of the exact power
  // (for normal results), so where s >= b (1 + (P + 2) 2^-50) the exact s^e exceeds b^e by more
  // than the two ulps that could turn them round (e = 1/P rounded, within 2^-53 relative, so
  // (s / b)^e > 1 + 2^-50); the few doubles between b and there are tried one by one. Not
  // claimed far from the normal range, nor for P > 8, where they are many.
  static bool rises_from(double b, const metric_args &g) {
    if (b == INFINITY) return true;
    if (!(b >= 0x1p-1000 && b <= 0x1p1000) || !(g.p <= 8.0)) return false;
    const double fb = finish(b, g);
    if (!(fb >= 0x1p-1000 && fb <= 0x1p1000)) return false;
    const double end = b * (1.0 + (g.p + 2.0) * 0x1p-50);
    for (double s = nextafter(b, INFINITY); s < end; s = nextafter(s, INFINITY))
      if (finish(s, g) < fb) return false;
    return true;
  }
  // Every sum whose finish is at most r is at most this; the finish of each decides.
  static double within(double r, const metric_args &g) { return ceiling(r, g); }
};

// The sum of a and b's coordinate differences (a - b) under metric M, in coordinate order
// from +0.0. D > 0 fixes the count at compile time; D = 0 reads `dims`. For the Euclidean
// metric it is sum_sq (sumsq.h).
template <int D, int M>
inline double metric_sum(const double *a, const double *b, int dims, const metric_args &g) {
  if (M == KD_EUCLIDEAN) return sum_sq<D>(a, b, dims);
  const int n = D > 0 ? D : dims;
  double s = 0.0;
  for (int c = 0; c < n; c++) s = metric_ops<M>::add(s, metric_ops<M>::term(a[c] - b[c], g));
  return s;
}

// metric_sum, or as soon as a partial sum exceeds `limit` that partial sum: every term is >= 0
// (or NaN), so the whole sum would exceed the limit too (or be NaN), and the point is dropped
// either way. The Euclidean sum is always made whole, as sum_sq makes it.
template <int D, int M>
inline double metric_sum_below(const double *a, const double *b, int dims, const metric_args &g,
                               double limit) {
  if (M == KD_EUCLIDEAN) return sum_sq<D>(a, b, dims);
  const int n = D > 0 ? D : dims;
  double s = 0.0;
  for (int c = 0; c < n; c++) {
    s = metric_ops<M>::add(s, metric_ops<M>::term(a[c] - b[c], g));
    if (D == 0 && s > limit) return s;  // for a few coordinates the test costs more than it saves
  }
  return s;
}

// The distance of two points under metric m (for the plain scans and the infinite radius).
template <int M>
inline double metric_distance_as(const double *a, const double *b, int dims,
                                 const metric_args &g) {
  return metric_ops<M>::finish(metric_sum<0, M>(a, b, dims, g), g);
}

// bound_with and far_bound (sumsq.h) under metric M: the bound terms combined as M's sums.
template <int D, int M>
inline double metric_bound_with(const double *off, int dims, int dim, double t) {
  if (M == KD_EUCLIDEAN) return bound_with<D>(off, dims, dim, t);
  double b = 0.0;
  if constexpr (D > 0) {  // as bound_with: without a test per coordinate
    double terms[D];
    for (int c = 0; c < D; c++) terms[c] = off[c];
    terms[dim] = t;
    for (int c = 0; c < D; c++) b = metric_ops<M>::add(b, terms[c]);
    return b;
  }
  for (int c = 0; c < dims; c++) b = metric_ops<M>::add(b, c == dim ? t : off[c]);
  return b;
}
template <int D, int M>
inline double metric_far_bound(const double *off, int dims, int dim, double term, double bound) {
  if (M == KD_EUCLIDEAN) return far_bound<D>(off, dims, dim, term, bound);
  if (!(term > off[dim])) return bound;
  double b = metric_bound_with<D, M>(off, dims, dim, term);
  return b > bound ? b : bound;
}

// Calls f(std::integral_constant<int, M>()) for the metric's kind, as with_dims does for the
// width (sumsq.h).
template <typename F>
inline decltype(auto) with_metric(int kind, F &&f) {
  switch (kind) {
    case KD_CITYBLOCK: return f(std::integral_constant<int, KD_CITYBLOCK>());
    case KD_CHEBYCHEV: return f(std::integral_constant<int, KD_CHEBYCHEV>());
    case KD_MINKOWSKI: return f(std::integral_constant<int, KD_MINKOWSKI>());
    default: return f(std::integral_constant<int, KD_EUCLIDEAN>());
  }
}

// The distance of two points under metric m.
inline double metric_distance(const double *a, const double *b, int dims, const kd_metric &m) {
  metric_args g = metric_args_of(m);
  return with_metric(m.kind, [&](auto k) { return metric_distance_as<decltype(k)::value>(a, b, dims, g); });
}

#endif
