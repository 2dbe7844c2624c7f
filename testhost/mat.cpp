// The data-file library a plug-in may be linked against. The plug-ins call nothing in it; it
// exists so their link line and dependency list match a real host's.
extern "C" int matHostLibraryPresent(void) { return 1; }
