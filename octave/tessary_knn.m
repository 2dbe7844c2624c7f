% TESSARY_KNN  The K nearest reference rows of every query row, nearest first.
%
%   [IDX, D] = tessary_knn (R, Q, K)
%   [IDX, D] = tessary_knn (R, Q)
%       Builds a k-D tree over the rows of R (M x D), finds for every row of Q (N x D) its K
%       nearest rows of R (K = 1 when not given), and releases the tree again. IDX (N x K)
%       holds their 1-based rows and D (N x K) their distances; each row is sorted by
%       ascending distance.
%
%   [IDX, D] = tessary_knn ([], Q, K, H)
%       Searches the tree that tessary kept as H ([~, ~, H] = tessary (R, [])). The tree
%       stays alive: only tessary releases it. The first argument is not used then.
%
%   [IDX, D] = tessary_knn (..., NAME, VALUE, ...)
%       Options, after the handle (give [] when there is none), straight after K, or straight
%       after Q. Names and text values are matched without regard to case.
%       'K', K              the number of neighbours, when it is not the third argument
%       'Ties', 'row'       among equal distances the lower row of R comes first (default)
%       'Ties', 'tree'      among equal distances the point tessary would report comes first,
%                           so that with K = 1 IDX equals tessary's IDX and D its DIST (for
%                           the Euclidean distance and rows of Q without an infinite
%                           coordinate: for those every point is at distance Inf, tessary
%                           follows its plain search there, and tessary_knn puts the last
%                           point in the tree's order first)
%       'IncludeTies', true IDX and D are N x 1 cells of row vectors holding every point
%                           whose distance is at most the K-th smallest, in the same order
%       'Sort', false       the same points, each row in the tree's order, not by distance
%       'Distance', NAME    'euclidean' (default), 'cityblock', 'chebychev' (or
%                           'chebyshev'), 'minkowski'
%       'P', P              the exponent of 'minkowski', a finite number > 0 (default 2)
%
% Results
%   With q a row of Q and x a row of R, in double precision, columns in order, as Octave
%   computes it elementwise: euclidean sqrt (sum ((q - x) .^ 2)), as tessary computes it;
%   cityblock sum (abs (q - x)); chebychev max (abs (q - x)); minkowski
%   sum (abs (q - x) .^ P) .^ (1/P) (Octave's .^ squares and cubes by products, and so does
%   the search). The search is exact for every distance.
%   R, Q and K may be double or single; single values are read as the doubles they hold, and
%   D is double. K larger than M gives all M points (N x M). A row of Q holding NaN has no
%   neighbours: its IDX entries are 0 and its D entries NaN (an empty cell with
%   'IncludeTies'). Reference rows holding NaN, or at a NaN distance (an infinite coordinate
%   the query row has too), are never returned; when fewer than K points remain, the places
%   left over are 0 and NaN as well. Large batches are answered on several threads
%   (TESSARY_THREADS sets how many); the results are the same for every thread count.
%
% Errors (Octave shows them prefixed with "tessary_knn: ")
%   tessary_knn returns at most two outputs (IDX, D).
%   tessary_knn needs at least two inputs (R, Q).
%   R (first argument) must be a real, full double or single matrix, not CLASS.
%   R (first argument) must be a matrix, not an array of N dimensions.   (and Q alike)
%   The fourth argument is not a valid handle of a k-D tree kept by tessary.
%   The tree handle (argument N) must come before the options, right after K.
%   R (first argument) holds no points to build a k-D tree of.
%   Q (second argument) must have D columns, as the points of the tree.
%   K (third argument) must be a positive whole number.
%   K (third argument) must be a positive whole number of class double or single, not CLASS.
%   K is given twice: as the third argument and as an option.
%   Unknown option 'NAME' (argument N).   Option 'Ties' (argument N) must be 'row' or 'tree'.
%   Option 'P' (argument N) must be a finite number > 0.
%   Option 'P' (argument N) is taken only with 'Distance', 'minkowski'.
%   Not enough free memory to build the k-D tree.
%   Not enough free memory for the search and its results.
%
% Example
%   R = rand (10000, 3);  Q = rand (5, 3);
%   [idx, d] = tessary_knn (R, Q, 10);         % the 10 nearest rows of R for each row of Q
%   idx = tessary_knn (R, Q, 'K', 3, 'Distance', 'cityblock');
%
% See also: tessary, tessary_range, orbisk, tessary_searcher

