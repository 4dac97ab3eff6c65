#include "kernels/binary2bvh8.h"
#include "platform/launch_1d.h"
