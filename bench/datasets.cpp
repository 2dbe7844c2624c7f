// The benchmark's cases: the input shapes users bring, at the sizes the figures quote.
#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

#include "bench.h"

namespace {

using Rng = std::mt19937_64;

double uniform(Rng &rng) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }

void fill_uniform(std::vector<double> *v, size_t n, Rng &rng, double scale) {
  v->resize(n);
  for (double &x : *v) x = uniform(rng) * scale;
}

// Reference and queries uniform in [0, scale)^D.
void uniform_scaled(Dataset *ds, uint64_t seed, double scale) {
  Rng rng(seed);
  fill_uniform(&ds->ref, ds->m * ds->d, rng, scale);
  fill_uniform(&ds->qry, ds->q * ds->d, rng, scale);
}

void uniform_cube(Dataset *ds, uint64_t seed) {
  ds->what = "uniform in [0,1)^" + std::to_string(ds->d);
  uniform_scaled(ds, seed, 1.0);
}

void scaled_small(Dataset *ds, uint64_t seed) {
  ds->what = "uniform in [0,1)^3 scaled by 1e-4";
  uniform_scaled(ds, seed, 1e-4);
}

// Squares of the coordinate differences stay normal doubles at both ends.
void scale_huge(Dataset *ds, uint64_t seed) {
  ds->what = "uniform in [0,1)^3 scaled by 1e150";
  uniform_scaled(ds, seed, 1e150);
}

void scale_tiny(Dataset *ds, uint64_t seed) {
  ds->what = "uniform in [0,1)^3 scaled by 1e-150";
  uniform_scaled(ds, seed, 1e-150);
}

// Uniform 2-D whose first column is sorted: every split on it sees sorted keys.
void sorted_column(Dataset *ds, uint64_t seed) {
  ds->what = "uniform 2-D, column 1 sorted";
  uniform_scaled(ds, seed, 1.0);
  std::sort(ds->ref.begin(), ds->ref.begin() + ds->m);
}

// 1-D, sorted: every split sees keys already in order.
void sorted_1d(Dataset *ds, uint64_t seed) {
  ds->what = "uniform 1-D, sorted";
  uniform_scaled(ds, seed, 1.0);
  std::sort(ds->ref.begin(), ds->ref.end());
}

// The same with one NaN row in the middle, which must not cost the build its speed.
void sorted_1d_one_nan(Dataset *ds, uint64_t seed) {
  sorted_1d(ds, seed);
  ds->what = "uniform 1-D, sorted, one NaN row";
  ds->ref[ds->m / 2] = NAN;
}

// Uniform 3-D with every hundredth row (at random) all NaN.
void uniform_nan_rows(Dataset *ds, uint64_t seed) {
  uniform_scaled(ds, seed, 1.0);
  ds->what = "uniform in [0,1)^3, 1% of the rows NaN";
  Rng rng(seed + 1);
  for (size_t i = 0; i < ds->m; i++)
    if (rng() % 100 == 0)
      for (int c = 0; c < ds->d; c++) ds->ref[c * ds->m + i] = NAN;
}

// [X,Y] = meshgrid(1:n); R = [X(:) Y(:)]: X(:) runs 1..n in blocks of n equal values.
void meshgrid(Dataset *ds, uint64_t seed) {
  size_t n = std::max<size_t>(2, (size_t)std::llround(std::sqrt((double)ds->m)));
  ds->m = n * n;
  ds->what = "[X,Y] = meshgrid(1:" + std::to_string(n) + "); R = [X(:) Y(:)]";
  ds->ref.resize(ds->m * 2);
  for (size_t c = 0; c < n; c++)
    for (size_t r = 0; r < n; r++) {
      ds->ref[c * n + r] = double(c + 1);
      ds->ref[ds->m + c * n + r] = double(r + 1);
    }
  Rng rng(seed);
  fill_uniform(&ds->qry, ds->q * 2, rng, double(n - 1));
  for (double &x : ds->qry) x += 1.0;
}

