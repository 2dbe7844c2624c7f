// Builds against a host's own mex.h find the gateways' shared layer here, so that mexapi/, whose
// mex.h holds our own declarations, stays off the include path and <mex.h> is the host's.
#include "../../mexapi/gateway.h"
