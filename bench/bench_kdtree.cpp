// Side-by-side timings of this tree and two widely used C++ k-d tree libraries (nanoflann and
// FLANN's exact single k-d tree) on the same data in one run: construction, one nearest
// neighbour per query row, and range queries. Every figure is the best of several repetitions;
// the ratio column is peer time / our time (above 1: we are faster).
//
//   bench_kdtree [M] [Q] [D] [repetitions]     defaults: 1000000 100000 3 3
#include <flann/flann.hpp>
#include <nanoflann.hpp>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "kdtree.h"

// The core's console messages; the benchmark runs without a host.
extern "C" int mexPrintf(const char *fmt, ...) {
  // Messages go to stderr, so the timing table on stdout can be redirected without them. The
  // return value is vfprintf's: the characters written, or a negative number on failure.
  va_list ap;
  va_start(ap, fmt);
  int n = std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  return n;
}

namespace {

// Column-major M x D matrix, read in place by nanoflann as by our core.
struct column_major {
  // Borrowed, not owned: the matrix must stay alive and unmoved while a nanoflann tree uses this
  // view.
  const double *data;
  size_t rows;
  size_t dims;
  size_t kdtree_get_point_count() const { return rows; }
  // A column is `rows` long, so coordinate d lies d whole columns further on: with rows = 1000,
  // coordinate 2 of point 5 is data[2005].
  double kdtree_get_pt(size_t i, size_t d) const { return data[i + d * rows]; }
  // Returning false makes nanoflann work out the bounding box itself from the points.
  template <class B>
  bool kdtree_get_bbox(B &) const { return false; }
};
using nano_tree = nanoflann::KDTreeSingleIndexAdaptor<
    nanoflann::L2_Simple_Adaptor<double, column_major>, column_major, -1, size_t>;

// Runs setup before every repetition but outside the clock, so clearing the last result costs the
// contender nothing. Whatever the last call of work leaves behind stays in the caller's variables,
// which is how main keeps a tree for the searches. With reps below 1 nothing runs and the result
// is infinity.
double best_seconds(int reps, const std::function<void()> &setup,
                    const std::function<void()> &work) {
  double best = INFINITY;
  for (int r = 0; r < reps; r++) {
    setup();
    auto t0 = std::chrono::steady_clock::now();
    work();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

void report(const char *what, double ours, double nano, double fl) {
  std::printf("%-28s %10.4f s %10.4f s %10.4f s   %6.2fx %6.2fx\n", what, ours, nano, fl,
              nano / ours, fl / ours);
}

// FLANN wants each point's coordinates side by side. With 2 rows and 3 columns, output row 1
// gathers col[1], col[3] and col[5].
std::vector<double> row_major(const std::vector<double> &col, size_t rows, size_t dims) {
  std::vector<double> out(rows * dims);
  for (size_t i = 0; i < rows; i++)
    for (size_t d = 0; d < dims; d++) out[i * dims + d] = col[i + d * rows];
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  const int m = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int q = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int dims = argc > 3 ? std::atoi(argv[3]) : 3;
  const int reps = argc > 4 ? std::atoi(argv[4]) : 3;
  // The fixed seed gives the same points on every run with the same sizes and library.
  std::mt19937_64 rng(20261218);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // The cast widens the product before multiplying; 10^9 rows in 3-D would overflow an int.
  std::vector<double> ref((size_t)m * dims), qry((size_t)q * dims);
  for (double &x : ref) x = u(rng);
  for (double &x : qry) x = u(rng);
  std::vector<double> ref_rm = row_major(ref, m, dims), qry_rm = row_major(qry, q, dims);
  // A radius that holds about 32 points on average in the unit cube.
  const double radius = std::pow(32.0 / m, 1.0 / dims) * 0.6;

  std::printf("uniform random points in [0,1]^%d: M = %d reference rows, Q = %d queries, "
              "best of %d\n", dims, m, q, reps);
  std::printf("%-28s %12s %12s %12s   %7s %7s\n", "", "ours", "nanoflann", "FLANN",
              "nano/us", "FLANN/us");

  // Construction.
  tree *t = nullptr;
  std::vector<int> index(m);
  double ours_build = best_seconds(
      reps,
      [&] {
        // Each repetition starts without a tree and with the identity order in index, whatever the
        // previous build did to it. The last tree is kept for the searches below.
        if (t) release_tree(t);
        t = nullptr;
        for (int k = 0; k < m; k++) index[k] = k;
      },
      [&] { t = build_kdtree(ref.data(), m, dims, index.data(), m, 0); });
  column_major cm{ref.data(), (size_t)m, (size_t)dims};
  nano_tree *nano = nullptr;
  double nano_build = best_seconds(
      reps, [&] { delete nano; nano = nullptr; },
      [&] {
        // Construction and buildIndex are both timed. The leaf size of 10 points is the same as
        // FLANN's below.
        nano = new nano_tree(dims, cm, nanoflann::KDTreeSingleIndexAdaptorParams(10));
        nano->buildIndex();
      });
  // A view of ref_rm without a copy, so ref_rm must outlive it.
  flann::Matrix<double> fdata(ref_rm.data(), m, dims);
  flann::Index<flann::L2<double>> *fl = nullptr;
  double fl_build = best_seconds(
      reps, [&] { delete fl; fl = nullptr; },
      [&] {
        fl = new flann::Index<flann::L2<double>>(fdata, flann::KDTreeSingleIndexParams(10));
        fl->buildIndex();
      });
  report("build", ours_build, nano_build, fl_build);

  // One nearest neighbour per query row.
  std::vector<double> dst(q), dist(q);
  double ours_nn = best_seconds(reps, [] {}, [&] {
    run_queries(t->root, qry.data(), q, dims, dst.data(), dist.data(), KD_INDEX_MODE,
                !tree_has_nan(t));
  });
  std::vector<size_t> nidx(q);
  std::vector<double> nd(q);
  // nanoflann takes one contiguous point per call, so each query is gathered from its columns
  // first, and that copying is part of its time.
  double nano_nn = best_seconds(reps, [] {}, [&] {
    std::vector<double> p(dims);
    for (int i = 0; i < q; i++) {
      for (int d = 0; d < dims; d++) p[d] = qry[i + (size_t)d * q];
      nano->knnSearch(p.data(), 1, &nidx[i], &nd[i]);
    }
  });
  flann::Matrix<double> fq(qry_rm.data(), q, dims);
  std::vector<size_t> fidx(q);
  std::vector<double> fd(q);
  flann::Matrix<size_t> fim(fidx.data(), q, 1);
  flann::Matrix<double> fdm(fd.data(), q, 1);
  // Unlimited checks make FLANN's search exact rather than approximate; one core keeps it
  // single-threaded.
  flann::SearchParams exact(flann::FLANN_CHECKS_UNLIMITED);
  exact.cores = 1;
  double fl_nn = best_seconds(reps, [] {}, [&] { fl->knnSearch(fq, fim, fdm, 1, exact); });
  report("nearest neighbour (all Q)", ours_nn, nano_nn, fl_nn);
  int differ = 0;
  // dst holds row numbers as doubles, hence the cast before comparing.
  for (int i = 0; i < q; i++) differ += (size_t)dst[i] != nidx[i];
  std::printf("  rows whose nearest index differs from nanoflann's (ties only): %d\n", differ);

  // Range queries on the first min(Q, 10000) rows.
  const int nr = std::min(q, 10000);
  // The first two counts add up over the queries, so each setup zeroes them; otherwise three
  // repetitions would report triple the points.
  size_t ours_found = 0, nano_found = 0, fl_found = 0;
  double ours_range = best_seconds(reps, [&] { ours_found = 0; }, [&] {
    for (int i = 0; i < nr; i++) {
      double *coords = nullptr;
      unsigned int *rows = nullptr;
      unsigned int n = 0;
      run_range_search(t->root, qry.data() + i, q, dims, radius, &coords, &n, &rows,
                       !tree_has_nan(t));
      ours_found += n;
      // The result arrays belong to the caller and are freed here within the timed part.
      if (n) {
        std::free(rows);
        std::free(coords);
      }
    }
  });
  double nano_range = best_seconds(reps, [&] { nano_found = 0; }, [&] {
    std::vector<double> p(dims);
    std::vector<std::pair<size_t, double>> matches;
    // The arguments are an ignored check count, a zero error bound for exact results, and no
    // sorting.
    nanoflann::SearchParams unsorted(32, 0, false);
    for (int i = 0; i < nr; i++) {
      for (int d = 0; d < dims; d++) p[d] = qry[i + (size_t)d * q];
      // The L2 metrics of nanoflann and FLANN work on squared distances, so both get the squared
      // radius.
      nano_found += nano->radiusSearch(p.data(), radius * radius, matches, unsorted);
    }
  });
  double fl_range = best_seconds(reps, [&] { fl_found = 0; }, [&] {
    std::vector<std::vector<size_t>> ri;
    std::vector<std::vector<double>> rd;
    flann::SearchParams sp(flann::FLANN_CHECKS_UNLIMITED);
    sp.sorted = false;
    sp.cores = 1;
    flann::Matrix<double> part(qry_rm.data(), nr, dims);
    // FLANN takes the radius as a float, so rounding can move a point lying right at the boundary
    // in or out and shift its count slightly. The call returns the total over all the queries.
    fl_found = fl->radiusSearch(part, ri, rd, (float)(radius * radius), sp);
  });
  char label[64];
  std::snprintf(label, sizeof label, "range (%d queries)", nr);
  report(label, ours_range, nano_range, fl_range);
  std::printf("  points found: ours %zu, nanoflann %zu, FLANN %zu\n", ours_found, nano_found,
              fl_found);

  release_tree(t);
  delete nano;
  delete fl;
  return 0;
}
