// Our plug-ins as a host calls them: the built tessary and orbisk loaded into the substitute
// host, each call a whole mexFunction call inside the host's error frame. Only the
// mexFunction call is timed; the host's own bookkeeping around it (copying the inputs to tell
// whether a call wrote to them, adopting outputs) is not, as a real host does none of it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bench.h"
#include "metric.h"
#include "testhost.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Ours {
  testhost::Plugin tessary, orbisk, knn, range;
  const Dataset *ds = nullptr;
  testhost::Matrix ref, qry, no_model, no_ref;
  double handle = 0.0;  // 0: no tree kept
};

[[noreturn]] void die(const std::string &what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(2);
}

// One mexFunction call; `read` sees the output slots after the timer stopped, before the host
// frees every matrix the call made.
double timed_call(const testhost::Plugin &plugin, int nlhs, std::vector<const mxArray *> in,
                  const std::function<void(mxArray **)> &read) {
  mxArray *out[3] = {nullptr, nullptr, nullptr};
  double seconds = 0.0;
  testhost::CallResult r = testhost::run_in_host([&] {
    Clock::time_point t0 = Clock::now();
    plugin.function(nlhs, out, int(in.size()), in.data());
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (read) read(out);
  });
  if (r.failed) die(plugin.path + ": " + r.error);
  return seconds;
}

void release(Ours *o) {
  if (o->handle == 0.0) return;
  testhost::Matrix h = testhost::make_scalar(o->handle);
  timed_call(o->tessary, 0, {o->no_ref.get(), o->no_ref.get(), h.get()}, nullptr);
  o->handle = 0.0;
}

double build(Ours *o, double *heap) {
  release(o);
  double before = heap_in_use();
  double seconds = timed_call(o->tessary, 3, {o->ref.get(), o->no_model.get()},
                              [&](mxArray **out) { o->handle = mxGetPr(out[2])[0]; });
  // The call's outputs are freed by now: what stays is the tree.
  if (heap) *heap = heap_in_use() - before;
  return seconds;
}

double knn(Ours *o, NnAnswer *answer) {
  testhost::Matrix h = testhost::make_scalar(o->handle);
  size_t q = o->ds->q;
  return timed_call(o->tessary, 3, {o->no_ref.get(), o->qry.get(), h.get()}, [&](mxArray **out) {
    if (!answer) return;
    const double *idx = mxGetPr(out[0]), *dist = mxGetPr(out[1]);
    answer->row.resize(q);
    answer->dist.assign(dist, dist + q);
    for (size_t i = 0; i < q; i++) answer->row[i] = size_t(idx[i]) - 1;  // 0 would wrap: checked
  });
}

double range(Ours *o, const std::vector<size_t> &rows, double r, RangeAnswer *answer) {
  const Dataset &ds = *o->ds;
  testhost::Matrix h = testhost::make_scalar(o->handle), radius = testhost::make_scalar(r);
  std::vector<testhost::Matrix> points;
  for (size_t row : rows) {
    std::vector<double> p(ds.qry_rows.begin() + row * ds.d, ds.qry_rows.begin() + (row + 1) * ds.d);
    points.push_back(testhost::make_double(1, ds.d, p));
  }
  if (answer) answer->rows.assign(rows.size(), {});
  double seconds = 0.0;
  for (size_t k = 0; k < rows.size(); k++)
    seconds += timed_call(o->orbisk, 3, {h.get(), points[k].get(), radius.get()},
                          [&](mxArray **out) {
                            if (!answer) return;
                            const double *idx = mxGetPr(out[2]);
                            std::vector<uint32_t> &v = answer->rows[k];
                            for (size_t i = 0, n = mxGetM(out[2]); i < n; i++)
                              v.push_back(uint32_t(idx[i] - 1.0));
                            std::sort(v.begin(), v.end());
                          });
  return seconds;
}

// [IDX, D] = tessary_knn([], Q, K, h): every query row in one call.
double knn_k(Ours *o, size_t k, KnnAnswer *answer) {
  testhost::Matrix h = testhost::make_scalar(o->handle), kk = testhost::make_scalar(double(k));
  size_t q = o->ds->q;
  return timed_call(o->knn, 2, {o->no_ref.get(), o->qry.get(), kk.get(), h.get()},
                    [&](mxArray **out) {
                      if (!answer) return;
                      const double *dist = mxGetPr(out[1]);
                      size_t cols = mxGetN(out[1]);
                      answer->dist.assign(q, {});
                      for (size_t i = 0; i < q; i++)
                        for (size_t j = 0; j < cols; j++) answer->dist[i].push_back(dist[i + j * q]);
                    });
}

// [IDX, D] = tessary_knn([], Q, K, h, name, value, ...) with text values: every query row in one
// call, the answers not read.
double knn_opts(Ours *o, size_t k, const std::vector<std::string> &opts) {
  testhost::Matrix h = testhost::make_scalar(o->handle), kk = testhost::make_scalar(double(k));
  std::vector<testhost::Matrix> texts;
  for (const std::string &t : opts) texts.push_back(testhost::make_text(t.c_str()));
  std::vector<const mxArray *> in = {o->no_ref.get(), o->qry.get(), kk.get(), h.get()};
  for (const testhost::Matrix &t : texts) in.push_back(t.get());
  return timed_call(o->knn, 2, in, nullptr);
}

