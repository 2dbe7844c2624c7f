function ok = same_as_host (file)
  % Replays the calls recorded by same_as_host.cpp through the Octave plug-ins. Outputs must
  % agree bit for bit, console and error texts exactly (Octave drops a message's trailing
  % newline and prefixes the plug-in's name).
  fid = fopen (file, "r");
  ncalls = 0;
  bad = 0;
  h = [];
  while true
    kind = next_matrix (fid);
    if isempty (kind), break; end
    nlhs = next_matrix (fid);
    a = next_matrix (fid);
    b = next_matrix (fid);
    console = char (next_matrix (fid));
    err = char (next_matrix (fid));
    ncalls += 1;
    if kind == 1
      name = "tessary";
      if ! isempty (h), tessary ([], [], h); end
      [~, ~, h] = tessary (a, zeros (0, columns (a)));
      args = {a, b};
    else
      name = "orbisk";
      args = {h, a, b};
    end
    fn = str2func (name);
    outs = cell (1, nlhs);
    got_err = "";
    try
      got_console = evalc ("[outs{:}] = fn (args{:});");
    catch e
      got_console = "";
      got_err = e.message;
    end
    what = sprintf ("call %d (%s, %d outputs)", ncalls, name, nlhs);
    want_err = "";
    if ! isempty (err)
      want_err = [name ": " regexprep(err, '\n$', '')];
    end
    if ! same_text (got_err, want_err)
      printf ("%s: error \"%s\", substitute host \"%s\"\n", what, got_err, err);
      bad += 1;
    end
    if ! same_text (got_console, console)
      printf ("%s: console \"%s\", substitute host \"%s\"\n", what, got_console, console);
      bad += 1;
    end
    if isempty (err)
      for k = 1:nlhs
        want = next_matrix (fid);
        if ! same_bits (outs{k}, want)
          printf ("%s: output %d differs\n", what, k);
          bad += 1;
        end
      end
    end
  end
  fclose (fid);
  if ! isempty (h), tessary ([], [], h); end
  printf ("%d calls compared, %d differences\n", ncalls, bad);
  ok = ncalls > 0 && bad == 0;
end

function m = next_matrix (fid)
  head = fread (fid, 2, "double");
  if numel (head) < 2
    m = [];
    return;
  end
  m = reshape (fread (fid, prod (head), "double"), head(1), head(2));
end

function s = same_bits (a, b)
  s = isequal (size (a), size (b)) && isequal (typecast (a(:), "uint64"), typecast (b(:), "uint64"));
end

% Texts of any empty shape are equal.
function s = same_text (a, b)
  s = numel (a) == numel (b) && all (a(:) == b(:));
end
