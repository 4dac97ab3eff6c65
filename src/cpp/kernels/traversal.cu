#include "kernels/traversal.h"
#include "platform/launch_1d.h"