// [IDX, D] = tessary_knn([], Q, K, h, 'Distance', name, 'P', p): every query row in one call.
double knn_metric(Ours *o, int metric, double p, size_t k, KnnAnswer *answer) {
  const char *names[] = {"euclidean", "cityblock", "chebychev", "minkowski"};
  testhost::Matrix h = testhost::make_scalar(o->handle), kk = testhost::make_scalar(double(k));
  testhost::Matrix dist = testhost::make_text("Distance"), name = testhost::make_text(names[metric]);
  testhost::Matrix pp = testhost::make_text("P"), pv = testhost::make_scalar(p);
  std::vector<const mxArray *> in = {o->no_ref.get(), o->qry.get(), kk.get(), h.get(),
                                     dist.get(), name.get()};
  if (metric == KD_MINKOWSKI) {
    in.push_back(pp.get());
    in.push_back(pv.get());
  }
  size_t q = o->ds->q;
  return timed_call(o->knn, 2, in, [&](mxArray **out) {
    if (!answer) return;
    const double *d = mxGetPr(out[1]);
    size_t cols = mxGetN(out[1]);
    answer->dist.assign(q, {});
    for (size_t i = 0; i < q; i++)
      for (size_t j = 0; j < cols; j++) answer->dist[i].push_back(d[i + j * q]);
  });
}

// [IDX, D] = tessary_range([], Q(rows,:), r, h, 'Sort', sorted): the listed rows in one call;
// with `flat`, [IDX, D, COUNT] = tessary_range(..., 'Flat', true).
double batch_range(Ours *o, const std::vector<size_t> &rows, double r, bool sorted, bool flat,
                   RangeAnswer *answer) {
  const Dataset &ds = *o->ds;
  std::vector<double> sub(rows.size() * ds.d);
  for (size_t k = 0; k < rows.size(); k++)
    for (int c = 0; c < ds.d; c++) sub[k + c * rows.size()] = ds.qry[rows[k] + c * ds.q];
  testhost::Matrix q = testhost::make_double(rows.size(), ds.d, sub);
  testhost::Matrix h = testhost::make_scalar(o->handle), radius = testhost::make_scalar(r);
  testhost::Matrix sort = testhost::make_text("Sort"), flag = testhost::make_scalar(sorted);
  testhost::Matrix flat_name = testhost::make_text("Flat"), yes = testhost::make_scalar(1);
  std::vector<const mxArray *> in = {o->no_ref.get(), q.get(), radius.get(), h.get(),
                                     sort.get(), flag.get()};
  if (flat) in.insert(in.end(), {flat_name.get(), yes.get()});
  return timed_call(o->range, flat ? 3 : 2, in, [&](mxArray **out) {
    if (!answer) return;
    answer->rows.assign(rows.size(), {});
    std::vector<double> all, counts;
    if (flat) all = testhost::data(out[0]), counts = testhost::data(out[2]);
    size_t at = 0;
    for (size_t k = 0; k < rows.size(); k++) {
      std::vector<double> idx;
      if (flat) {
        idx.assign(all.begin() + at, all.begin() + at + size_t(counts[k]));
        at += size_t(counts[k]);
      } else {
        idx = testhost::data(testhost::cell_element(out[0], k));
      }
      for (double i : idx) answer->rows[k].push_back(uint32_t(i - 1.0));
      std::sort(answer->rows[k].begin(), answer->rows[k].end());
    }
  });
}

}  // namespace

Contender make_ours(const Dataset &ds, const std::string &tessary, const std::string &orbisk,
                    const std::string &knn_path, const std::string &range_path) {
  std::shared_ptr<Ours> o(new Ours, [](Ours *p) {
    release(p);
    delete p;
  });
  // Our outputs as a host leaves them, not filled with the tests' pattern (see testhost.h).
  testhost::set_uninit_pattern(false);
  o->tessary = testhost::load_plugin(tessary);
  o->orbisk = testhost::load_plugin(orbisk);
  o->knn = testhost::load_plugin(knn_path);
  o->range = testhost::load_plugin(range_path);
  o->ds = &ds;
  o->ref = testhost::make_double(ds.m, ds.d, ds.ref);
  o->qry = testhost::make_double(ds.q, ds.d, ds.qry);
  o->no_model = testhost::make_empty(0, ds.d);  // zeros(0, D): build and keep, no search
  o->no_ref = testhost::make_empty(0, 0);       // [] where the argument is not read
  // A first call pays for what a plug-in and the host set up once; keep it out of the figures.
  testhost::Matrix tiny = testhost::make_double(1, ds.d, std::vector<double>(ds.d, 0.0));
  timed_call(o->tessary, 3, {tiny.get(), o->no_model.get()},
             [&](mxArray **out) { o->handle = mxGetPr(out[2])[0]; });
  release(o.get());
  Contender c;
  c.name = "ours";
  c.build = [o](double *heap) { return build(o.get(), heap); };
  c.knn = [o](NnAnswer *a) { return knn(o.get(), a); };
  c.range = [o](const std::vector<size_t> &rows, double r, RangeAnswer *a) {
    return range(o.get(), rows, r, a);
  };
  c.effective_radius = [](double r) { return r; };
  c.knn_k = [o](size_t k, KnnAnswer *a) { return knn_k(o.get(), k, a); };
  c.knn_opts = [o](size_t k, const std::vector<std::string> &opts) {
    return knn_opts(o.get(), k, opts);
  };
  c.knn_metric = [o](int metric, double p, size_t k, KnnAnswer *a) {
    return knn_metric(o.get(), metric, p, k, a);
  };
  c.batch_range = [o](const std::vector<size_t> &rows, double r, bool sorted, RangeAnswer *a) {
    return batch_range(o.get(), rows, r, sorted, false, a);
  };
  c.batch_range_flat = [o](const std::vector<size_t> &rows, double r, bool sorted,
                           RangeAnswer *a) {
    return batch_range(o.get(), rows, r, sorted, true, a);
  };
  return c;
}
