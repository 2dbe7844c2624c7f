// What the reliability tests share: the two plug-ins as a host loads them, and an oracle that
// answers both searches by brute force, independent of the tree.
#ifndef KD_TESTS_RELIABILITY_SUPPORT_H
#define KD_TESTS_RELIABILITY_SUPPORT_H

#include <string>
#include <vector>

#include "testhost.h"

namespace rel {

struct Plugins {
  testhost::Plugin tessary;
  testhost::Plugin orbisk;
  testhost::Plugin knn;    // tessary_knn
  testhost::Plugin range;  // tessary_range
};

// Both built plug-ins, loaded once per process.
const Plugins &plugins();

// A point set in the host's column-major layout.
struct Points {
  size_t m = 0;
  size_t d = 0;
  std::vector<double> values;  // coordinate c of row r at r + c * m
  double at(size_t r, size_t c) const { return values[r + c * m]; }
};

// Distance summed in coordinate order from +0.0, then rooted: what the plug-ins compute.
double distance(const Points &a, size_t ra, const Points &b, size_t rb);

// The least distance from query row `q` to any row of `ref`; NaN when the row has no
// neighbour (a NaN coordinate).
double least_distance(const Points &ref, const Points &queries, size_t q);

// 0-based rows of `ref` within `radius` of query row 0, ascending. Meant for data whose
// distances are exact (small integers), where the inclusion tests reduce to distance <= radius.
std::vector<size_t> rows_within(const Points &ref, const Points &query, double radius);

// Empty when the outputs of [idx, dist] = tessary(ref, queries) are right, else what is wrong.
// `dist` may be null (not asked for).
std::string check_nearest(const Points &ref, const Points &queries, const mxArray *idx,
                          const mxArray *dist);

// Empty when the outputs of [P, DIST, IDX] = orbisk(h, query, radius) over a tree of `ref` are
// right. DIST and IDX may be null (not asked for); P's rows are then matched as a set.
std::string check_range(const Points &ref, const Points &query, double radius, const mxArray *p,
                        const mxArray *dist, const mxArray *idx);

// Empty when the outputs of [IDX, D] = tessary_knn(ref, queries, k) are right (with
// include_ties, of the 'IncludeTies' form: cells), else what is wrong. `dist` may be null.
std::string check_knn(const Points &ref, const Points &queries, size_t k, bool include_ties,
                      const mxArray *idx, const mxArray *dist);
// The same for [IDX, D] = tessary_range(ref, queries, radius), sorted; for data whose distances
// are exact (small integers).
std::string check_batch_range(const Points &ref, const Points &queries, double radius,
                              const mxArray *idx, const mxArray *dist);

testhost::Matrix to_matrix(const Points &p);

// Whether two matrices hold the same shape and the same bits.
bool same_matrix(const mxArray *a, const mxArray *b);

}  // namespace rel

#endif
