// See gateway.h here: the batch plug-ins' shared layer, found without mexapi/ on the path.
#include "../../mexapi/batch_gateway.h"
