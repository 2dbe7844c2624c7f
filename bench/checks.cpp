// The checks that the three contenders agree, judged with our own distance formula, and the
// heap figure.
#include "checks.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

double our_distance(const double *a, size_t sa, const double *b, size_t sb, int d) {
  double sum = 0.0;
  for (int c = 0; c < d; c++) {
    double diff = a[c * sa] - b[c * sb];
    sum += diff * diff;
  }
  return std::sqrt(sum);
}

double heap_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return double(mi.uordblks) + double(mi.hblkhd);
}

namespace {

// Distance from query row i to reference row r, both read column-major from the host layout.
double distance_to(const Dataset &ds, size_t i, size_t r) {
  return our_distance(&ds.qry[i], ds.q, &ds.ref[r], ds.m, ds.d);
}

// Four units in the last place of x; none at infinity, where there is no neighbour.
double ulps4(double x) {
  if (std::isinf(x)) return 0.0;
  return 4.0 * (std::nextafter(x, INFINITY) - x);
}

}  // namespace

NnCheck check_knn(const Dataset &ds, const NnAnswer &ours, const NnAnswer &peer) {
  NnCheck c;
  for (size_t i = 0; i < ds.q; i++) {
    if (ours.row[i] >= ds.m || peer.row[i] >= ds.m) {
      c.ours_wrong++;
      continue;
    }
    double mine = distance_to(ds, i, ours.row[i]);
    // Our reported distance must be our formula's, bit for bit.
    if (!(mine == ours.dist[i])) c.ours_wrong++;
    double theirs = distance_to(ds, i, peer.row[i]);
    if (theirs == mine) {
      c.ties += ours.row[i] != peer.row[i];
    } else if (theirs < mine) {
      c.ours_wrong++;  // a nearer point exists
    } else if (theirs - mine <= ulps4(mine)) {
      c.rounding++;  // the peer's own arithmetic ranked two near-equal points the other way
    } else {
      c.peer_wrong++;
    }
  }
  return c;
}

RangeCheck check_range(const Dataset &ds, const std::vector<size_t> &rows, double r,
                       double peer_r, const RangeAnswer &ours, const RangeAnswer &peer) {
  RangeCheck c;
  const double lo = std::min(r, peer_r), hi = std::max(r, peer_r);
  for (size_t k = 0; k < rows.size(); k++) {
    c.ours_hits += ours.rows[k].size();
    std::vector<uint32_t> diff;
    std::set_symmetric_difference(ours.rows[k].begin(), ours.rows[k].end(), peer.rows[k].begin(),
                                  peer.rows[k].end(), std::back_inserter(diff));
    for (uint32_t p : diff) {
      double d = p < ds.m ? distance_to(ds, rows[k], p) : NAN;
      if (d >= lo - ulps4(lo) && d <= hi + ulps4(hi))
        c.boundary++;
      else
        c.wrong++;
    }
  }
  return c;
}
