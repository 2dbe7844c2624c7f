// kd_bench: times our built plug-ins, called through their mexFunction as a host calls them,
// next to nanoflann and FLANN called directly, on the same data in one run, and checks that the
// three agree. See bench/README.md for the table, the CSV and the plots.
//
//   kd_bench [--quick] [--scale S] [--reps N] [--budget SEC] [--timeout SEC]
//            [--cases NAME,...] [--threads T,...] [--out DIR] [--list]
//            [--tessary PATH] [--orbisk PATH] [--knn PATH] [--range PATH] [--no-flat]
//
// Every case runs in a child process, so that a case over its time limit can be stopped and the
// run goes on with the next.
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "checks.h"
#include "kdtree.h"  // the node record, for the heap target

namespace {

struct Options {
  double scale = 1.0;
  int reps = 5;
  double budget = 10.0;    // seconds per operation and contender; later repetitions skipped
  double timeout = 240.0;  // seconds per case; the case is stopped
  std::vector<std::string> cases;  // empty: every case
  std::vector<int> threads;        // empty: 1, 2, 4, ... and the CPU count
  std::string out = ".";
  std::string tessary = KD_TESSARY_PATH;
  std::string orbisk = KD_ORBISK_PATH;
  std::string knn = KD_TESSARY_KNN_PATH;
  std::string range = KD_TESSARY_RANGE_PATH;
  bool list = false;
  bool no_flat = false;  // the plug-ins timed lack tessary_range's 'Flat'
};

const char *const kUsage =
    "usage: kd_bench [options]\n"
    "  --quick          sizes x0.1, 3 repetitions\n"
    "  --scale S        multiply every M and query count by S (default 1)\n"
    "  --reps N         repetitions per operation, median reported (default 5)\n"
    "  --budget SEC     stop repeating an operation once it has taken SEC (default 10)\n"
    "  --timeout SEC    stop a case after SEC (twice that for the scaling) and go on with\n"
    "                   the next (default 240)\n"
    "  --cases A,B      only these cases; a prefix before '-' selects a group (sweep)\n"
    "  --threads T,...  thread counts of the scaling table (default 1,2,4,... and all CPUs)\n"
    "  --out DIR        where bench.csv, sweep.dat and threads.dat go (default .)\n"
    "  --tessary PATH, --orbisk PATH, --knn PATH, --range PATH\n"
    "                   the plug-ins to time: tessary, orbisk, tessary_knn, tessary_range\n"
    "                   (default: this build's)\n"
    "  --no-flat        leave out the flat batch range (plug-ins that lack 'Flat')\n"
    "  --list           list the cases\n";

[[noreturn]] void usage_error(const std::string &why) {
  std::fprintf(stderr, "kd_bench: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, sep))
    if (!item.empty()) out.push_back(item);
  return out;
}

double number(const char *s, const char *what) {
  char *end = nullptr;
  double v = std::strtod(s, &end);
  if (end == s || *end != '\0' || !(v > 0)) usage_error(std::string("bad ") + what + ": " + s);
  return v;
}

Options parse(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> const char * {
      if (i + 1 >= argc) usage_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--quick") {
      o.scale = 0.1;
      o.reps = 3;
    } else if (a == "--scale") {
      o.scale = number(value(), "scale");
    } else if (a == "--reps") {
      o.reps = int(number(value(), "repetition count"));
    } else if (a == "--budget") {
      o.budget = number(value(), "budget");
    } else if (a == "--timeout") {
      o.timeout = number(value(), "timeout");
    } else if (a == "--cases") {
      o.cases = split(value(), ',');
    } else if (a == "--threads") {
      for (const std::string &t : split(value(), ','))
        o.threads.push_back(int(number(t.c_str(), "thread count")));
    } else if (a == "--out") {
      o.out = value();
    } else if (a == "--tessary") {
      o.tessary = value();
    } else if (a == "--orbisk") {
      o.orbisk = value();
    } else if (a == "--knn") {
      o.knn = value();
    } else if (a == "--range") {
      o.range = value();
    } else if (a == "--no-flat") {
      o.no_flat = true;
    } else if (a == "--list") {
      o.list = true;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      usage_error("unknown option " + a);
    }
  }
  return o;
}

bool selected(const Options &o, const std::string &name) {
  if (o.cases.empty()) return true;
  for (const std::string &c : o.cases)
    if (name == c || name.rfind(c + "-", 0) == 0) return true;
  return false;
}

int cpus_allowed() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

std::vector<int> thread_counts(const Options &o) {
  if (!o.threads.empty()) return o.threads;
  std::vector<int> t;
  int n = cpus_allowed();
  for (int k = 1; k < n; k *= 2) t.push_back(k);
  t.push_back(n);
  return t;
}

// --- output ----------------------------------------------------------------------------------

FILE *g_csv = nullptr;  // the child's handle on bench.csv, opened for appending
char *g_phase = nullptr;  // shared with the parent: what the child is doing, for a timeout report

void set_phase(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void set_phase(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(g_phase, 256, fmt, ap);
  va_end(ap);
}

const char *const kCsvHeader =
    "case,M,queries,D,operation,contender,threads,value,unit,reps,min,max,note\n";

void csv_row(const Dataset &ds, const char *op, const std::string &who, int threads,
             double value, const char *unit, size_t reps, double lo, double hi,
             const std::string &note) {
  std::fprintf(g_csv, "%s,%zu,%zu,%d,%s,%s,%d,%.9g,%s,%zu,%.9g,%.9g,%s\n", ds.name.c_str(), ds.m,
               ds.q, ds.d, op, who.c_str(), threads, value, unit, reps, lo, hi, note.c_str());
  std::fflush(g_csv);
}

struct Stats {
  double median = NAN, min = NAN, max = NAN;
  size_t reps = 0;
};

Stats stats_of(std::vector<double> v) {
  Stats s;
  s.reps = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
  s.min = v.front();
  s.max = v.back();
  return s;
}

enum { NANO = 0, FLANN = 1, OURS = 2, CONTENDERS = 3 };  // peers run first in each repetition

void print_table_header() {
  std::printf("%-13s %8s %8s %2s %-10s %10s %10s %10s %6s %4s  %s\n", "case", "M", "queries",
              "D", "operation", "ours", "nanoflann", "FLANN", "ratio", "reps", "agreement");
}

// One table line and its CSV rows; times in seconds, ratio = ours / the faster peer.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// A time cell: "-" for a contender that was not run.
std::string cell(double seconds) {
  return std::isnan(seconds) ? fmt("%10s", "-") : fmt("%10.5f", seconds);
}

void report(const Dataset &ds, const char *label, const char *op, const std::vector<Stats> &t,
            const char *unit, const std::string &agreement, const std::string &note) {
  double best_peer = std::fmin(t[NANO].median, t[FLANN].median);  // fmin ignores a NaN
  double ratio = t[OURS].median / best_peer;
  std::printf("%-13s %8zu %8zu %2d %-10s %s %s %s %6.2f %4zu  %s\n", ds.name.c_str(), ds.m,
              ds.q, ds.d, label, cell(t[OURS].median).c_str(), cell(t[NANO].median).c_str(),
              cell(t[FLANN].median).c_str(), ratio, t[OURS].reps, agreement.c_str());
  std::fflush(stdout);
  const char *names[CONTENDERS] = {"nanoflann", "FLANN", "ours"};
  for (int c = 0; c < CONTENDERS; c++)
    csv_row(ds, op, names[c], 1, t[c].median, unit, t[c].reps, t[c].min, t[c].max, note);
  csv_row(ds, op, "ratio", 1, ratio, "x", 0, NAN, NAN, "ours / faster peer");
}

// Runs op(c, first) for every contender, repetitions interleaved so that drift of the machine
// hits all alike; a contender whose repetitions have taken the budget does no more.
// Contenders marked false in `skip` are not run.
std::vector<std::vector<double>> repeat(const Options &o, const char *what,
                                        const std::vector<std::string> &names,
                                        const std::function<double(size_t c, bool first)> &op,
                                        const std::vector<bool> &skip = {}) {
  std::vector<std::vector<double>> t(names.size());
  std::vector<double> spent(names.size(), 0.0);
  for (int rep = 0; rep < o.reps; rep++) {
    for (size_t c = 0; c < names.size(); c++) {
      if (c < skip.size() && skip[c]) continue;
      if (rep > 0 && spent[c] >= o.budget) continue;
      set_phase("%s, %s, repetition %d", what, names[c].c_str(), rep + 1);
      double s = op(c, rep == 0);
      t[c].push_back(s);
      spent[c] += s;
    }
  }
  return t;
}

std::vector<Stats> all_stats(const std::vector<std::vector<double>> &t) {
  std::vector<Stats> s;
  for (const auto &v : t) s.push_back(stats_of(v));
  return s;
}

// --- one case ----------------------------------------------------------------------------------

std::string knn_agreement(const Dataset &ds, const std::vector<NnAnswer> &nn, bool *ok) {
  NnCheck n = check_knn(ds, nn[OURS], nn[NANO]), f = check_knn(ds, nn[OURS], nn[FLANN]);
  *ok = n.ok() && f.ok();
  std::string s = *ok ? "ok" : "FAIL";
  s += fmt(" ties %zu/%zu rounding %zu/%zu", n.ties, f.ties, n.rounding, f.rounding);
  if (!*ok)
    s += fmt(" peer farther %zu/%zu, peer nearer or ours off %zu/%zu", n.peer_wrong,
             f.peer_wrong, n.ours_wrong, f.ours_wrong);
  csv_row(ds, "check_knn", "nanoflann", 1, double(n.peer_wrong + n.ours_wrong), "count", 0, NAN,
          NAN, fmt("ties=%zu; rounding=%zu", n.ties, n.rounding));
  csv_row(ds, "check_knn", "FLANN", 1, double(f.peer_wrong + f.ours_wrong), "count", 0, NAN, NAN,
          fmt("ties=%zu; rounding=%zu", f.ties, f.rounding));
  return s;
}

// A peer whose own rounding of r * r leaves the range of r (FLANN takes it as a float, which
// underflows or overflows at extreme scales) would answer another question, and at overflow
// return every point for every query: it is not run, checked or counted in the ratio.
std::vector<bool> unusable_radius(const std::vector<Contender> &cs, double r) {
  std::vector<bool> skip(CONTENDERS, false);
  for (int c : {NANO, FLANN}) {
    double peer_r = cs[c].effective_radius(r);
    bool usable = std::isinf(r) ||
                  (peer_r > 0 && !std::isinf(peer_r) && std::fabs(peer_r - r) <= 1e-6 * r);
    skip[c] = !usable;
  }
  return skip;
}

std::string range_agreement(const Dataset &ds, const char *op, const std::vector<size_t> &rows,
                            double r, const std::vector<Contender> &cs,
                            const std::vector<RangeAnswer> &ra, const std::vector<bool> &skip,
                            bool *ok) {
  std::string s, counts;
  *ok = true;
  std::string check = std::string("check_") + op;
  for (int c : {NANO, FLANN}) {
    double peer_r = cs[c].effective_radius(r);
    if (skip[c]) {
      counts += fmt("%s-", c == NANO ? "" : "/");
      csv_row(ds, check.c_str(), cs[c].name, 1, NAN, "count", 0, NAN, NAN,
              fmt("not run: radius %.3g becomes %.3g", r, peer_r));
      continue;
    }
    RangeCheck k = check_range(ds, rows, r, peer_r, ra[OURS], ra[c]);
    *ok &= k.ok();
    counts += fmt("%s%zu", c == NANO ? "" : "/", k.boundary);
    if (!k.ok()) s += fmt(" %s: %zu differ", cs[c].name.c_str(), k.wrong);
    csv_row(ds, check.c_str(), cs[c].name, 1, double(k.wrong), "count", 0, NAN, NAN,
            fmt("boundary=%zu", k.boundary));
  }
  size_t hits = 0;
  for (const auto &v : ra[OURS].rows) hits += v.size();
  return std::string(*ok ? "ok" : "FAIL") +
         fmt(" %.1f hits/query, boundary %s", double(hits) / double(rows.size()), counts.c_str()) +
         s;
}

// Range queries on evenly spread query rows, as many as keep the total result near 2 * 10^6.
std::vector<size_t> range_rows(const Dataset &ds, double scale, double mean_hits) {
  size_t n = std::max<size_t>(20, size_t(std::llround(1e4 * scale)));
  n = std::min(n, ds.q);
  if (mean_hits * double(n) > 2e6) n = std::max<size_t>(10, size_t(2e6 / mean_hits));
  std::vector<size_t> rows;
  for (size_t k = 0; k < n; k++) rows.push_back(k * ds.q / n);
  return rows;
}

void report_heap(const Dataset &ds, const std::vector<double> &heap) {
  // The record, its D coordinates once, and 8 bytes for a search index (each point's rank and
  // split coordinate, the cells), which trees of even spread do without.
  double target = double(sizeof(node)) + 8.0 * ds.d + 8.0;
  double per[CONTENDERS];
  for (int c = 0; c < CONTENDERS; c++) per[c] = heap[c] / double(ds.m);
  // A page of slack for the block headers and bookkeeping that a tree has once, not per point.
  bool within = heap[OURS] <= target * double(ds.m) + 4096.0;
  std::printf("%-13s %8zu %8zu %2d %-10s %10.1f %10.1f %10.1f %6s %4s  %s %.0f B/pt\n",
              ds.name.c_str(), ds.m, ds.q, ds.d, "heap B/pt", per[OURS], per[NANO], per[FLANN],
              "", "", within ? "within" : "above", target);
  const char *names[CONTENDERS] = {"nanoflann", "FLANN", "ours"};
  for (int c = 0; c < CONTENDERS; c++)
    csv_row(ds, "heap", names[c], 1, per[c], "B/pt", 1, NAN, NAN,
            c == OURS ? fmt("target=%.0f", target) : "");
}

// Builds (with the heap figure) and one nearest neighbour per query row; false on disagreement.
bool build_and_search(const Options &o, const Dataset &ds, std::vector<Contender> &cs,
                      const std::vector<std::string> &names) {
  std::vector<double> heap(CONTENDERS, NAN);
  auto build = repeat(o, "build", names, [&](size_t c, bool) { return cs[c].build(&heap[c]); });
  report(ds, "build", "build", all_stats(build), "s", "", "");
  report_heap(ds, heap);

  std::vector<NnAnswer> nn(CONTENDERS);
  auto knn = repeat(o, "1-NN", names,
                    [&](size_t c, bool first) { return cs[c].knn(first ? &nn[c] : nullptr); });
  bool ok = true;
  std::string agree = knn_agreement(ds, nn, &ok);
  report(ds, "1-NN", "knn", all_stats(knn), "s", agree, "");
  return ok;
}

// The batch of ~30-point range queries and the one that returns every point.
bool range_searches(const Options &o, const Dataset &ds, std::vector<Contender> &cs,
                    const std::vector<std::string> &names) {
  set_phase("choosing the range radius");
  RadiusPick pick = pick_radius(ds, 30);
  std::vector<size_t> rows = range_rows(ds, o.scale, pick.mean_hits);
  std::vector<RangeAnswer> ra(CONTENDERS);
  std::vector<bool> skip = unusable_radius(cs, pick.radius);
  auto range = repeat(o, "range", names, [&](size_t c, bool first) {
    return cs[c].range(rows, pick.radius, first ? &ra[c] : nullptr);
  }, skip);
  bool ok = true, all_ok = true;
  std::string agree = range_agreement(ds, "range", rows, pick.radius, cs, ra, skip, &ok);
  report(ds, fmt("range x%zu", rows.size()).c_str(), "range", all_stats(range), "s", agree,
         fmt("queries=%zu; radius=%.17g", rows.size(), pick.radius));
  all_ok &= ok;

  const std::vector<size_t> first_row = {0};
  auto all = repeat(o, "range all", names, [&](size_t c, bool first) {
    return cs[c].range(first_row, INFINITY, first ? &ra[c] : nullptr);
  });
  agree = range_agreement(ds, "range_all", first_row, INFINITY, cs, ra,
                          std::vector<bool>(CONTENDERS, false), &ok);
  all_ok &= ok;
  for (int c = 0; c < CONTENDERS; c++) {
    if (ra[c].rows[0].size() == ds.m) continue;
    all_ok = false;
    agree += fmt(" FAIL: %s found %zu of %zu", names[c].c_str(), ra[c].rows[0].size(), ds.m);
  }
  report(ds, "range all", "range_all", all_stats(all), "s", agree, "");
  return all_ok;
}

// Whether two lists of K distances agree within 4 ulps (the peers sum squares in their own
// order and take the root of their own sum).
size_t knn_k_disagreements(const KnnAnswer &ours, const KnnAnswer &peer) {
  size_t wrong = 0;
  for (size_t i = 0; i < ours.dist.size(); i++) {
    const std::vector<double> &a = ours.dist[i], &b = peer.dist[i];
    if (a.size() != b.size()) {
      wrong++;
      continue;
    }
    for (size_t j = 0; j < a.size(); j++)
      if (!(std::fabs(a[j] - b[j]) <= 4 * (std::nextafter(a[j], INFINITY) - a[j])) &&
          a[j] != b[j]) {
        wrong++;
        break;
      }
  }
  return wrong;
}

// k nearest (K = 10) under the other distances, each with its time against our Euclidean
// 10-NN (`euclid` seconds): cityblock next to nanoflann's L1 metric (the answers' distances
// compared within 4 ulps), chebychev and minkowski (P = 3) alone.
bool metric_searches(const Options &o, const Dataset &ds, std::vector<Contender> &cs,
                     const std::vector<std::string> &names, double euclid) {
  const size_t K = 10;
  struct Row {
    const char *label, *op;
    int metric;
    double p;
  } rows[] = {{"10-NN L1", "knn10_cityblock", KD_CITYBLOCK, 1.0},
              {"10-NN Linf", "knn10_chebychev", KD_CHEBYCHEV, 2.0},
              {"10-NN L3", "knn10_minkowski3", KD_MINKOWSKI, 3.0}};
  bool ok = true;
  for (const Row &r : rows) {
    std::vector<bool> skip(CONTENDERS, false);
    for (int c = 0; c < CONTENDERS; c++) skip[c] = !cs[c].knn_metric || (c != OURS && r.metric != KD_CITYBLOCK);
    std::vector<KnnAnswer> kn(CONTENDERS);
    auto t = repeat(o, r.op, names, [&](size_t c, bool first) {
      return cs[c].knn_metric(r.metric, r.p, K, first ? &kn[c] : nullptr);
    }, skip);
    std::vector<Stats> s = all_stats(t);
    std::string agree = fmt("x%.2f of L2", s[OURS].median / euclid);
    if (!skip[NANO]) {
      size_t wrong = knn_k_disagreements(kn[OURS], kn[NANO]);
      ok &= wrong == 0;
      agree += wrong ? fmt(" FAIL: %zu rows differ from nanoflann", wrong) : " ok";
    }
    csv_row(ds, (std::string(r.op) + "_vs_l2").c_str(), "ours", 1, s[OURS].median / euclid, "x", 0,
            NAN, NAN, "ours under the metric / ours Euclidean");
    report(ds, r.label, r.op, s, "s", agree, "");
  }
  return ok;
}

// k nearest (K = 10) for every query row in one call, and batches of range queries of ~30
// points each, unsorted and sorted by distance.
bool batch_searches(const Options &o, const Dataset &ds, std::vector<Contender> &cs,
                    const std::vector<std::string> &names) {
  const size_t K = 10;
  std::vector<KnnAnswer> kn(CONTENDERS);
  auto knn = repeat(o, "10-NN", names, [&](size_t c, bool first) {
    return cs[c].knn_k(K, first ? &kn[c] : nullptr);
  });
  bool ok = true;
  std::string agree;
  for (int c : {NANO, FLANN}) {
    size_t wrong = knn_k_disagreements(kn[OURS], kn[c]);
    ok &= wrong == 0;
    if (wrong) agree += fmt(" %s: %zu rows differ", names[c].c_str(), wrong);
    csv_row(ds, "check_knn10", names[c], 1, double(wrong), "count", 0, NAN, NAN, "");
  }
  report(ds, "10-NN", "knn10", all_stats(knn), "s", std::string(ok ? "ok" : "FAIL") + agree, "");
  ok &= metric_searches(o, ds, cs, names, all_stats(knn)[OURS].median);

  set_phase("choosing the batch range radius");
  RadiusPick pick = pick_radius(ds, 30);
  // 10^5 query rows (at full scale), no more than about 3 * 10^6 points in all.
  size_t n = std::min(ds.q, std::max<size_t>(20, size_t(std::llround(1e5 * o.scale))));
  if (pick.mean_hits * double(n) > 3e6) n = std::max<size_t>(10, size_t(3e6 / pick.mean_hits));
  std::vector<size_t> rows;
  for (size_t k = 0; k < n; k++) rows.push_back(k * ds.q / n);
  std::vector<bool> skip = unusable_radius(cs, pick.radius);
  for (bool sorted : {false, true}) {
    std::vector<RangeAnswer> ra(CONTENDERS);
    const char *op = sorted ? "batch_range_sorted" : "batch_range";
    auto t = repeat(o, op, names, [&](size_t c, bool first) {
      return cs[c].batch_range(rows, pick.radius, sorted, first ? &ra[c] : nullptr);
    }, skip);
    bool agreed = true;
    std::string a = range_agreement(ds, op, rows, pick.radius, cs, ra, skip, &agreed);
    ok &= agreed;
    report(ds, fmt("%s x%zu", sorted ? "brange srt" : "brange", rows.size()).c_str(), op,
           all_stats(t), "s", a, fmt("queries=%zu; radius=%.17g", rows.size(), pick.radius));
  }
  return ok;
}

int run_case(const CaseDef &def, const Options &o) {
  set_phase("making the data");
  Dataset ds = make_dataset(def, o.scale);
  std::printf("-- %s: %s\n", ds.name.c_str(), ds.what.c_str());
  setenv("TESSARY_THREADS", "1", 1);
  int cores = 1;
  std::vector<Contender> cs = {make_nanoflann(ds), make_flann(ds, &cores),
                               make_ours(ds, o.tessary, o.orbisk, o.knn, o.range)};
  std::vector<std::string> names;
  for (const Contender &c : cs) names.push_back(c.name);
  if (def.build_only) {
    std::vector<double> heap(CONTENDERS, NAN);
    auto build = repeat(o, "build", names, [&](size_t c, bool) { return cs[c].build(&heap[c]); });
    report(ds, "build", "build", all_stats(build), "s", "", "");
    return 0;
  }
  bool ok = build_and_search(o, ds, cs, names);
  ok &= range_searches(o, ds, cs, names);
  ok &= batch_searches(o, ds, cs, names);
  return ok ? 0 : 1;
}

// --- the cliffs: ours alone ----------------------------------------------------------------------

// Sampled query rows against brute force by our formula: a finite row's distance is the least
// over the rows at a distance that is not NaN; a row with an infinite coordinate has none or
// +Inf. Range rows: every row within r, none beyond.
bool cliff_knn_ok(const Dataset &ds, const NnAnswer &a) {
  for (size_t s = 0; s < 40; s++) {
    size_t i = s * ds.q / 40;
    bool infinite = false;
    for (int c = 0; c < ds.d; c++) infinite |= std::isinf(ds.qry[i + c * ds.q]);
    double least = INFINITY;
    for (size_t r = 0; r < ds.m; r++)
      least = std::fmin(least, our_distance(&ds.qry[i], ds.q, &ds.ref[r], ds.m, ds.d));
    if (infinite && a.row[i] >= ds.m) continue;
    if (a.row[i] >= ds.m || !(a.dist[i] == least) ||
        !(our_distance(&ds.qry[i], ds.q, &ds.ref[a.row[i]], ds.m, ds.d) == least))
      return false;
  }
  return true;
}

bool cliff_range_ok(const Dataset &ds, const std::vector<size_t> &rows, double r,
                    const RangeAnswer &a) {
  for (size_t k = 0; k < rows.size(); k += std::max<size_t>(1, rows.size() / 20)) {
    std::vector<uint32_t> want;
    for (size_t p = 0; p < ds.m; p++)
      if (our_distance(&ds.qry[rows[k]], ds.q, &ds.ref[p], ds.m, ds.d) <= r)
        want.push_back(uint32_t(p));
    if (want != a.rows[k]) return false;
  }
  return true;
}

// Uniform in the unit cube of the cliff's width: the same sizes without the cliff.
void uniform_like(Dataset *ds, uint64_t seed) {
  ds->what = "uniform";
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  ds->ref.resize(ds->m * ds->d);
  ds->qry.resize(ds->q * ds->d);
  for (double &x : ds->ref) x = u(rng);
  for (double &x : ds->qry) x = u(rng);
}

// Our 1-NN and 10-NN seconds per query row on uniform data of the cliff's sizes, for the
// cliff's figures as multiples of them.
std::pair<double, double> uniform_per_row(const CaseDef &def, const Options &o) {
  CaseDef u = def;
  u.name = def.name + "-uniform";
  u.fill = uniform_like;
  Dataset ds = make_dataset(u, o.scale);
  Contender ours = make_ours(ds, o.tessary, o.orbisk, o.knn, o.range);
  std::vector<std::string> names = {"ours"};
  repeat(o, "uniform build", names, [&](size_t, bool) { return ours.build(nullptr); });
  auto nn = repeat(o, "uniform 1-NN", names, [&](size_t, bool) { return ours.knn(nullptr); });
  auto k10 = repeat(o, "uniform 10-NN", names, [&](size_t, bool) { return ours.knn_k(10, nullptr); });
  return {stats_of(nn[0]).median / ds.q, stats_of(k10[0]).median / ds.q};
}

int run_cliff(const CaseDef &def, const Options &o) {
  set_phase("making the data");
  Dataset ds = make_dataset(def, o.scale);
  std::printf("-- %s: %s (ours alone; answers checked by brute force on sampled rows)\n",
              ds.name.c_str(), ds.what.c_str());
  setenv("TESSARY_THREADS", "1", 1);
  Contender ours = make_ours(ds, o.tessary, o.orbisk, o.knn, o.range);
  std::vector<std::string> names = {"ours"};
  auto line = [&](const char *label, const char *op, const std::vector<double> &t, size_t per,
                  const std::string &agree) {
    std::vector<Stats> s(CONTENDERS);
    s[OURS] = stats_of(t);
    report(ds, label, op, s, "s", agree + fmt(" %.2f us per row", 1e6 * s[OURS].median / per),
           "");
  };
  auto build = repeat(o, "build", names, [&](size_t, bool) { return ours.build(nullptr); });
  line("build", "build", build[0], ds.m, "");
  NnAnswer nn;
  auto knn = repeat(o, "1-NN", names, [&](size_t, bool first) {
    return ours.knn(first ? &nn : nullptr);
  });
  set_phase("checking 1-NN");
  bool ok = cliff_knn_ok(ds, nn);
  line("1-NN", "knn", knn[0], ds.q, ok ? "ok" : "FAIL");
  if (ds.name.rfind("cliff-copies", 0) == 0 || ds.name.rfind("cliff-overflow", 0) == 0) {
    // Every neighbour of a copy is at distance 0, every overflowing one at +Inf: the 10 least
    // by the tie rule. Beside each figure, its multiple of the same search on uniform data of
    // the same sizes.
    auto k10 = repeat(o, "10-NN", names, [&](size_t, bool) { return ours.knn_k(10, nullptr); });
    auto k10t = repeat(o, "10-NN tree", names, [&](size_t, bool) {
      return ours.knn_opts(10, {"Ties", "tree"});
    });
    std::pair<double, double> u = uniform_per_row(def, o);
    auto of = [&](const std::vector<double> &t, double per_row) {
      return fmt("x%.2f of uniform,", stats_of(t).median / ds.q / per_row);
    };
    line("10-NN", "knn10", k10[0], ds.q, of(k10[0], u.second));
    line("10-NN tree", "knn10_tree", k10t[0], ds.q, of(k10t[0], u.second));
    std::printf("%s: 1-NN x%.2f of uniform of these sizes (%.2f us per row; 10-NN %.2f us)\n",
                ds.name.c_str(), stats_of(knn[0]).median / ds.q / u.first, 1e6 * u.first,
                1e6 * u.second);
  }
  if (def.radius >= 0) {
    std::vector<size_t> rows;
    for (size_t i = 0; i < ds.q && rows.size() < 1000; i += 2) rows.push_back(i);  // finite rows
    RangeAnswer ra;
    auto range = repeat(o, "range", names, [&](size_t, bool first) {
      return ours.range(rows, def.radius, first ? &ra : nullptr);
    });
    set_phase("checking range");
    bool rok = cliff_range_ok(ds, rows, def.radius, ra);
    line(fmt("range x%zu", rows.size()).c_str(), "range", range[0], rows.size(),
         rok ? "ok" : "FAIL");
    ok &= rok;
  }
  return ok ? 0 : 1;
}

// --- the thread-scaling case ---------------------------------------------------------------------

bool same_answers(const NnAnswer &a, const NnAnswer &b) {
  return a.row == b.row &&
         std::memcmp(a.dist.data(), b.dist.data(), a.dist.size() * sizeof(double)) == 0;
}

// The batch plug-ins at one thread count: 10-NN of every query row, and the batch range of
// every query row at BATCH_RADIUS (about 4 points a row on the case's 10^6 uniform points) as
// cells and in the flat form, outputs included.
const double BATCH_RADIUS = 0.01;
struct BatchTimes {
  int threads;
  Stats knn10, cells, flat;
  std::string answers;  // against the first count's (the flat form against the cells)
  bool ok;
};
struct BatchAnswers {
  KnnAnswer k;
  RangeAnswer r, rf;
};

// `first` holds the first count's answers (filled when empty).
BatchTimes time_batches(const Dataset &ds, const Options &o, Contender &ours, int t,
                        BatchAnswers *first) {
  BatchTimes b;
  b.threads = t;
  BatchAnswers now;
  std::vector<std::string> only_ours = {"ours"};
  b.knn10 = stats_of(repeat(o, fmt("10-NN, %d threads", t).c_str(), only_ours,
                            [&](size_t, bool once) {
                              return ours.knn_k(10, once ? &now.k : nullptr);
                            })[0]);
  std::vector<size_t> rows(ds.q);
  for (size_t i = 0; i < ds.q; i++) rows[i] = i;
  b.cells = stats_of(repeat(o, fmt("batch range, %d threads", t).c_str(), only_ours,
                            [&](size_t, bool once) {
                              return ours.batch_range(rows, BATCH_RADIUS, false,
                                                      once ? &now.r : nullptr);
                            })[0]);
  if (!o.no_flat)
    b.flat = stats_of(repeat(o, fmt("flat batch range, %d threads", t).c_str(), only_ours,
                             [&](size_t, bool once) {
                               return ours.batch_range_flat(rows, BATCH_RADIUS, false,
                                                            once ? &now.rf : nullptr);
                             })[0]);
  b.ok = o.no_flat || now.rf.rows == now.r.rows;
  if (first->r.rows.empty()) {
    b.answers = b.ok ? "flat = cells" : "FAIL: flat differs from cells";
    *first = std::move(now);
  } else {
    b.ok &= now.k.dist == first->k.dist && now.r.rows == first->r.rows;
    b.answers = b.ok ? "identical" : "FAIL: differ from the first count";
  }
  return b;
}

bool print_batches(const Dataset &ds, const std::vector<BatchTimes> &b, size_t hits) {
  if (b.empty()) return true;
  std::printf("\nBatch plug-ins, outputs included: tessary_knn K = 10 and tessary_range r = %g "
              "(%.1f points a row), every query row in one call\n", BATCH_RADIUS,
              double(hits) / double(ds.q));
  std::printf("%7s %10s %8s %12s %8s %12s %8s  %s\n", "threads", "10-NN s", "speed-up",
              "range cells", "speed-up", "range flat", "speed-up", "answers");
  bool ok = true;
  for (const BatchTimes &x : b) {
    ok &= x.ok;
    std::printf("%7d %10.4f %8.2f %12.4f %8.2f %12.4f %8.2f  %s\n", x.threads, x.knn10.median,
                b[0].knn10.median / x.knn10.median, x.cells.median,
                b[0].cells.median / x.cells.median, x.flat.median,
                b[0].flat.median / x.flat.median, x.answers.c_str());
    csv_row(ds, "knn10", "ours", x.threads, x.knn10.median, "s", x.knn10.reps, x.knn10.min,
            x.knn10.max, "");
    csv_row(ds, "batch_range", "ours", x.threads, x.cells.median, "s", x.cells.reps,
            x.cells.min, x.cells.max, "cells");
    csv_row(ds, "batch_range_flat", "ours", x.threads, x.flat.median, "s", x.flat.reps,
            x.flat.min, x.flat.max, "");
  }
  std::fflush(stdout);
  return ok;
}

int run_threads(const CaseDef &def, const Options &o) {
  set_phase("making the data");
  Dataset ds = make_dataset(def, o.scale);
  int cores = 1;
  Contender ours = make_ours(ds, o.tessary, o.orbisk, o.knn, o.range);
  Contender flann = make_flann(ds, &cores);
  std::vector<Contender *> cs = {&flann, &ours};
  std::vector<std::string> names = {flann.name, ours.name};
  std::printf("\nThread scaling: %s, M = %zu, %zu queries, D = %d; %d CPUs in the affinity mask"
              " (%u hardware threads)\n", ds.what.c_str(), ds.m, ds.q, ds.d, cpus_allowed(),
              std::thread::hardware_concurrency());
  std::printf("%7s %10s %8s %10s %8s %11s %8s %10s  %s\n", "threads", "build s", "speed-up",
              "1-NN s", "speed-up", "FLANN 1-NN", "speed-up", "ours/FLANN", "answers");
  set_phase("FLANN's build");
  flann.build(nullptr);  // its build is single-threaded: its search is what the table compares
  bool all_ok = true;
  NnAnswer base;
  double build1 = NAN, knn1 = NAN, flann1 = NAN;
  std::vector<BatchTimes> batches;
  BatchAnswers first_batch;
  for (int t : thread_counts(o)) {
    setenv("TESSARY_THREADS", std::to_string(t).c_str(), 1);
    cores = t;
    std::vector<std::string> only_ours = {"ours"};
    Stats b = stats_of(repeat(o, fmt("build, %d threads", t).c_str(), only_ours,
                              [&](size_t, bool) { return ours.build(nullptr); })[0]);
    std::vector<NnAnswer> nn(2);
    auto k = all_stats(repeat(o, fmt("1-NN, %d threads", t).c_str(), names,
                              [&](size_t c, bool first) {
                                return cs[c]->knn(first ? &nn[c] : nullptr);
                              }));
    std::string answers;
    if (std::isnan(build1)) {
      build1 = b.median, knn1 = k[1].median, flann1 = k[0].median;
      base = nn[1];
      NnCheck f = check_knn(ds, nn[1], nn[0]);
      all_ok &= f.ok();
      answers = f.ok() ? "agree with FLANN" : "FAIL: differ from FLANN";
    } else {
      bool same = same_answers(nn[1], base);
      all_ok &= same;
      answers = same ? "identical" : "FAIL: differ from the first count";
    }
    std::printf("%7d %10.4f %8.2f %10.4f %8.2f %11.4f %8.2f %10.2f  %s\n", t, b.median,
                build1 / b.median, k[1].median, knn1 / k[1].median, k[0].median,
                flann1 / k[0].median, k[1].median / k[0].median, answers.c_str());
    std::fflush(stdout);
    csv_row(ds, "build", "ours", t, b.median, "s", b.reps, b.min, b.max, "");
    csv_row(ds, "knn", "ours", t, k[1].median, "s", k[1].reps, k[1].min, k[1].max, answers);
    csv_row(ds, "knn", "FLANN", t, k[0].median, "s", k[0].reps, k[0].min, k[0].max, "");
    csv_row(ds, "build_speedup", "ours", t, build1 / b.median, "x", 0, NAN, NAN, "");
    csv_row(ds, "knn_speedup", "ours", t, knn1 / k[1].median, "x", 0, NAN, NAN, "");
    csv_row(ds, "knn_speedup", "FLANN", t, flann1 / k[0].median, "x", 0, NAN, NAN, "");
    batches.push_back(time_batches(ds, o, ours, t, &first_batch));
  }
  size_t hits = 0;
  for (const auto &row : first_batch.r.rows) hits += row.size();
  all_ok &= print_batches(ds, batches, hits);
  return all_ok ? 0 : 1;
}

// --- the parent: one child per case ------------------------------------------------------------

struct Outcome {
  std::string name;
  std::string problem;  // empty: finished and agreed
};

Outcome run_child(const CaseDef &def, const Options &o, const std::string &csv_path) {
  std::fflush(stdout);
  std::strcpy(g_phase, "starting");
  pid_t pid = fork();
  if (pid < 0) return {def.name, "fork failed"};
  if (pid == 0) {
    g_csv = std::fopen(csv_path.c_str(), "a");
    if (!g_csv) _exit(3);
    int rc = def.threads ? run_threads(def, o) : def.cliff ? run_cliff(def, o) : run_case(def, o);
    std::fclose(g_csv);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(rc);
  }
  // The scaling case times a build and a search for every thread count.
  const double limit = def.threads ? 2.0 * o.timeout : o.timeout;
  auto start = std::chrono::steady_clock::now();
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (spent > limit) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      std::string what = fmt("stopped after %.0f s (--timeout) during %s; the rest of the case "
                             "was skipped", limit, g_phase);
      std::printf("%-13s %s\n", def.name.c_str(), what.c_str());
      std::FILE *csv = std::fopen(csv_path.c_str(), "a");
      if (csv) {
        std::fprintf(csv, "%s,,,,timeout,,,%.9g,s,,,,%s\n", def.name.c_str(), limit, g_phase);
        std::fclose(csv);
      }
      return {def.name, what};
    }
    usleep(20000);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {def.name, ""};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1) return {def.name, "answers disagree"};
  return {def.name, fmt("ended abnormally (%s) during %s",
                         WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exit status",
                         g_phase)};
}

