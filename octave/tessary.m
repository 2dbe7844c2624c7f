% TESSARY  Exact nearest neighbours with a k-D tree that can be kept between calls.
%
%   IDX = tessary (R, Q)
%   [IDX, DIST] = tessary (R, Q)
%       Builds a k-D tree over the rows of R (M x D, one reference point per row), finds for
%       every row of Q (N x D) the nearest row of R, and releases the tree again.
%       IDX (N x 1) holds the 1-based row of R nearest to each row of Q, DIST (N x 1) the
%       Euclidean distance to it.
%
%   [IDX, DIST, H] = tessary (R, Q)
%       The same, and keeps the tree: H (1 x 1 double) is its handle. The tree holds its own
%       copy of the points; R may change or be cleared afterwards.
%
%   [IDX, DIST, H] = tessary ([], Q, H)
%       Searches the kept tree of H again (the first argument is not used when a handle is
%       given) and keeps it; the same H comes back.
%
%   IDX = tessary ([], Q, H)
%   [IDX, DIST] = tessary ([], Q, H)
%       Searches the kept tree of H, then releases it.
%
%   tessary ([], [], H)
%       Releases the tree of H without a search. This is how a kept tree is released.
%
% Handle lifecycle
%   A tree lives from the call that returns its handle until a tessary call that is given the
%   handle and asks for fewer than three outputs; that call releases it. Each call with three
%   outputs keeps it. Once a tree is released, every copy of its handle is stale and both
%   tessary and orbisk refuse it: a later tree gets another handle, and a released handle's
%   number comes back only after about 1.9 million further trees (420,000 in a 32-bit Octave),
%   when it would denote the tree then built. Clearing the variable H, "clear all" or
%   "clear mex" does not release the tree: it stays in memory until it is released or Octave
%   exits, and H still works. orbisk only reads trees.
%   A call that fails leaves a tree that was given through its handle alive.
%
% Results
%   The search is exact: DIST is the root of the sum of the squared coordinate differences,
%   summed in column order in double precision, and no reference row is nearer than IDX.
%   Among several rows at the same least distance (duplicate rows, for instance) exactly one
%   is reported, fixed by the tree, which need not be the lowest row number.
%   A row of Q holding NaN has no neighbour: IDX is 0, DIST is 0, and "Null LL" is printed.
%   Reference rows holding NaN are never reported, and they do not slow the search down.
%   A row of Q holding Inf is at distance Inf (or NaN) from every reference row; it gets the
%   row that the tree's plain descent and range walk pick, or no neighbour when that walk's
%   first candidate is at distance NaN.
%   A Q of 0 x D gives 0 x 1 outputs.
%
% Inputs
%   R, Q and H must be real, full double matrices (not single, integer, logical, complex or
%   sparse). Q must have as many columns as the tree has coordinates. Only the first three
%   inputs are read.
%
% Errors (Octave shows them prefixed with "tessary: ")
%   tessary returns at most three outputs (IDX, DIST, handle).
%       (refused before anything is built, so no tree is lost)
%   Must have at least two input arrays.
%   Reference points (first argument) must be a real, full double matrix.
%   Model points (second argument) must be a real, full double matrix.
%   Third argument (tree handle) must be a real, full double matrix.
%   Reference points (first argument) have too many rows or columns (at most 2147483647).
%   Model points (second argument) have too many rows (at most 2147483647).
%   Third argument is not a valid pointer to a k-D tree
%       (empty, 0, a fraction, a released tree, or any number that is not a live handle)
%   You have to supply some reference points to build a k-D tree.
%   Reference and Model Vectors must be of the same dimension
%   Not enough free memory to build k-D tree
%   Not enough free memory to search the k-D tree
%
% Threads
%   Large trees are built, and large batches of Q searched, on several threads, with the same
%   tree, outputs and messages for any number of threads. By default tessary uses one thread per
%   CPU the process may run on, but no more than one per 1024 rows of Q. The environment
%   variable TESSARY_THREADS sets the number, read at every call: for instance
%   setenv ("TESSARY_THREADS", "1") to build and search on the calling thread only. Only a
%   whole number of at least 1, written in digits alone, counts; any other value ("0", "abc",
%   "4x", "2.5", " 4") means the default, without a message. The threads are started once
%   and reused; a child made by fork starts its own, and trees kept before the fork answer
%   there too. A handle belongs to one process: with parcellfun (package parallel), which
%   starts fresh Octave processes, each worker builds its own tree for its part of Q. Set
%   TESSARY_THREADS to the CPUs divided by the workers before the first parcellfun call (the
%   workers copy the environment when they start), so that together they do not oversubscribe
%   the machine; the parts' answers put together equal one call's.
%
% Example
%   R = rand (1000, 3);
%   [idx, dist, h] = tessary (R, rand (5, 3));   % build and keep
%   idx2 = tessary ([], rand (5, 3), h);         % search again, then release
%
%   [~, ~, h] = tessary (R, zeros (0, 3));       % build only
%   [p, d, k] = orbisk (h, [0.5 0.5 0.5], 0.1);  % every row of R within 0.1
%   tessary ([], [], h);                         % release
%
%   demo tessary   draws a small 2-D example, then times a run on 10^6 points
%
% See also: orbisk, tessary_knn, tessary_range, tessary_searcher

