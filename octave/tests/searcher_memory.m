function ok = searcher_memory ()
  % A searcher's tree is freed when its last copy goes, measured in the process's resident
  % memory: clear, reassignment, a copy that outlives the original, the end of a function.
  % Run with a fixed mmap threshold (MALLOC_MMAP_THRESHOLD_), so that the C library hands a
  % freed tree's blocks back to the system at once and the resident size shows the release.
  X = rand (4e5, 3);          % a tree of about 22 MB
  tree_mb = 20;
  ok = true;
  W = tessary_searcher (X);  % the first build starts the plug-in's threads, which stay
  clear W
  base = rss ();
  S = tessary_searcher (X);
  built = rss ();
  ok = expect (ok, built - base > tree_mb, "building", built - base);
  T = S;
  clear S
  ok = expect (ok, rss () - built < 3, "clearing one of two copies", rss () - built);
  knnsearch (T, X(1:3,:));
  clear T
  ok = expect (ok, rss () - base < 3, "clearing the last copy", rss () - base);
  for k = 1:20
    S = tessary_searcher (X);   % each reassignment releases the tree before it
  end
  ok = expect (ok, rss () - base < tree_mb + 4, "20 reassignments", rss () - base);
  clear S
  ok = expect (ok, rss () - base < 3, "clearing after the reassignments", rss () - base);
  for k = 1:5
    build_and_search (X);
  end
  ok = expect (ok, rss () - base < 3, "5 functions that made a searcher", rss () - base);
end

function build_and_search (X)
  S = tessary_searcher (X);
  knnsearch (S, X(1,:));
end

function ok = expect (ok, cond, what, mb)
  if (! cond)
    printf ("%s: resident memory changed by %.1f MB\n", what, mb);
    ok = false;
  end
end

% Resident memory in MB (10^6 bytes).
function mb = rss ()
  txt = fileread ("/proc/self/status");
  mb = str2double (regexp (txt, 'VmRSS:\s*(\d+)', "tokens", "once"){1}) * 1024 / 1e6;
end
