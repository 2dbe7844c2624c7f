function ok = reload_plugin (plugins, dir)
  % A plug-in file replaced in a running session is the one the next call runs once the
  % functions are cleared, and the trees and handles from before stay as they were: the tessary
  % plug-in is installed as x.mex, then replaced by the orbisk plug-in, whose messages differ.
  ok = false;
  target = fullfile (dir, "x.mex");
  install (fullfile (plugins, "tessary.mex"), target);
  addpath (dir);
  if (! strcmp (message_of (@() x ()), "x: Must have at least two input arrays."))
    disp ("the tessary plug-in did not load");
    return;
  end
  [~, ~, live] = x ([0 0; 1 0; 5 5], zeros (0, 2));
  [~, ~, stale] = x ([0 0; 1 0], zeros (0, 2));
  x ([], [], stale);
  install (fullfile (plugins, "orbisk.mex"), target);
  clear functions;
  if (! strcmp (message_of (@() x ()), "x: Must have at least 3 inputs (ROOT, QUERYPT, DISTLIM)."))
    disp ("the replaced plug-in file was not loaded");
    return;
  end
  [p, d, k] = x (live, [0 0], 1.5);
  if (! isequal (sort (k), [1; 2]))
    disp ("the kept tree does not answer after the reload");
    return;
  end
  if (! strcmp (message_of (@() x (stale, [0 0], 1)), ...
                "x: First argument must be a valid pointer to a k-D tree"))
    disp ("the released handle was not refused after the reload");
    return;
  end
  ok = true;
end

% A new file (a new inode), as a build writes it.
function install (from, to)
  [status, msg] = copyfile (from, [to ".new"]);
  if (! status)
    error ("copy: %s", msg);
  end
  [status, msg] = movefile ([to ".new"], to);
  if (! status)
    error ("move: %s", msg);
  end
end

function msg = message_of (f)
  msg = "";
  try
    f ();
  catch err
    msg = err.message;
  end
end
