// The box in which an engine's Morton codes quantise positions. Each engine keeps its own and hands it by value to
// the functors that compute codes: a box shared per device would let another engine's build reorder this one's.
#pragma once

#include "vec3.h"

// The half scene box in the frame, as Morton codes read it: its lower corner and 1 / (its largest side), or 0.
struct MortonBox {
  Vec3 lower{0.0f, 0.0f, 0.0f};
  float inv_extent = 0.0f;
};
