// Ranges long enough to be split over the cores give what the sequential algorithms give: the sort stays stable
// across the pieces, a search finds the first match, not the first of some piece, and counts and exact
// reductions add up the pieces; a sort and elementwise work cover every piece.
#include <gtest/gtest.h>
#include <thrust/count.h>
#include <thrust/find.h>
#include <thrust/for_each.h>
#include <thrust/functional.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/reduce.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "platform/thrust_platform.h"

namespace {

using vortan::platform::DeviceVector;
using vortan::platform::thrust_policy_on;

// Past the split threshold, and odd: the pieces differ in length.
constexpr std::size_t kLength = vortan::platform::kSplitRangeFrom + 12345;

class ThrustHostSystem : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the race checks run every Thrust algorithm sequentially";
#endif
  }
};

struct SortCase {
  std::string name;
  std::vector<std::uint64_t> (*keys)();
};

std::vector<std::uint64_t> all_equal() { return std::vector<std::uint64_t>(kLength, 7); }
std::vector<std::uint64_t> few_distinct() {
  std::mt19937_64 random(1);
  std::vector<std::uint64_t> keys(kLength);
  for (auto& key : keys) key = random() % 5;
  return keys;
}
std::vector<std::uint64_t> descending() {
  std::vector<std::uint64_t> keys(kLength);
  for (std::size_t i = 0; i < kLength; ++i) keys[i] = (kLength - i) / 3;  // runs of equal keys
  return keys;
}

TEST_F(ThrustHostSystem, LongSortsStayStable) {
  for (SortCase const& sort_case : {SortCase{"all keys equal", all_equal}, SortCase{"five keys", few_distinct},
                                    SortCase{"descending runs", descending}}) {
    SCOPED_TRACE(sort_case.name);
    std::vector<std::uint64_t> const keys = sort_case.keys();
    std::vector<unsigned> expected(kLength);
    std::iota(expected.begin(), expected.end(), 0u);
    std::stable_sort(expected.begin(), expected.end(), [&](unsigned a, unsigned b) { return keys[a] < keys[b]; });

    DeviceVector<std::uint64_t> device_keys(keys.begin(), keys.end());
    DeviceVector<unsigned> order(kLength);
    auto policy = thrust_policy_on(nullptr);
    thrust::sequence(policy, order.begin(), order.end());
    thrust::stable_sort_by_key(policy, device_keys.begin(), device_keys.end(), order.begin());
    std::vector<unsigned> const sorted(order.begin(), order.end());
    EXPECT_TRUE(sorted == expected) << "the first difference at "
                                    << std::mismatch(sorted.begin(), sorted.end(), expected.begin()).first -
                                           sorted.begin();
  }
}

// Each element's square, written where it lies.
struct SquareInPlace {
  float* values;
  __host__ __device__ void operator()(unsigned i) const { values[i] = values[i] * values[i]; }
};

TEST_F(ThrustHostSystem, LongSortsAndElementwiseWorkCoverTheWholeRange) {
  std::vector<float> values(kLength);
  std::mt19937 random(3);
  std::uniform_real_distribution<float> spread(-4.0f, 4.0f);
  for (float& value : values) value = spread(random);
  DeviceVector<float> device_values(values.begin(), values.end());
  float* const first = thrust::raw_pointer_cast(device_values.data());
  auto policy = thrust_policy_on(nullptr);

  thrust::sort(policy, first, first + kLength);
  std::vector<float> expected = values;
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(std::vector<float>(device_values.begin(), device_values.end()) == expected);

  auto const indices = thrust::make_counting_iterator(0u);
  thrust::for_each(policy, indices, indices + static_cast<unsigned>(kLength), SquareInPlace{first});
  for (float& value : expected) value = value * value;
  EXPECT_TRUE(std::vector<float>(device_values.begin(), device_values.end()) == expected);
}

struct IsMarked {
  __host__ __device__ bool operator()(unsigned value) const { return value == 0; }
};

TEST_F(ThrustHostSystem, LongSearchesCountsAndReductionsSeeTheWholeRange) {
  // Marks near the end of the range and one in its first quarter: the first mark lies in the first piece.
  std::vector<unsigned> values(kLength);
  std::iota(values.begin(), values.end(), 1u);
  for (std::size_t at : {kLength - 1, kLength / 2 + 1, kLength / 4 - 1}) values[at] = 0;
  std::shuffle(values.begin() + kLength / 4, values.end() - 1, std::mt19937(2));
  DeviceVector<unsigned> device_values(values.begin(), values.end());
  unsigned const* first = thrust::raw_pointer_cast(device_values.data());
  auto policy = thrust_policy_on(nullptr);

  EXPECT_EQ(thrust::find_if(policy, first, first + kLength, IsMarked{}) - first,
            std::find(values.begin(), values.end(), 0u) - values.begin());
  EXPECT_EQ(thrust::count_if(policy, first, first + kLength, IsMarked{}), 3);
  EXPECT_EQ(thrust::reduce(policy, first, first + kLength, 0u, thrust::maximum<unsigned>()),
            *std::max_element(values.begin(), values.end()));
  EXPECT_EQ(thrust::reduce(policy, first + 1, first + kLength, ~0u, thrust::minimum<unsigned>()), 0u);
}

}  // namespace
