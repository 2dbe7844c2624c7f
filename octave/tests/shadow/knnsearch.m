function varargout = knnsearch (varargin)
  % A knnsearch of its own on the path, as a statistics package puts one there: a call with a
  % tessary_searcher must not reach it.
  varargout = {"the function on the path", []};
end