% Only the help text above is read by the host; the plug-in tessary.mex does the work.

%!demo
%! ## Each query point (x) joined to its nearest reference point, and the reference points
%! ## that orbisk finds within the circle.
%! rand ("state", 7);
%! R = rand (30, 2);                        # reference points, one per row
%! Q = [0.1 0.9; 0.9 0.92; 0.3 0.08; 0.82 0.2; 0.45 0.5; 0.2 0.5];
%! [idx, dist, h] = tessary (R, Q);         # nearest row of R for each row of Q; tree kept
%! c = [0.65 0.62];
%! r = 0.22;
%! [p, d, k] = orbisk (h, c, r);            # every row of R within r of c
%! tessary ([], [], h);                     # release the tree
%! printf ("query %d: nearest row %2d at %.4f\n", [1:rows(Q); idx'; dist']);
%! printf ("%d rows within %.2f of (%.2f, %.2f): %s\n", numel (k), r, c, mat2str (sort (k)'));
%! figure ();
%! t = linspace (0, 2 * pi, 200);
%! plot (c(1) + r * cos (t), c(2) + r * sin (t), "r-", ...
%!       [Q(:,1) R(idx,1)]', [Q(:,2) R(idx,2)]', "b-", ...
%!       R(:,1), R(:,2), "ko", p(:,1), p(:,2), "r*", Q(:,1), Q(:,2), "bx");
%! axis ([0 1 0 1], "square");
%! title ("tessary: queries joined to their nearest points; orbisk: points in the circle");

%!demo
%! ## The timing run: a tree over 10^6 random 3-D points, 10^5 queries on the kept tree, a
%! ## sample checked against an exhaustive search, a range query, the release, a picture.
%! demo_tessary (1e6, 1e5, fullfile (tempdir (), "demo_tessary.png"));

%!function [idx, dist] = brute (R, Q)
%!  % Least distance by exhaustive search, with the plug-in's arithmetic: squares summed in
%!  % column order from +0, then the root.
%!  idx = zeros (rows (Q), 1);
%!  dist = idx;
%!  for k = 1:rows (Q)
%!    s = zeros (rows (R), 1);
%!    for c = 1:columns (R)
%!      diff = R(:,c) - Q(k,c);
%!      s = s + diff .* diff;
%!    end
%!    [~, idx(k)] = min (s);
%!    dist(k) = sqrt (s(idx(k)));
%!  end
%!endfunction

%!function msg = error_of (f)
%!  msg = "";
%!  try
%!    f ();
%!  catch err
%!    msg = err.message;
%!  end
%!endfunction

%!shared R, Q
%! rand ("state", 7);
%! R = rand (500, 3);
%! Q = [rand(40, 3); R(17,:); -1 2 0.5];

%!test
%! [ib, db] = brute (R, Q);
%! i1 = tessary (R, Q);
%! [i2, d2] = tessary (R, Q);
%! [i3, d3, h] = tessary (R, Q);
%! tessary ([], [], h);
%! assert ([i1, i2, i3], [ib, ib, ib]);
%! assert ([d2, d3], [db, db]);          # exact, not within a tolerance
%! assert (d2(41), 0);
%! assert (size (i1), [rows(Q), 1]);

%!test  # no output asked for: the indices become ans
%! tessary (R, Q);
%! assert (ans, brute (R, Q));

%!test  # a kept tree answers like a fresh one; the first argument is then not used
%! [~, ~, h] = tessary (R, Q(1,:));
%! Q2 = rand (30, 3);
%! [ib, db] = brute (R, Q2);
%! [i, d, g] = tessary (rand (9, 2), Q2, h);
%! assert (g, h);
%! assert ([i, d], [ib, db]);
%! [i, d] = tessary ([], Q2, h);         # searches, then releases
%! assert ([i, d], [ib, db]);
%! assert (error_of (@() orbisk (h, [0 0 0], 1)), ...
%!         "orbisk: First argument must be a valid pointer to a k-D tree");
%! assert (error_of (@() tessary ([], Q2, h)), ...
%!         "tessary: Third argument is not a valid pointer to a k-D tree");

%!test  # [] as model releases the tree; so does 0 x D with fewer than three outputs
%! [~, ~, h] = tessary (R, Q);
%! tessary ([], [], h);
%! assert (error_of (@() orbisk (h, [0 0 0], 1)), ...
%!         "orbisk: First argument must be a valid pointer to a k-D tree");
%! [~, ~, h] = tessary (R, Q);
%! [i, d, g] = tessary ([], zeros (0, 3), h);
%! assert ({size(i), size(d), g}, {[0 1], [0 1], h});
%! i = tessary ([], zeros (0, 3), h);
%! assert (size (i), [0 1]);
%! assert (error_of (@() tessary ([], Q, h)), ...
%!         "tessary: Third argument is not a valid pointer to a k-D tree");

%!test  # [] as model with two inputs: a tree is built, nothing searched
%! [i, d] = tessary (R, []);
%! assert ({size(i), size(d)}, {[0 1], [0 1]});

%!test  # a failed call keeps a tree given through its handle
%! [~, ~, h] = tessary (R, Q);
%! assert (error_of (@() tessary ([], [1 2], h)), ...
%!         "tessary: Reference and Model Vectors must be of the same dimension");
%! assert (error_of (@() tessary ([], zeros (0, 2), h)), ...
%!         "tessary: Reference and Model Vectors must be of the same dimension");
%! assert (error_of (@() tessary ([], single (Q), h)), ...
%!         "tessary: Model points (second argument) must be a real, full double matrix.");
%! assert (tessary ([], Q, h), brute (R, Q));

%!test  # a query row with NaN has no neighbour and is reported on the console
%! [i, d] = deal (-1);
%! out = evalc ("[i, d] = tessary (R, [NaN 0 0; Q(1,:); 0 Inf 0]);");
%! assert (out, "Null LL\n");
%! [ib, db] = brute (R, Q(1,:));
%! assert (i(1:2), [0; ib]);
%! assert (d(1:2), [0; db]);
%! assert ([d(3), i(3) >= 1 && i(3) <= rows(R)], [Inf, true]);

%!test  # reference rows holding NaN are never the answer; the others still are
%! Rn = R;
%! Rn(3:7:end, 2) = NaN;
%! keep = ! any (isnan (Rn), 2);
%! rows_kept = find (keep);
%! [ib, db] = brute (Rn(keep,:), Q);
%! [i, d] = tessary (Rn, Q);
%! assert ([i, d], [rows_kept(ib), db]);
%! out = evalc ("i = tessary (NaN (4, 2), [1 2]);");
%! assert ({i, out}, {0, "Null LL\n"});

%!test  # duplicate rows: one of them at distance 0
%! Rd = [R(1:50,:); R(1:50,:); R(10,:)];
%! [i, d] = tessary (Rd, R(10,:));
%! assert (d, 0);
%! assert (any (i == [10, 60, 101]));

%!test  # small trees and other shapes
%! assert (tessary (5, [1; 7; 5]), [1; 1; 1]);
%! [i, d] = tessary ([0 0; 3 4], [0 0; 3 4.5; 6 8]);
%! assert ([i, d], [1 0; 2 0.5; 2 5]);
%! x = (1:10)';
%! [i, d] = tessary (x, [0.9; 5.2; 11]);
%! assert ([i, d], [1 0.1; 5 0.2; 10 1], 4 * eps);
%! R10 = rand (60, 10);
%! Q10 = rand (8, 10);
%! [ib, db] = brute (R10, Q10);
%! [i, d] = tessary (R10, Q10);
%! assert ([i, d], [ib, db]);

%!test  # numbers that are not live handles are refused, never read as trees
%! [~, ~, h] = tessary (R, Q);
%! msg = "tessary: Third argument is not a valid pointer to a k-D tree";
%! for bad = {[], zeros(0, 1), 0, 0.5, -0.9, NaN, Inf, -Inf, 1e300, 12345, h + 8, h + 0.5, -h}
%!   assert (error_of (@() tessary (R, Q, bad{1})), msg);
%! end
%! assert (tessary ([], Q, h), brute (R, Q));

%!test  # every message, exactly as the user sees it
%! [~, ~, h] = tessary (R, Q);
%! cases = {
%!   @() tessary(),                    "Must have at least two input arrays."
%!   @() tessary(R),                   "Must have at least two input arrays."
%!   @() tessary(single(R), Q),        "Reference points (first argument) must be a real, full double matrix."
%!   @() tessary(int32(R), Q),         "Reference points (first argument) must be a real, full double matrix."
%!   @() tessary(R > 0.5, Q),          "Reference points (first argument) must be a real, full double matrix."
%!   @() tessary(R + 1i, Q),           "Reference points (first argument) must be a real, full double matrix."
%!   @() tessary(sparse(R), Q),        "Reference points (first argument) must be a real, full double matrix."
%!   @() tessary({R}, Q),              "Reference points (first argument) must be a real, full double matrix."
%!   @() tessary('abc', Q),            "Reference points (first argument) must be a real, full double matrix."
%!   @() tessary(R, single(Q)),        "Model points (second argument) must be a real, full double matrix."
%!   @() tessary(R, Q + 2i),           "Model points (second argument) must be a real, full double matrix."
%!   @() tessary(R, Q, int64(h)),      "Third argument (tree handle) must be a real, full double matrix."
%!   @() tessary(R, Q, {h}),           "Third argument (tree handle) must be a real, full double matrix."
%!   @() tessary(R, Q, 0),             "Third argument is not a valid pointer to a k-D tree"
%!   @() tessary([], Q),               "You have to supply some reference points to build a k-D tree."
%!   @() tessary(zeros(0, 3), Q),      "You have to supply some reference points to build a k-D tree."
%!   @() tessary(zeros(4, 0), Q),      "You have to supply some reference points to build a k-D tree."
%!   @() tessary(R, [1 2]),            "Reference and Model Vectors must be of the same dimension"
%!   @() tessary(R, zeros(0, 2)),      "Reference and Model Vectors must be of the same dimension"
%! };
%! for k = 1:rows (cases)
%!   assert (error_of (cases{k,1}), ["tessary: " cases{k,2}]);
%! end
%! tessary ([], [], h);

%!test  # a released handle stays refused while later trees are built and released
%! [~, ~, h] = tessary (R, zeros (0, 3));
%! tessary ([], [], h);
%! for k = 1:200
%!   [~, ~, g] = tessary (R + k, zeros (0, 3));
%!   assert (g != h);
%!   tessary ([], [], g);
%! end
%! assert (error_of (@() tessary ([], Q, h)), ...
%!         "tessary: Third argument is not a valid pointer to a k-D tree");
%! assert (error_of (@() orbisk (h, [0 0 0], 1)), ...
%!         "orbisk: First argument must be a valid pointer to a k-D tree");

%!error <^tessary: tessary returns at most three outputs \(IDX, DIST, handle\)\.$> [a, b, c, d] = tessary ([1 2; 3 4], zeros (0, 2))
%!error <^tessary: Must have at least two input arrays\.$> tessary (1)
%!error <^tessary: Third argument is not a valid pointer to a k-D tree$> tessary (1, 1, 0.5)
%!error <^tessary: Reference and Model Vectors must be of the same dimension$> tessary ([1 2], 1)
