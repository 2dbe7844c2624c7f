function batch_threads (threads, m, nq, reps, what)
  % BATCH_THREADS  The batch plug-ins in Octave at several thread counts, outputs included:
  % tessary_knn K = 10 and tessary_range r = 0.01 as cells, flat and counts only, on one kept
  % tree of M uniform 3-D points and NQ query rows, next to what Octave itself takes to make
  % the same cells (two num2cell of the same sizes). Medians of REPS runs, taken in turn.
  %
  %   octave --eval "addpath ('build/native/octave', 'bench'); batch_threads ()"
  %   batch_threads (THREADS, M, NQ, REPS, WHAT)   defaults [1 2 4 8 nproc], 10^6, 10^6, 5,
  %                                                 {'knn', 'cells', 'flat', 'counts'}
  if (nargin < 1 || isempty (threads)), threads = unique ([1 2 4 8 nproc()]); end
  if (nargin < 2 || isempty (m)), m = 1e6; end
  if (nargin < 3 || isempty (nq)), nq = 1e6; end
  if (nargin < 4 || isempty (reps)), reps = 5; end
  if (nargin < 5 || isempty (what)), what = {"knn", "cells", "flat", "counts"}; end
  rand ("seed", 1);
  R = rand (m, 3);  Q = rand (nq, 3);
  r = 0.01;
  setenv ("TESSARY_THREADS", "1");
  [~, ~, h] = tessary (R, zeros (0, 3));
  cases = struct ("knn", @() tessary_knn ([], Q, 10, h), ...
                  "cells", @() tessary_range ([], Q, r, h), ...
                  "flat", @() tessary_range ([], Q, r, h, "Flat", true), ...
                  "counts", @() tessary_range ([], Q, r, h, "CountOnly", true));
  % The host's own cost of such cells: num2cell of an NQ x 4 matrix by rows (the issue's
  % measure), and mat2cell of the hits in rows of the very counts, each twice (IDX and D).
  counts = tessary_range ([], Q, r, h, "CountOnly", true);
  flat = (1:sum (counts))';
  rows4 = rand (nq, 4);
  t_host = zeros (reps, 2);
  for j = 1:reps
    tic; a = num2cell (rows4, 2); b = num2cell (rows4, 2); t_host(j,1) = toc;
    clear a b;
    tic; a = mat2cell (flat, counts); b = mat2cell (flat, counts); t_host(j,2) = toc;
    clear a b;
  end
  printf ("M = %d, %d query rows, %.2f points a row, %d CPUs; median of %d (s)\n", m, nq, ...
          mean (counts), nproc (), reps);
  printf ("host: two num2cell of %d x 4 by rows %.3f s, two mat2cell of the hits by the counts %.3f s\n", ...
          nq, median (t_host));
  printf ("%8s", "threads");
  for w = 1:numel (what)
    printf (" %10s %7s", what{w}, "x");
  end
  printf ("\n");
  base = [];
  for T = threads
    setenv ("TESSARY_THREADS", sprintf ("%d", T));
    t = zeros (reps, numel (what));
    for j = 1:reps
      for w = 1:numel (what)
        f = cases.(what{w});
        if (strcmp (what{w}, "counts"))
          tic; a = f (); t(j,w) = toc;
        else
          tic; [a, b] = f (); t(j,w) = toc;  % both outputs, as a caller takes them
        end
        clear a b;
      end
    end
    tm = median (t, 1);
    if (isempty (base)), base = tm; end
    printf ("%8d", T);
    printf (" %10.3f %7.2f", [tm; base ./ tm]);
    printf ("\n");
  end
  tessary ([], [], h);
end
