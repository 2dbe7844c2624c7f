function searcher_overhead (m, nq, reps)
  % SEARCHER_OVERHEAD  What tessary_searcher adds to a search: knnsearch (S, Y, 'K', 10) next
  % to tessary_knn ([], Y, 10, h) on the same kept tree, and rangesearch next to tessary_range,
  % in one Octave process, single thread, medians of REPS runs taken in turn.
  %
  %   octave --eval "addpath ('build/native/octave', 'bench'); searcher_overhead ()"
  %   searcher_overhead (M, NQ, REPS)    defaults 10^6 points, 10^5 query rows, 7 runs
  if (nargin < 1), m = 1e6; end
  if (nargin < 2), nq = 1e5; end
  if (nargin < 3), reps = 7; end
  setenv ("TESSARY_THREADS", "1");
  rand ("state", 42);
  X = rand (m, 3);  Y = rand (nq, 3);
  S = tessary_searcher (X);
  [~, ~, h] = tessary (X, zeros (0, 3));
  r = 0.01;
  cases = {"knnsearch (S, Y, 'K', 10)", @() knnsearch (S, Y, "K", 10), ...
          "tessary_knn ([], Y, 10, h)", @() tessary_knn ([], Y, 10, h);
          "rangesearch (S, Y, r)", @() rangesearch (S, Y, r), ...
          "tessary_range ([], Y, r, h)", @() tessary_range ([], Y, r, h);
          "knnsearch (S, Y(1:100,:), 'K', 10)", @() knnsearch (S, Y(1:100,:), "K", 10), ...
          "tessary_knn ([], Y(1:100,:), 10, h)", @() tessary_knn ([], Y(1:100,:), 10, h)};
  printf ("M = %d, %d query rows, 1 thread, median of %d\n", m, nq, reps);
  for k = 1:size (cases, 1)
    t = zeros (reps, 2);
    for j = 1:reps
      for c = 1:2
        f = cases{k, 2 * c};
        tic;
        [a, b] = f ();
        t(j,c) = toc;
      end
    end
    tm = median (t);
    printf ("  %-36s %9.4f s\n  %-36s %9.4f s   ratio %.3f\n", cases{k,1}, tm(1), cases{k,3}, ...
            tm(2), tm(1) / tm(2));
  end
  tessary ([], [], h);
end
