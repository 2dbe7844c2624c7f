// The peers, called directly as their users call them: nanoflann's single-index adaptor and
// FLANN's exact single k-d tree, leaf size 10 for both, over row-major copies of the points
// (their own layout). Exact searches: no eps, FLANN with unlimited checks. Range results are
// left unsorted, as ours come in tree order.
#include <flann/flann.hpp>
#include <nanoflann.hpp>

#include <chrono>
#include <cmath>
#include <memory>

#include "bench.h"
#include "metric.h"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds from t0 to now. The clock is steady, so a change of the system time during a run cannot
// skew a figure or make it negative.
double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// View of points stored one after another, in the form nanoflann asks of a data source. It owns
// nothing: the array behind data must outlive the view. nanoflann's tree keeps a reference to the
// view, not a copy, so the view must also stay at its address while the tree lives.
struct RowMajor {
  const double *data;
  size_t rows;
  size_t dims;
  size_t kdtree_get_point_count() const { return rows; }
  // Coordinate d of point i: with dims = 3, coordinate 1 of point 2 is data[7].
  double kdtree_get_pt(size_t i, size_t d) const { return data[i * dims + d]; }
  // False tells nanoflann that no box is at hand, so it works out the bounds from the points
  // itself, as part of the build.
  template <class Box>
  bool kdtree_get_bbox(Box &) const { return false; }
};

// One nanoflann tree and the points it reads. The -1 leaves the dimension to run time, so one
// instantiation serves every ds.d. points sits beside tree because the tree refers to it; moving
// or copying a Nano with a built tree would leave that reference on the old object. tree is null
// until nano_build runs, and the searches dereference it unchecked.
template <class Distance>
struct Nano {
  using Tree = nanoflann::KDTreeSingleIndexAdaptor<Distance, RowMajor, -1, size_t>;
  const Dataset *ds;
  RowMajor points;
  std::unique_ptr<Tree> tree;
};

template <class Distance>
double nano_build(Nano<Distance> *n, double *heap) {
  // The old tree goes before the first heap reading. Freed later, it would be subtracted from the
  // new one's size, and a rebuild would seem to cost about nothing.
  n->tree.reset();
  double before = heap_in_use();
  Clock::time_point t0 = Clock::now();
  // The constructor builds the index.
  n->tree.reset(new typename Nano<Distance>::Tree(
      n->ds->d, n->points, nanoflann::KDTreeSingleIndexAdaptorParams(10)));
  double seconds = since(t0);
  if (heap) *heap = heap_in_use() - before;
  return seconds;
}

// Nearest row for each query, one search at a time on the calling thread. Only the row numbers
// reach answer; its dist is left as the caller had it.
template <class Distance>
double nano_knn(Nano<Distance> *n, NnAnswer *answer) {
  const Dataset &ds = *n->ds;
  // Sized before the clock starts, so that allocating the outputs is not timed.
  std::vector<size_t> row(ds.q);
  std::vector<double> dist(ds.q);
  Clock::time_point t0 = Clock::now();
  for (size_t i = 0; i < ds.q; i++) {
    // A result set of one, writing straight into slot i of row and dist. It is made anew for each
    // query, as it carries the best distance so far, which prunes the walk.
    nanoflann::KNNResultSet<double, size_t> result(1);
    result.init(&row[i], &dist[i]);
    n->tree->findNeighbors(result, &ds.qry_rows[i * ds.d], nanoflann::SearchParams());
  }
  double seconds = since(t0);
  if (answer) answer->row = row;
  return seconds;
}

