// tessary_range as a host calls it: unsorted rows against orbisk row by row, sorted rows against
// the same set ordered by distance and against a brute-force application of the radius, counts
// against the cells, per-row radii, threads, and every error.
#include "batch_cases.h"

namespace kdtest {
namespace {

using testhost::data;
using testhost::make_empty;
using testhost::make_scalar;
using testhost::make_text;

// Both vectors run in parallel: place j of idx and place j of dist belong to the same point. Rows
// count from 1, as the plug-ins return them.
struct Listed {
  std::vector<double> idx, dist;
};

// Asks orbisk about one query on an already kept tree, so that its listing order can be compared
// with another search of that same tree. A failed call is recorded and gives two empty vectors,
// because its output slots are empty and must not be read.
Listed orbisk_row(double handle, const std::vector<double> &q, double radius) {
  Matrix h = make_scalar(handle), query = from_rows({q}), lim = make_scalar(radius);
  CallResult r = orbisk(3, {h.get(), query.get(), lim.get()});
  EXPECT_FALSE(r.failed) << r.error;
  if (r.failed) return {};
  // The order is swapped here on purpose: orbisk returns distances in slot 1 and rows in slot 2,
  // while Listed holds the rows first.
  return {data(r.output(2)), data(r.output(1))};
}

// The order of the elements counts as well as their values. The size check must come first, since
// the loop indexes want by the length of got. A failing ASSERT leaves only this helper, so the
// calling test carries on with its next check.
void expect_same_bits(const std::vector<double> &got, const std::vector<double> &want,
                      const std::string &what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t j = 0; j < got.size(); j++)
    ASSERT_TRUE(same_bits(got[j], want[j])) << what << " place " << j << ": " << got[j]
                                            << " vs " << want[j];
}

// Radii per case: none, a small and a larger share of the points, everything.
std::vector<double> radii_for(const BatchCase &c) {
  // The names must match those in batch_cases() exactly; any other name silently gets span 1 and
  // so the radii 0, 0.5, 2 and infinity.
  double span = c.name == "huge scale" ? 1e160 : c.name == "tiny scale" ? 1e-160 : 1.0;
  // With span 4 the radii become 0, 2, 8 and infinity.
  if (c.name == "grid") span = 4;
  // Zero admits only points at distance 0. The infinite radius is also what sends cases with
  // infinite data down the separate branch of the test below.
  return {0.0, 0.5 * span, 2.0 * span, INFINITY};
}

// Runs three forms of the same search for each case and radius. The sorted form and the counts are
// held against the brute force, the unsorted form against orbisk, whose walk sets the order to
// expect.
TEST(TessaryRange, MatchesOrbiskAndBruteForce) {
  for (const BatchCase &c : batch_cases()) {
    SCOPED_TRACE(c.name);
    Matrix ref = from_rows(c.ref), q = from_rows(c.queries), none = make_empty(0, 0);
    KeptTree kept(ref);
    Matrix h = make_scalar(kept.handle);
    // This spelling and 'CountOnly' in the Errors test must both be recognised, so option names
    // have to match whatever their letter case.
    Matrix sort = make_text("Sort"), no = make_scalar(0), count = make_text("countonly");
    // A logical flag here, where other tests pass a double 1 or 0; both kinds must be taken as
    // true or false.
    Matrix yes = testhost::make_of_class(ClassId::Logical, 1, 1, {1});
    size_t nq = c.queries.size();
    for (double radius : radii_for(c)) {
      SCOPED_TRACE("radius " + std::to_string(radius));
      Matrix r = make_scalar(radius);
      // This call gets the points themselves and no handle, while the next two get an empty R and
      // the kept tree, so both ways of supplying the tree are checked against one expectation.
      CallResult sorted = tessary_range(2, {ref.get(), q.get(), r.get()});
      // The handle has to be that of the kept tree: orbisk_row walks the same tree later, and a
      // comparison of listing order only makes sense within one tree.
      CallResult unsorted = tessary_range(2, {none.get(), q.get(), r.get(), h.get(), sort.get(), no.get()});
      CallResult counts = tessary_range(1, {none.get(), q.get(), r.get(), h.get(), count.get(), yes.get()});
      ASSERT_FALSE(sorted.failed) << sorted.error;
      ASSERT_FALSE(unsorted.failed) << unsorted.error;
      ASSERT_FALSE(counts.failed) << counts.error;
      // These are ASSERTs because the loop below reads cells and counts up to nq - 1.
      ASSERT_EQ(testhost::rows(sorted.output(0)), nq);
      ASSERT_EQ(testhost::rows(counts.output(0)), nq);
      std::vector<double> n = data(counts.output(0));
      for (size_t i = 0; i < nq; i++) {
        SCOPED_TRACE("query " + std::to_string(i));
        // Sorted: every row within the radius (for an infinite one every row whose distance is
        // not NaN), by distance, lower row first.
        std::vector<double> want_idx, want_dist;
        for (const Hit &hit : all_sorted(c.ref, c.queries[i], {}, false)) {
          // Hits come in ascending distance, so the first one outside ends the list. Written as a
          // negated <=, the test also stops at a NaN distance, which a plain > would let through.
          // With an infinite radius, a point at infinite distance still counts as inside.
          if (!(hit.dist <= radius)) break;
          // Hit rows count from 0 here and the plug-in's from 1.
          want_idx.push_back(hit.row + 1.0);
          want_dist.push_back(hit.dist);
        }
        expect_same_bits(cell_row(sorted.output(0), i), want_idx, "sorted rows");
        expect_same_bits(cell_row(sorted.output(1), i), want_dist, "sorted distances");
        EXPECT_EQ(n[i], double(want_idx.size()));
        // Unsorted: those rows in the tree's order, which is orbisk's, except where orbisk's
        // walk subtracts an infinite radius from an infinite coordinate (NaN) and passes over
        // points at an infinite distance and whole subtrees; there the same set.
        std::vector<double> ui = cell_row(unsorted.output(0), i);
        std::vector<double> ud = cell_row(unsorted.output(1), i);
        // Everywhere but in this combination the order must agree with orbisk too, which is
        // stricter than comparing sets, so the loop moves on after that check.
        if (!(c.infinite && radius == INFINITY)) {
          Listed o = orbisk_row(kept.handle, c.queries[i], radius);
          expect_same_bits(ui, o.idx, "unsorted rows");
          expect_same_bits(ud, o.dist, "unsorted distances");
          continue;
        }
        std::vector<Hit> listed;
        // Here row holds the plug-in's number, which already counts from 1, unlike the hits from
        // all_sorted; that is why nothing is added when li is filled. Stopping at the shorter
        // vector keeps both reads in range.
        for (size_t j = 0; j < ui.size() && j < ud.size(); j++) listed.push_back({ud[j], int(ui[j]), -1});
        // Ties must go to the lower row, as in want_idx, or equal sets could compare as different.
        std::sort(listed.begin(), listed.end(), [](const Hit &a, const Hit &b) {
          return a.dist != b.dist ? a.dist < b.dist : a.row < b.row;
        });
        std::vector<double> li;
        for (const Hit &hit : listed) li.push_back(hit.row);
        expect_same_bits(li, want_idx, "unsorted rows as a set");
      }
    }
  }
}

// One radius per row; a batch large enough for several threads and for answering its rows in
// tree order, on tie-heavy data: the same for every thread count and equal to the brute force.
TEST(TessaryRange, PerRowRadiiAndThreads) {
  std::mt19937 rng(11);
  // Whole-number coordinates put many points exactly on a radius: an offset of (1, 2, 2) has
  // distance sqrt(9) = 3, which radius 3 must include.
  Rows ref_rows = integer_rows(rng, 9000, 3, 0, 29), q_rows = integer_rows(rng, 4200, 3, -1, 30);
  std::vector<double> radii(q_rows.size());
  // The radii repeat 0, 1, 2, 3. The brute force below takes every 5th row, and since 4 and 5
  // share no factor it meets all of them: rows 0, 5, 10 and 15 have radii 0, 1, 2 and 3.
  for (size_t i = 0; i < radii.size(); i++) radii[i] = double(i % 4);
  Matrix ref = from_rows(ref_rows), q = from_rows(q_rows);
  // The vector must be a column with one radius per query; the Errors test shows a row of the
  // right length being refused.
  Matrix r = testhost::make_double(radii.size(), 1, radii);
  CallResult first;
  // One thread must stay first in this list: that pass is checked against the brute force and
  // fills first, which the later passes read.
  for (int threads : {1, 4, 9}) {
    ThreadCount tc(threads);
    CallResult res = tessary_range(2, {ref.get(), q.get(), r.get()});
    ASSERT_FALSE(res.failed) << res.error;
    if (threads > 1) {
      // Unlike the brute force check, this covers every query, so a row that goes wrong only with
      // several threads is found.
      for (size_t i = 0; i < q_rows.size(); i++) {
        ASSERT_EQ(cell_row(res.output(0), i), cell_row(first.output(0), i)) << "row " << i;
        ASSERT_EQ(cell_row(res.output(1), i), cell_row(first.output(1), i)) << "row " << i;
      }
      continue;
    }
    // Every 5th row against the brute force, which keeps the reference quick.
    for (size_t i = 0; i < q_rows.size(); i += 5) {
      std::vector<double> want_idx, want_dist;
      for (const Hit &hit : all_sorted(ref_rows, q_rows[i], {}, false)) {
        if (!(hit.dist <= radii[i])) break;
        want_idx.push_back(hit.row + 1.0);
        want_dist.push_back(hit.dist);
      }
      expect_same_bits(cell_row(res.output(0), i), want_idx, "rows of query " + std::to_string(i));
      expect_same_bits(cell_row(res.output(1), i), want_dist, "distances of query " + std::to_string(i));
    }
    // Moved only after the checks above, which still read res.
    first = std::move(res);
  }
}

// 'Flat', true: every point of the cells in one column, row after row, with each row's count,
// sorted and unsorted, on batches large enough that the outputs are written on several
// threads, and the same for every thread count.
TEST(TessaryRange, FlatFormHoldsTheCellsInOneColumn) {
  // Builds the expected column by joining the cells of an ordinary call, so this test shows that
  // the two forms agree; the correctness of the cells themselves is the business of the tests
  // above.
  std::mt19937 rng(23);
  Rows ref_rows = integer_rows(rng, 20000, 3, 0, 29), q_rows = integer_rows(rng, 4200, 3, -1, 30);
  Matrix ref = from_rows(ref_rows), q = from_rows(q_rows), r = make_scalar(4);
  Matrix flat = make_text("Flat"), sort = make_text("Sort"), yes = make_scalar(1);
  const size_t nq = q_rows.size();
  for (int sorted : {1, 0}) {
    SCOPED_TRACE(sorted ? "sorted" : "unsorted");
    Matrix s = make_scalar(sorted);
    CallResult cells = tessary_range(2, {ref.get(), q.get(), r.get(), sort.get(), s.get()});
    ASSERT_FALSE(cells.failed) << cells.error;
    std::vector<double> want_idx, want_dist, want_count;
    // A query without hits adds nothing to the columns but still adds a 0 to the counts. Without
    // that 0 the column could not be split again, as the points of row i start after the sum of
    // all earlier counts.
    for (size_t i = 0; i < nq; i++) {
      std::vector<double> a = cell_row(cells.output(0), i), b = cell_row(cells.output(1), i);
      want_idx.insert(want_idx.end(), a.begin(), a.end());
      want_dist.insert(want_dist.end(), b.begin(), b.end());
      want_count.push_back(double(a.size()));
    }
    // Over 4200 queries this asks for a little more than 71 points each. If the data or the radius
    // is changed so that fewer are found, the test stops here instead of passing on batches too
    // small.
    ASSERT_GT(want_idx.size(), 300000u);  // enough for the writes to be shared out
    for (int threads : {1, 4, 9}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      ThreadCount tc(threads);
      CallResult res = tessary_range(3, {ref.get(), q.get(), r.get(), sort.get(), s.get(),
                                         flat.get(), yes.get()});
      ASSERT_FALSE(res.failed) << res.error;
      EXPECT_EQ(testhost::cols(res.output(0)), 1u);
      expect_same_bits(data(res.output(0)), want_idx, "rows");
      expect_same_bits(data(res.output(1)), want_dist, "distances");
      expect_same_bits(data(res.output(2)), want_count, "counts");
    }
  }
}

TEST(TessaryRange, ShapesAndOutputs) {
  // From (0, 0) the distances are 0, 1, 1 and about 7.07, so radius 1 takes rows 1 to 3, two of
  // them exactly at the limit. From (9, 9) the nearest point is about 5.66 away, which gives an
  // empty result.
  Matrix ref = from_rows({{0, 0}, {1, 0}, {0, 1}, {5, 5}});
  Matrix q = from_rows({{0, 0}, {9, 9}}), r = make_scalar(1);
  for (int nlhs = 0; nlhs <= 2; nlhs++) {
    CallResult res = tessary_range(nlhs, {ref.get(), q.get(), r.get()});
    ASSERT_FALSE(res.failed) << res.error;
    EXPECT_EQ(testhost::class_of(res.output(0)), ClassId::Cell);
    EXPECT_EQ(cell_row(res.output(0), 0), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(testhost::cols(testhost::cell_element(res.output(0), 1)), 0u);
    // With no output asked for, the first one is still made, hence the max.
    EXPECT_EQ(res.created, size_t(std::max(nlhs, 1)));
  }
  Matrix flat = make_text("flat"), yes = make_scalar(1);
  for (int nlhs = 0; nlhs <= 3; nlhs++) {
    CallResult res = tessary_range(nlhs, {ref.get(), q.get(), r.get(), flat.get(), yes.get()});
    ASSERT_FALSE(res.failed) << res.error;
    EXPECT_EQ(data(res.output(0)), (std::vector<double>{1, 2, 3}));
    if (nlhs >= 2) {
      EXPECT_EQ(data(res.output(1)), (std::vector<double>{0, 1, 1}));
    }
    if (nlhs >= 3) {
      // The second query found nothing and shows only here, as the 0; the flat columns hold no
      // trace of it.
      EXPECT_EQ(data(res.output(2)), (std::vector<double>{3, 0}));
    }
    EXPECT_EQ(res.created, size_t(std::max(nlhs, 1)));
  }
  Matrix none = make_empty(0, 0);
  // An empty Q is accepted although its width is 0 and the points have 2 columns.
  CallResult res = tessary_range(2, {ref.get(), none.get(), r.get()});
  ASSERT_FALSE(res.failed) << res.error;
  EXPECT_EQ(testhost::rows(res.output(0)), 0u);
  // No rows: empty columns and no counts.
  res = tessary_range(3, {ref.get(), none.get(), r.get(), flat.get(), yes.get()});
  ASSERT_FALSE(res.failed) << res.error;
  for (int k = 0; k < 3; k++) EXPECT_EQ(testhost::rows(res.output(k)), 0u);
  // An infinite radius finds every row, those with an infinite coordinate too, whatever the
  // tree's layout; unsorted, in the tree's order.
  Matrix inf = make_scalar(INFINITY), no = make_scalar(0), sort = make_text("Sort");
  // Rows 1 and 3 are equally far from this query, at sqrt(0.5), so the lower row comes first. Row
  // 2 has an infinite coordinate and must come last.
  Matrix half = from_rows({{0.5, 0.5}});
  for (const Rows &rows : {Rows{{0, 0}, {INFINITY, 0}, {1, 1}},
                           Rows{{0, 0}, {INFINITY, 0}, {1, 1}, {2, 2}, {3, 3}}}) {
    Matrix x = from_rows(rows);
    res = tessary_range(2, {x.get(), half.get(), inf.get()});
    ASSERT_FALSE(res.failed) << res.error;
    std::vector<double> want = {1, 3};
    // Adds nothing for three rows, giving 1, 3, 2. For five rows it adds 4 and 5, at about 2.12
    // and 3.54, giving 1, 3, 4, 5, 2.
    for (size_t k = 4; k <= rows.size(); k++) want.push_back(double(k));
    want.push_back(2);
    EXPECT_EQ(cell_row(res.output(0), 0), want);
    EXPECT_EQ(cell_row(res.output(1), 0).back(), INFINITY);
    CallResult u = tessary_range(1, {x.get(), half.get(), inf.get(), sort.get(), no.get()});
    ASSERT_FALSE(u.failed) << u.error;
    std::vector<double> got = cell_row(u.output(0), 0);
    std::sort(got.begin(), got.end());
    // Sorting want destroys the order by distance, so this has to stay after the check of the
    // sorted call.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  // Single R, Q and r: the doubles they hold.
  Matrix rs = testhost::make_of_class(ClassId::Single, 4, 2, {0, 1, 0, 5, 0, 0, 1, 5});
  // Values are given column by column, so the queries are (0.1, 0.1) and (9, 9).
  Matrix qs = testhost::make_of_class(ClassId::Single, 2, 2, {0.1, 9, 0.1, 9});
  Matrix radii = testhost::make_of_class(ClassId::Single, 2, 1, {0.95, 6});
  // The doubles are read back from the single matrices instead of being written out again: 0.1 in
  // single precision is not the double 0.1, and the distances would then differ in their last
  // bits.
  Matrix rd = testhost::make_double(4, 2, data(rs.get())), qd = testhost::make_double(2, 2, data(qs.get()));
  Matrix radd = testhost::make_double(2, 1, data(radii.get()));
  CallResult a = tessary_range(2, {rs.get(), qs.get(), radii.get()});
  CallResult b = tessary_range(2, {rd.get(), qd.get(), radd.get()});
  ASSERT_FALSE(a.failed) << a.error;
  ASSERT_FALSE(b.failed) << b.error;
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(cell_row(a.output(0), i), cell_row(b.output(0), i));
    EXPECT_EQ(cell_row(a.output(1), i), cell_row(b.output(1), i));
  }
  // From (0.1, 0.1) rows 2 and 3 lie at about 0.906, inside 0.95. From (9, 9) only row 4, at about
  // 5.66, is inside 6.
  EXPECT_EQ(cell_row(a.output(0), 0), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(cell_row(a.output(0), 1), (std::vector<double>{4}));
}

// Each table entry is one call that must fail with exactly the given message. The entries hold raw
// pointers, so every matrix has to be declared before the table and outlive the loop.
TEST(TessaryRange, Errors) {
  Matrix ref = from_rows({{0, 0}, {1, 1}, {2, 2}}), q = from_rows({{0, 0}, {1, 1}});
  KeptTree kept(ref);
  Matrix h = make_scalar(kept.handle), made_up = make_scalar(-4096.0), none = make_empty(0, 0);
  Matrix r = make_scalar(1), rneg = make_scalar(-1), rnan = make_scalar(NAN);
  // Q has two rows, so r3 has one radius too many, while rrow has the right number in the wrong
  // shape.
  Matrix r3 = testhost::make_double(3, 1, {1, 1, 1}), rrow = from_rows({{1, 1}});
  // Text in the place of r is read as the start of the options, so "1" is reported as a missing
  // radius and not as a bad one.
  Matrix rtext = make_text("1"), q1 = from_rows({{0}});
  Matrix count = make_text("CountOnly"), yes = make_scalar(1), sort = make_text("Sort");
  Matrix half = make_scalar(0.5);
  Matrix rint = testhost::make_of_class(ClassId::Int32, 1, 1, {1}), rempty = make_empty(0, 0);
  Matrix rsingle = testhost::make_of_class(ClassId::Single, 3, 2, {0, 1, 2, 0, 1, 2});
  Matrix rnd = testhost::make_nd(ClassId::Double, {3, 1, 2});
  Matrix dist = make_text("distance"), mink = make_text("Minkowski"), pp = make_text("p");
  Matrix flat = make_text("Flat"), no = make_scalar(0);
  const std::string p = "";
  const std::string radius_msg =
      p + "r (third argument) must be a radius >= 0 or an N x 1 vector of them, N the rows of Q.";
  struct Bad {
    // Part of the case, since some calls are wrong only in how many outputs they ask for.
    int nlhs;
    Inputs in;
    std::string msg;
  } bads[] = {
      {3, {ref.get(), q.get(), r.get()}, "tessary_range returns at most two outputs (IDX, D)."},
      {4, {ref.get(), q.get(), r.get(), flat.get(), yes.get()}, "tessary_range returns at most three outputs (IDX, D, COUNT) with 'Flat', true."},
      {3, {ref.get(), q.get(), r.get(), flat.get(), no.get()}, "tessary_range returns at most two outputs (IDX, D)."},
      {1, {ref.get(), q.get(), r.get(), flat.get(), half.get()}, p + "Option 'Flat' (argument 5) must be true or false."},
      {2, {ref.get(), q.get(), r.get(), count.get(), yes.get()}, "tessary_range returns one output (the counts) with 'CountOnly', true."},
      {1, {ref.get(), q.get()}, "tessary_range needs at least three inputs (R, Q, r)."},
      {1, {ref.get(), q.get(), rneg.get()}, radius_msg},
      {1, {ref.get(), q.get(), rnan.get()}, radius_msg},
      {1, {ref.get(), q.get(), r3.get()}, radius_msg},
      {1, {ref.get(), q.get(), rrow.get()}, radius_msg},
      {1, {ref.get(), q.get(), rtext.get(), none.get()}, p + "r (third argument) is missing: the options start there."},
      {1, {ref.get(), q.get(), rint.get()}, p + "r (third argument) must be of class double or single, not int32."},
      {1, {ref.get(), q.get(), sort.get(), yes.get()}, p + "r (third argument) is missing: the options start there."},
      {1, {ref.get(), q.get(), rempty.get()}, radius_msg},
      {1, {none.get(), q.get(), r.get(), sort.get(), yes.get(), h.get()}, p + "The tree handle (argument 6) must come before the options, right after r."},
      {1, {rsingle.get(), q.get(), r.get(), dist.get(), mink.get(), pp.get(), rneg.get()}, p + "Option 'P' (argument 7) must be a finite number > 0."},
      {1, {rnd.get(), q.get(), r.get()}, p + "R (first argument) must be a matrix, not an array of 3 dimensions."},
      {1, {ref.get(), q1.get(), r.get()}, p + "Q (second argument) must have 2 columns, as the points of the tree."},
      {1, {none.get(), q.get(), r.get(), made_up.get()}, p + "The fourth argument is not a valid handle of a k-D tree kept by tessary."},
      {1, {ref.get(), q.get(), r.get(), sort.get(), half.get()}, p + "Option 'Sort' (argument 5) must be true or false."},
      {1, {ref.get(), q.get(), r.get(), none.get(), count.get()}, p + "Options come in name-value pairs; argument 5 has no value."},
  };
  for (const Bad &b : bads) {
    // The wrapper also checks that a failed call made no matrix and left its inputs unchanged.
    CallResult res = tessary_range(b.nlhs, b.in);
    EXPECT_TRUE(res.failed);
    EXPECT_EQ(res.error, b.msg);
  }
  // The kept tree must still answer after all the failed calls. Unlike tessary, this search with a
  // single output must not release it, because the destructor of kept expects to do so without an
  // error.
  CallResult ok = tessary_range(1, {none.get(), q.get(), r.get(), h.get()});
  ASSERT_FALSE(ok.failed) << ok.error;
  // The second query is (1, 1); the other two points are about 1.41 away, outside radius 1.
  EXPECT_EQ(cell_row(ok.output(0), 1), (std::vector<double>{2}));
}

}  // namespace
}  // namespace kdtest
