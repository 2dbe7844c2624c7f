function build_tessary(outdir, mode)
% BUILD_TESSARY  Builds the plug-ins tessary, orbisk, tessary_knn and tessary_range with the
%   running host's mex.
%
%   build_tessary()               puts them beside this file, next to their help files
%   build_tessary(OUTDIR)         puts them into OUTDIR
%   build_tessary(OUTDIR, 'dry')  prints the commands and compiler flags without running them
%
% Run it inside GNU Octave (it uses mkoctfile --mex and writes tessary.mex, orbisk.mex) or
% inside MATLAB (it uses mex and writes tessary.mexa64, orbisk.mexa64 on 64-bit Linux,
% tessary.mexw64, orbisk.mexw64 on Windows). Both compile the same sources against the host's
% own mex.h, with a GCC-compatible compiler (on Windows: MinGW-w64). Then: addpath(OUTDIR).
% In a session that has run the plug-ins before, clear tessary orbisk afterwards: the next
% call then runs the new build, and trees kept before stay usable.

% Written in the language both hosts read.
here = fileparts(mfilename('fullpath'));
top = fileparts(here);
if nargin < 1 || isempty(outdir)
  outdir = here;
end
dry = nargin >= 2 && strcmp(mode, 'dry');
% Every .cpp in core/ is part of the core.
listing = dir(fullfile(top, 'core', '*.cpp'));
core = fullfile(top, 'core', sort({listing.name}));
% mexapi/gateway holds the one header the gateways need from mexapi/; mexapi/ itself stays off
% the include path, since its mex.h would hide the host's.
flags = {'-DKD_HOST_OWN_MEX_H', ['-I' fullfile(top, 'mexapi', 'gateway')], ...
         ['-I' fullfile(top, 'core')]};
in_octave = exist('OCTAVE_VERSION', 'builtin') ~= 0;
% The arithmetic must be plain IEEE double: the flags for it are those of every build.
cxxflags = ['-std=c++17 -O2 ' float_flags(top, in_octave) ' -pthread'];
% The version script exports exactly mexFunction and mexVersion, as the other builds do.
exports = ['-Wl,--version-script=' fullfile(top, 'mexapi', 'mex.map')];
if ispc
  % Windows only: the linker there reads the same export list from a .def file.
  exports = ['-Wl,' fullfile(top, 'mexapi', 'mex.def')];
  if ~in_octave
    % Windows only: the core uses GCC's extensions, so MATLAB must use its MinGW-w64 compiler.
    cc = mex.getCompilerConfigurations('C++', 'Selected');
    if isempty(cc) || isempty(strfind(lower(cc(1).ShortName), 'mingw'))
      error('build_tessary: on Windows, select the MinGW-w64 compiler first: mex -setup C++');
    end
  end
end
names = {'tessary', 'orbisk', 'tessary_knn', 'tessary_range'};
for j = 1:numel(names)
  name = names{j};
  gateway = fullfile(top, name, [name '.cpp']);
  if in_octave
    % mkoctfile takes its compiler flags from the environment.
    args = [{'--mex'}, flags, {'-o', fullfile(outdir, [name '.mex']), gateway}, core, ...
            {fullfile(top, 'mexapi', 'mexversion.cpp'), ...
             exports, '-pthread'}];
    if dry
      fprintf('CXXFLAGS=''%s'' mkoctfile %s\n', cxxflags, strjoin(args, ' '));
      continue;
    end
    old = getenv('CXXFLAGS');
    setenv('CXXFLAGS', cxxflags);
    try
      mkoctfile(args{:});
    catch err
      setenv('CXXFLAGS', old);
      rethrow(err);
    end
    setenv('CXXFLAGS', old);
  else
    % MATLAB's mex adds its own version stamp and export list.
    args = [{'-outdir', outdir, '-output', name}, flags, {['CXXFLAGS=$CXXFLAGS ' cxxflags], ...
            gateway}, core];
    if dry
      fprintf('mex %s\n', strjoin(args, ' '));
      continue;
    end
    mex(args{:});
  end
  fprintf('built %s in %s\n', name, outdir);
end

function flags = float_flags(top, in_octave)
% The flag lines of mexapi/flags.txt, those marked "x86-32:" only when the compiler targets
% 32-bit x86, joined by spaces.
text = fileread(fullfile(top, 'mexapi', 'flags.txt'));
lines = regexp(text, '\r?\n', 'split');
x86_32 = targets_x86_32(in_octave);
flags = {};
for k = 1:numel(lines)
  line = strtrim(lines{k});
  if strncmp(line, 'x86-32:', 7)
    if x86_32
      flags{end + 1} = strtrim(line(8:end));
    end
  elseif strncmp(line, '-', 1)
    flags{end + 1} = line;
  end
end
flags = strjoin(flags, ' ');

function yes = targets_x86_32(in_octave)
% Whether the compiler that mex runs builds for 32-bit x86.
if in_octave
  % mkoctfile's compiler (CXX in the environment overrides Octave's own) is asked directly.
  cxx = strtrim(mkoctfile('-p', 'CXX'));
  [status, out] = system(['echo KD_X86_32 __i386__ | ' cxx ' -E -x c++ -']);
  yes = status == 0 && ~isempty(strfind(out, 'KD_X86_32 1'));
else
  yes = any(strcmp(computer('arch'), {'glnx86', 'win32'}));
end
