// The sort that orders a call's queries: std::sort's order, whatever the codes' spread over its buckets, the
// entries' count and order, and the number of workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "host/keyed_sort.h"

namespace {

using vortan::host::KeyedIndex;

std::vector<KeyedIndex> keyed(std::vector<std::uint64_t> const& codes, std::mt19937_64& random) {
  std::vector<unsigned> indices(codes.size());
  std::iota(indices.begin(), indices.end(), 0u);
  std::shuffle(indices.begin(), indices.end(), random);
  std::vector<KeyedIndex> entries(codes.size());
  for (std::size_t k = 0; k < codes.size(); ++k) entries[k] = {codes[k], indices[k]};
  return entries;
}

TEST(KeyedSort, GivesTheSerialSortsOrder) {
  // 300 000: above the size a single thread sorts alone; 5 000: one thread's radix sort, with shuffled indices
  // and with ascending ones, as a call's queries come, whose index passes it leaves out.
  for (std::size_t const count : {300000, 5000}) {
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> spread(count), repeated(count), one_bucket(count);
    for (std::size_t k = 0; k < count; ++k) {
      spread[k] = random() >> 1;                                    // 63-bit codes over every bucket
      repeated[k] = (random() % 50) << 57;                          // few codes: the indices decide
      one_bucket[k] = (std::uint64_t{5} << 51) | (random() >> 13);  // one bucket holds everything
    }
    for (auto const& [name, codes] :
         {std::pair{"spread", spread}, std::pair{"repeated", repeated}, std::pair{"one bucket", one_bucket}}) {
      for (bool const shuffled : {true, false}) {
        std::vector<KeyedIndex> entries = keyed(codes, random);
        if (!shuffled) {
          for (std::size_t k = 0; k < count; ++k) entries[k].second = static_cast<unsigned>(k);
        }
        std::vector<KeyedIndex> expected = entries;
        std::sort(expected.begin(), expected.end());
        for (int threads : {1, 3}) {
          std::vector<KeyedIndex> sorted = entries;
          vortan::host::sort_keyed(sorted, threads);
          EXPECT_TRUE(sorted == expected) << count << " entries, " << name << (shuffled ? ", shuffled" : ", ascending")
                                          << ", " << threads << " threads";
        }
      }
    }
  }
}

}  // namespace
