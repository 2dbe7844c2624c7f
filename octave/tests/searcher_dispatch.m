function ok = searcher_dispatch (shadow_dir)
  % knnsearch (S, ...) and rangesearch (S, ...) reach the class's methods although functions
  % of those names come first on the path; other calls reach those functions.
  addpath (shadow_dir);
  ok = false;
  if (! strcmp (fileparts (which ("knnsearch")), shadow_dir))
    printf ("knnsearch.m of %s is not the one on the path\n", shadow_dir);
    return;
  end
  X = [0 0; 1 0; 0 1; 3 3];
  S = tessary_searcher (X);
  [idx, d] = knnsearch (S, [0.9 0.1], "K", 2);
  r = rangesearch (S, [0 0], 1);
  plain = knnsearch (X, [0.9 0.1]);
  want = sqrt (sum ((X([2 1],:) - [0.9 0.1]) .^ 2, 2))';
  ok = isequal (idx, [2 1]) && isequal (d, want) && isequal (r, {[1 2 3]}) ...
       && strcmp (plain, "the function on the path");
  if (! ok)
    disp ({idx, d, r, plain});
  end
end