template <class Distance>
double nano_range(Nano<Distance> *n, const std::vector<size_t> &rows, double r,
                  RangeAnswer *answer) {
  const Dataset &ds = *n->ds;
  std::vector<std::vector<std::pair<size_t, double>>> found(rows.size());
  // nanoflann ignores the first argument; 0 is eps, false leaves the matches in the order found.
  const nanoflann::SearchParams unsorted(32, 0, false);
  // The L2 adaptors yield squared distances, so the radius is squared too.
  const double r2 = r * r;
  Clock::time_point t0 = Clock::now();
  for (size_t k = 0; k < rows.size(); k++)
    n->tree->radiusSearch(&ds.qry_rows[rows[k] * ds.d], r2, found[k], unsorted);
  double seconds = since(t0);
  if (answer) {
    answer->rows.assign(rows.size(), {});
    // Sorted by row number, so that answers can be compared whatever order the tree gave. This
    // comes after the timer stopped, while growing found[k] is part of the timed search.
    for (size_t k = 0; k < rows.size(); k++) {
      for (const auto &p : found[k]) answer->rows[k].push_back(uint32_t(p.first));
      std::sort(answer->rows[k].begin(), answer->rows[k].end());
    }
  }
  return seconds;
}

// The k nearest of every query, query i owning slots i * k to i * k + k - 1. With fewer than k
// points the tail of that stretch is not filled: for k = 10 and 6 points found[i] is 6, and only
// those six are read back. Square roots are taken outside the timing.
template <class Distance>
double nano_knn_k(Nano<Distance> *n, size_t k, KnnAnswer *answer) {
  const Dataset &ds = *n->ds;
  std::vector<size_t> row(ds.q * k);
  std::vector<double> d2(ds.q * k);
  std::vector<size_t> found(ds.q);
  Clock::time_point t0 = Clock::now();
  for (size_t i = 0; i < ds.q; i++)
    found[i] = n->tree->knnSearch(&ds.qry_rows[i * ds.d], k, &row[i * k], &d2[i * k]);
  double seconds = since(t0);
  if (answer) {
    answer->dist.assign(ds.q, {});
    for (size_t i = 0; i < ds.q; i++)
      for (size_t j = 0; j < found[i]; j++) answer->dist[i].push_back(std::sqrt(d2[i * k + j]));
  }
  return seconds;
}

// As nano_range, but with `sorted` nanoflann also orders each row's matches by distance inside the
// timed loop. The answer is put in row order afterwards either way, so the flag shows in the time,
// not in the answer.
template <class Distance>
double nano_batch_range(Nano<Distance> *n, const std::vector<size_t> &rows, double r,
                        bool sorted, RangeAnswer *answer) {
  const Dataset &ds = *n->ds;
  std::vector<std::vector<std::pair<size_t, double>>> found(rows.size());
  const nanoflann::SearchParams params(32, 0, sorted);
  const double r2 = r * r;
  Clock::time_point t0 = Clock::now();
  for (size_t k = 0; k < rows.size(); k++)
    n->tree->radiusSearch(&ds.qry_rows[rows[k] * ds.d], r2, found[k], params);
  double seconds = since(t0);
  if (answer) {
    answer->rows.assign(rows.size(), {});
    for (size_t k = 0; k < rows.size(); k++) {
      for (const auto &p : found[k]) answer->rows[k].push_back(uint32_t(p.first));
      std::sort(answer->rows[k].begin(), answer->rows[k].end());
    }
  }
  return seconds;
}

// K nearest under nanoflann's L1 metric, on a tree of its own made at the first call (not
// timed); the other distances are not nanoflann's.
double nano_knn_l1(const Dataset &ds, std::shared_ptr<Nano<nanoflann::L1_Adaptor<double, RowMajor>>> &l1,
                   int metric, size_t k, KnnAnswer *answer) {
  // NAN stands for "no figure for this metric"; answer is then untouched.
  if (metric != KD_CITYBLOCK) return NAN;
  // The caller's pointer is filled in here, so later calls find the tree and skip the build.
  if (!l1) {
    l1 = std::make_shared<Nano<nanoflann::L1_Adaptor<double, RowMajor>>>();
    l1->ds = &ds;
    l1->points = RowMajor{ds.ref_rows.data(), ds.m, size_t(ds.d)};
    nano_build(l1.get(), nullptr);
  }
  std::vector<size_t> row(ds.q * k);
  std::vector<double> d(ds.q * k);
  std::vector<size_t> found(ds.q);
  Clock::time_point t0 = Clock::now();
  for (size_t i = 0; i < ds.q; i++)
    found[i] = l1->tree->knnSearch(&ds.qry_rows[i * ds.d], k, &row[i * k], &d[i * k]);
  double seconds = since(t0);
  // L1 distances are plain sums, so no square root here, unlike nano_knn_k.
  if (answer) {
    answer->dist.assign(ds.q, {});
    for (size_t i = 0; i < ds.q; i++)
      for (size_t j = 0; j < found[i]; j++) answer->dist[i].push_back(d[i * k + j]);
  }
  return seconds;
}

