function build_tessary(outdir)
% BUILD_TESSARY  Builds the plug-ins tessary, orbisk, tessary_knn and tessary_range with the
%   running host's mex.
%
%   build_tessary()        puts them beside this file, next to their help files
%   build_tessary(OUTDIR)  puts them into OUTDIR
%
% Run it inside GNU Octave (it uses mkoctfile --mex and writes tessary.mex, orbisk.mex) or
% inside MATLAB (it uses mex and writes tessary.mexa64, orbisk.mexa64 on 64-bit Linux). Both
% compile the same sources against the host's own mex.h. Then: addpath(OUTDIR).

% Written in the language both hosts read.
here = fileparts(mfilename('fullpath'));
top = fileparts(here);
if nargin < 1
  outdir = here;
end
% Every .cpp in core/ is part of the core.
listing = dir(fullfile(top, 'core', '*.cpp'));
core = fullfile(top, 'core', sort({listing.name}));
% octave/include holds the one header the gateways need from mexapi/; mexapi/ itself stays off the
% include path, since its mex.h would hide the host's.
flags = {'-DKD_HOST_OWN_MEX_H', ['-I' fullfile(here, 'include')], ['-I' fullfile(top, 'core')]};
% The arithmetic must be plain IEEE double: no fused multiply-adds, no fast-math.
cxxflags = '-std=c++17 -O2 -ffp-contract=off -fno-fast-math -pthread';
in_octave = exist('OCTAVE_VERSION', 'builtin') ~= 0;
names = {'tessary', 'orbisk', 'tessary_knn', 'tessary_range'};
for j = 1:numel(names)
  name = names{j};
  gateway = fullfile(top, name, [name '.cpp']);
  if in_octave
    % mkoctfile takes its compiler flags from the environment. The version script exports
    % exactly mexFunction and mexVersion, as the other builds do.
    old = getenv('CXXFLAGS');
    setenv('CXXFLAGS', cxxflags);
    try
      mkoctfile('--mex', flags{:}, '-o', fullfile(outdir, [name '.mex']), gateway, core{:}, ...
                fullfile(top, 'mexapi', 'mexversion.cpp'), ...
                ['-Wl,--version-script=' fullfile(top, 'mexapi', 'mex.map')], '-pthread');
    catch err
      setenv('CXXFLAGS', old);
      rethrow(err);
    end
    setenv('CXXFLAGS', old);
  else
    % MATLAB's mex adds its own version stamp and export list.
    mex('-outdir', outdir, '-output', name, flags{:}, ['CXXFLAGS=$CXXFLAGS ' cxxflags], ...
        gateway, core{:});
  end
  fprintf('built %s in %s\n', name, outdir);
end
