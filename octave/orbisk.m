% ORBISK  Every point of a kept k-D tree within a distance of one query point.
%
%   P = orbisk (H, QUERYPT, DISTLIM)
%   [P, DIST] = orbisk (H, QUERYPT, DISTLIM)
%   [P, DIST, IDX] = orbisk (H, QUERYPT, DISTLIM)
%       H is the handle of a tree kept by tessary ([~, ~, H] = tessary (R, Q)), QUERYPT one
%       point (1 x D, D the tree's number of coordinates) and DISTLIM a scalar >= 0.
%       Finds every tree point whose Euclidean distance from QUERYPT is at most DISTLIM:
%       P (n x D) holds their coordinates, DIST (n x 1) their distances from QUERYPT and
%       IDX (n x 1) their 1-based rows in the matrix R the tree was built over.
%       Row k of P, DIST and IDX describes the same point. The rows come in the tree's order,
%       not sorted by distance: [DIST, k] = sort (DIST) and P(k,:), IDX(k) order them.
%       When nothing is found, P is 0 x D and DIST and IDX are 0 x 1.
%
%   orbisk only reads the tree: H stays valid for any number of calls, and the tree is
%   released with tessary ([], [], H) (see help tessary).
%
% Details
%   DISTLIM is inclusive: a point at exactly DISTLIM is found. DISTLIM 0 finds the points
%   that coincide with QUERYPT; -0 acts as 0; Inf finds every point (when all coordinates are
%   finite); NaN finds nothing. A QUERYPT holding NaN finds nothing, and tree points holding
%   NaN are never found. DIST is computed exactly as the search compares it (squares summed
%   in column order, then the root), so no DIST exceeds DISTLIM.
%   A QUERYPT of 0 x D runs no search and returns no output at all, so asking for an output
%   in that case draws the host's own error about an undefined output.
%   All three inputs must be real, full double matrices; inputs after the third are ignored.
%
% Errors (Octave shows them prefixed with "orbisk: ")
%   orbisk returns at most three outputs (P, DIST, IDX).
%       (refused before anything is read)
%   Must have at least 3 inputs (ROOT, QUERYPT, DISTLIM).
%   First argument (ROOT) must be a real, full double matrix.
%   Second argument (QUERYPT) must be a real, full double matrix.
%   Third argument (DISTLIM) must be a real, full double matrix.
%   First argument must be a valid pointer to a k-D tree
%       (empty, 0, a fraction, a released tree, or any number that is not a live handle)
%   The dimension of the k-D tree (D) and queried point (C) do not match
%       (D is the tree's number of coordinates, C the number of columns of QUERYPT)
%   Only one search may be performed. QUERYPT must be 1xD array
%   Distance limit (DISTLIM) must be a scalar value >= 0.
%   Not enough free memory to search the k-D tree
%
% Example
%   R = rand (10000, 2);
%   [~, ~, h] = tessary (R, zeros (0, 2));        % build and keep the tree
%   [p, dist, idx] = orbisk (h, [0.5 0.5], 0.05);  % the points within 0.05 of the centre
%   isequal (p, R(idx,:))                         % true
%   tessary ([], [], h);                          % release the tree
%
% See also: tessary, tessary_range, tessary_searcher

% Only the help text above is read by the host; the plug-in orbisk.mex does the work.

%!function [idx, dist] = within (R, q, r)
%!  % Rows of R within r of q by exhaustive search, with the plug-in's arithmetic.
%!  s = zeros (rows (R), 1);
%!  for c = 1:columns (R)
%!    diff = R(:,c) - q(c);
%!    s = s + diff .* diff;
%!  end
%!  d = sqrt (s);
%!  idx = find (d <= r);
%!  dist = d(idx);
%!endfunction

%!function msg = error_of (f)
%!  msg = "";
%!  try
%!    f ();
%!  catch err
%!    msg = err.message;
%!  end
%!endfunction

%!shared R, h
%! rand ("state", 11);
%! R = [rand(2000, 3); 0.5 0.5 0.5; 0.5 0.5 0.5];
%! [~, ~, h] = tessary (R, zeros (0, 3));

%!test  # the points found, their distances and rows, against an exhaustive search
%! for q = {[0.5 0.5 0.5], [0.1 0.9 0.3], [0 0 0], [2 2 2]}
%!   for r = [0, 0.03, 0.1, 0.25, 1]
%!     [p, d, k] = orbisk (h, q{1}, r);
%!     [kb, db] = within (R, q{1}, r);
%!     [ks, order] = sort (k);
%!     assert (ks, kb);
%!     assert (d(order), db);            # exact, as the search computed it
%!     assert (p, R(k,:));
%!     assert (size (p, 2), 3);
%!   end
%! end

%!test  # fewer outputs give the same leading columns
%! q = [0.3 0.6 0.2];
%! [p3, d3, k3] = orbisk (h, q, 0.2);
%! p1 = orbisk (h, q, 0.2);
%! [p2, d2] = orbisk (h, q, 0.2);
%! assert ({p1, p2, d2}, {p3, p3, d3});
%! orbisk (h, q, 0.2);
%! assert (ans, p3);
%! assert (numel (unique (k3)), numel (k3));

%!test  # the limit is inclusive; 0, -0, Inf and NaN
%! [~, ~, g] = tessary ([3 4; 1 1; 6 8; 3 4], zeros (0, 2));
%! [p, d, k] = orbisk (g, [0 0], 5);
%! [k, order] = sort (k);
%! assert ({p(order,:), d(order), k}, {[3 4; 1 1; 3 4], [5; sqrt(2); 5], [1; 2; 4]});
%! [p, d, k] = orbisk (g, [3 4], 0);
%! assert ({p, d, sort(k)}, {[3 4; 3 4], [0; 0], [1; 4]});
%! [p, d, k] = orbisk (g, [3 4], -0);
%! assert (sort (k), [1; 4]);
%! [p, d, k] = orbisk (g, [100 -100], Inf);
%! assert (sort (k), (1:4)');
%! [p, d, k] = orbisk (g, [3 4], NaN);
%! assert ({size(p), size(d), size(k)}, {[0 2], [0 1], [0 1]});
%! [p, d, k] = orbisk (g, [NaN 4], 10);
%! assert ({size(p), size(d), size(k)}, {[0 2], [0 1], [0 1]});
%! tessary ([], [], g);

%!test  # tree points holding NaN are never found
%! [~, ~, g] = tessary ([0 0; NaN 0; 0.5 0; 1 NaN], zeros (0, 2));
%! [p, d, k] = orbisk (g, [0 0], Inf);
%! assert (sort (k), [1; 3]);
%! tessary ([], [], g);

%!test  # a 0 x D query point runs no search and returns nothing
%! orbisk (h, zeros (0, 3), 1);
%! assert (error_of (@() orbisk (h, zeros (0, 3), -1)), ...
%!         "orbisk: Distance limit (DISTLIM) must be a scalar value >= 0.");

%!test  # a tree stays usable by both plug-ins after any number of range queries
%! [~, ~, g] = tessary (R, zeros (0, 3));
%! for j = 1:50
%!   orbisk (g, rand (1, 3), 0.1);
%! end
%! [i, d, g2] = tessary ([], R(5,:), g);
%! assert ({i, d, g2}, {5, 0, g});
%! assert (orbisk (g, R(5,:), 0), R(5,:));
%! tessary ([], [], g);

%!test  # every message, exactly as the user sees it
%! [~, ~, stale] = tessary (R, zeros (0, 3));
%! tessary ([], [], stale);
%! cases = {
%!   @() orbisk(),                         "Must have at least 3 inputs (ROOT, QUERYPT, DISTLIM)."
%!   @() orbisk(h),                        "Must have at least 3 inputs (ROOT, QUERYPT, DISTLIM)."
%!   @() orbisk(h, [0 0 0]),               "Must have at least 3 inputs (ROOT, QUERYPT, DISTLIM)."
%!   @() orbisk(int64(h), [0 0 0], 1),     "First argument (ROOT) must be a real, full double matrix."
%!   @() orbisk(h, single([0 0 0]), 1),    "Second argument (QUERYPT) must be a real, full double matrix."
%!   @() orbisk(h, [0 0 1i], 1),           "Second argument (QUERYPT) must be a real, full double matrix."
%!   @() orbisk(h, [0 0 0], true),         "Third argument (DISTLIM) must be a real, full double matrix."
%!   @() orbisk(h, [0 0 0], sparse(1)),    "Third argument (DISTLIM) must be a real, full double matrix."
%!   @() orbisk([], [0 0 0], 1),           "First argument must be a valid pointer to a k-D tree"
%!   @() orbisk(0, [0 0 0], 1),            "First argument must be a valid pointer to a k-D tree"
%!   @() orbisk(0.5, [0 0 0], 1),          "First argument must be a valid pointer to a k-D tree"
%!   @() orbisk(NaN, [0 0 0], 1),          "First argument must be a valid pointer to a k-D tree"
%!   @() orbisk(h + 8, [0 0 0], 1),        "First argument must be a valid pointer to a k-D tree"
%!   @() orbisk(stale, [0 0 0], 1),        "First argument must be a valid pointer to a k-D tree"
%!   @() orbisk(h, [], 1),                 "The dimension of the k-D tree (3) and queried point (0) do not match"
%!   @() orbisk(h, [0 0], 1),              "The dimension of the k-D tree (3) and queried point (2) do not match"
%!   @() orbisk(h, zeros(2, 4), 1),        "The dimension of the k-D tree (3) and queried point (4) do not match"
%!   @() orbisk(h, zeros(2, 3), 1),        "Only one search may be performed. QUERYPT must be 1xD array"
%!   @() orbisk(h, [0 0 0], []),           "Distance limit (DISTLIM) must be a scalar value >= 0."
%!   @() orbisk(h, [0 0 0], [1 2]),        "Distance limit (DISTLIM) must be a scalar value >= 0."
%!   @() orbisk(h, [0 0 0], -1),           "Distance limit (DISTLIM) must be a scalar value >= 0."
%!   @() orbisk(h, [0 0 0], -Inf),         "Distance limit (DISTLIM) must be a scalar value >= 0."
%! };
%! for k = 1:rows (cases)
%!   assert (error_of (cases{k,1}), ["orbisk: " cases{k,2}]);
%! end
%! assert (size (orbisk (h, [0 0 0], 0.1), 2), 3);   # the tree survived every failure

%!error <^orbisk: Must have at least 3 inputs \(ROOT, QUERYPT, DISTLIM\)\.$> orbisk (1, 2)
%!error <^orbisk: First argument must be a valid pointer to a k-D tree$> orbisk ([], 1, 1)
%!error <^orbisk: orbisk returns at most three outputs \(P, DIST, IDX\)\.$> [a, b, c, d] = orbisk (1, 2)

%!demo
%! ## The points of a kept tree within a distance of one point, sorted by distance.
%! rand ("state", 3);
%! R = rand (20000, 2);
%! [~, ~, h] = tessary (R, zeros (0, 2));   # build and keep the tree
%! [p, dist, idx] = orbisk (h, [0.5 0.5], 0.01)
%! tessary ([], [], h);                     # release it
%! [dist, order] = sort (dist);             # orbisk lists them in the tree's order
%! idx = idx(order);
%! x = sqrt (sum ((R - [0.5 0.5]) .^ 2, 2));
%! if (isequal (sort (find (x <= 0.01)), sort (idx))), disp ("the same rows as the brute force"); end