// Plot data from the CSV: the size sweep (time against M) and the thread scaling (speed-up).
void write_plot_data(const std::string &csv_path, const std::string &dir) {
  std::ifstream in(csv_path);
  std::string line;
  std::map<double, std::map<std::string, double>> sweep, threads;
  std::string sweep_queries, thread_sizes;  // for the plots' titles
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream s(line);
    std::string item;
    while (std::getline(s, item, ',')) f.push_back(item);
    if (f.size() < 8) continue;
    const std::string key = f[4] + " " + f[5];
    if (f[0].rfind("sweep-", 0) == 0 && (f[4] == "build" || f[4] == "knn")) {
      sweep[std::atof(f[1].c_str())][key] = std::atof(f[7].c_str());
      sweep_queries = f[2];
    }
    if (f[0] == "threads" && f[4].find("speedup") != std::string::npos) {
      threads[std::atof(f[6].c_str())][key] = std::atof(f[7].c_str());
      thread_sizes = "M = " + f[1] + ", " + f[2] + " queries";
    }
  }
  // The first line is the plot's title, the second names the columns.
  auto write = [](const std::string &path, const std::string &title, const char *head,
                  const char *const *keys, size_t n,
                  const std::map<double, std::map<std::string, double>> &rows) {
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (!f) return;
    std::fprintf(f, "# %s\n%s\n", title.c_str(), head);
    for (const auto &[x, v] : rows) {
      std::fprintf(f, "%.9g", x);
      for (size_t k = 0; k < n; k++) {
        auto it = v.find(keys[k]);
        std::fprintf(f, " %.9g", it == v.end() ? NAN : it->second);
      }
      std::fprintf(f, "\n");
    }
    std::fclose(f);
  };
  const char *sweep_keys[] = {"build ours", "build nanoflann", "build FLANN",
                              "knn ours",   "knn nanoflann",   "knn FLANN"};
  write(dir + "/sweep.dat", "Uniform 3-D, " + sweep_queries + " queries, single thread",
        "# M build_ours build_nanoflann build_FLANN knn_ours knn_nanoflann knn_FLANN (seconds)",
        sweep_keys, 6, sweep);
  const char *thread_keys[] = {"build_speedup ours", "knn_speedup ours", "knn_speedup FLANN"};
  write(dir + "/threads.dat", "Uniform 3-D, " + thread_sizes,
        "# threads build_ours knn_ours knn_FLANN (speed-up)", thread_keys, 3, threads);
}

}  // namespace