% Only the help text above is read by the host; the plug-in tessary_knn.mex does the work.

%!function [idx, d] = brute (R, Q, k)
%!  % Every distance with the plug-ins' arithmetic, sorted by distance, ties by row.
%!  n = rows (Q);  kc = min (k, rows (R));
%!  idx = zeros (n, kc);  d = NaN (n, kc);
%!  for i = 1:n
%!    s = zeros (rows (R), 1);
%!    for c = 1:columns (R)
%!      diff = R(:,c) - Q(i,c);
%!      s = s + diff .* diff;
%!    end
%!    x = sqrt (s);  ok = find (! isnan (x));
%!    if (any (isnan (Q(i,:)))), ok = []; end
%!    [~, order] = sortrows ([x(ok) ok]);
%!    take = ok(order(1:min (kc, numel (ok))));
%!    idx(i,1:numel (take)) = take';  d(i,1:numel (take)) = x(take)';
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

%!test  # against the brute force, with ties, duplicates, NaN rows, K past M
%! rand ("state", 3);
%! R = [round(rand(300, 2) * 4); 2 2; 2 2; NaN 1];
%! Q = [round(rand(40, 2) * 4); rand(10, 2) * 4; 1 NaN];
%! for k = [1 3 10 302 303 400]
%!   [idx, d] = tessary_knn (R, Q, k);
%!   [bi, bd] = brute (R, Q, k);
%!   assert (idx, bi);
%!   assert (d, bd);
%! end

%!test  # a batch large enough for threads: the same outputs for any count, as the brute force
%! rand ("state", 4);
%! R = round (rand (10000, 2) * 60);  Q = rand (5000, 2) * 60;
%! old = getenv ("TESSARY_THREADS");
%! unwind_protect
%!   setenv ("TESSARY_THREADS", "1");
%!   [i1, d1] = tessary_knn (R, Q, 5);
%!   setenv ("TESSARY_THREADS", "4");
%!   [i4, d4] = tessary_knn (R, Q, 5);
%!   j4 = tessary_knn (R, Q, 5);
%! unwind_protect_cleanup
%!   setenv ("TESSARY_THREADS", old);
%! end_unwind_protect
%! assert ({i4, d4, j4}, {i1, d1, i1});
%! some = 1:97:rows (Q);
%! [bi, bd] = brute (R, Q(some,:), 5);
%! assert ({i1(some,:), d1(some,:)}, {bi, bd});

%!test  # a kept tree: the same answers, and the tree stays alive
%! R = rand (500, 3);  Q = rand (20, 3);
%! [~, ~, h] = tessary (R, []);
%! [i1, d1] = tessary_knn ([], Q, 4, h);
%! [i2, d2] = tessary_knn (R, Q, 4);
%! assert (i1, i2);  assert (d1, d2);
%! i3 = tessary_knn ([], Q, 1, h, 'Ties', 'tree');
%! assert (i3, tessary ([], Q, h));      # tessary releases the tree here
%! assert (! isempty (strfind (error_of (@() tessary_knn ([], Q, 4, h)), "not a valid handle")));

%!test  # 'IncludeTies': every point within the K-th distance
%! R = [0 0; 1 0; 0 1; -1 0; 0 -1; 3 3];
%! [idx, d] = tessary_knn (R, [0 0; 3 3], 2, 'IncludeTies', true);
%! assert (idx, {[1 2 3 4 5]; [6 2 3]});
%! assert (d{1}, [0 1 1 1 1]);
%! [idx, d] = tessary_knn (R, [0 0], 2, [], 'ties', 'TREE', 'includeties', 1);
%! assert (sort (idx{1}(2:end)), 2:5);

