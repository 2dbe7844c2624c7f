/*
 * Runs one round of calls against the four plug-ins and records whatever goes wrong in the
 * caller's tally instead of stopping at the first problem. The round number seeds the points, so a
 * given round repeats the same input. One tree is built and kept at the start; its handle then
 * passes through searches, batch calls and refused calls until a tessary call asking for fewer
 * than three outputs releases it. That makes the order matter: the refusals must come while the
 * handle is live, and the checks for a stale handle after the release. Results are compared with
 * independent checks or with an earlier call's output.
 */
#include "sequence.h"

#include <cmath>
#include <cstdint>
#include <sstream>

#include "support.h"

namespace rel {
namespace {

using testhost::CallResult;
using testhost::Matrix;

// These texts are compared in full, so a trailing newline counts: some messages end in one and
// others do not.
const char *const TESSARY_NARGS = "Must have at least two input arrays.";
const char *const TESSARY_HANDLE = "Third argument is not a valid pointer to a k-D tree\n";
const char *const TESSARY_EMPTY = "You have to supply some reference points to build a k-D tree.";
const char *const TESSARY_DIMS = "Reference and Model Vectors must be of the same dimension";
const char *const ORBISK_NARGS = "Must have at least 3 inputs (ROOT, QUERYPT, DISTLIM).\n";
const char *const ORBISK_HANDLE = "First argument must be a valid pointer to a k-D tree\n";
const char *const ORBISK_ROWS = "Only one search may be performed. QUERYPT must be 1xD array";
const char *const ORBISK_LIMIT = "Distance limit (DISTLIM) must be a scalar value >= 0.";

// Small integer coordinates: distances are exact and ties are common.
Points random_points(size_t m, size_t d, uint32_t *state) {
  Points p{m, d, std::vector<double>(m * d)};
  for (double &v : p.values) {
    *state = *state * 1664525u + 1013904223u;
    // The shift drops the low 16 bits, the weakest ones of this kind of generator. The cast to int
    // comes before the subtraction, which would otherwise wrap around in unsigned arithmetic. The
    // result lies in -5..5: for example 65535 % 11 is 8, which gives 3.
    v = double(int((*state >> 16) % 11) - 5);
  }
  return p;
}

// Ties each problem to the call it came from. A result has to be checked before the next call is
// made, since a failure is reported under the name of the latest one.
struct Round {
  Tally *tally;
  std::string step;

