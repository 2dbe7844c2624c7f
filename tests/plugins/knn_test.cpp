// tessary_knn as a host calls it: every output against a brute-force search on the shapes of
// batch_cases.h, K from 1 to past M, with a built and with a kept tree, both tie rules and the
// tie-inclusive cells; K = 1 under the tree rule against tessary; threads; every error.
#include <algorithm>

#include "batch_cases.h"

namespace kdtest {
namespace {

using testhost::data;
using testhost::make_empty;
using testhost::make_scalar;
using testhost::make_text;

// What tessary_knn must give for the queries: nq x min(K, M) rows (1-based) and distances,
// unfilled places 0 and NaN.
void expect_knn(const BatchCase &c, const CallResult &r, size_t k, bool tree_ties,
                const std::vector<int> &pos) {
  // A fatal assertion in a helper returns from the helper alone, so the calling test goes on to
  // its next call. This one comes first because a failed call has no outputs to read.
  ASSERT_FALSE(r.failed) << r.error;
  // K past M adds no columns: with 10 reference rows and K = 13 the outputs are 10 wide.
  size_t nq = c.queries.size(), kcols = std::min(k, c.ref.size());
  ASSERT_EQ(testhost::rows(r.output(0)), nq);
  ASSERT_EQ(testhost::cols(r.output(0)), kcols);
  ASSERT_EQ(testhost::cols(r.output(1)), kcols);
  // Both outputs are stored column by column, so neighbour j of query i is at i + j * nq. With 4
  // queries, the second neighbour of query 3 is element 7.
  std::vector<double> idx = data(r.output(0)), dist = data(r.output(1));
  for (size_t i = 0; i < nq; i++) {
    // The reference answer is the full sorted list of hits, and it may be shorter than kcols. The
    // places past its end are the unfilled ones. pos is passed on for ordering equal distances
    // under the tree rule; callers give an empty one for the row rule.
    std::vector<Hit> want = all_sorted(c.ref, c.queries[i], pos, tree_ties);
    for (size_t j = 0; j < kcols; j++) {
      double wi = j < want.size() ? want[j].row + 1.0 : 0.0;
      double wd = j < want.size() ? want[j].dist : NAN;
      ASSERT_EQ(idx[i + j * nq], wi) << "query " << i << " column " << j;
      // The bits are compared instead of using ==, because an unfilled place holds NaN, which is
      // unequal even to itself.
      ASSERT_TRUE(same_bits(dist[i + j * nq], wd)) << "query " << i << " column " << j;
    }
  }
}

// Checks the tie-inclusive form, where each output is an nq x 1 cell array and each cell has its
// own length. There is no padding with 0 and NaN here: a query with fewer than K hits has a
// shorter cell. K must be at least 1, as the K-th hit is read at k - 1.
void expect_knn_ties(const BatchCase &c, const CallResult &r, size_t k, bool tree_ties,
                     const std::vector<int> &pos) {
  ASSERT_FALSE(r.failed) << r.error;
  size_t nq = c.queries.size();
  ASSERT_EQ(testhost::rows(r.output(0)), nq);
  ASSERT_EQ(testhost::cols(r.output(0)), 1u);
  for (size_t i = 0; i < nq; i++) {
    std::vector<Hit> want = all_sorted(c.ref, c.queries[i], pos, tree_ties);
    // With K hits or fewer all of them are expected, and there is no hit past the K-th that could
    // tie with it.
    if (want.size() > k) {
      double kth = want[k - 1].dist;
      // The first K hits belong in any case, so the count starts there and grows while the
      // distance stays that of the K-th. For distances 1, 2, 2, 2, 5 and K = 2, kth is 2 and n
      // goes from 2 to 4, so four hits are expected.
      size_t n = k;
      while (n < want.size() && want[n].dist <= kth) n++;
      want.resize(n);
    }
    std::vector<double> idx = cell_row(r.output(0), i), dist = cell_row(r.output(1), i);
    // Both lengths are asserted before the loop, which indexes the two rows up to want.size().
    ASSERT_EQ(idx.size(), want.size()) << "query " << i;
    ASSERT_EQ(dist.size(), want.size()) << "query " << i;
    for (size_t j = 0; j < want.size(); j++) {
      ASSERT_EQ(idx[j], want[j].row + 1.0) << "query " << i << " place " << j;
      ASSERT_TRUE(same_bits(dist[j], want[j].dist)) << "query " << i << " place " << j;
    }
  }
}

// Runs each batch through the same searches on two trees, one built inside the call from R and one
// kept beforehand and named by its handle. Both are held to the same brute-force lists, so a
// difference between the two paths shows up as a failure of one of them.
TEST(TessaryKnn, MatchesBruteForce) {
  for (const BatchCase &c : batch_cases()) {
    SCOPED_TRACE(c.name);
    Matrix ref = from_rows(c.ref), q = from_rows(c.queries), none = make_empty(0, 0);
    // The kept tree has to outlive all calls that use h, as the handle becomes stale once the tree
    // is released.
    KeptTree kept(ref);
    Matrix h = make_scalar(kept.handle);
    // The tree rule orders equal distances by where the points stand in the tree, which is read
    // from the kept tree here. A batch marked infinite gets no positions, and the check on pos
    // below then skips its tree-rule calls.
    std::vector<int> pos = c.infinite ? std::vector<int>() : positions(kept.handle, c.ref);
    size_t m = c.ref.size();
    // The sizes sit around the edge at M: for m = 10 they are 1, 2, 7, 9, 10 and 13. A batch needs
    // at least two reference rows, since m - 1 would otherwise be 0, a K that the plug-in refuses.
    for (size_t k : {size_t(1), size_t(2), size_t(7), m - 1, m, m + 3}) {
      SCOPED_TRACE("K " + std::to_string(k));
      Matrix kk = make_scalar(double(k));
      Matrix ties = make_text("Ties"), tree = make_text("tree"), incl = make_text("IncludeTies");
      Matrix yes = testhost::make_of_class(ClassId::Logical, 1, 1, {1});
      // Built in the call, and kept by tessary.
      expect_knn(c, tessary_knn(2, {ref.get(), q.get(), kk.get()}), k, false, {});
      // With a handle in fourth place R is left empty, and the points come from the kept tree. The
      // row rule needs no positions, so the expected list is the same as for the call above.
      expect_knn(c, tessary_knn(2, {none.get(), q.get(), kk.get(), h.get()}), k, false, {});
      expect_knn_ties(c, tessary_knn(2, {ref.get(), q.get(), kk.get(), incl.get(), yes.get()}),
                      k, false, {});
      if (pos.empty()) continue;
      // The positions were taken from this very tree, so it can be checked against them directly.
      expect_knn(c, tessary_knn(2, {none.get(), q.get(), kk.get(), h.get(), ties.get(), tree.get()}),
                 k, true, pos);
      // This call builds its own tree from R and is still checked against the kept tree's
      // positions. It passes only if building from the same rows gives the same order of points
      // each time.
      expect_knn_ties(c, tessary_knn(2, {ref.get(), q.get(), kk.get(), ties.get(), tree.get(),
                                         incl.get(), yes.get()}),
                      k, true, pos);
    }
  }
}

// Under the tree rule column 1 is tessary's answer bit for bit; a row tessary answers with
// "Null LL" has 0 and NaN. A query row with an infinite coordinate is at distance Inf from every
// point; tessary answers it as its plain search does, which leaves out whole subtrees, so such
// rows are not compared.
TEST(TessaryKnn, TreeRuleFirstColumnIsTessary) {
  for (const BatchCase &c : batch_cases()) {
    SCOPED_TRACE(c.name);
    Matrix ref = from_rows(c.ref), q = from_rows(c.queries);
    Matrix one = make_scalar(1), three = make_scalar(3);
    // The option name and its value are spelled in another case here than in the test above, so
    // this test also needs them to be matched without regard to case.
    Matrix ties = make_text("TIES"), tree = make_text("Tree");
    CallResult t = tessary(2, {ref.get(), q.get()});
    ASSERT_FALSE(t.failed) << t.error;
    // K = 3 is run as well as K = 1 because the nearest point must not depend on how many
    // neighbours are asked for.
    for (const mxArray *k : {one.get(), three.get()}) {
      CallResult r = tessary_knn(2, {ref.get(), q.get(), k, ties.get(), tree.get()});
      ASSERT_FALSE(r.failed) << r.error;
      // Element i is row i of column 1 in each of these vectors, also when K = 3, because columns
      // are stored one after another. The loop below therefore needs no offset.
      std::vector<double> ti = data(t.output(0)), td = data(t.output(1));
      std::vector<double> ki = data(r.output(0)), kd = data(r.output(1));
      for (size_t i = 0; i < c.queries.size(); i++) {
        if (std::any_of(c.queries[i].begin(), c.queries[i].end(),
                        [](double v) { return std::isinf(v); }))
          continue;
        EXPECT_EQ(ki[i], ti[i]) << "query " << i;
        // Row 0 is how tessary marks a query without an answer. Its distance is not compared in
        // that case; tessary_knn must give NaN there.
        if (ti[i] != 0) EXPECT_TRUE(same_bits(kd[i], td[i])) << "query " << i;
        else EXPECT_TRUE(std::isnan(kd[i])) << "query " << i;
      }
    }
  }
}

// A batch large enough for several threads and for answering its rows in tree order, on
// tie-heavy data: the same outputs for every thread count, and those of the brute force (on
// every 9th row, which keeps the reference quick).
TEST(TessaryKnn, SameOutputsForEveryThreadCount) {
  std::mt19937 rng(7);
  // Coordinates are whole numbers from 0 to 19, so at most 20 * 20 * 20 = 8000 different points
  // exist and 9000 rows must hold duplicates. The queries reach one step further on both sides.
  // The fixed seed and the order of the two draws keep the data the same on each run.
  Rows ref_rows = integer_rows(rng, 9000, 3, 0, 19), q_rows = integer_rows(rng, 4600, 3, -1, 20);
  BatchCase sample{"every 9th row", ref_rows, {}, false};
  // Takes rows 0, 9, ... 4599, which makes 512 queries for the brute force instead of 4600.
  for (size_t i = 0; i < q_rows.size(); i += 9) sample.queries.push_back(q_rows[i]);
  Matrix ref = from_rows(ref_rows), q = from_rows(q_rows), k = make_scalar(10);
  Matrix incl = make_text("includeties"), yes = make_scalar(1);
  // Holds the results of the one-thread pass, against which the passes with 3 and 8 threads are
  // compared.
  std::vector<CallResult> first;
  for (int threads : {1, 3, 8}) {
    ThreadCount tc(threads);
    std::vector<CallResult> r;
    // The order matters to the code below: r[0] is the plain call with matrix outputs, r[1] the
    // tie-inclusive one with cells.
    r.push_back(tessary_knn(2, {ref.get(), q.get(), k.get()}));
    r.push_back(tessary_knn(2, {ref.get(), q.get(), k.get(), incl.get(), yes.get()}));
    for (const CallResult &x : r) ASSERT_FALSE(x.failed) << x.error;
    if (first.empty()) {
      // Rows 0, 9, 18, ... against the brute force.
      std::vector<double> idx = data(r[0].output(0)), dist = data(r[0].output(1));
      // The stride between columns is the full number of query rows, 4600, and not the 512 that
      // are picked out.
      size_t n = q_rows.size();
      std::vector<double> si, sd;
      for (size_t j = 0; j < 10; j++)
        for (size_t i = 0; i < n; i += 9) {
          // The outer loop runs over the columns, so the picked values are again stored column by
          // column. The second neighbour of query row 9 is read at 9 + 4600 = 4609 and lands at
          // place 512 + 1 = 513.
          si.push_back(idx[i + j * n]);
          sd.push_back(dist[i + j * n]);
        }
      // A result is put together by hand from the picked rows, so that expect_knn can check them
      // as if the plug-in had been called with the sample alone.
      CallResult picked;
      picked.outputs.push_back(testhost::make_double(sample.queries.size(), 10, si));
      picked.outputs.push_back(testhost::make_double(sample.queries.size(), 10, sd));
      expect_knn(sample, picked, 10, false, {});
      for (size_t i = 0, s = 0; i < n; i += 9, s++) {
        std::vector<Hit> want = all_sorted(ref_rows, q_rows[i], {}, false);
        // K is 10 here, so the K-th hit is want[9] and the count of expected hits grows from 10
        // over those at the same distance.
        size_t m = 10;
        while (m < want.size() && want[m].dist <= want[9].dist) m++;
        std::vector<double> got = cell_row(r[1].output(0), i);
        ASSERT_EQ(got.size(), m) << "row " << i;
        for (size_t j = 0; j < m; j++) ASSERT_EQ(got[j], want[j].row + 1.0) << "row " << i;
      }
      // r is emptied by the move, so the pass must end here and not go on to the comparison below.
      first = std::move(r);
      continue;
    }
    for (size_t x = 0; x < r.size(); x++) {
      for (size_t o = 0; o < 2; o++) {
        const mxArray *a = r[x].output(o), *b = first[x].output(o);
        // Cells differ in length from row to row and are compared one query at a time. The
        // matrices can be compared whole with ==, as 9000 finite points fill all 10 columns and
        // leave no NaN.
        if (testhost::class_of(a) == ClassId::Cell) {
          for (size_t i = 0; i < q_rows.size(); i++)
            ASSERT_EQ(cell_row(a, i), cell_row(b, i)) << threads << " threads, row " << i;
        } else {
          ASSERT_EQ(data(a), data(b)) << threads << " threads";
        }
      }
    }
  }
}

TEST(TessaryKnn, ShapesAndOutputs) {
  Matrix ref = from_rows({{0, 0}, {1, 0}, {0, 1}, {5, 5}});
  // From (0.1, 0.1) the nearest is row 1, then rows 2 and 3 tie. From (4, 4) it is row 4 at the
  // root of 2, then rows 2 and 3 tie at 5, as 3 * 3 + 4 * 4 = 25. Row 2 wins both ties, and by
  // columns this reads 1, 4, 2, 2.
  Matrix q = from_rows({{0.1, 0.1}, {4, 4}}), k = make_scalar(2);
  // Equal distances: the lower row first.
  for (int nlhs = 0; nlhs <= 2; nlhs++) {
    CallResult r = tessary_knn(nlhs, {ref.get(), q.get(), k.get()});
    ASSERT_FALSE(r.failed) << r.error;
    EXPECT_EQ(data(r.output(0)), (std::vector<double>{1, 4, 2, 2}));
    // A call that asks for no output still gets the first one, so 0 and 1 both make one array. D
    // is made when it is asked for.
    EXPECT_EQ(r.created, size_t(std::max(nlhs, 1)));
    if (nlhs == 2) {
      EXPECT_EQ(data(r.output(1)),
                (std::vector<double>{euclid({0, 0}, {0.1, 0.1}), euclid({5, 5}, {4, 4}),
                                     euclid({1, 0}, {0.1, 0.1}), 5.0}));
    }
  }
  // No query rows: 0 x K, and 0 x 1 cells.
  Matrix none = make_empty(0, 0);
  // A 0 x 0 Q has not the 2 columns of R, yet it is taken as a batch without queries. The output
  // keeps its width of min(K, M) = 2.
  CallResult r = tessary_knn(2, {ref.get(), none.get(), k.get()});
  ASSERT_FALSE(r.failed) << r.error;
  EXPECT_EQ(testhost::rows(r.output(0)), 0u);
  EXPECT_EQ(testhost::cols(r.output(0)), 2u);
  Matrix incl = make_text("IncludeTies"), yes = make_scalar(1);
  // The empty fourth argument stands for no handle, so the tree is built from R and the options
  // begin at the fifth place.
  r = tessary_knn(2, {ref.get(), none.get(), k.get(), none.get(), incl.get(), yes.get()});
  ASSERT_FALSE(r.failed) << r.error;
  EXPECT_EQ(testhost::class_of(r.output(0)), ClassId::Cell);
  EXPECT_EQ(testhost::rows(r.output(0)), 0u);
}

// The forms a caller of other searchers writes: K left out (1), K as an option, the options
// straight after Q; single R, Q and K, read as the doubles they hold.
TEST(TessaryKnn, FunctionForms) {
  std::mt19937 rng(5);
  Rows ref_rows = integer_rows(rng, 200, 3, 0, 6), q_rows = integer_rows(rng, 30, 3, -1, 7);
  // A tenth has no finite binary form, so single and double hold different values for this column.
  // The last check of the test depends on that difference.
  for (auto &r : ref_rows) r[1] += 0.1;  // not every value a small integer, still exact in single
  Matrix ref = from_rows(ref_rows), q = from_rows(q_rows), none = make_empty(0, 0);
  std::vector<double> rv = data(ref.get()), qv = data(q.get());
  Matrix rs = testhost::make_of_class(ClassId::Single, ref_rows.size(), 3, rv);
  Matrix qs = testhost::make_of_class(ClassId::Single, q_rows.size(), 3, qv);
  std::vector<double> rsd = data(rs.get()), qsd = data(qs.get());  // the singles' values
  // These double matrices carry the values that the singles hold after rounding. A call on the
  // singles must therefore agree with a call on these, and not with one on the unrounded ref and
  // q.
  Matrix rd = testhost::make_double(ref_rows.size(), 3, rsd), qd = testhost::make_double(q_rows.size(), 3, qsd);
  Matrix one = make_scalar(1), three = make_scalar(3), kopt = make_text("K");
  Matrix three_single = testhost::make_of_class(ClassId::Single, 1, 1, {3});
  Matrix ties = make_text("Ties"), tree = make_text("tree");
  KeptTree kept(ref);
  Matrix h = make_scalar(kept.handle);
  // Takes two calls as equal when both outputs match in width and value. The comparison uses ==,
  // so it suits calls whose places are all filled; a NaN would fail it even against another NaN.
  auto same = [](const CallResult &a, const CallResult &b) {
    ASSERT_FALSE(a.failed) << a.error;
    ASSERT_FALSE(b.failed) << b.error;
    for (size_t o = 0; o < 2; o++) {
      ASSERT_EQ(testhost::cols(a.output(o)), testhost::cols(b.output(o)));
      ASSERT_EQ(data(a.output(o)), data(b.output(o)));
    }
  };
  same(tessary_knn(2, {ref.get(), q.get()}), tessary_knn(2, {ref.get(), q.get(), one.get()}));
  same(tessary_knn(2, {ref.get(), q.get(), kopt.get(), three.get()}),
       tessary_knn(2, {ref.get(), q.get(), three.get()}));
  // K comes last among the options and as a single here, against a plain third argument and a kept
  // tree on the other side. Under the tree rule the two agree only if the built tree orders its
  // points as the kept one does.
  same(tessary_knn(2, {ref.get(), q.get(), ties.get(), tree.get(), kopt.get(), three_single.get()}),
       tessary_knn(2, {none.get(), q.get(), three.get(), h.get(), ties.get(), tree.get()}));
  same(tessary_knn(2, {ref.get(), q.get(), ties.get(), tree.get()}),
       tessary_knn(2, {ref.get(), q.get(), one.get(), none.get(), ties.get(), tree.get()}));
  same(tessary_knn(2, {rs.get(), qs.get(), three_single.get()}),
       tessary_knn(2, {rd.get(), qd.get(), three.get()}));
  // The kept tree holds the double reference points, so the queries alone are single in this pair.
  same(tessary_knn(2, {none.get(), qs.get(), three.get(), h.get()}),
       tessary_knn(2, {none.get(), qd.get(), three.get(), h.get()}));
  EXPECT_NE(rsd, rv);  // the singles are other values: the calls above read them, not rv
}

// Every bad call is refused with its message, before anything is built, and leaves a kept tree
// alive (KeptTree releases it at the end and checks that this works).
TEST(TessaryKnn, Errors) {
  Matrix ref = from_rows({{0, 0}, {1, 1}, {2, 2}}), q = from_rows({{0, 0}});
  KeptTree kept(ref);
  // One handle is live, and the other is a whole number that was not given out by tessary, so it
  // must be refused by looking it up and not by its form.
  Matrix h = make_scalar(kept.handle), made_up = make_scalar(12345678.0);
  Matrix k = make_scalar(2), none = make_empty(0, 0);
  Matrix k0 = make_scalar(0), khalf = make_scalar(1.5), knan = make_scalar(NAN),
         kinf = make_scalar(INFINITY), kvec = from_rows({{1, 2}});
  // The value 2 is a fine K, so a refusal can come from the class alone. In fourth place the same
  // array serves as a handle of the wrong class.
  Matrix kint = testhost::make_of_class(ClassId::Int32, 1, 1, {2});
  Matrix q3 = from_rows({{0, 0, 0}}), qc = testhost::make_complex(1, 2, {0, 0}, {1, 1});
  Matrix rs = testhost::make_sparse(3, 2, {0, 1, 2, 0, 1, 2});
  Matrix ties = make_text("Ties"), tree = make_text("tree"), bad = make_text("nearest");
  Matrix foo = make_text("Foo"), incl = make_text("IncludeTies"), two = make_scalar(2);
  // Has the right shape for Q but no data behind it, so checking the dimensions alone would let it
  // through.
  Matrix qclaim = claimed_size(1, 2);
  Matrix rint = testhost::make_of_class(ClassId::Int32, 3, 2), qtext = make_text("ab");
  Matrix rnd = testhost::make_nd(ClassId::Double, {3, 2, 2});
  Matrix qnd = testhost::make_nd(ClassId::Single, {1, 2, 2});
  Matrix khalf_single = testhost::make_of_class(ClassId::Single, 1, 1, {1.5});
  Matrix kopt = make_text("k");
  // The row that uses this spelling expects a complaint about P. The value must therefore get past
  // the check of Distance, although the message for a bad distance lists 'chebychev'.
  Matrix dist = make_text("Distance"), pp = make_text("P"), cheb = make_text("chebyshev");
  Matrix mink = make_text("minkowski");
  const std::string p = "";
  // The inputs are borrowed pointers, so the matrices above must outlive the table. Argument
  // numbers in the messages count from 1. A wrong value is reported at its own place: R, Q, 'k', 0
  // gives argument 4. An unknown name, or a name without a value, is reported at the place of the
  // name.
  struct Bad {
    int nlhs;
    Inputs in;
    std::string msg;
  } bads[] = {
      {3, {ref.get(), q.get(), k.get()}, "tessary_knn returns at most two outputs (IDX, D)."},
      {3, {}, "tessary_knn returns at most two outputs (IDX, D)."},
      {1, {ref.get()}, "tessary_knn needs at least two inputs (R, Q)."},
      {1, {rs.get(), q.get(), k.get()}, p + "R (first argument) must be a real, full double or single matrix, not sparse."},
      {1, {ref.get(), qc.get(), k.get()}, p + "Q (second argument) must be a real, full double or single matrix, not complex."},
      {1, {rint.get(), q.get()}, p + "R (first argument) must be a real, full double or single matrix, not int32."},
      {1, {ref.get(), qtext.get()}, p + "Q (second argument) must be a real, full double or single matrix, not char."},
      {1, {rnd.get(), q.get()}, p + "R (first argument) must be a matrix, not an array of 3 dimensions."},
      {1, {ref.get(), qnd.get(), k.get()}, p + "Q (second argument) must be a matrix, not an array of 3 dimensions."},
      {1, {none.get(), q.get(), k.get()}, p + "R (first argument) holds no points to build a k-D tree of."},
      {1, {ref.get(), q3.get(), k.get()}, p + "Q (second argument) must have 2 columns, as the points of the tree."},
      {1, {none.get(), q3.get(), k.get(), h.get()}, p + "Q (second argument) must have 2 columns, as the points of the tree."},
      {1, {ref.get(), qclaim.get(), k.get()}, p + "Q (second argument) holds no data."},
      {1, {none.get(), q.get(), k.get(), made_up.get()}, p + "The fourth argument is not a valid handle of a k-D tree kept by tessary."},
      {1, {none.get(), q.get(), k.get(), q3.get()}, p + "The fourth argument is not a valid handle of a k-D tree kept by tessary."},
      {1, {none.get(), q.get(), k.get(), kint.get()}, p + "The fourth argument is not a valid handle of a k-D tree kept by tessary."},
      {1, {ref.get(), q.get(), k0.get()}, p + "K (third argument) must be a positive whole number."},
      {1, {ref.get(), q.get(), khalf.get()}, p + "K (third argument) must be a positive whole number."},
      {1, {ref.get(), q.get(), knan.get()}, p + "K (third argument) must be a positive whole number."},
      {1, {ref.get(), q.get(), kinf.get()}, p + "K (third argument) must be a positive whole number."},
      {1, {ref.get(), q.get(), kvec.get()}, p + "K (third argument) must be a positive whole number."},
      {1, {ref.get(), q.get(), kint.get()}, p + "K (third argument) must be a positive whole number of class double or single, not int32."},
      {1, {ref.get(), q.get(), khalf_single.get()}, p + "K (third argument) must be a positive whole number."},
      {1, {ref.get(), q.get(), kopt.get(), k0.get()}, p + "Option 'K' (argument 4) must be a positive whole number."},
      {1, {ref.get(), q.get(), ties.get(), tree.get(), kopt.get(), kint.get()}, p + "Option 'K' (argument 6) must be a positive whole number of class double or single, not int32."},
      {1, {ref.get(), q.get(), k.get(), kopt.get(), k.get()}, p + "K is given twice: as the third argument and as an option."},
      {1, {none.get(), q.get(), kopt.get(), k.get(), h.get()}, p + "The tree handle (argument 5) must come before the options, right after K."},
      {1, {none.get(), q.get(), k.get(), ties.get(), tree.get(), h.get()}, p + "The tree handle (argument 6) must come before the options, right after K."},
      {1, {ref.get(), q.get(), dist.get(), bad.get()}, p + "Option 'Distance' (argument 4) must be 'euclidean', 'cityblock', 'chebychev' or 'minkowski'."},
      {1, {ref.get(), q.get(), pp.get(), two.get()}, p + "Option 'P' (argument 4) is taken only with 'Distance', 'minkowski'."},
      {1, {ref.get(), q.get(), dist.get(), cheb.get(), pp.get(), two.get()}, p + "Option 'P' (argument 6) is taken only with 'Distance', 'minkowski'."},
      {1, {ref.get(), q.get(), dist.get(), mink.get(), pp.get(), k0.get()}, p + "Option 'P' (argument 6) must be a finite number > 0."},
      {1, {ref.get(), q.get(), dist.get(), mink.get(), pp.get(), kinf.get()}, p + "Option 'P' (argument 6) must be a finite number > 0."},
      {1, {ref.get(), q.get(), dist.get(), mink.get(), pp.get(), kvec.get()}, p + "Option 'P' (argument 6) must be a finite number > 0."},
      {1, {ref.get(), q.get(), k.get(), ties.get()}, p + "Options come in name-value pairs; argument 4 has no value."},
      {1, {ref.get(), q.get(), k.get(), none.get(), ties.get()}, p + "Options come in name-value pairs; argument 5 has no value."},
      {1, {ref.get(), q.get(), k.get(), foo.get(), tree.get()}, p + "Unknown option 'Foo' (argument 4)."},
      {1, {ref.get(), q.get(), k.get(), none.get(), two.get(), tree.get()}, p + "Argument 5 must be an option name."},
      {1, {ref.get(), q.get(), k.get(), ties.get(), bad.get()}, p + "Option 'Ties' (argument 5) must be 'row' or 'tree'."},
      {1, {ref.get(), q.get(), k.get(), ties.get(), two.get()}, p + "Option 'Ties' (argument 5) must be 'row' or 'tree'."},
      {1, {ref.get(), q.get(), k.get(), incl.get(), two.get()}, p + "Option 'IncludeTies' (argument 5) must be true or false."},
      {1, {ref.get(), q.get(), k.get(), incl.get(), tree.get()}, p + "Option 'IncludeTies' (argument 5) must be true or false."},
  };
  for (const Bad &b : bads) {
    CallResult r = tessary_knn(b.nlhs, b.in);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.error, b.msg);
  }
  // A released tree's handle is stale.
  Matrix ref2 = from_rows({{0, 0}, {1, 1}});
  // This tree is kept by hand and not through KeptTree, which releases its tree at the end and
  // would fail on one already released.
  double stale = keep_tree(ref2);
  ASSERT_EQ(release_tree(stale), "");
  Matrix hs = make_scalar(stale);
  EXPECT_EQ(tessary_knn(1, {none.get(), q.get(), k.get(), hs.get()}).error,
            p + "The fourth argument is not a valid handle of a k-D tree kept by tessary.");
  // The kept tree still answers.
  CallResult ok = tessary_knn(2, {none.get(), q.get(), k.get(), h.get()});
  ASSERT_FALSE(ok.failed) << ok.error;
  // The query (0, 0) is row 1 itself, and row 2 at (1, 1) is the next nearest.
  EXPECT_EQ(data(ok.output(0)), (std::vector<double>{1, 2}));
}

}  // namespace
}  // namespace kdtest
