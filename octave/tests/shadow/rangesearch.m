function varargout = rangesearch (varargin)
  % See knnsearch.m beside this file.
  varargout = {"the function on the path", []};
end