  void fail(const std::string &what) {
    tally->failure_count++;
    // Only the first 20 texts are kept, so a broken plug-in cannot flood the report; failure_count
    // still goes up for each problem, and the driver's exit status rests on it.
    if (tally->failures.size() < 20) tally->failures.push_back(step + ": " + what);
  }
  CallResult call(const testhost::Plugin &plugin, const char *name, int nlhs,
                  std::vector<const mxArray *> in) {
    // Set before the call, and so before any check of its result: in refused(call(...), message)
    // the argument is evaluated first, and a failure there already carries the new name.
    step = name;
    tally->calls++;
    return testhost::call(plugin, nlhs, std::move(in));
  }
  // A call that must succeed and print `console`.
  void ok(const CallResult &r, const std::string &console = "") {
    if (r.failed) fail("failed with \"" + r.error + "\"");
    else if (r.console != console) fail("printed \"" + r.console + "\"");
  }
  // The check functions return a description of the problem, or an empty string when the result is
  // right.
  void check(const std::string &problem) {
    if (!problem.empty()) fail(problem);
  }
  // A call that must fail with exactly `message` and create no output.
  void refused(const CallResult &r, const std::string &message) {
    if (!r.failed) fail("succeeded");
    else if (r.error != message) fail("failed with \"" + r.error + "\"");
    for (const Matrix &out : r.outputs)
      if (out) fail("left an output");
  }
  // For messages of which only the start is fixed here. An error shorter than the prefix compares
  // unequal and is reported too. Unlike refused, this does not look at the outputs.
  void refused_with_prefix(const CallResult &r, const std::string &prefix) {
    if (!r.failed || r.error.compare(0, prefix.size(), prefix) != 0)
      fail("expected a failure starting \"" + prefix + "\", got \"" + r.error + "\"");
  }
};

// Returns 0.0 when the call failed or gave no third output. Zero can stand for "no handle" because
// the plug-ins must refuse it as one, which the round tests as well.
double handle_of(const CallResult &r) {
  if (r.failed || r.outputs.size() < 3 || !r.output(2)) return 0.0;
  return testhost::data(r.output(2)).at(0);
}

}  // namespace

void run_round(unsigned round, Tally *tally) {
  const auto &tessary = plugins().tessary;
  const auto &orbisk = plugins().orbisk;
  // The multiplier is odd, so different rounds get different seeds even when the product wraps.
  // The state then runs on through each random_points call below: adding or moving one changes all
  // points drawn after it.
  uint32_t state = 2654435761u * (round + 1);
  const size_t d = 3;
  // Between 24 and 32 points, always more than the 4 neighbours asked for later. With the radius
  // going through 3, 4 and 5, sizes and radii repeat after nine rounds.
  Points ref = random_points(24 + round % 9, d, &state);
  Points queries = random_points(5, d, &state);
  // Values are stored column by column: row 4 of column 1, with 5 rows, is index 9.
  queries.values[4 + 1 * 5] = NAN;  // row 4 has no neighbour
  Points point = random_points(1, d, &state);
  const double radius = 3.0 + round % 3;

  // x, a 0 x 0 matrix, takes the place of the reference points when a handle is passed, and of the
  // queries when nothing is to be searched.
  Matrix r = to_matrix(ref), q = to_matrix(queries), x = testhost::make_empty(0, 0);
  Matrix pt = to_matrix(point), lim = testhost::make_scalar(radius);
  Matrix inf = testhost::make_scalar(INFINITY);
  // One column short of the tree's three, and also two rows: orbisk must complain about the
  // dimension here, not about the number of rows. The expected text below spells out 3 and 2, so
  // it has to change along with d.
  Matrix wrong_cols = testhost::make_double(2, d - 1, std::vector<double>(2 * (d - 1), 1.0));
  Matrix two_rows = testhost::make_double(2, d, std::vector<double>(2 * d, 1.0));
  Matrix pair = testhost::make_double(1, 2, {1.0, 2.0});
  Matrix negative = testhost::make_scalar(-1.0);
  Matrix no_rows = testhost::make_empty_with_data(0, d);
  Matrix single = testhost::make_of_class(testhost::ClassId::Single, ref.m, d, ref.values);
  // Expected once from each successful tessary call that searches, however many queries it has.
  // The calls without queries at the end of the round must print nothing.
  const std::string null_ll = "Null LL\n";
  Round s{tally, ""};

  // Build and keep, then search the kept tree again.
  CallResult built = s.call(tessary, "[i,d,h] = tessary(R,Q)", 3, {r.get(), q.get()});
  s.ok(built, null_ll);
  double h = handle_of(built);
  // Nearly everything below needs the kept tree, so the round ends here without one.
  if (h == 0.0) {
    s.fail("no handle");
    return;
  }
  s.check(check_nearest(ref, queries, built.output(0), built.output(1)));
  Matrix handle = testhost::make_scalar(h);
  {
    // Asking for the third output keeps the tree alive, and the handle returned must be the same
    // number as the one passed in.
    CallResult again = s.call(tessary, "[i,d,g] = tessary(X,Q,h)", 3, {x.get(), q.get(), handle.get()});
    s.ok(again, null_ll);
    if (handle_of(again) != h) s.fail("handle changed");
    if (!again.failed && (!same_matrix(again.output(0), built.output(0)) ||
                          !same_matrix(again.output(1), built.output(1))))
      s.fail("differs from the call that built the tree");
  }

  // A batch large enough for worker threads (the tests set TESSARY_THREADS), built anew and on
  // the kept tree: the same outputs.
  {
    Points many = random_points(2100, d, &state);
    many.values[3] = NAN;
    Matrix qm = to_matrix(many);
    CallResult fresh = s.call(tessary, "[i,d] = tessary(R,Qmany)", 2, {r.get(), qm.get()});
    s.ok(fresh, null_ll);
    if (!fresh.failed) s.check(check_nearest(ref, many, fresh.output(0), fresh.output(1)));
    CallResult kept = s.call(tessary, "[i,d,g] = tessary(X,Qmany,h)", 3, {x.get(), qm.get(), handle.get()});
    s.ok(kept, null_ll);
    if (!fresh.failed && !kept.failed &&
        (!same_matrix(kept.output(0), fresh.output(0)) || !same_matrix(kept.output(1), fresh.output(1))))
      s.fail("the kept tree answers differently");
  }

  // Range searches with every number of outputs.
  for (int nlhs = 0; nlhs <= 3; nlhs++) {
    // The optional outputs are checked only when they were asked for, but the first one is checked
    // even with nlhs = 0.
    CallResult found = s.call(orbisk, "orbisk(h,q,r)", nlhs, {handle.get(), pt.get(), lim.get()});
    s.ok(found);
    if (!found.failed)
      s.check(check_range(ref, point, radius, found.output(0), nlhs >= 2 ? found.output(1) : nullptr,
                          nlhs >= 3 ? found.output(2) : nullptr));
  }
  {
    CallResult all = s.call(orbisk, "[P,D,I] = orbisk(h,q,Inf)", 3, {handle.get(), pt.get(), inf.get()});
    s.ok(all);
    if (!all.failed) s.check(check_range(ref, point, INFINITY, all.output(0), all.output(1), all.output(2)));
    // A query without rows is no error: the call succeeds and leaves its output unset.
    CallResult none = s.call(orbisk, "orbisk(h,zeros(0,D),r)", 1, {handle.get(), no_rows.get(), lim.get()});
    s.ok(none);
    if (!none.failed && none.output(0) != nullptr) s.fail("created an output");
  }

  // Failed calls of every kind; the kept tree must come through all of them.
  Matrix zero = testhost::make_scalar(0.0), half = testhost::make_scalar(0.5);
  Matrix nan = testhost::make_scalar(NAN), minus_inf = testhost::make_scalar(-INFINITY);
  // h + 16 lies close to a live handle without being equal to it, so a plug-in must not accept a
  // number for being near a kept tree.
  Matrix inside = testhost::make_scalar(h + 16.0), huge = testhost::make_scalar(1e300);
  Matrix empty_handle = testhost::make_empty(0, 0);
  s.refused(s.call(tessary, "tessary(R)", 1, {r.get()}), TESSARY_NARGS);
  s.refused(s.call(tessary, "tessary()", 0, {}), TESSARY_NARGS);
  s.refused(s.call(tessary, "tessary([],Q)", 1, {x.get(), q.get()}), TESSARY_EMPTY);
  s.refused(s.call(tessary, "tessary(R,Qbad)", 2, {r.get(), wrong_cols.get()}), TESSARY_DIMS);
  // With one output this call would release the tree if it succeeded. As it is refused, the tree
  // must survive, and the calls below go on using the handle.
  s.refused(s.call(tessary, "tessary(X,Qbad,h)", 3, {x.get(), wrong_cols.get(), handle.get()}),
            TESSARY_DIMS);
  for (const Matrix *bad : {&zero, &half, &nan, &minus_inf, &inside, &huge, &empty_handle})
    s.refused(s.call(tessary, "tessary(X,Q,bad)", 1, {x.get(), q.get(), bad->get()}), TESSARY_HANDLE);
  s.refused_with_prefix(s.call(tessary, "tessary(single(R),Q)", 1, {single.get(), q.get()}),
                        "Reference points");
  s.refused(s.call(orbisk, "orbisk(h,q)", 1, {handle.get(), pt.get()}), ORBISK_NARGS);
  for (const Matrix *bad : {&zero, &half, &nan, &inside, &empty_handle})
    s.refused(s.call(orbisk, "orbisk(bad,q,r)", 1, {bad->get(), pt.get(), lim.get()}), ORBISK_HANDLE);
  s.refused(s.call(orbisk, "orbisk(h,qbad,r)", 1, {handle.get(), wrong_cols.get(), lim.get()}),
            "The dimension of the k-D tree (3) and queried point (2) do not match");
  s.refused(s.call(orbisk, "orbisk(h,q2,r)", 1, {handle.get(), two_rows.get(), lim.get()}), ORBISK_ROWS);
  s.refused(s.call(orbisk, "orbisk(h,q,[1 2])", 1, {handle.get(), pt.get(), pair.get()}), ORBISK_LIMIT);
  s.refused(s.call(orbisk, "orbisk(h,q,-1)", 1, {handle.get(), pt.get(), negative.get()}), ORBISK_LIMIT);

  // The batch plug-ins on the kept tree and on trees of their own, threaded, and refused; the
  // kept tree stays.
  {
    const auto &knn = plugins().knn;
    const auto &range = plugins().range;
    Points many = random_points(1100, d, &state);
    many.values[5] = NAN;
    Matrix qm = to_matrix(many), k4 = testhost::make_scalar(4.0), k0 = testhost::make_scalar(0.0);
    Matrix incl = testhost::make_text("IncludeTies"), yes = testhost::make_scalar(1.0);
    Matrix ties = testhost::make_text("Ties"), tree = testhost::make_text("tree");
    Matrix sort = testhost::make_text("Sort"), no = testhost::make_scalar(0.0);
    Matrix count = testhost::make_text("CountOnly");
    CallResult a = s.call(knn, "[I,D] = tessary_knn(R,Qmany,4)", 2, {r.get(), qm.get(), k4.get()});
    s.ok(a);
    if (!a.failed) s.check(check_knn(ref, many, 4, false, a.output(0), a.output(1)));
    CallResult b = s.call(knn, "[I,D] = tessary_knn([],Qmany,4,h)", 2, {x.get(), qm.get(), k4.get(), handle.get()});
    s.ok(b);
    // Only the indices are compared; the distances of the first call have been checked above.
    if (!a.failed && !b.failed && !same_matrix(a.output(0), b.output(0))) s.fail("the kept tree answers differently");
    CallResult c = s.call(knn, "[I,D] = tessary_knn([],Qmany,4,h,'IncludeTies',1)", 2,
                          {x.get(), qm.get(), k4.get(), handle.get(), incl.get(), yes.get()});
    s.ok(c);
    if (!c.failed) s.check(check_knn(ref, many, 4, true, c.output(0), c.output(1)));
    // Here only success is checked, not the neighbours chosen; the same goes for the 'Sort' and
    // 'CountOnly' calls below.
    s.ok(s.call(knn, "tessary_knn(R,Q,4,'Ties','tree')", 1, {r.get(), q.get(), k4.get(), ties.get(), tree.get()}));
    CallResult e = s.call(range, "[I,D] = tessary_range([],Qmany,r,h)", 2, {x.get(), qm.get(), lim.get(), handle.get()});
    s.ok(e);
    if (!e.failed) s.check(check_batch_range(ref, many, radius, e.output(0), e.output(1)));
    s.ok(s.call(range, "tessary_range(R,Qmany,r,'Sort',0)", 2, {r.get(), qm.get(), lim.get(), sort.get(), no.get()}));
    s.ok(s.call(range, "tessary_range([],Q,r,h,'CountOnly',1)", 1, {x.get(), q.get(), lim.get(), handle.get(), count.get(), yes.get()}));
    s.refused(s.call(knn, "tessary_knn(R,Q,0)", 1, {r.get(), q.get(), k0.get()}),
              "K (third argument) must be a positive whole number.");
    s.refused(s.call(knn, "tessary_knn([],Q,4,bad)", 1, {x.get(), q.get(), k4.get(), half.get()}),
              "The fourth argument is not a valid handle of a k-D tree kept by tessary.");
    s.refused(s.call(range, "tessary_range(R,Q,-1)", 1, {r.get(), q.get(), negative.get()}),
              "r (third argument) must be a radius >= 0 or an N x 1 vector of them, N the rows of Q.");
    // Arguments are counted from 1: R, Q and r come first, so the lone name is argument 4.
    s.refused(s.call(range, "tessary_range(R,Q,r,'Sort')", 1, {r.get(), q.get(), lim.get(), sort.get()}),
              "Options come in name-value pairs; argument 4 has no value.");
  }

  // Search once more and release; the handle is stale afterwards in both plug-ins.
  {
    // One output instead of three: the search still answers as before, but the tree is released
    // afterwards.
    CallResult last = s.call(tessary, "i = tessary(X,Q,h)", 1, {x.get(), q.get(), handle.get()});
    s.ok(last, null_ll);
    if (!last.failed && !same_matrix(last.output(0), built.output(0)))
      s.fail("differs from the call that built the tree");
  }
  s.refused(s.call(orbisk, "orbisk(released,q,r)", 3, {handle.get(), pt.get(), lim.get()}), ORBISK_HANDLE);
  s.refused(s.call(tessary, "tessary(X,Q,released)", 3, {x.get(), q.get(), handle.get()}), TESSARY_HANDLE);

  // Build and release in one call, with no output and with one.
  for (int nlhs = 0; nlhs <= 1; nlhs++) {
    CallResult once = s.call(tessary, "i = tessary(R,Q)", nlhs, {r.get(), q.get()});
    s.ok(once, null_ll);
    // No distances were asked for, so only the indices are checked.
    if (!once.failed) s.check(check_nearest(ref, queries, once.output(0), nullptr));
  }

  // Keep a tree without searching it, then release it without a search.
  CallResult kept = s.call(tessary, "[i,d,h] = tessary(R,[])", 3, {r.get(), x.get()});
  // No queries, so no search and an empty console.
  s.ok(kept);
  double h2 = handle_of(kept);
  if (h2 == 0.0) return s.fail("no handle");
  Matrix handle2 = testhost::make_scalar(h2);
  {
    CallResult released = s.call(tessary, "tessary(X,[],h)", 0, {x.get(), x.get(), handle2.get()});
    s.ok(released);
    // An output with rows would mean that the call searched before releasing the tree.
    if (!released.failed && testhost::rows(released.output(0)) != 0) s.fail("searched");
  }
  s.refused(s.call(orbisk, "orbisk(released,q,r)", 1, {handle2.get(), pt.get(), lim.get()}), ORBISK_HANDLE);
  testhost::clear_console();
}

}  // namespace rel