%!test  # errors name the argument (Octave puts the function's name first)
%! R = rand (10, 2);
%! assert (error_of (@() tessary_knn (R, R, 0)), "tessary_knn: K (third argument) must be a positive whole number.");
%! assert (error_of (@() tessary_knn (R, R, 2, 'Foo', 1)), "tessary_knn: Unknown option 'Foo' (argument 4).");
%! assert (error_of (@() tessary_knn (R, rand (3, 3), 2)), "tessary_knn: Q (second argument) must have 2 columns, as the points of the tree.");

%!test  # K left out, K as an option, options after Q, single inputs
%! rand ("state", 8);
%! R = round (rand (200, 3) * 5);  Q = round (rand (20, 3) * 6) - 0.5;
%! assert (tessary_knn (R, Q), tessary_knn (R, Q, 1));
%! [i1, d1] = tessary_knn (R, Q, 'K', 4, 'Ties', 'row');
%! [i2, d2] = tessary_knn (R, Q, 4);
%! assert ({i1, d1}, {i2, d2});
%! [i3, d3] = tessary_knn (single (R), single (Q), single (4));
%! assert ({i3, d3}, {i2, d2});
%! assert (class (d3), "double");
%! [i4, d4] = tessary_knn (R, Q, 4, 'Sort', false);
%! assert (sort (i4, 2), sort (i2, 2));
%! for i = 1:rows (Q)
%!   [~, order] = ismember (i4(i,:), i2(i,:));
%!   assert (d4(i,:), d2(i,order));
%! end

%!test  # every distance against the brute force written out in Octave
%! rand ("state", 9);
%! R = round (rand (300, 2) * 6);  Q = [round(rand(20, 2) * 6); rand(10, 2) * 6];
%! for m = {{'cityblock', 1}, {'chebychev', Inf}, {'minkowski', 3}, {'minkowski', 0.5}}
%!   p = m{1}{2};
%!   for i = 1:rows (Q)
%!     e = abs (R - Q(i,:));
%!     if (p == 1), x = sum (e, 2); elseif (p == Inf), x = max (e, [], 2); else, x = sum (e .^ p, 2) .^ (1 / p); end
%!     [~, order] = sortrows ([x (1:rows (R))']);
%!     args = {'Distance', m{1}{1}};
%!     if (strcmp (m{1}{1}, 'minkowski')), args(end+1:end+2) = {'P', p}; end
%!     [idx, d] = tessary_knn (R, Q(i,:), 5, args{:});
%!     assert (idx, order(1:5)');  assert (d, x(order(1:5))');
%!   end
%! end

%!test  # the new forms' errors
%! R = rand (10, 2);
%! [~, ~, h] = tessary (R, []);
%! assert (error_of (@() tessary_knn (R, R, int32 (3))), "tessary_knn: K (third argument) must be a positive whole number of class double or single, not int32.");
%! assert (error_of (@() tessary_knn ([], R, 3, 'Ties', 'row', h)), "tessary_knn: The tree handle (argument 6) must come before the options, right after K.");
%! assert (error_of (@() tessary_knn (R, rand (2, 2, 2))), "tessary_knn: Q (second argument) must be a matrix, not an array of 3 dimensions.");
%! assert (error_of (@() tessary_knn (R, R, 'P', 3)), "tessary_knn: Option 'P' (argument 4) is taken only with 'Distance', 'minkowski'.");
%! tessary ([], [], h);

%!demo
%! rand ("state", 1);
%! R = rand (20000, 2);  Q = rand (5, 2);
%! [idx, d] = tessary_knn (R, Q, 4)
%! % the same as the brute force:
%! x = sqrt (sum ((R - Q(1,:)) .^ 2, 2));
%! [~, order] = sort (x);
%! if (isequal (order(1:4)', idx(1,:))), disp ("row 1 is the same as the brute force"); end