// The closures share one Nano, which lives until the last of them is gone. ds is held by address
// and must outlive them, with ref_rows not reallocated. build has to be called before knn, range,
// knn_k or batch_range; knn_metric makes its own tree.
template <class Distance>
Contender nano_contender(const Dataset &ds) {
  auto n = std::make_shared<Nano<Distance>>();
  n->ds = &ds;
  n->points = RowMajor{ds.ref_rows.data(), ds.m, size_t(ds.d)};
  Contender c;
  c.name = "nanoflann";
  c.build = [n](double *heap) { return nano_build(n.get(), heap); };
  c.knn = [n](NnAnswer *a) { return nano_knn(n.get(), a); };
  c.range = [n](const std::vector<size_t> &rows, double r, RangeAnswer *a) {
    return nano_range(n.get(), rows, r, a);
  };
  // The radius the search really applies, after r * r has been rounded to a double.
  c.effective_radius = [](double r) { return std::sqrt(r * r); };
  c.knn_k = [n](size_t k, KnnAnswer *a) { return nano_knn_k(n.get(), k, a); };
  // A pointer to a pointer: the inner one starts null and is set at the first L1 call. Copies of
  // the closure share the outer one, so they all see that tree instead of each building another.
  auto l1 = std::make_shared<std::shared_ptr<Nano<nanoflann::L1_Adaptor<double, RowMajor>>>>();
  c.knn_metric = [&ds, l1](int metric, double, size_t k, KnnAnswer *a) {
    return nano_knn_l1(ds, *l1, metric, k, a);
  };
  c.batch_range = [n](const std::vector<size_t> &rows, double r, bool sorted, RangeAnswer *a) {
    return nano_batch_range(n.get(), rows, r, sorted, a);
  };
  return c;
}

using FlannIndex = flann::Index<flann::L2<double>>;

// cores points at the caller's variable, read anew at each k-nearest call, so the thread count can
// change between calls without a new contender. It must stay valid as long as the contender does.
struct Flann {
  const Dataset *ds;
  int *cores;
  std::unique_ptr<FlannIndex> index;
};

flann::SearchParams exact(int cores) {
  flann::SearchParams p(flann::FLANN_CHECKS_UNLIMITED, 0.0f, false);
  p.cores = cores;
  return p;
}

double flann_build(Flann *f, double *heap) {
  const Dataset &ds = *f->ds;
  f->index.reset();
  double before = heap_in_use();
  flann::Matrix<double> points(const_cast<double *>(ds.ref_rows.data()), ds.m, ds.d);
  Clock::time_point t0 = Clock::now();
  // Unlike nanoflann's, this constructor does not build the tree; buildIndex does. Both are inside
  // the timing to match nano_build.
  f->index.reset(new FlannIndex(points, flann::KDTreeSingleIndexParams(10)));
  f->index->buildIndex();
  double seconds = since(t0);
  if (heap) *heap = heap_in_use() - before;
  return seconds;
}

