// The distance every search compares and every output reports.
#include <math.h>

#include "kdtree.h"
#include "sumsq.h"

double calcdistance(const double *a, const double *b, int dims) {
  return sqrt(sum_sq<0>(a, b, dims));
}
