classdef tessary_searcher < handle
% TESSARY_SEARCHER  A k-D tree searcher object: exact knnsearch and rangesearch on a kept tree.
%
%   S = tessary_searcher (X)
%   S = tessary_searcher (X, 'Distance', NAME, 'P', P, 'BucketSize', B)
%       Builds a k-D tree over the rows of X (M x D, double or single) and keeps it for the
%       searches below. Option names and NAME are matched without regard to case:
%       'Distance'    'euclidean' (default), 'cityblock', 'chebychev' (or 'chebyshev'),
%                     'minkowski'; the distance the searches use unless they name another
%       'P'           the exponent of 'minkowski', a finite number > 0 (default 2); only
%                     with 'minkowski'
%       'BucketSize'  accepted, as code written for other k-D tree searchers passes it, and
%                     checked to be a positive whole number; it changes nothing: the tree's
%                     shape is fixed (median splits down to single points)
%
%   [IDX, D] = knnsearch (S, Y)
%   [IDX, D] = knnsearch (S, Y, 'K', K, 'IncludeTies', TF, 'Distance', NAME, 'P', P,
%                         'SortIndices', TF)
%       The K (default 1) nearest rows of X for every row of Y (N x D): IDX (N x K) holds
%       their 1-based rows, D (N x K) their distances, each row nearest first, equal
%       distances lower row first. K larger than M gives all M rows (N x M).
%       'IncludeTies', true: IDX and D are N x 1 cells of 1 x n rows, every point whose
%       distance is at most the K-th least one.
%       'SortIndices', false: the same points, each row in the tree's order in place of by
%       distance.
%       'Distance' and 'P' apply to this call only and override the searcher's; 'P' alone
%       changes the exponent of a 'minkowski' searcher.
%
%   [IDX, D] = rangesearch (S, Y, R)
%   [IDX, D] = rangesearch (S, Y, R, 'Distance', NAME, 'P', P, 'SortIndices', TF)
%       Every row of X within distance R (a scalar >= 0, Inf included, or an N x 1 vector,
%       one per row of Y) of every row of Y: IDX and D are N x 1 cells of 1 x n rows,
%       sorted by distance, equal distances lower row first; with 'SortIndices', false in
%       the tree's order. A point at exactly R is found.
%
% Properties (read only)
%   X              the points as given (single stays single)
%   Distance       the searcher's distance name, lower case ('chebyshev' reads 'chebychev')
%   DistParameter  P for 'minkowski', [] otherwise
%
% Distances
%   With q a row of Y and x a row of X, columns in order, in double precision as Octave
%   computes them elementwise: euclidean sqrt (sum ((q - x) .^ 2)); cityblock
%   sum (abs (q - x)); chebychev max (abs (q - x)); minkowski sum (abs (q - x) .^ P) .^ (1/P)
%   (so P = 2 and P = 3 square and cube by products, as Octave's .^ does). The searches are
%   exact: no point is nearer than the ones reported, and the distances are those values.
%   Single X and Y are converted to double exactly; D is always double. A row of Y holding
%   NaN has no neighbours (IDX 0, D NaN; empty cells); rows of X holding NaN, or at a NaN
%   distance (an infinite coordinate that the query has too), are never found. Where fewer
%   than K points can be found, the places left over hold 0 and NaN.
%
% Lifetime
%   S is a handle object: copies (T = S) share the one tree, which is released when the last
%   copy goes (clear, reassignment, the end of the function holding it). Nothing else
%   releases it.
%   save and load: in MATLAB, saveobj keeps X and the options and loadobj builds the tree
%   again. Octave 7 cannot save classdef objects: save fails with its own error ("wrong type
%   argument 'object'") and the session goes on; save S.X and the options instead, and make
%   a new searcher from them after load.
%
% Errors (shown prefixed with "tessary_searcher: ")
%   X must be a real, full double or single matrix with at least one row and column.
%   Y must be a real, full double or single matrix with D columns, as X.
%   Unknown option 'NAME'.   Options come in name-value pairs.
%   K must be a positive whole number.   R must be a radius >= 0 or an N x 1 vector of them.
%   Distance must be 'euclidean', 'cityblock', 'chebychev' or 'minkowski'.
%   P must be a finite number > 0.   P is taken only with 'minkowski'.
%
% Example
%   X = rand (10000, 3);  Y = rand (5, 3);
%   S = tessary_searcher (X);
%   [idx, d] = knnsearch (S, Y, 'K', 4);           % the 4 nearest rows of X for each row of Y
%   idx = rangesearch (S, Y, 0.05);                % every row of X within 0.05
%   idx = knnsearch (S, Y, 'Distance', 'cityblock');
%
% See also: tessary_knn, tessary_range, tessary, orbisk

  properties (SetAccess = private)
    X = [];
    Distance = 'euclidean';
    DistParameter = [];
  end

  properties (Access = private)
    tree = [];  % the kept tree's handle (tessary); [] while there is none
  end

  methods
    function S = tessary_searcher (X, varargin)
      if (nargin < 1)
        error ('tessary_searcher: X must be a real, full double or single matrix with at least one row and column.');
      end
      if (~tessary_searcher.is_points (X) || isempty (X))
        error ('tessary_searcher: X must be a real, full double or single matrix with at least one row and column.');
      end
      opts = tessary_searcher.options (varargin, {'distance', 'p', 'bucketsize'});
      if (isfield (opts, 'bucketsize'))
        b = opts.bucketsize;
        if (~(isnumeric (b) && isreal (b) && isscalar (b) && b >= 1 && b == fix (b) && b < Inf))
          error ('tessary_searcher: BucketSize must be a positive whole number.');
        end
      end
      [name, p] = tessary_searcher.metric (opts, 'euclidean', []);
      S.X = X;
      S.Distance = name;
      S.DistParameter = p;
      [~, ~, h] = tessary (double (X), zeros (0, size (X, 2)));
      S.tree = h;
    end

    function delete (S)
      if (~isempty (S.tree))
        h = S.tree;
        S.tree = [];
        tessary ([], [], h);
      end
    end

    function [idx, D] = knnsearch (S, Y, varargin)
      S.check_queries (Y);
      opts = tessary_searcher.options (varargin, {'k', 'includeties', 'distance', 'p', 'sortindices'});
      k = 1;
      if (isfield (opts, 'k'))
        k = opts.k;
        if (~(isnumeric (k) && isreal (k) && isscalar (k) && k >= 1 && k == fix (k) && k < Inf))
          error ('tessary_searcher: K must be a positive whole number.');
        end
      end
      args = [S.metric_args(opts), tessary_searcher.flag(opts, 'IncludeTies', 'IncludeTies', false), ...
              tessary_searcher.flag(opts, 'SortIndices', 'Sort', true)];
      if (nargout < 2)
        idx = tessary_knn ([], Y, double (k), S.tree, args{:});
      else
        [idx, D] = tessary_knn ([], Y, double (k), S.tree, args{:});
      end
    end

    function [idx, D] = rangesearch (S, Y, r, varargin)
      if (nargin < 3)
        error ('tessary_searcher: rangesearch needs a radius: rangesearch (S, Y, R).');
      end
      S.check_queries (Y);
      if (~(tessary_searcher.is_points (r) && size (r, 2) == 1 && any (size (r, 1) == [1, size(Y, 1)]) ...
             && all (r >= 0)))
        error ('tessary_searcher: R must be a radius >= 0 or an N x 1 vector of them, N the rows of Y.');
      end
      opts = tessary_searcher.options (varargin, {'distance', 'p', 'sortindices'});
      args = [S.metric_args(opts), tessary_searcher.flag(opts, 'SortIndices', 'Sort', true)];
      if (nargout < 2)
        idx = tessary_range ([], Y, r, S.tree, args{:});
      else
        [idx, D] = tessary_range ([], Y, r, S.tree, args{:});
      end
    end

    function disp (S)
      fprintf ('  %s with properties:\n\n', class (S));
      fprintf ('         Distance: ''%s''\n', S.Distance);
      if (isempty (S.DistParameter))
        fprintf ('    DistParameter: []\n');
      else
        fprintf ('    DistParameter: %s\n', num2str (S.DistParameter));
      end
      fprintf ('                X: [%dx%d %s]\n', size (S.X, 1), size (S.X, 2), class (S.X));
    end

    function s = saveobj (S)
      % MATLAB keeps what builds the tree again; the handle means nothing in another session.
      s = struct ('X', S.X, 'Distance', S.Distance, 'DistParameter', S.DistParameter);
    end
  end

  methods (Static)
    function S = loadobj (s)
      if (strcmp (s.Distance, 'minkowski'))
        S = tessary_searcher (s.X, 'Distance', s.Distance, 'P', s.DistParameter);
      else
        S = tessary_searcher (s.X, 'Distance', s.Distance);
      end
    end
  end

  methods (Access = private)
    function check_queries (S, Y)
      if (~tessary_searcher.is_points (Y) || (size (Y, 1) > 0 && size (Y, 2) ~= size (S.X, 2)))
        error ('tessary_searcher: Y must be a real, full double or single matrix with %d columns, as X.', ...
               size (S.X, 2));
      end
    end

    % 'Distance' and 'P' for the plug-ins: a search's own, else the searcher's.
    function args = metric_args (S, opts)
      [name, p] = tessary_searcher.metric (opts, S.Distance, S.DistParameter);
      args = {'Distance', name};
      if (strcmp (name, 'minkowski'))
        args(end+1:end+2) = {'P', p};
      end
    end
  end

  methods (Static, Access = private)
    function tf = is_points (A)
      tf = (isa (A, 'double') || isa (A, 'single')) && isreal (A) && ~issparse (A) && ndims (A) == 2;
    end

    % Name-value pairs into a struct of lower-case names, each one of `known`.
    function opts = options (args, known)
      opts = struct ();
      if (mod (numel (args), 2) ~= 0)
        error ('tessary_searcher: Options come in name-value pairs.');
      end
      for i = 1:2:numel (args)
        name = args{i};
        if (~(ischar (name) && size (name, 1) <= 1) || ~any (strcmpi (name, known)))
          if (ischar (name))
            error ('tessary_searcher: Unknown option ''%s''.', name);
          end
          error ('tessary_searcher: Argument %d must be an option name.', i);
        end
        opts.(lower (name)) = args{i+1};
      end
    end

    % The distance of opts over the default name and P (the searcher's, for a search).
    function [name, p] = metric (opts, name, p)
      names = {'euclidean', 'cityblock', 'chebychev', 'chebyshev', 'minkowski'};
      if (isfield (opts, 'distance'))
        given = opts.distance;
        if (~(ischar (given) && size (given, 1) <= 1) || ~any (strcmpi (given, names)))
          error ('tessary_searcher: Distance must be ''euclidean'', ''cityblock'', ''chebychev'' or ''minkowski''.');
        end
        name = lower (given);
        if (strcmp (name, 'chebyshev'))
          name = 'chebychev';
        end
        if (~strcmp (name, 'minkowski'))
          p = [];
        elseif (isempty (p))
          p = 2;
        end
      end
      if (isfield (opts, 'p'))
        if (~strcmp (name, 'minkowski'))
          error ('tessary_searcher: P is taken only with ''minkowski''.');
        end
        p = opts.p;
      elseif (strcmp (name, 'minkowski') && isempty (p))
        p = 2;
      end
      if (strcmp (name, 'minkowski'))
        if (~(isnumeric (p) && isreal (p) && isscalar (p) && p > 0 && p < Inf))
          error ('tessary_searcher: P must be a finite number > 0.');
        end
        p = double (p);
      end
    end

    % Flag option NAME (true or false) as the plug-in's option PLUGIN_NAME; nothing when it
    % is the default.
    function args = flag (opts, name, plugin_name, default)
      v = default;
      if (isfield (opts, lower (name)))
        v = opts.(lower (name));
        if (~((islogical (v) || isnumeric (v)) && isscalar (v) && (v == 0 || v == 1)))
          error ('tessary_searcher: %s must be true or false.', name);
        end
      end
      args = {};
      if (v ~= default)
        args = {plugin_name, logical(v)};
      end
    end
  end
end

%!function d = brute_dist (X, q, name, p)
%!  % The distances with Octave's own elementwise arithmetic, columns in order; a NaN
%!  % difference makes the distance NaN.
%!  e = abs (double (X) - double (q));
%!  switch (name)
%!    case 'euclidean'
%!      d = sqrt (sum (e .^ 2, 2));
%!    case 'cityblock'
%!      d = sum (e, 2);
%!    case 'chebychev'
%!      d = max (e, [], 2);
%!      d(any (isnan (e), 2)) = NaN;
%!    case 'minkowski'
%!      d = sum (e .^ p, 2) .^ (1 / p);
%!  end
%!endfunction

%!function E = all_dists (X, Y, name, p)
%!  % E(:,i): the distances of every row of X from row i of Y.
%!  E = zeros (rows (X), rows (Y));
%!  for i = 1:rows (Y)
%!    E(:,i) = brute_dist (X, Y(i,:), name, p);
%!  end
%!endfunction

%!function [idx, D] = brute_knn (X, Y, k, name, p, E)
%!  % The k least distances of every row, ties lower row first; 0 and NaN where none is left.
%!  if (nargin < 6), E = all_dists (X, Y, name, p); end
%!  kc = min (k, rows (X));
%!  idx = zeros (rows (Y), kc);  D = NaN (rows (Y), kc);
%!  for i = 1:rows (Y)
%!    d = E(:,i);
%!    ok = find (! isnan (d));
%!    [~, order] = sortrows ([d(ok) ok]);
%!    take = ok(order(1:min (kc, numel (ok))));
%!    idx(i,1:numel (take)) = take';  D(i,1:numel (take)) = d(take)';
%!  end
%!endfunction

%!function [idx, D] = brute_range (X, q, r, name, p, d)
%!  if (nargin < 6), d = brute_dist (X, q, name, p); end
%!  ok = find (d <= r);
%!  [~, order] = sortrows ([d(ok) ok]);
%!  idx = ok(order)';  D = d(idx)';
%!  if (isempty (idx)), idx = zeros (1, 0); D = zeros (1, 0); end
%!endfunction

%!function check (got, want, what)
%!  if (! same_values (got, want) || ! strcmp (class (got), class (want)))
%!    if (iscell (got)), got = [got{:}]; want = [want{:}]; end
%!    error ('%s: got %s, want %s', what, mat2str (got), mat2str (want));
%!  end
%!endfunction

%!function t = same_values (a, b)
%!  % As isequaln, at a third of its cost on the small cells checked here 10^4 times: cells
%!  % element by element, arrays by size and value, NaN equal to NaN.
%!  if (iscell (a) || iscell (b))
%!    t = iscell (a) && iscell (b) && size_equal (a, b);
%!    for i = 1:numel (a)
%!      if (! t), return; end
%!      t = same_values (a{i}, b{i});
%!    end
%!  else
%!    t = size_equal (a, b) && all ((a(:) == b(:)) | (isnan (a(:)) & isnan (b(:))));
%!  end
%!endfunction

%!function msg = error_of (f)
%!  msg = '';
%!  try
%!    f ();
%!  catch err
%!    msg = err.message;
%!  end
%!endfunction

%!function shapes = shape_table ()
%!  % Data on which a tree walk or its bounds could go wrong, with query rows for each.
%!  rand ('state', 11);  randn ('state', 11);
%!  shapes = {};
%!  g = [kron((0:6)', ones(7, 1)), repmat((0:6)', 7, 1)];
%!  shapes(end+1,:) = {'grid', g, [g(1:5:end,:); g(1:5,:) + 0.5; 3 3]};
%!  t = round (rand (300, 2) * 3);
%!  shapes(end+1,:) = {'ties', t, [round(rand(30, 2) * 3); rand(10, 2) * 3]};
%!  d = repmat (round (randn (25, 3) * 2), 6, 1);
%!  shapes(end+1,:) = {'duplicates', d, [d(1:4:end,:); round(randn(10, 3))]};
%!  n = round (randn (200, 3) * 1000);
%!  shapes(end+1,:) = {'integers', n, [n(1:10,:); round(randn(10, 3) * 1000)]};
%!  z = [randn(150, 1); 0; -0; 0; -0];
%!  shapes(end+1,:) = {'1-D with +-0', z, [0; -0; randn(20, 1)]};
%!  ten = rand (400, 10);
%!  shapes(end+1,:) = {'D = 10', ten, rand(30, 10)};
%!  f = round (rand (150, 2) * 4);  f(5:17:end, 1) = NaN;  f(3:23:end, 2) = Inf;  f(9:31:end, 1) = -Inf;
%!  shapes(end+1,:) = {'NaN and Inf rows', f, [round(rand(20, 2) * 4); Inf 1; 1 -Inf; NaN 2]};
%!  s = single (rand (200, 3));
%!  shapes(end+1,:) = {'single', s, single(rand(15, 3))};
%!endfunction

%!test  # every metric against the brute force: K from 1 past M, ties, orders, thread counts
%! shapes = shape_table ();
%! metrics = {'euclidean', []; 'cityblock', []; 'chebychev', []; 'minkowski', 3; 'minkowski', 0.5; 'minkowski', 2.5};
%! before = getenv ('TESSARY_THREADS');
%! unwind_protect
%!   for s = 1:rows (shapes)
%!     [name, X, Y] = shapes{s,:};
%!     for m = 1:rows (metrics)
%!       if (isempty (metrics{m,2}))
%!         S = tessary_searcher (X, 'Distance', metrics{m,1});
%!       else
%!         S = tessary_searcher (X, 'distance', metrics{m,1}, 'P', metrics{m,2});
%!       end
%!       E = all_dists (X, Y, S.Distance, S.DistParameter);
%!       for k = unique ([1 2 7 rows(X) rows(X)+2])
%!         [bi, bd] = brute_knn (X, Y, k, S.Distance, S.DistParameter, E);
%!         [idx, D] = knnsearch (S, Y, 'K', k);
%!         check (idx, bi, sprintf ('%s, %s, K %d', name, S.Distance, k));
%!         check (D, bd, sprintf ('%s, %s, K %d', name, S.Distance, k));
%!         check (class (D), 'double', 'class of D');
%!         [ci, cd] = knnsearch (S, Y, 'K', k, 'IncludeTies', true);
%!         [ui, ud] = knnsearch (S, Y, 'K', k, 'IncludeTies', true, 'SortIndices', false);
%!         for i = 1:rows (Y)
%!           d = E(:,i);
%!           kth = bd(i,end);
%!           if (isnan (kth)), kth = Inf; end
%!           [wi, wd] = brute_range (X, Y(i,:), kth, S.Distance, S.DistParameter, d);
%!           check ({ci{i}, cd{i}}, {wi, wd}, sprintf ('%s, %s, K %d, ties, row %d', name, S.Distance, k, i));
%!           check ({sort(ui{i}), ud{i}}, {sort(wi), d(ui{i})'}, sprintf ('%s, %s, K %d, unsorted ties, row %d', name, S.Distance, k, i));
%!         end
%!       end
%!       for r = [0 1 2.5 Inf]
%!         [ri, rd] = rangesearch (S, Y, r);
%!         [ui, ud] = rangesearch (S, Y, r, 'SortIndices', false);
%!         for i = 1:rows (Y)
%!           [wi, wd] = brute_range (X, Y(i,:), r, S.Distance, S.DistParameter, E(:,i));
%!           what = sprintf ('%s, %s, r %g, row %d', name, S.Distance, r, i);
%!           check ({ri{i}, rd{i}, sort(ui{i})}, {wi, wd, sort(wi)}, what);
%!         end
%!       end
%!     end
%!   end
%!   # a batch answered on threads: the same for every count
%!   X = round (rand (3000, 3) * 9);  Y = round (rand (2100, 3) * 10) - 0.5;
%!   S = tessary_searcher (X, 'Distance', 'cityblock');
%!   out = {};
%!   for threads = {'1', '3', '8'}
%!     setenv ('TESSARY_THREADS', threads{1});
%!     [i1, d1] = knnsearch (S, Y, 'K', 5);
%!     [i2, d2] = rangesearch (S, Y, 1.5, 'Distance', 'chebychev');
%!     out(end+1,:) = {i1, d1, i2, d2};
%!   end
%!   for c = 1:4
%!     check (out{2,c}, out{1,c}, '3 threads');  check (out{3,c}, out{1,c}, '8 threads');
%!   end
%!   [bi, bd] = brute_knn (X, Y(1:50:end,:), 5, 'cityblock', []);
%!   assert (out{1,1}(1:50:end,:), bi);  assert (out{1,2}(1:50:end,:), bd);
%! unwind_protect_cleanup
%!   setenv ('TESSARY_THREADS', before);
%! end_unwind_protect

%!test  # a search's Distance and P override the searcher's for that call only
%! rand ('state', 4);
%! X = rand (300, 3);  Y = rand (12, 3);
%! S = tessary_searcher (X, 'Distance', 'minkowski', 'P', 3);
%! assert (S.DistParameter, 3);
%! [i1, d1] = knnsearch (S, Y, 'K', 3, 'Distance', 'cityblock');
%! assert ({i1, d1}, nthargout (1:2, @brute_knn, X, Y, 3, 'cityblock', []));
%! [i2, d2] = knnsearch (S, Y, 'K', 3, 'P', 1.5);
%! assert ({i2, d2}, nthargout (1:2, @brute_knn, X, Y, 3, 'minkowski', 1.5));
%! [i3, d3] = knnsearch (S, Y, 'K', 3);
%! assert ({i3, d3}, nthargout (1:2, @brute_knn, X, Y, 3, 'minkowski', 3));
%! [i4, d4] = rangesearch (S, Y, 0.3, 'Distance', 'CHEBYSHEV');
%! assert ({i4{2}, d4{2}}, nthargout (1:2, @brute_range, X, Y(2,:), 0.3, 'chebychev', []));
%! assert (S.Distance, 'minkowski');
%! T = tessary_searcher (X, 'Distance', 'chebyshev');
%! assert (T.Distance, 'chebychev');  assert (T.DistParameter, []);
%! assert (knnsearch (T, Y, 'Distance', 'minkowski'), brute_knn (X, Y, 1, 'minkowski', 2));

%!test  # properties, display, BucketSize, single data
%! X = single ([0 0; 1 0; 0 1; 5 5]);
%! S = tessary_searcher (X, 'BucketSize', 10);
%! assert (S.X, X);  assert (class (S.X), 'single');
%! assert (S.Distance, 'euclidean');  assert (S.DistParameter, []);
%! out = evalc ('S');
%! assert (! isempty (strfind (out, 'tessary_searcher with properties:')));
%! assert (! isempty (strfind (out, 'X: [4x2 single]')));
%! assert (! isempty (strfind (out, 'Distance: ''euclidean''')));
%! [idx, D] = knnsearch (S, single ([0.1 0.1]), 'K', 2);
%! assert (idx, [1 2]);
%! assert (D, brute_dist (X([1 2],:), single ([0.1 0.1]), 'euclidean', [])');
%! assert (class (D), 'double');
%! try
%!   S.X = 1;
%!   error ('X was set');
%! catch err
%!   assert (! isempty (strfind (err.message, 'private access')));
%! end

%!test  # copies share one tree, released when the last copy goes
%! X = rand (50, 2);
%! S = tessary_searcher (X);
%! T = S;
%! warning ('off', 'Octave:classdef-to-struct', 'local');
%! h = struct (S).tree;                 # the handle, to see when the tree goes
%! clear S
%! assert (knnsearch (T, X(7,:)), 7);
%! [~, ~, g] = tessary ([], zeros (0, 2), h);   # still alive
%! assert (g, h);
%! clear T
%! assert (! isempty (strfind (error_of (@() tessary ([], [], h)), 'not a valid pointer')));

%!test  # bad inputs: clear messages, the searcher still answers
%! X = rand (20, 2);  S = tessary_searcher (X);
%! p = 'tessary_searcher: ';
%! xmsg = [p 'X must be a real, full double or single matrix with at least one row and column.'];
%! assert (error_of (@() tessary_searcher ()), xmsg);
%! assert (error_of (@() tessary_searcher (int32 (X))), xmsg);
%! assert (error_of (@() tessary_searcher (X + 1i)), xmsg);
%! assert (error_of (@() tessary_searcher (sparse (X))), xmsg);
%! assert (error_of (@() tessary_searcher (zeros (0, 2))), xmsg);
%! assert (error_of (@() tessary_searcher (rand (3, 2, 2))), xmsg);
%! assert (error_of (@() tessary_searcher ({1})), xmsg);
%! assert (error_of (@() tessary_searcher (X, 'Distance', 'hamming')), ...
%!         [p 'Distance must be ''euclidean'', ''cityblock'', ''chebychev'' or ''minkowski''.']);
%! assert (error_of (@() tessary_searcher (X, 'Distance', 'minkowski', 'P', 0)), [p 'P must be a finite number > 0.']);
%! assert (error_of (@() tessary_searcher (X, 'Distance', 'minkowski', 'P', Inf)), [p 'P must be a finite number > 0.']);
%! assert (error_of (@() tessary_searcher (X, 'P', 3)), [p 'P is taken only with ''minkowski''.']);
%! assert (error_of (@() tessary_searcher (X, 'BucketSize', 0)), [p 'BucketSize must be a positive whole number.']);
%! assert (error_of (@() tessary_searcher (X, 'Foo', 1)), [p 'Unknown option ''Foo''.']);
%! assert (error_of (@() tessary_searcher (X, 'Distance')), [p 'Options come in name-value pairs.']);
%! ymsg = [p 'Y must be a real, full double or single matrix with 2 columns, as X.'];
%! assert (error_of (@() knnsearch (S, rand (2, 3))), ymsg);
%! assert (error_of (@() knnsearch (S, int8 ([1 2]))), ymsg);
%! assert (error_of (@() rangesearch (S, rand (2, 2, 2), 1)), ymsg);
%! assert (error_of (@() knnsearch (S, X, 'K', 0)), [p 'K must be a positive whole number.']);
%! assert (error_of (@() knnsearch (S, X, 'K', 2.5)), [p 'K must be a positive whole number.']);
%! assert (error_of (@() knnsearch (S, X, 'K', int32 (2))), '');
%! assert (error_of (@() knnsearch (S, X, 'IncludeTies', 2)), [p 'IncludeTies must be true or false.']);
%! assert (error_of (@() knnsearch (S, X, 'P', 2)), [p 'P is taken only with ''minkowski''.']);
%! rmsg = [p 'R must be a radius >= 0 or an N x 1 vector of them, N the rows of Y.'];
%! assert (error_of (@() rangesearch (S, X, -1)), rmsg);
%! assert (error_of (@() rangesearch (S, X, NaN)), rmsg);
%! assert (error_of (@() rangesearch (S, X, [1 2])), rmsg);
%! assert (error_of (@() rangesearch (S, X, 'SortIndices', false)), rmsg);
%! assert (error_of (@() rangesearch (S, X)), [p 'rangesearch needs a radius: rangesearch (S, Y, R).']);
%! assert (knnsearch (S, X(3,:)), 3);

%!test  # no query rows, a NaN query row
%! S = tessary_searcher ([0 0; 1 1]);
%! [idx, D] = knnsearch (S, zeros (0, 2), 'K', 2);
%! assert (size (idx), [0 2]);  assert (size (D), [0 2]);
%! [idx, D] = knnsearch (S, [NaN 0; 1 1], 'K', 2, 'Distance', 'chebychev');
%! assert (idx, [0 0; 2 1]);  assert (D, [NaN NaN; 0 1]);
%! idx = rangesearch (S, [NaN 0], Inf);
%! assert (idx, {zeros(1, 0)});

%!demo
%! ## The 3 nearest rows under two distances, and every row within a radius.
%! rand ('state', 1);
%! X = rand (20000, 2);  Y = [0.5 0.5; 0.1 0.9];
%! S = tessary_searcher (X)
%! [idx, d] = knnsearch (S, Y, 'K', 3)
%! [idx1, d1] = knnsearch (S, Y, 'K', 3, 'Distance', 'cityblock')
%! within = rangesearch (S, Y, 0.01);
%! printf ('%d and %d rows within 0.01\n', numel (within{1}), numel (within{2}));
%! e = sqrt (sum ((X - Y(1,:)) .^ 2, 2));
%! [~, order] = sort (e);
%! if (isequal (order(1:3)', idx(1,:))), disp ('row 1 is the same as the brute force'); end
