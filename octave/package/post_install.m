function post_install (desc)
  % Octave reads the help of a plug-in only from a .m file in the plug-in's own folder, and pkg
  % puts the plug-ins into the architecture-dependent folder but .m files elsewhere. So the
  % help files, with their tests and demos, move beside the plug-ins.
  found = dir (fullfile (desc.archprefix, "*", "tessary.mex"));
  if (numel (found) != 1)
    error ("tessary: the built plug-ins are not under %s", desc.archprefix);
  end
  for name = {"tessary.m", "orbisk.m", "tessary_knn.m", "tessary_range.m"}
    [ok, msg] = movefile (fullfile (desc.dir, name{1}), found.folder);
    if (! ok)
      error ("tessary: cannot move %s beside the plug-ins: %s", name{1}, msg);
    end
  end
end