// t = (1:M)'; R = [t, sin(t/100)]; queries anywhere in the strip the curve spans.
void time_series(Dataset *ds, uint64_t seed) {
  ds->what = "t = (1:" + std::to_string(ds->m) + ")'; R = [t, sin(t/100)]";
  ds->ref.resize(ds->m * 2);
  for (size_t i = 0; i < ds->m; i++) {
    double t = double(i + 1);
    ds->ref[i] = t;
    ds->ref[ds->m + i] = std::sin(t / 100.0);
  }
  Rng rng(seed);
  ds->qry.resize(ds->q * 2);
  for (size_t i = 0; i < ds->q; i++) {
    ds->qry[i] = 1.0 + uniform(rng) * double(ds->m - 1);
    ds->qry[ds->q + i] = 2.0 * uniform(rng) - 1.0;
  }
}

// M copies of one point: every query ties among all of them.
void copies(Dataset *ds, uint64_t seed) {
  ds->what = std::to_string(ds->m) + " copies of (0.5, 0.5, 0.5)";
  ds->ref.assign(ds->m * ds->d, 0.5);
  Rng rng(seed);
  fill_uniform(&ds->qry, ds->q * ds->d, rng, 1.0);
}

// 100 Gaussian clusters (sigma 0.01) in the unit cube; queries drawn from the same mixture.
void clustered(Dataset *ds, uint64_t seed) {
  ds->what = "100 Gaussian clusters, sigma 0.01, in [0,1)^3";
  Rng rng(seed);
  std::vector<double> centre(100 * 3);
  for (double &x : centre) x = uniform(rng);
  std::normal_distribution<double> noise(0.0, 0.01);
  auto fill = [&](std::vector<double> *v, size_t rows) {
    v->resize(rows * 3);
    for (size_t i = 0; i < rows; i++) {
      size_t k = rng() % 100;
      for (int c = 0; c < 3; c++) (*v)[c * rows + i] = centre[k * 3 + c] + noise(rng);
    }
  };
  fill(&ds->ref, ds->m);
  fill(&ds->qry, ds->q);
}

// Every row four times, in random order.
void duplicated(Dataset *ds, uint64_t seed) {
  ds->what = "M/4 uniform 3-D points, each row 4 times, shuffled";
  Rng rng(seed);
  size_t distinct = std::max<size_t>(1, ds->m / 4);
  std::vector<double> base;
  fill_uniform(&base, distinct * 3, rng, 1.0);
  std::vector<size_t> order(ds->m);
  for (size_t i = 0; i < ds->m; i++) order[i] = i % distinct;
  std::shuffle(order.begin(), order.end(), rng);
  ds->ref.resize(ds->m * 3);
  for (size_t i = 0; i < ds->m; i++)
    for (int c = 0; c < 3; c++) ds->ref[c * ds->m + i] = base[c * distinct + order[i]];
  fill_uniform(&ds->qry, ds->q * 3, rng, 1.0);
}

// Integer coordinates 0..49 in 3-D, queries too: exact distances, many equal.
void integers(Dataset *ds, uint64_t seed) {
  ds->what = "integer coordinates 0..49 in 3-D (queries too)";
  Rng rng(seed);
  auto fill = [&](std::vector<double> *v, size_t n) {
    v->resize(n);
    for (double &x : *v) x = double(rng() % 50);
  };
  fill(&ds->ref, ds->m * 3);
  fill(&ds->qry, ds->q * 3);
}

// Distances that differ in the last bits: D = 1, 1 + k 2^-52 (k < 8), every query at 1.5.
void last_bits(Dataset *ds, uint64_t seed) {
  ds->what = "1 + k*2^-52, k < 8 (D = 1), queries at 1.5";
  Rng rng(seed);
  ds->ref.resize(ds->m);
  for (double &x : ds->ref) x = 1.0 + double(rng() % 8) * 0x1p-52;
  ds->qry.assign(ds->q, 1.5);
}

