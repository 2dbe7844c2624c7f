## ok = parcellfun_split ()
## The pattern for many Octave processes: parcellfun of the parallel package starts fresh
## processes, so each builds its own tree from R for its part of Q, on a share of the CPUs
## (TESSARY_THREADS, set before the workers start: they copy the environment). The answers put
## together equal those of one call, bit for bit.
function ok = parcellfun_split ()
  pkg load parallel
  rand ("state", 2);
  R = rand (30000, 3);
  Q = rand (9000, 3);
  R(7, :) = R(3, :);            # tied rows
  Q(11, 2) = NaN;               # a row without neighbour
  [idx, dist] = tessary (R, Q);
  workers = 3;
  setenv ("TESSARY_THREADS", num2str (max (1, floor (nproc () / workers))));
  edges = round (linspace (0, rows (Q), workers + 1));
  parts = mat2cell (Q, diff (edges), columns (Q));
  [idx_parts, dist_parts] = parcellfun (workers, @(q) tessary (R, q), parts,
                                        "UniformOutput", false, "VerboseLevel", 0);
  ok = isequal (vertcat (idx_parts{:}), idx) && isequal (vertcat (dist_parts{:}), dist);
endfunction
