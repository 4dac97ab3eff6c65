// What a lane brings to a warp collective: the operation, the lanes it names and its value. It lives on the
// lane's own stack while the lane waits.
#pragma once

#include <cpu_device/device.h>

#include <cstdint>
#include <source_location>

namespace cpu_device::detail {

enum class CollectiveKind : std::uint8_t { Shuffle, Vote, Sync };

struct Arrival {
  unsigned mask;
  // Kind, value size and shuffle mode in one word: the lanes of a collective usually all bring the same shape,
  // which one comparison confirms.
  std::uint32_t shape;
  int param;  // shuffles: source lane, delta or lane mask
  int width;  // shuffles: segment width
  std::uint64_t value;
  const char* op;
  std::source_location site;

  static Arrival shuffle(const char* op, unsigned mask, std::uint64_t bits, int size, ShuffleMode mode, int param,
                         int width, const std::source_location& site) {
    return {mask, shape_of(CollectiveKind::Shuffle, size, mode), param, width, bits, op, site};
  }
  static Arrival vote(const char* op, unsigned mask, int predicate, const std::source_location& site) {
    return {mask, shape_of(CollectiveKind::Vote, 4, ShuffleMode::Index), 0, 32, predicate != 0 ? 1u : 0u, op, site};
  }
  static Arrival sync(unsigned mask, const std::source_location& site) {
    return {mask, shape_of(CollectiveKind::Sync, 4, ShuffleMode::Index), 0, 32, 0, "__syncwarp", site};
  }

  CollectiveKind kind() const { return static_cast<CollectiveKind>(shape & 0xff); }
  ShuffleMode mode() const { return static_cast<ShuffleMode>(shape >> 16); }
  // Lanes meet at the same kind of collective moving values of the same size; shuffle modes may differ.
  bool meets(const Arrival& other) const { return (shape & 0xffff) == (other.shape & 0xffff); }
  // A power of two up to 32 (spelt out: std::has_single_bit may become a library call without POPCNT).
  bool has_valid_width() const {
    return kind() != CollectiveKind::Shuffle || (width >= 1 && width <= 32 && (width & (width - 1)) == 0);
  }

 private:
  static std::uint32_t shape_of(CollectiveKind kind, int size, ShuffleMode mode) {
    return static_cast<std::uint32_t>(kind) | static_cast<std::uint32_t>(size) << 8 |
           static_cast<std::uint32_t>(mode) << 16;
  }
};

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
