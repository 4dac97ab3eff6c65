// A sort of (Morton code, index) pairs over all cores, for ordering a call's queries: the serial sort of 10^6
// queries took as long as their walks on 15 cores.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace vortan::host {

using KeyedIndex = std::pair<std::uint64_t, unsigned>;

// Sorts `keyed` ascending (by code, then index), on `threads` workers (0: one per core): the order std::sort
// gives, since no two entries are equal. Keys are 63-bit Morton codes.
void sort_keyed(std::vector<KeyedIndex>& keyed, int threads);

}  // namespace vortan::host
