% TESSARY_RANGE  Every reference row within a radius of every query row.
%
%   [IDX, D] = tessary_range (R, Q, r)
%       Builds a k-D tree over the rows of R (M x D), finds for every row of Q (N x D) the rows
%       of R within distance r of it, and releases the tree again. IDX and D are N x 1 cells:
%       IDX{i} holds the 1-based rows found for Q(i,:) and D{i} their distances, as 1 x n row
%       vectors sorted by ascending distance, equal distances lower row first.
%       r is a scalar >= 0 (Inf included) or an N x 1 vector, one radius per row of Q.
%
%   [IDX, D] = tessary_range ([], Q, r, H)
%       Searches the tree that tessary kept as H; the tree stays alive (only tessary releases
%       it). The first argument is not used then.
%
%   ... = tessary_range (..., NAME, VALUE, ...)
%       Options, after the handle (give [] when there is none) or straight after r; names are
%       matched without regard to case.
%       'Sort', false      each row's points in the tree's order, without the sort
%       'CountOnly', true  N = tessary_range (...) returns the N x 1 counts and no cells
%       'Distance', NAME   'euclidean' (default), 'cityblock', 'chebychev' (or 'chebyshev'),
%                          'minkowski'; computed as tessary_knn computes them
%       'P', P             the exponent of 'minkowski', a finite number > 0 (default 2)
%       'Flat', true       [IDX, D, COUNT] = tessary_range (...) returns the points of all
%                          rows as columns, row after row in the cells' order, and COUNT,
%                          each row's number of points: mat2cell (IDX, COUNT) gives the cells
%                          (as columns) and repelem ((1:N)', COUNT) the query row of each
%                          point. Large batches spend most of their time making cells; this
%                          form makes none
%
% Results
%   Each row holds exactly the rows of R whose distance (for the Euclidean one: squared
%   differences summed in column order in double precision, then the root) is at most the
%   radius, so r = Inf finds every row at a distance that is not NaN. D is computed as orbisk
%   computes DIST. R, Q and r may be double or single (read as the doubles they hold); D is
%   double. A row of Q holding NaN, and a reference row holding NaN, find nothing.
%   The unsorted form lists, for a finite radius and the Euclidean distance, the same points in
%   the same order as orbisk (orbisk (H, Q(i,:), r)). For r = Inf it can hold more: orbisk's
%   walk computes Inf - Inf there and passes over points with an infinite coordinate, and the
%   subtrees below them, where tessary_range finds every point.
%   Large batches run on several threads with the same results for every thread count. The
%   outputs' total size is known before they are made; when that much memory cannot be had
%   the call fails and leaks nothing.
%
% Errors (Octave shows them prefixed with "tessary_range: ")
%   tessary_range returns at most two outputs (IDX, D).
%   tessary_range returns at most three outputs (IDX, D, COUNT) with 'Flat', true.
%   tessary_range returns one output (the counts) with 'CountOnly', true.
%   tessary_range needs at least three inputs (R, Q, r).
%   r (third argument) must be a radius >= 0 or an N x 1 vector of them, N the rows of Q.
%   r (third argument) must be of class double or single, not CLASS.
%   r (third argument) is missing: the options start there.
%   The argument errors of tessary_knn (R, Q, the handle and the options) alike.
%   Not enough free memory for the search and its results.
%
% Example
%   R = rand (10000, 2);
%   [idx, d] = tessary_range (R, [0.5 0.5; 0.1 0.1], 0.02);  % rows within 0.02 of each point
%
% See also: tessary, tessary_knn, orbisk, tessary_searcher

% Only the help text above is read by the host; the plug-in tessary_range.mex does the work.

%!function [idx, d] = within (R, q, r)
%!  s = zeros (rows (R), 1);
%!  for c = 1:columns (R)
%!    diff = R(:,c) - q(c);
%!    s = s + diff .* diff;
%!  end
%!  x = sqrt (s);
%!  ok = find (x <= r);
%!  [~, order] = sortrows ([x(ok) ok]);
%!  idx = ok(order)';  d = x(idx)';
%!endfunction

%!function same (got, want)
%!  % assert (got, want), but cells of arrays compared all at once: assert makes a call per
%!  % cell, minutes for the batches here. Classes, shapes and values of every cell are checked.
%!  if (! iscell (want) || ! iscell (got) || ! isequal (size (got), size (want)))
%!    assert (got, want);
%!  elseif (any (cellfun ("isclass", want(:), "cell")))
%!    for i = 1:numel (want), same (got{i}, want{i}); end
%!  elseif (! isempty (want))
%!    kind = @(c) [cellfun("ndims", c(:)), cellfun("size", c(:), 1), cellfun("size", c(:), 2), ...
%!                 cellfun("isreal", c(:)), cellfun(@issparse, c(:))];
%!    assert (kind (got), kind (want));
%!    classes = @(c) strjoin (cellfun (@class, c(:), "UniformOutput", false), " ");
%!    assert (classes (got), classes (want));
%!    flat = @(c) cellfun (@(x) x(:), c(:), "UniformOutput", false);
%!    g = flat (got);  w = flat (want);
%!    assert (vertcat (g{:}), vertcat (w{:}));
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

%!shared R, Q, h
%! rand ("state", 5);
%! R = [round(rand(400, 3) * 5); 1 1 1; 1 1 1];
%! Q = [round(rand(30, 3) * 5); rand(10, 3) * 5];
%! [~, ~, h] = tessary (R, []);

%!test  # sorted rows against the brute force, unsorted against orbisk, counts
%! for r = [0 1 1.5 3]
%!   [idx, d] = tessary_range ([], Q, r, h);
%!   [ui, ud] = tessary_range ([], Q, r, h, 'Sort', false);
%!   n = tessary_range (R, Q, r, 'CountOnly', true);
%!   for i = 1:rows (Q)
%!     [bi, bd] = within (R, Q(i,:), r);
%!     if (isempty (bi)), bi = zeros (1, 0); bd = zeros (1, 0); end
%!     assert (idx{i}, bi);  assert (d{i}, bd);
%!     [~, od, oi] = orbisk (h, Q(i,:), r);
%!     assert (ui{i}, oi');  assert (ud{i}, od');
%!     assert (n(i), numel (bi));
%!   end
%! end

%!test  # the flat form holds the cells' points, row after row
%! for sorted = [true false]
%!   [ci, cd] = tessary_range ([], Q, 1.5, h, 'Sort', sorted);
%!   [fi, fd, n] = tessary_range ([], Q, 1.5, h, 'Sort', sorted, 'Flat', true);
%!   assert (n, cellfun (@numel, ci));
%!   assert (fi, [ci{:}]');  assert (fd, [cd{:}]');
%!   assert (mat2cell (fi, n), cellfun (@(c) c', ci, "UniformOutput", false));
%! end

%!test  # the flat form on threads, where outputs are made while the search or a column's
%! # writing runs: every number of outputs holds the cells' points, as on one thread
%! rand ("state", 8);
%! P = rand (20000, 3);  Y = rand (20000, 3);
%! [~, ~, hp] = tessary (P, []);
%! old = getenv ("TESSARY_THREADS");
%! unwind_protect
%!   setenv ("TESSARY_THREADS", "1");
%!   [ci, cd] = tessary_range ([], Y, 0.04, hp);
%!   [i1, d1, n1] = tessary_range ([], Y, 0.04, hp, 'Flat', true);
%!   setenv ("TESSARY_THREADS", "4");
%!   a = tessary_range ([], Y, 0.04, hp, 'Flat', true);
%!   [b, bd] = tessary_range ([], Y, 0.04, hp, 'Flat', true);
%!   [c, cdd, cn] = tessary_range ([], Y, 0.04, hp, 'Flat', true);
%! unwind_protect_cleanup
%!   setenv ("TESSARY_THREADS", old);
%! end_unwind_protect
%! assert (numel (i1) > 16384);  # large enough for the outputs made by Octave's functions
%! assert ({i1, d1, n1}, {[ci{:}]', [cd{:}]', cellfun(@numel, ci)});
%! assert ({a, b, bd, c, cdd, cn}, {i1, i1, d1, i1, d1, n1});
%! tessary ([], [], hp);

%!test  # a batch whose outputs Octave's own functions make: against the brute force, and
%! # functions named as those on the path leave the outputs as they are
%! rand ("state", 6);
%! Q = [Q; rand(7000, 3) * 5];
%! [wi, wd] = tessary_range ([], Q, 1.5, h);
%! some = 1:13:rows (Q);
%! [bi, bd] = deal (cell (numel (some), 1));
%! for j = 1:numel (some)
%!   [bi{j}, bd{j}] = within (R, Q(some(j),:), 1.5);
%!   if (isempty (bi{j})), bi{j} = zeros (1, 0); bd{j} = zeros (1, 0); end
%! end
%! same ({wi(some), wd(some)}, {bi, bd});
%! [fi, fd, n] = tessary_range ([], Q, 1.5, h, 'Flat', true);
%! assert ({fi, fd}, {[wi{:}]', [wd{:}]'});
%! [ki, kd] = tessary_knn ([], Q, 3, h);
%! [ti, td] = tessary_knn ([], Q, 3, h, 'IncludeTies', true);
%! assert (ki, cell2mat (cellfun (@(c) c(1:3), ti, "UniformOutput", false)));
%! d = tempname ();  mkdir (d);
%! # Each gives what the host's own would in size and class, with other values.
%! body = {"zeros", "y = -ones (varargin{:});";
%!         "mat2cell", "y = repmat ({-1}, 1, numel (varargin{end}));";
%!         "transpose", "y = repmat ({-1}, fliplr (size (varargin{1})));";
%!         "num2cell", "y = repmat ({-1}, rows (varargin{1}), 1);";
%!         "vertcat", "y = repmat ({-1}, sum (cellfun (@rows, varargin)), 1);";
%!         "subsref", "y = repmat ({-1}, numel (varargin{2}.subs{1}), 1);"};
%! for f = 1:rows (body)
%!   fid = fopen (fullfile (d, [body{f,1} ".m"]), "w");
%!   fprintf (fid, "function y = %s (varargin)\n  %s\nend\n", body{f,:});
%!   fclose (fid);
%! end
%! warning ("off", "Octave:shadowed-function", "local");
%! addpath (d);
%! unwind_protect
%!   [si, sd] = tessary_range ([], Q, 1.5, h);
%!   [sfi, sfd, sn] = tessary_range ([], Q, 1.5, h, 'Flat', true);
%!   [ski, skd] = tessary_knn ([], Q, 3, h);
%!   [sti, std] = tessary_knn ([], Q, 3, h, 'IncludeTies', true);
%! unwind_protect_cleanup
%!   rmpath (d);
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (d, "s");
%! end_unwind_protect
%! same ({si, sd, sfi, sfd, sn, ski, skd, sti, std}, {wi, wd, fi, fd, n, ki, kd, ti, td});
%! assert (class (si{1}), "double");  assert (size (si), [rows(Q) 1]);

%!test  # cells of every mix of counts: row i of Q finds the points 1 .. c(i) at distances 1 .. c(i)
%! P = (1:1100)';
%! [~, ~, hp] = tessary (P, []);
%! rand ("state", 7);
%! mixed = [2 * ones(255, 1); 5 * ones(256, 1); 7 * ones(257, 1); 1023 * ones(256, 1);
%!          1024 * ones(3, 1); (0:40)'];
%! cases = {zeros(300, 1), 3 * ones(400, 1), (0:299)', mixed(randperm (rows (mixed))), ...
%!          sort(mixed), [1; zeros(100, 1)]};
%! for k = 1:numel (cases)
%!   c = cases{k};
%!   [idx, d] = tessary_range ([], zeros (rows (c), 1), c + 0.5, hp);
%!   [fi, fd, n] = tessary_range ([], zeros (rows (c), 1), c + 0.5, hp, 'Flat', true);
%!   want = arrayfun (@(x) 1:x, c, "UniformOutput", false);
%!   assert (size (idx), [rows(c) 1]);  assert (size (d), [rows(c) 1]);
%!   same (idx, want);  same (d, want);
%!   same (tessary_range ([], zeros (rows (c), 1), c + 0.5, hp), want);
%!   assert ({fi, fd, n}, {[want{:}]', [want{:}]', c});
%! end
%! tessary ([], [], hp);

%!test  # one radius per row; the kept tree is still alive
%! r = (1:rows (Q))' / 10;
%! idx = tessary_range ([], Q, r, h);
%! want = cell (rows (Q), 1);
%! for i = 1:rows (Q)
%!   want{i} = within (R, Q(i,:), r(i));
%! end
%! same (idx, want);
%! tessary ([], [], h);

%!test  # errors
%! assert (error_of (@() tessary_range (R, Q, -1)), "tessary_range: r (third argument) must be a radius >= 0 or an N x 1 vector of them, N the rows of Q.");
%! assert (error_of (@() tessary_range (R, Q, 1, 'Sort')), "tessary_range: Options come in name-value pairs; argument 4 has no value.");

%!test  # r = Inf finds every row, also those with an infinite coordinate
%! [idx, d] = tessary_range ([0 0; Inf 0; 1 1], [.5 .5], Inf);
%! assert (idx, {[1 3 2]});  assert (d{1}(3), Inf);
%! idx = tessary_range ([0 0; Inf 0; 1 1; 2 2; 3 3], [.5 .5], Inf);
%! assert (idx, {[1 3 4 5 2]});
%! idx = tessary_range ([0 0; Inf 0; 1 1; 2 2; 3 3], [.5 .5], Inf, 'Sort', false);
%! assert (sort (idx{1}), 1:5);

%!test  # single inputs, every distance against the brute force
%! same (tessary_range (single (R), single (Q), single (1.5)), tessary_range (R, Q, 1.5));
%! for m = {{'cityblock', 1}, {'chebychev', Inf}, {'minkowski', 2.5}}
%!   p = m{1}{2};
%!   args = {'Distance', m{1}{1}};
%!   if (strcmp (m{1}{1}, 'minkowski')), args(end+1:end+2) = {'P', p}; end
%!   [idx, d] = tessary_range (R, Q, 2, args{:});
%!   [want, wd] = deal (cell (rows (Q), 1));
%!   for i = 1:rows (Q)
%!     e = abs (R - Q(i,:));
%!     if (p == 1), x = sum (e, 2); elseif (p == Inf), x = max (e, [], 2); else, x = sum (e .^ p, 2) .^ (1 / p); end
%!     ok = find (x <= 2);
%!     [~, order] = sortrows ([x(ok) ok]);
%!     want{i} = ok(order)';
%!     if (isempty (want{i})), want{i} = zeros (1, 0); end
%!     wd{i} = x(want{i})';
%!   end
%!   same ({idx, d}, {want, wd});
%! end

%!demo
%! rand ("state", 2);
%! R = rand (20000, 2);
%! [idx, d] = tessary_range (R, [0.5 0.5; 0.2 0.8], 0.01)
%! x = sqrt (sum ((R - [0.5 0.5]) .^ 2, 2));
%! if (isequal (sort (find (x <= 0.01))', sort (idx{1}))), disp ("row 1 is the same as the brute force"); end