// All queries go in one call, which lets FLANN spread them over *cores threads. The matrices are
// only views of row and dist, so the results land there directly.
double flann_knn(Flann *f, NnAnswer *answer) {
  const Dataset &ds = *f->ds;
  std::vector<size_t> row(ds.q);
  std::vector<double> dist(ds.q);
  flann::Matrix<double> queries(const_cast<double *>(ds.qry_rows.data()), ds.q, ds.d);
  flann::Matrix<size_t> rows_out(row.data(), ds.q, 1);
  flann::Matrix<double> dist_out(dist.data(), ds.q, 1);
  Clock::time_point t0 = Clock::now();
  f->index->knnSearch(queries, rows_out, dist_out, 1, exact(*f->cores));
  double seconds = since(t0);
  if (answer) answer->row = row;
  return seconds;
}

// One call per query, hence one core and the extra level of nesting: found[k] holds a list for
// each query of call k, and its only one is found[k][0].
double flann_range(Flann *f, const std::vector<size_t> &rows, double r, RangeAnswer *answer) {
  const Dataset &ds = *f->ds;
  std::vector<std::vector<std::vector<size_t>>> found(rows.size());
  std::vector<std::vector<std::vector<double>>> dist(rows.size());
  const flann::SearchParams params = exact(1);
  const float r2 = float(r * r);  // FLANN takes the squared radius as a float
  Clock::time_point t0 = Clock::now();
  for (size_t k = 0; k < rows.size(); k++) {
    flann::Matrix<double> q(const_cast<double *>(&ds.qry_rows[rows[k] * ds.d]), 1, ds.d);
    f->index->radiusSearch(q, found[k], dist[k], r2, params);
  }
  double seconds = since(t0);
  if (answer) {
    answer->rows.assign(rows.size(), {});
    for (size_t k = 0; k < rows.size(); k++) {
      for (size_t i : found[k][0]) answer->rows[k].push_back(uint32_t(i));
      std::sort(answer->rows[k].begin(), answer->rows[k].end());
    }
  }
  return seconds;
}

double flann_knn_k(Flann *f, size_t k, KnnAnswer *answer) {
  const Dataset &ds = *f->ds;
  std::vector<size_t> row(ds.q * k);
  std::vector<double> d2(ds.q * k);
  flann::Matrix<double> queries(const_cast<double *>(ds.qry_rows.data()), ds.q, ds.d);
  flann::Matrix<size_t> rows_out(row.data(), ds.q, k);
  flann::Matrix<double> dist_out(d2.data(), ds.q, k);
  flann::SearchParams params = exact(*f->cores);
  // exact() turns sorting off, but answer->dist must run from nearest to farthest.
  params.sorted = true;
  Clock::time_point t0 = Clock::now();
  f->index->knnSearch(queries, rows_out, dist_out, k, params);
  double seconds = since(t0);
  if (answer) {
    answer->dist.assign(ds.q, {});
    // An exact search finds min(k, ds.m) points for every query. The stride stays k all the same:
    // with k = 10 and 6 points, query 1 is read from slots 10 to 15.
    size_t kk = std::min(k, ds.m);
    for (size_t i = 0; i < ds.q; i++)
      for (size_t j = 0; j < kk; j++) answer->dist[i].push_back(std::sqrt(d2[i * k + j]));
  }
  return seconds;
}

double flann_batch_range(Flann *f, const std::vector<size_t> &rows, double r, bool sorted,
                         RangeAnswer *answer) {
  const Dataset &ds = *f->ds;
  std::vector<std::vector<std::vector<size_t>>> found(rows.size());
  std::vector<std::vector<std::vector<double>>> dist(rows.size());
  flann::SearchParams params = exact(1);
  params.sorted = sorted;
  const float r2 = float(r * r);
  Clock::time_point t0 = Clock::now();
  for (size_t k = 0; k < rows.size(); k++) {
    flann::Matrix<double> q(const_cast<double *>(&ds.qry_rows[rows[k] * ds.d]), 1, ds.d);
    f->index->radiusSearch(q, found[k], dist[k], r2, params);
  }
  double seconds = since(t0);
  if (answer) {
    answer->rows.assign(rows.size(), {});
    for (size_t k = 0; k < rows.size(); k++) {
      for (size_t i : found[k][0]) answer->rows[k].push_back(uint32_t(i));
      std::sort(answer->rows[k].begin(), answer->rows[k].end());
    }
  }
  return seconds;
}

}  // namespace

