## ok = fork_child ()
## A tree kept before fork answers in the child exactly as in the parent, and the child's own
## threaded builds and searches (its pool starts anew: the parent's threads are not there)
## neither hang nor crash. True when the child reports the same answers and exits cleanly.
function ok = fork_child ()
  setenv ("TESSARY_THREADS", "4");
  rand ("state", 1);
  R = rand (40000, 3);          # a build on several threads
  Q = rand (6000, 3);           # and a search: one thread per 1024 rows
  [idx, dist, h] = tessary (R, Q);
  [P, D, I] = orbisk (h, Q(1, :), 0.05);
  pid = fork ();
  if (pid == 0)
    [i1, d1, g] = tessary ([], Q, h);
    [p1, e1, j1] = orbisk (h, Q(1, :), 0.05);
    [i2, d2] = tessary (R, Q);
    same = g == h && isequal (i1, idx) && isequal (d1, dist) && isequal (i2, idx) ...
           && isequal (d2, dist) && isequal (p1, P) && isequal (e1, D) && isequal (j1, I);
    exit (! same);
  endif
  ok = pid > 0;
  status = 0;
  for waited = 1:600
    [done, status] = waitpid (pid, WNOHANG ());
    if (! ok || done == pid)
      break;
    endif
    pause (0.1);
  endfor
  if (ok && done != pid)
    printf ("fork_child: the child hung\n");
    kill (pid, 9);
    ok = false;
  endif
  ok = ok && WIFEXITED (status) && WEXITSTATUS (status) == 0;
  ## The parent's pool and tree are as they were.
  [i3, d3] = tessary ([], Q, h);
  ok = ok && isequal (i3, idx) && isequal (d3, dist);
  if (! ok)
    printf ("fork_child: child status %d\n", status);
  endif
endfunction
