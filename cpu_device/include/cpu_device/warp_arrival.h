// What a lane brings to a warp collective: the operation, the lanes it names and its value. Built by the device
// functions in the kernel's frame and passed by address; it stays there while the lane waits.
#pragma once

#include <cstdint>
#include <source_location>

namespace cpu_device::detail {

enum class CollectiveKind : std::uint8_t { Shuffle, Vote, Sync };
enum class ShuffleMode : std::uint8_t { Index, Up, Down, Xor };

struct Arrival {
  // Kind, value size, shuffle mode (bits 0-23) and shuffle width (bits 32-63) in one word: the lanes of a
  // collective usually all bring the same form, which one comparison confirms.
  std::uint64_t form;
  unsigned mask;
  int param;  // shuffles: source lane, delta or lane mask
  std::uint64_t value;
  const char* op;
  std::source_location site;

  static Arrival shuffle(const char* op, unsigned mask, std::uint64_t bits, int size, ShuffleMode mode, int param,
                         int width, const std::source_location& site) {
    return {form_of(CollectiveKind::Shuffle, size, mode, width), mask, param, bits, op, site};
  }
  static Arrival vote(const char* op, unsigned mask, int predicate, const std::source_location& site) {
    return {form_of(CollectiveKind::Vote, 4, ShuffleMode::Index, 32), mask, 0, predicate != 0 ? 1u : 0u, op, site};
  }
  static Arrival sync(unsigned mask, const std::source_location& site) {
    return {form_of(CollectiveKind::Sync, 4, ShuffleMode::Index, 32), mask, 0, 0, "__syncwarp", site};
  }

  CollectiveKind kind() const { return static_cast<CollectiveKind>(form & 0xff); }
  ShuffleMode mode() const { return static_cast<ShuffleMode>(form >> 16 & 0xff); }
  int width() const { return static_cast<int>(static_cast<std::uint32_t>(form >> 32)); }
  // Lanes meet at the same kind of collective moving values of the same size; shuffle modes may differ.
  bool meets(const Arrival& other) const { return (form & 0xffff) == (other.form & 0xffff); }
  // A power of two up to 32 (spelt out: std::has_single_bit may become a library call without POPCNT).
  bool has_valid_width() const {
    const int segment = width();
    return kind() != CollectiveKind::Shuffle || (segment >= 1 && segment <= 32 && (segment & (segment - 1)) == 0);
  }

 private:
  static constexpr std::uint64_t form_of(CollectiveKind kind, int size, ShuffleMode mode, int width) {
    return static_cast<std::uint64_t>(kind) | static_cast<std::uint64_t>(size & 0xff) << 8 |
           static_cast<std::uint64_t>(mode) << 16 | static_cast<std::uint64_t>(static_cast<std::uint32_t>(width)) << 32;
  }
};

}  // namespace cpu_device::detail