Contender make_nanoflann(const Dataset &ds) {
  // nanoflann's advice: the plain loop in few dimensions, the unrolled one with early exit above.
  if (ds.d > 4) return nano_contender<nanoflann::L2_Adaptor<double, RowMajor>>(ds);
  return nano_contender<nanoflann::L2_Simple_Adaptor<double, RowMajor>>(ds);
}

Contender make_flann(const Dataset &ds, int *cores) {
  auto f = std::make_shared<Flann>();
  f->ds = &ds;
  f->cores = cores;
  Contender c;
  c.name = "FLANN";
  c.build = [f](double *heap) { return flann_build(f.get(), heap); };
  c.knn = [f](NnAnswer *a) { return flann_knn(f.get(), a); };
  c.range = [f](const std::vector<size_t> &rows, double r, RangeAnswer *a) {
    return flann_range(f.get(), rows, r, a);
  };
  // Repeats the rounding of flann_range. For r = 0.1 the float nearest 0.01 is about 0.0099999998,
  // so the radius in effect is about 0.0999999989, a little under the one asked for.
  c.effective_radius = [](double r) { return std::sqrt(double(float(r * r))); };
  c.knn_k = [f](size_t k, KnnAnswer *a) { return flann_knn_k(f.get(), k, a); };
  c.batch_range = [f](const std::vector<size_t> &rows, double r, bool sorted, RangeAnswer *a) {
    return flann_batch_range(f.get(), rows, r, sorted, a);
  };
  return c;
}

// Finds a radius that gives about `hits` matches a query: the median, over at most 101 queries, of
// the distance to the hits-th neighbour. hits, ds.m and ds.q must be at least 1, as the last
// neighbour and the median are read unchecked.
RadiusPick pick_radius(const Dataset &ds, size_t hits) {
  using Tree = Nano<nanoflann::L2_Simple_Adaptor<double, RowMajor>>::Tree;
  RowMajor points{ds.ref_rows.data(), ds.m, size_t(ds.d)};
  Tree tree(ds.d, points, nanoflann::KDTreeSingleIndexAdaptorParams(10));
  const size_t k = std::min(hits, ds.m), samples = std::min<size_t>(101, ds.q);
  std::vector<size_t> row(k);
  std::vector<double> d2(k), kth;
  for (size_t s = 0; s < samples; s++) {
    // Spreads the samples evenly over the queries: of 1000, the 101 samples are rows 0, 9, 19 and
    // so on to 990.
    const double *q = &ds.qry_rows[(s * ds.q / samples) * ds.d];
    size_t n = tree.knnSearch(q, k, row.data(), d2.data());
    kth.push_back(d2[n - 1]);
  }
  // The median can be taken on squares, as the square root keeps their order.
  std::nth_element(kth.begin(), kth.begin() + kth.size() / 2, kth.end());
  // For a median square of 25 the radius becomes about 5.0000048 and its square 25.000048: points
  // at 25 are inside, those at 26 outside. The margin also survives FLANN's rounding to float.
  RadiusPick pick;
  // Nudged up so that lattice inputs, whose squared distances are integers, put no point on the
  // boundary, where the peers' strict test and our inclusive one would differ by design.
  pick.radius = std::sqrt(kth[kth.size() / 2]) * (1.0 + 0x1p-20);
  // The matches are counted again with the final radius, because the mean can be well off `hits`
  // where density varies or many points tie.
  std::vector<std::pair<size_t, double>> found;
  double total = 0.0;
  for (size_t s = 0; s < samples; s++)
    total += tree.radiusSearch(&ds.qry_rows[(s * ds.q / samples) * ds.d],
                               pick.radius * pick.radius, found, nanoflann::SearchParams());
  pick.mean_hits = total / double(samples);
  return pick;
}
