// Which lane a shuffle reads.
#pragma once

#include <cpu_device/warp_arrival.h>

namespace cpu_device::detail {

// The lane whose value `lane` reads, or `lane` itself when the source lies outside its segment.
inline unsigned shuffle_source(unsigned lane, ShuffleMode mode, int param, int width) {
  const unsigned segment = static_cast<unsigned>(width);
  const unsigned base = lane & ~(segment - 1);
  const unsigned offset = lane - base;
  const unsigned shift = static_cast<unsigned>(param);
  switch (mode) {
    case ShuffleMode::Index:
      return base + (shift & (segment - 1));
    case ShuffleMode::Up:
      return offset >= shift ? lane - shift : lane;
    case ShuffleMode::Down:
      return offset + shift < segment ? lane + shift : lane;
    case ShuffleMode::Xor: {
      // Lanes may read earlier segments but not later ones.
      const unsigned source = lane ^ shift;
      return source < base + segment && source < 32 ? source : lane;
    }
  }
  return lane;
}

}  // namespace cpu_device::detail
