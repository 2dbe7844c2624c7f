// The benchmark's shared records: a case's data, the operations every contender offers, and the
// answers they gave, which the checks compare.
#ifndef KD_BENCH_BENCH_H
#define KD_BENCH_BENCH_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One case's points, made before any timing starts.
struct Dataset {
  std::string name;
  std::string what;  // a line for the reader: how the points were made
  size_t m = 0;      // reference rows
  size_t q = 0;      // query rows
  int d = 0;
  std::vector<double> ref, qry;            // column-major, as a host holds a matrix
  std::vector<double> ref_rows, qry_rows;  // row-major copies for the peers
};

// A case as listed: sizes before scaling and how to fill the matrices.
struct CaseDef {
  std::string name;
  size_t m = 0;
  size_t q = 0;
  int d = 0;
  void (*fill)(Dataset *ds, uint64_t seed) = nullptr;  // sets what, ref, qry (may adjust m)
  bool threads = false;  // the thread-scaling case: timed for several thread counts
  bool sweep = false;    // a point of the size sweep
  // A shape where our search once fell off a cliff (NaN rows, infinities): timed for ours alone,
  // checked against brute force on sampled rows; range queries use this radius.
  bool cliff = false;
  double radius = 0.0;
  bool build_only = false;  // only the build is timed (searches of trees holding NaN differ)
};

std::vector<CaseDef> all_cases();
// Scales the sizes (at least a few points survive), fills the matrices and the row-major copies.
Dataset make_dataset(const CaseDef &def, double scale);

// Answers, 0-based rows. Ours also carries its distances, to check them against our formula.
struct NnAnswer {
  std::vector<size_t> row;
  std::vector<double> dist;
};
struct RangeAnswer {
  std::vector<std::vector<uint32_t>> rows;  // per query, sorted
};
// K nearest neighbours: per query row its K distances in ascending order.
struct KnnAnswer {
  std::vector<std::vector<double>> dist;
};

// Timed operations of one contender. Each returns the seconds of the timed part and, when the
// answer pointer is not null, fills it (outside the timing).
struct Contender {
  std::string name;
  // Builds a tree over every reference row, replacing the previous one; *heap (when not null)
  // receives the heap bytes the tree holds.
  std::function<double(double *heap)> build;
  // One nearest neighbour for every query row, on the tree of the last build.
  std::function<double(NnAnswer *)> knn;
  // One single-point range query per listed query row, radius r, inclusive of r for us.
  std::function<double(const std::vector<size_t> &rows, double r, RangeAnswer *)> range;
  // The radius the contender's test really applies for r (a peer compares squared distances
  // with its own rounding of r * r), so that the checks know where the boundary lies.
  std::function<double(double r)> effective_radius;
  // The K nearest neighbours of every query row, sorted by distance, in one call.
  std::function<double(size_t k, KnnAnswer *)> knn_k;
  // The same under another distance: `metric` is KD_CITYBLOCK, KD_CHEBYCHEV or KD_MINKOWSKI
  // (core/metric.h) with exponent p. Null, or NaN returned, for one the contender lacks.
  std::function<double(int metric, double p, size_t k, KnnAnswer *)> knn_metric;
  // Range queries for all the listed rows in one call (ours) or one call per row (the peers),
  // results sorted by distance or left unsorted.
  std::function<double(const std::vector<size_t> &rows, double r, bool sorted, RangeAnswer *)>
      batch_range;
  // Ours only: the K nearest neighbours with text options (name, value, ...), e.g. 'Ties', 'tree'.
  std::function<double(size_t k, const std::vector<std::string> &opts)> knn_opts;
  // Ours only: the same as one column of all points and the counts ('Flat', true).
  std::function<double(const std::vector<size_t> &rows, double r, bool sorted, RangeAnswer *)>
      batch_range_flat;
};

Contender make_ours(const Dataset &ds, const std::string &tessary, const std::string &orbisk,
                    const std::string &knn, const std::string &range);
Contender make_nanoflann(const Dataset &ds);
// cores: FLANN's search threads (1 unless the scaling table asks for more).
Contender make_flann(const Dataset &ds, int *cores);

// A radius for the range queries: the median over sample query rows of the distance to their
// hits-th nearest point, and the mean number of points such a query finds.
struct RadiusPick {
  double radius = 0.0;
  double mean_hits = 0.0;
};
RadiusPick pick_radius(const Dataset &ds, size_t hits);

// The distance every search of ours compares: squared differences summed in column order from
// +0.0, then rooted. a and b are rows of column-major matrices with strides sa and sb.
double our_distance(const double *a, size_t sa, const double *b, size_t sb, int d);

// Heap bytes in use (every arena, mapped blocks included).
double heap_in_use();

#endif
