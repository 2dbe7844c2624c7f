function demo_tessary (m, nq, png)
  % DEMO_TESSARY  A tour of tessary and orbisk on random points, ending with a picture.
  %
  %   demo_tessary ()
  %   demo_tessary (M, NQ, PNG)
  %
  % Builds a k-D tree over M random 3-D points (default 10^6) and keeps it, answers NQ
  % nearest-neighbour queries (default 10^5), checks a sample of them against an exhaustive
  % search, answers a second batch with the kept tree, runs a range query, releases the
  % tree, and draws a small 2-D example into the PNG file PNG (default demo_tessary.png in
  % the current directory). Needs tessary.mex and orbisk.mex on the path.
  if nargin < 1, m = 1e6; end
  if nargin < 2, nq = 1e5; end
  if nargin < 3, png = fullfile (pwd, "demo_tessary.png"); end
  rand ("state", 2024);
  timings = {};

  % 1. Build a tree and keep it: asking for the third output, the handle, keeps the tree.
  R = rand (m, 3);
  step ("Building a k-D tree over %d random 3-D points", m);
  mem0 = resident_mb ();
  tic;
  [~, ~, h] = tessary (R, zeros (0, 3));
  t = toc;
  timings(end+1,:) = {"build", t};
  done_in (t);
  if mem0 > 0
    printf ("  the tree takes about %.0f MB (10^6 bytes) of memory\n", resident_mb () - mem0);
  end

  % 2. Query the kept tree in batches: the handle goes in as the third input, and asking
  %    for three outputs keeps the tree for the next batch.
  Q = rand (nq, 3);
  step ("Answering %d nearest-neighbour queries in 10 batches", nq);
  [idx, dist, t] = query_in_batches (h, Q, 10);
  timings(end+1,:) = {"queries, 1st batch", t};
  done_in (t);
  printf ("  query 1: nearest reference row %d at distance %.6f\n", idx(1), dist(1));

  % 3. Check a sample against an exhaustive search: the results are exact, so they must
  %    agree bit for bit.
  nsample = min (100, nq);
  sample = sort (randperm (nq, nsample));
  step ("Checking %d of the answers against an exhaustive search", nsample);
  tic;
  bad = 0;
  for j = 1:nsample
    q = Q(sample(j),:);
    [k, d] = nearest_by_brute_force (R, q);
    bad += (k != idx(sample(j)) || d != dist(sample(j)));
    progress (j, nsample);
  end
  t = toc;
  timings(end+1,:) = {"exhaustive check", t};
  done_in (t);
  if bad > 0
    error ("demo_tessary: %d of %d answers differ from the exhaustive search", bad, nsample);
  end
  printf ("  all %d agree exactly, index and distance\n", nsample);

  % 4. A second batch on the same tree: no rebuilding.
  Q2 = rand (nq, 3);
  step ("Answering a second batch of %d queries with the kept tree", nq);
  tic;
  [idx2, dist2, h] = tessary ([], Q2, h);
  t = toc;
  timings(end+1,:) = {"queries, 2nd batch", t};
  done_in (t);
  printf ("  mean distance to the nearest point: %.6f\n", mean (dist2));

  % 5. A range query on the same tree: every point within r of a query point.
  c = [0.5 0.5 0.5];
  r = 0.02;
  step ("Range query: points within %g of (%g, %g, %g)", r, c);
  tic;
  [p, d, k] = orbisk (h, c, r);
  t = toc;
  timings(end+1,:) = {"range query", t};
  done_in (t);
  [kb, db] = within_by_brute_force (R, c, r);
  [ks, order] = sort (k);
  if ! (isequal (ks, kb) && isequal (d(order), db) && isequal (p, R(k,:)))
    error ("demo_tessary: the range query differs from the exhaustive search");
  end
  printf ("  found %d points (rows come in tree order; nearest: row %d at %.6f),\n", ...
          numel (k), k(find (d == min (d), 1)), min (d));
  printf ("  the same as an exhaustive search finds\n");

  % 6. Release the tree: a call that asks for fewer than three outputs releases the tree it
  %    was given; with [] as the query matrix it searches nothing. The handle is then stale.
  step ("Releasing the tree");
  tessary ([], [], h);
  printf ("done\n");
  try
    orbisk (h, c, r);
  catch err
    printf ("  the old handle is now refused: %s\n", err.message);
  end

  % 7. A picture of a small 2-D example.
  step ("Drawing a 2-D example");
  warning ("off", "Octave:gnuplot-graphics", "local");   % headless drawing needs it
  draw_example (png);
  printf ("done\n  picture written to %s\n", png);

  printf ("\nTimings (M = %d points, %d queries per batch):\n", m, nq);
  for j = 1:rows (timings)
    printf ("  %-20s %8.3f s\n", timings{j,1}, timings{j,2});
  end