int main(int argc, char **argv) {
  Options o = parse(argc, argv);
  std::vector<CaseDef> cases;
  for (const CaseDef &c : all_cases())
    if (selected(o, c.name)) cases.push_back(c);
  if (o.list) {
    for (const CaseDef &c : all_cases())
      std::printf("%-13s M=%zu queries=%zu D=%d\n", c.name.c_str(), c.m, c.q, c.d);
    return 0;
  }
  if (cases.empty()) usage_error("no case matches --cases");
  mkdir(o.out.c_str(), 0777);
  const std::string csv_path = o.out + "/bench.csv";
  std::FILE *csv = std::fopen(csv_path.c_str(), "w");
  if (!csv) usage_error("cannot write " + csv_path);
  std::fputs(kCsvHeader, csv);
  std::fclose(csv);
  g_phase = static_cast<char *>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (g_phase == MAP_FAILED) return 2;

  std::printf("kd_bench: %d CPUs in the affinity mask; sizes x%g; median of up to %d "
              "repetitions (budget %g s each); single thread unless stated\n",
              cpus_allowed(), o.scale, o.reps, o.budget);
  std::printf("times in seconds; ratio = ours / the faster peer (lower is better); agreement "
              "counts are nanoflann/FLANN\n\n");
  print_table_header();
  std::vector<Outcome> outcomes;
  for (const CaseDef &c : cases) outcomes.push_back(run_child(c, o, csv_path));
  write_plot_data(csv_path, o.out);

  int problems = 0;
  for (const Outcome &r : outcomes) problems += !r.problem.empty();
  std::printf("\n%zu cases, %d with a problem; figures in %s\n", outcomes.size(), problems,
              csv_path.c_str());
  bool disagree = false;
  for (const Outcome &r : outcomes) {
    if (r.problem.empty()) continue;
    std::printf("  %s: %s\n", r.name.c_str(), r.problem.c_str());
    disagree |= r.problem.rfind("stopped", 0) != 0;
  }
  return disagree ? 1 : 0;
}