// Uniform 3-D with 2% of the coordinates +Inf; every other query row has one infinite
// coordinate.
void with_infinities(Dataset *ds, uint64_t seed) {
  ds->what = "uniform in [0,1)^3, 2% of coordinates +Inf; half the queries with one +-Inf";
  uniform_scaled(ds, seed, 1.0);
  Rng rng(seed + 1);
  for (double &x : ds->ref)
    if (rng() % 50 == 0) x = INFINITY;
  for (size_t i = 1; i < ds->q; i += 2)
    ds->qry[i + (i / 2 % 3) * ds->q] = i % 4 == 1 ? INFINITY : -INFINITY;
}

// Ten values, 10^5 copies of each at 10^6 rows, in 2-D: (x, 0), which spreads 9000 against 0
// and so keeps a search index, or (x, x), which does not. Queries are rows of the reference.
void ten_copied_values(Dataset *ds, uint64_t seed, bool second_zero) {
  ds->what = second_zero ? "x = 1000 * (0:9), each value on a tenth of the rows; R = [x, 0]"
                         : "x = 1000 * (0:9), each value on a tenth of the rows; R = [x, x]";
  Rng rng(seed);
  ds->ref.resize(ds->m * 2);
  ds->qry.resize(ds->q * 2);
  for (size_t i = 0; i < ds->m; i++) {
    ds->ref[i] = 1000.0 * double(i % 10);
    ds->ref[ds->m + i] = second_zero ? 0.0 : ds->ref[i];
  }
  for (size_t i = 0; i < ds->q; i++) {
    size_t r = rng() % ds->m;
    ds->qry[i] = ds->ref[r];
    ds->qry[ds->q + i] = ds->ref[ds->m + r];
  }
}
void copies_indexed(Dataset *ds, uint64_t seed) { ten_copied_values(ds, seed, true); }
void copies_tree(Dataset *ds, uint64_t seed) { ten_copied_values(ds, seed, false); }

// Uniform 3-D times 1e200: every squared difference overflows, so every distance is +Inf and
// the greatest rank decides. With `stretched` the first column spreads ten times further, which
// keeps a search index.
void overflowing(Dataset *ds, uint64_t seed, bool stretched) {
  ds->what = stretched ? "uniform 3-D times (1e201, 1e200, 1e200): every distance overflows"
                       : "uniform 3-D times 1e200: every distance overflows";
  uniform_scaled(ds, seed, 1e200);
  if (!stretched) return;
  for (size_t i = 0; i < ds->m; i++) ds->ref[i] *= 10.0;
  for (size_t i = 0; i < ds->q; i++) ds->qry[i] *= 10.0;
}
void overflow_tree(Dataset *ds, uint64_t seed) { overflowing(ds, seed, false); }
void overflow_indexed(Dataset *ds, uint64_t seed) { overflowing(ds, seed, true); }

// Uniform 3-D with one row holding NaN.
void one_nan_row(Dataset *ds, uint64_t seed) {
  ds->what = "uniform in [0,1)^3, one row (the middle one) holding NaN";
  uniform_scaled(ds, seed, 1.0);
  ds->ref[ds->m / 2 + ds->m] = NAN;
}

// A terrain scan: x, y over 1 km, z a few metres of relief (smooth hills and a little noise).
void terrain(Dataset *ds, uint64_t seed) {
  ds->what = "terrain: x, y uniform over 1000 m, z = hills of a few m + 5 cm noise";
  Rng rng(seed);
  std::normal_distribution<double> noise(0.0, 0.05);
  auto fill = [&](std::vector<double> *v, size_t rows) {
    v->resize(rows * 3);
    for (size_t i = 0; i < rows; i++) {
      double x = 1000.0 * uniform(rng), y = 1000.0 * uniform(rng);
      (*v)[i] = x;
      (*v)[rows + i] = y;
      (*v)[2 * rows + i] = 3.0 * std::sin(x / 97.0) * std::cos(y / 131.0) +
                           1.5 * std::sin((x + y) / 23.0) + noise(rng);
    }
  };
  fill(&ds->ref, ds->m);
  fill(&ds->qry, ds->q);
}

