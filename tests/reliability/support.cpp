/*
 * Judges plug-in outputs against answers recomputed from the raw points by looping over every
 * reference row. Shapes are tested before values are read, so the indexing that follows stays in
 * bounds. Distances are compared exactly, with no tolerance, so the arithmetic in distance() must
 * agree with the plug-ins to the last bit. Rows count from 0 here and from 1 in plug-in outputs,
 * hence the +1 and -1 throughout.
 */
#include "support.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

namespace rel {

const Plugins &plugins() {
  // The initialisers follow the member order of Plugins. All four have the same type, so a swapped
  // pair would still compile.
  static const Plugins loaded{testhost::load_plugin(KD_TESSARY_PATH),
                              testhost::load_plugin(KD_ORBISK_PATH),
                              testhost::load_plugin(KD_TESSARY_KNN_PATH),
                              testhost::load_plugin(KD_TESSARY_RANGE_PATH)};
  return loaded;
}

// The column count comes from `a`, so `b` needs at least as many. A NaN coordinate on either side
// makes the result NaN.
double distance(const Points &a, size_t ra, const Points &b, size_t rb) {
  double sum = 0.0;
  for (size_t c = 0; c < a.d; c++) {
    double diff = a.at(ra, c) - b.at(rb, c);
    sum += diff * diff;
  }
  return std::sqrt(sum);
}

// The NaN scan must come first: std::min(best, NaN) keeps `best`, so a NaN query would otherwise
// end as INFINITY. By the same rule a reference row with a NaN is passed over, and an empty `ref`
// gives INFINITY.
double least_distance(const Points &ref, const Points &queries, size_t q) {
  for (size_t c = 0; c < queries.d; c++)
    if (std::isnan(queries.at(q, c))) return NAN;
  double best = INFINITY;
  for (size_t r = 0; r < ref.m; r++) best = std::min(best, distance(ref, r, queries, q));
  return best;
}

// A NaN distance fails the comparison, so such rows are left out. check_range relies on the
// ascending order.
std::vector<size_t> rows_within(const Points &ref, const Points &query, double radius) {
  std::vector<size_t> found;
  for (size_t r = 0; r < ref.m; r++)
    if (distance(ref, r, query, 0) <= radius) found.push_back(r);
  return found;
}

namespace {

std::string shape_error(const char *what, const mxArray *a, size_t m, size_t n) {
  if (a == nullptr) return std::string(what) + " missing";
  if (testhost::rows(a) == m && testhost::cols(a) == n) return "";
  std::ostringstream out;
  out << what << " is " << testhost::rows(a) << "x" << testhost::cols(a) << ", expected " << m
      << "x" << n;
  return out.str();
}

using Row = std::vector<double>;

// Gathers one row from column-major storage: with m = 3, row 1 takes its coordinate 2 from index 1
// + 2 * 3 = 7.
Row row_of(const std::vector<double> &values, size_t m, size_t d, size_t r) {
  Row row(d);
  for (size_t c = 0; c < d; c++) row[c] = values[r + c * m];
  return row;
}

}  // namespace

// Any row at the least distance is accepted, so a tie between reference rows may be resolved
// either way.
std::string check_nearest(const Points &ref, const Points &queries, const mxArray *idx,
                          const mxArray *dist) {
  std::string bad = shape_error("index output", idx, queries.m, 1);
  if (bad.empty() && dist != nullptr) bad = shape_error("distance output", dist, queries.m, 1);
  if (!bad.empty()) return bad;
  std::vector<double> i = testhost::data(idx);
  std::vector<double> d = dist ? testhost::data(dist) : std::vector<double>();
  for (size_t q = 0; q < queries.m; q++) {
    double least = least_distance(ref, queries, q);
    std::ostringstream out;
    out << "query row " << q << ": ";
    // A query with a NaN coordinate must report index 0 and distance 0.
    if (std::isnan(least)) {
      if (i[q] != 0 || (dist && d[q] != 0)) return out.str() + "expected no neighbour";
      continue;
    }
    // Written as a negated conjunction so that a NaN index fails too. It must precede the cast to
    // size_t below, which is undefined for NaN or negative values.
    if (!(i[q] >= 1 && i[q] <= double(ref.m) && i[q] == std::floor(i[q])))
      return out.str() + "index " + std::to_string(i[q]) + " out of range";
    if (distance(ref, size_t(i[q]) - 1, queries, q) != least)
      return out.str() + "row " + std::to_string(i[q]) + " is not nearest";
    if (dist && d[q] != least) return out.str() + "wrong distance";
  }
  return "";
}

std::string check_range(const Points &ref, const Points &query, double radius, const mxArray *p,
                        const mxArray *dist, const mxArray *idx) {
  std::vector<size_t> want = rows_within(ref, query, radius);
  size_t n = want.size();
  std::string bad = shape_error("P", p, n, ref.d);
  if (bad.empty() && dist) bad = shape_error("DIST", dist, n, 1);
  if (bad.empty() && idx) bad = shape_error("IDX", idx, n, 1);
  if (!bad.empty()) return bad;
  std::vector<double> pv = testhost::data(p);
  // Sorting a copy makes the order of IDX irrelevant. The wanted rows are distinct and the lengths
  // equal, so a repeated or missing index shows up as a mismatch. Once this passes, every entry is
  // a valid row and the unsorted `iv` can be used to pair P's rows with `ref`.
  if (idx != nullptr) {
    std::vector<double> iv = testhost::data(idx);
    std::vector<double> sorted = iv;
    std::sort(sorted.begin(), sorted.end());
    for (size_t k = 0; k < n; k++)
      if (sorted[k] != double(want[k] + 1)) return "IDX is not the set of rows within the limit";
    for (size_t k = 0; k < n; k++)
      if (row_of(pv, n, ref.d, k) != row_of(ref.values, ref.m, ref.d, size_t(iv[k]) - 1))
        return "P row " + std::to_string(k) + " is not the row IDX names";
  } else {
    // Without IDX the rows are compared as sorted lists, so a point that occurs twice in `ref`
    // must also occur twice in P.
    std::vector<Row> got, expected;
    for (size_t k = 0; k < n; k++) got.push_back(row_of(pv, n, ref.d, k));
    for (size_t r : want) expected.push_back(row_of(ref.values, ref.m, ref.d, r));
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    if (got != expected) return "P is not the set of points within the limit";
  }
  if (dist != nullptr) {
    std::vector<double> dv = testhost::data(dist);
    // DIST is checked against P's own rows, already verified above, so it must follow the same
    // order as P.
    Points found{n, ref.d, pv};
    for (size_t k = 0; k < n; k++)
      if (dv[k] != distance(found, k, query, 0) || dv[k] > radius)
        return "DIST row " + std::to_string(k) + " is wrong";
  }
  return "";
}

testhost::Matrix to_matrix(const Points &p) { return testhost::make_double(p.m, p.d, p.values); }

bool same_matrix(const mxArray *a, const mxArray *b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (testhost::rows(a) != testhost::rows(b) || testhost::cols(a) != testhost::cols(b))
    return false;
  if (testhost::class_of(a) != testhost::class_of(b)) return false;
  if (testhost::class_of(a) == testhost::ClassId::Cell) {
    for (size_t k = 0; k < testhost::rows(a) * testhost::cols(a); k++)
      if (!same_matrix(testhost::cell_element(a, k), testhost::cell_element(b, k))) return false;
    return true;
  }
  // Comparing bytes lets NaNs with the same bits match and tells 0.0 from -0.0. The empty case is
  // split off because data() may then be null, which memcmp must not receive.
  std::vector<double> x = testhost::data(a), y = testhost::data(b);
  return x.size() == y.size() &&
         (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0);
}

namespace {

// Query row q's (distance, row) pairs at distances that are not NaN, by distance, then row.
std::vector<std::pair<double, size_t>> sorted_hits(const Points &ref, const Points &queries,
                                                   size_t q) {
  std::vector<std::pair<double, size_t>> hits;
  for (size_t r = 0; r < ref.m; r++) {
    double x = distance(ref, r, queries, q);
    // NaN has no place in the ordering std::sort needs, so it must be dropped before the sort.
    if (!std::isnan(x)) hits.push_back({x, r});
  }
  std::sort(hits.begin(), hits.end());
  return hits;
}

// Whether cell row i of idx (and dist) holds exactly `want`.
std::string check_cell_row(const mxArray *idx, const mxArray *dist, size_t i,
                           const std::vector<std::pair<double, size_t>> &want) {
  // One loop serves both outputs; `cell == idx` below picks 1-based rows or distances. A query
  // without hits must still give a 1x0 element.
  for (const mxArray *cell : {idx, dist}) {
    if (!cell) continue;
    const mxArray *e = testhost::cell_element(cell, i);
    if (!e || testhost::rows(e) != 1 || testhost::cols(e) != want.size())
      return "row " + std::to_string(i) + ": wrong shape";
    std::vector<double> got = testhost::data(e);
    for (size_t j = 0; j < want.size(); j++) {
      double w = cell == idx ? double(want[j].second + 1) : want[j].first;
      if (got[j] != w) return "row " + std::to_string(i) + ": wrong value at " + std::to_string(j);
    }
  }
  return "";
}

}  // namespace

std::string check_knn(const Points &ref, const Points &queries, size_t k, bool include_ties,
                      const mxArray *idx, const mxArray *dist) {
  // With k = 5 and 3 reference rows, 3 columns are expected.
  size_t kcols = std::min(k, ref.m);
  for (const mxArray *out : {idx, dist}) {
    if (!out) continue;
    if (testhost::rows(out) != queries.m || testhost::cols(out) != (include_ties ? 1 : kcols))
      return "wrong shape";
  }
  std::vector<double> iv = include_ties ? std::vector<double>() : testhost::data(idx);
  std::vector<double> dv = include_ties || !dist ? std::vector<double>() : testhost::data(dist);
  for (size_t q = 0; q < queries.m; q++) {
    auto hits = sorted_hits(ref, queries, q);
    bool has_nan = false;
    for (size_t c = 0; c < queries.d; c++) has_nan = has_nan || std::isnan(queries.at(q, c));
    if (has_nan) hits.clear();
    if (include_ties) {
      // Extends the first k hits by those tied with the last: distances 1, 2, 2, 3 with k = 2 give
      // n = 3. The n > 0 test guards hits[n - 1] when k is 0 or nothing was found.
      size_t n = std::min(k, hits.size());
      while (n > 0 && n < hits.size() && hits[n].first <= hits[n - 1].first) n++;
      hits.resize(n);
      std::string bad = check_cell_row(idx, dist, q, hits);
      if (!bad.empty()) return bad;
      continue;
    }
    for (size_t j = 0; j < kcols; j++) {
      // Reference rows with a NaN can leave fewer hits than columns; the rest must hold index 0
      // and distance NaN. NaN never equals itself, hence the separate isnan test below.
      double wi = j < hits.size() ? double(hits[j].second + 1) : 0.0;
      double wd = j < hits.size() ? hits[j].first : NAN;
      size_t at = q + j * queries.m;
      if (iv[at] != wi) return "row " + std::to_string(q) + ": wrong index";
      if (!dv.empty() && !(dv[at] == wd || (std::isnan(dv[at]) && std::isnan(wd))))
        return "row " + std::to_string(q) + ": wrong distance";
    }
  }
  return "";
}

std::string check_batch_range(const Points &ref, const Points &queries, double radius,
                              const mxArray *idx, const mxArray *dist) {
  if (testhost::rows(idx) != queries.m || testhost::class_of(idx) != testhost::ClassId::Cell)
    return "wrong shape";
  for (size_t q = 0; q < queries.m; q++) {
    auto hits = sorted_hits(ref, queries, q);
    // The hits are sorted, so those within the radius form a prefix: distances 0, 1, 2, 5 with
    // radius 2 give n = 3.
    size_t n = 0;
    while (n < hits.size() && hits[n].first <= radius) n++;
    hits.resize(n);
    std::string bad = check_cell_row(idx, dist, q, hits);
    if (!bad.empty()) return bad;
  }
  return "";
}

}  // namespace rel
