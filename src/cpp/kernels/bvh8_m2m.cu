#include "kernels/bvh8_m2m.h"
#include "platform/launch_1d.h"