std::vector<double> row_major(const std::vector<double> &col, size_t rows, int d) {
  std::vector<double> out(rows * d);
  for (size_t i = 0; i < rows; i++)
    for (int c = 0; c < d; c++) out[i * d + c] = col[i + c * rows];
  return out;
}

uint64_t seed_of(const std::string &name) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a: a fixed seed per case name
  for (unsigned char ch : name) h = (h ^ ch) * 1099511628211ull;
  return h;
}

}  // namespace

std::vector<CaseDef> all_cases() {
  std::vector<CaseDef> c = {
      {"uniform3d", 1000000, 1000000, 3, uniform_cube},
      {"uniform2d", 1000000, 1000000, 2, uniform_cube},
      {"grid", 1000000, 100000, 2, meshgrid},
      {"sorted-1e5", 100000, 100000, 2, sorted_column},
      {"sorted-1e6", 1000000, 100000, 2, sorted_column},
      {"scaled-1e-4", 100000, 100000, 3, scaled_small},
      {"timeseries", 200000, 100000, 2, time_series},
      {"timeseries-1e6", 1000000, 100000, 2, time_series},
      {"terrain", 1000000, 100000, 3, terrain},
      {"copies", 30000, 10000, 3, copies},
      {"clustered", 300000, 100000, 3, clustered},
      {"duplicated", 300000, 100000, 3, duplicated},
      {"integer", 300000, 100000, 3, integers},
      {"dim10", 100000, 10000, 10, uniform_cube},
      {"large-1e150", 300000, 100000, 3, scale_huge},
      {"small-1e-150", 300000, 100000, 3, scale_tiny},
  };
  CaseDef cliffs[] = {{"cliff-lastbit", 1000000, 100000, 1, last_bits},
                      {"cliff-inf", 1000000, 100000, 3, with_infinities},
                      {"cliff-nan", 1000000, 100000, 3, one_nan_row},
                      {"cliff-copies", 1000000, 20000, 2, copies_indexed},
                      {"cliff-copies-tree", 1000000, 20000, 2, copies_tree},
                      {"cliff-overflow", 1000000, 20000, 3, overflow_tree},
                      {"cliff-overflow-index", 1000000, 20000, 3, overflow_indexed}};
  const double cliff_radius[] = {-1.0, 0.02, 0.02, -1.0, -1.0, -1.0, -1.0};  // < 0: no range
  for (int k = 0; k < 7; k++) {
    cliffs[k].cliff = true;
    cliffs[k].radius = cliff_radius[k];
    c.push_back(cliffs[k]);
  }
  const std::pair<size_t, const char *> sweep[] = {
      {10000, "1e4"}, {30000, "3e4"}, {100000, "1e5"}, {300000, "3e5"}, {1000000, "1e6"}};
  for (const auto &[m, label] : sweep) {
    CaseDef s{std::string("sweep-") + label, m, 100000, 3, uniform_cube};
    s.sweep = true;
    c.push_back(s);
  }
  // Builds of trees holding NaN, next to the same shape without.
  const CaseDef builds[] = {{"sorted1d", 1000000, 1000, 1, sorted_1d},
                            {"nan-sorted1d", 1000000, 1000, 1, sorted_1d_one_nan},
                            {"nan-uniform3d", 1000000, 1000, 3, uniform_nan_rows}};
  for (CaseDef b : builds) {
    b.build_only = true;
    c.push_back(b);
  }
  CaseDef t{"threads", 1000000, 1000000, 3, uniform_cube};
  t.threads = true;
  c.push_back(t);
  return c;
}

Dataset make_dataset(const CaseDef &def, double scale) {
  Dataset ds;
  ds.name = def.name;
  ds.m = std::max<size_t>(50, (size_t)std::llround(double(def.m) * scale));
  ds.q = std::max<size_t>(20, (size_t)std::llround(double(def.q) * scale));
  ds.d = def.d;
  def.fill(&ds, seed_of(def.name));
  ds.ref_rows = row_major(ds.ref, ds.m, ds.d);
  ds.qry_rows = row_major(ds.qry, ds.q, ds.d);
  return ds;
}