end

function [idx, dist, t] = query_in_batches (h, Q, nbatches)
  nq = rows (Q);
  idx = zeros (nq, 1);
  dist = zeros (nq, 1);
  edges = round (linspace (0, nq, nbatches + 1));
  tic;
  for b = 1:nbatches
    rws = edges(b) + 1:edges(b+1);
    [idx(rws), dist(rws), h] = tessary ([], Q(rws,:), h);
    progress (b, nbatches);
  end
  t = toc;
end

% The nearest row of R with the plug-in's arithmetic: squares summed in column order, then
% the root.
function [k, d] = nearest_by_brute_force (R, q)
  s = squared_distances (R, q);
  [~, k] = min (s);
  d = sqrt (s(k));
end

function [k, d] = within_by_brute_force (R, q, r)
  d = sqrt (squared_distances (R, q));
  k = find (d <= r);
  d = d(k);
end

function s = squared_distances (R, q)
  s = zeros (rows (R), 1);
  for c = 1:columns (R)
    diff = R(:,c) - q(c);
    s += diff .* diff;
  end
end

function draw_example (png)
  rand ("state", 7);
  R = rand (30, 2);
  Q = [0.1 0.9; 0.9 0.92; 0.3 0.08; 0.82 0.2; 0.45 0.5; 0.2 0.5];
  c = [0.65 0.62];
  r = 0.22;
  [idx, ~, h] = tessary (R, Q);   % nearest reference row of each query; tree kept
  p = orbisk (h, c, r);           % the reference points within r of c
  tessary ([], [], h);            % release

  f = figure ("visible", "off");
  graphics_toolkit (f, "gnuplot");   % draws without a display; the session's default stays
  hold on;
  grey = [0.5 0.5 0.5];
  orange = [0.85 0.33 0.1];
  blue = [0 0.45 0.74];
  a = linspace (0, 2 * pi, 200);
  hc = plot (c(1) + r * cos (a), c(2) + r * sin (a), "-", "color", orange, "linewidth", 3);
  plot (c(1), c(2), "+", "color", orange, "markersize", 10, "linewidth", 3);
  for j = 1:rows (Q)
    n = R(idx(j),:);
    hl = plot ([Q(j,1) n(1)], [Q(j,2) n(2)], "-", "color", blue, "linewidth", 3);
  end
  hr = plot (R(:,1), R(:,2), "o", "color", grey, "markerfacecolor", grey, "markersize", 5);
  hp = plot (p(:,1), p(:,2), "o", "color", orange, "markerfacecolor", orange, "markersize", 8);
  hq = plot (Q(:,1), Q(:,2), "x", "color", blue, "markersize", 10, "linewidth", 3);
  hold off;
  axis ([0 1 0 1]);
  box on;
  title (sprintf ("tessary: each query joined to its nearest of %d points", rows (R)));
  xlabel (sprintf ("orbisk: the %d points within %.2f of the cross", rows (p), r));
  legend ([hr, hq, hl, hc, hp], ...
          {"reference points", "query points", "to the nearest", "range circle", "found in range"}, ...
          "location", "southoutside", "orientation", "horizontal");
  set (gca, "dataaspectratio", [1 1 1]);   % after the legend, so the circle stays round
  print (f, png, "-dpng", "-S720,800");
  close (f);
end

function step (fmt, varargin)
  printf (["* " fmt " ... "], varargin{:});
  fflush (stdout);
end

function done_in (t)
  printf ("done in %.3f s\n", t);
  fflush (stdout);
end

% Progress of a loop: 10% 20% ... as it passes each tenth.
function progress (j, n)
  tenth = floor (10 * j / n);
  if tenth > floor (10 * (j - 1) / n)
    printf ("%d%% ", 10 * tenth);
    fflush (stdout);
  end
end

% Resident memory of this process in MB (10^6 bytes; /proc counts in KiB), or 0 where /proc
% is not available.
function mb = resident_mb ()
  mb = 0;
  fid = fopen ("/proc/self/status", "r");
  if fid < 0, return; end
  txt = fread (fid, Inf, "*char")';
  fclose (fid);
  tok = regexp (txt, 'VmRSS:\s*(\d+)', "tokens", "once");
  if ! isempty (tok), mb = str2double (tok{1}) * 1024 / 1e6; end
end
