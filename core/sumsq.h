// The sum under calcdistance's root, for searches that compare sums before they take a root.
#ifndef KD_CORE_SUMSQ_H
#define KD_CORE_SUMSQ_H

// Squared differences of a and b added in coordinate order from +0.0, each step a rounded
// double, exactly as calcdistance adds them; sqrt of the result is calcdistance(a, b, dims).
// D > 0 fixes the count at compile time for the common widths; D = 0 reads `dims`. The order of
// a and b does not matter: a - b and b - a differ only in sign, so their squares are equal.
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

#endif
